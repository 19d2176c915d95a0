# Checks that includes run one way: platform/ at the bottom; the private heaps and the STL
# allocator (sdk/ZMem, sdk/STLAlloc) on platform/ alone; cx/ on those; the rest of sdk/ below
# the subsystems it hosts, whose interfaces only the SDK host includes. zsdk/ holds the headers
# the build generates.
#   cmake -DSOURCE_DIR=<repository> -P CheckLayers.cmake
set(problems "")

# Reports every quoted include of the files that `allowed` does not match.
function(check files allowed why)
  foreach(file IN LISTS files)
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" included "${line}")
      if(NOT included MATCHES "${allowed}")
        string(APPEND problems "\n  ${file} includes ${included}: ${why}")
      endif()
    endforeach()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

function(sources_of folder out)
  file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

sources_of(platform platform_files)
check("${platform_files}" "^(platform|zsdk)/" "platform/ is the bottom layer")

check("sdk/ZMem.h;sdk/STLAlloc.h" "^(platform/|sdk/ZMem\\.h$)" "the heaps' headers use platform/ alone")

sources_of(cx cx_files)
check("${cx_files}" "^(platform|cx)/|^sdk/(ZMem|STLAlloc)\\.h$"
      "cx/ uses nothing of sdk/ but the private heaps and the STL allocator")

# The SDK host starts the higher subsystems; besides it, the event logger reads the operation
# that a verdict event carries.
sources_of(sdk sdk_files)
list(REMOVE_ITEM sdk_files sdk/SDK.h sdk/SDK.cpp sdk/SDKServices.cpp sdk/EventLogger.cpp)
check("${sdk_files}" "^(platform|cx|sdk|zsdk)/" "only the SDK host includes the higher subsystems")
check("sdk/EventLogger.cpp" "^(platform|cx|sdk|zsdk)/|^hub/IOperation\\.h$"
      "the event logger reads operations, nothing else above sdk/")

if(problems)
  message(FATAL_ERROR "Includes that run the wrong way:${problems}")
endif()
