# Every dependency is a Debian package; scripts/deps.sh installs what is missing.
if(WIN32)
  # Built from Debian's sources by scripts/windows-deps.sh into the prefix the toolchain file
  # searches; the header-only ones through its folder of links to Debian's headers.
  find_package(Threads REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(Snappy CONFIG REQUIRED)
  find_package(double-conversion CONFIG REQUIRED)
  # xxHash's header holds its implementation too; one object carries it for everybody.
  file(WRITE ${CMAKE_BINARY_DIR}/generated/xxhash.c "#define XXH_STATIC_LINKING_ONLY\n#define XXH_IMPLEMENTATION\n#include <xxhash.h>\n")
  add_library(zsdk_xxhash STATIC ${CMAKE_BINARY_DIR}/generated/xxhash.c)
  target_include_directories(zsdk_xxhash SYSTEM PUBLIC ${ZSDK_WINDOWS_DEPS}/links)
  add_library(zsdk_deps INTERFACE)
  target_include_directories(zsdk_deps SYSTEM INTERFACE ${ZSDK_WINDOWS_DEPS}/links)
  target_compile_definitions(zsdk_deps INTERFACE FMT_HEADER_ONLY)
  target_link_libraries(zsdk_deps INTERFACE
    SQLite::SQLite3 Snappy::snappy-static double-conversion::double-conversion zsdk_xxhash
    Threads::Threads advapi32 bcrypt user32 version)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
find_package(Snappy CONFIG REQUIRED)
find_package(double-conversion CONFIG REQUIRED)
find_package(RapidJSON CONFIG REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)

add_library(zsdk_deps INTERFACE)
target_include_directories(zsdk_deps INTERFACE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
target_link_libraries(zsdk_deps INTERFACE
  SQLite::SQLite3 fmt::fmt OpenSSL::Crypto Snappy::snappy double-conversion::double-conversion
  PkgConfig::XXHASH Threads::Threads ${CMAKE_DL_LIBS})
