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
    Threads::Threads advapi32 bcrypt crypt32 fltlib user32 userenv version wintrust)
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

# The kit links its own copy of SQLite, Debian's static archive: it routes that copy's memory to
# one of its heaps, which must reach neither a host's own SQLite nor outlive the kit's unload.
find_library(ZSDK_SQLITE3_ARCHIVE NAMES libsqlite3.a)
if(ZSDK_SQLITE3_ARCHIVE)
  add_library(zsdk_sqlite3 STATIC IMPORTED)
  set_target_properties(zsdk_sqlite3 PROPERTIES
    IMPORTED_LOCATION ${ZSDK_SQLITE3_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${SQLite3_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "m;ZLIB::ZLIB;Threads::Threads;${CMAKE_DL_LIBS}")
  set(ZSDK_SQLITE zsdk_sqlite3)
else()
  message(WARNING "No static SQLite: the kit shares the system's, and routes its memory too")
  set(ZSDK_SQLITE SQLite::SQLite3)
endif()

add_library(zsdk_deps INTERFACE)
target_include_directories(zsdk_deps INTERFACE ${RapidJSON_INCLUDE_DIRS} ${RAPIDJSON_INCLUDE_DIRS})
target_link_libraries(zsdk_deps INTERFACE
  ${ZSDK_SQLITE} fmt::fmt OpenSSL::Crypto Snappy::snappy double-conversion::double-conversion
  PkgConfig::XXHASH Threads::Threads ${CMAKE_DL_LIBS})
