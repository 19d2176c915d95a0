# Installs the kit into a fresh prefix, then builds the small host of host/ out of tree against
# it, once through the CMake package and once through pkg-config, and runs both.
#   cmake -DBUILD_DIR=<kit build> -DWORK_DIR=<scratch> -DCXX=<compiler> -DCXX_FLAGS=<flags>
#         -DGENERATOR=<generator> -DLIBDIR=<library folder under the prefix>
#         -DDEMO_HOST_DIR=<tools/zsdk-host> -P InstallTest.cmake
set(prefix ${WORK_DIR}/prefix)
set(host_source ${CMAKE_CURRENT_LIST_DIR}/host)

# Runs a command; stops the test with its output when it fails. Its output is in `output`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}\nfailed (${status}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_host_ran)
  if(NOT output MATCHES "install host: start 0, task runs 1, stop 0")
    message(FATAL_ERROR "The host did not run as it should:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${host_source} -B ${WORK_DIR}/package -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_BUILD_TYPE=Debug
    -DDEMO_HOST_DIR=${DEMO_HOST_DIR})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/package)
run(${WORK_DIR}/package/zsdk-install-host)
expect_host_ran()

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig pkg-config --cflags --libs zsdk)
string(STRIP "${output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} ${cxx_flags} -std=c++17 ${host_source}/Host.cpp ${pkg_flags} -o ${WORK_DIR}/pkg-config-host)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/pkg-config-host)
expect_host_ran()
