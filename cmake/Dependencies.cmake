# Every dependency is a Debian package; scripts/deps.sh installs what is missing.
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
