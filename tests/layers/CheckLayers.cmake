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

# Reports every quoted include of the files that `target` matches and `allowed` does not.
function(check_upward files target allowed why)
  foreach(file IN LISTS files)
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" included "${line}")
      if(included MATCHES "${target}" AND NOT included MATCHES "${allowed}")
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

# The subsystems above sdk/, in the order they build on each other. A subsystem reaches a later
# one through that one's interfaces (I*.h), as calls that go up reach components through interface
# ids; beside those, only the shared records and runtime named here: the proto-image runtime the
# expression machine runs on, the driver record its operation functions read, and the volume
# record that the volume interface hands out.
set(ordered values expr policy hub process storage providers paths diagnostics)
set(shared_upward "^hub/Nano(Environment|Object)\\.h$|^hub/DriverRecord\\.h$|^paths/VolumeInfo\\.h$")
list(LENGTH ordered count)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  list(GET ordered ${index} folder)
  set(later "")
  math(EXPR next "${index} + 1")
  if(next LESS_EQUAL last)
    foreach(later_index RANGE ${next} ${last})
      list(GET ordered ${later_index} above)
      list(APPEND later ${above})
    endforeach()
  endif()
  if(NOT later)
    continue()
  endif()
  list(JOIN later "|" later_alternatives)
  sources_of(${folder} folder_files)
  # Anything but a later subsystem's component headers.
  check_upward("${folder_files}" "^(${later_alternatives})/" "/I[A-Z][^/]*\\.h$|${shared_upward}"
               "${folder}/ reaches later subsystems through their interfaces")
endforeach()

if(problems)
  message(FATAL_ERROR "Includes that run the wrong way:${problems}")
endif()
