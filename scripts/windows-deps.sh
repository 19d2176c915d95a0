#!/usr/bin/env bash
# Builds the kit's compiled dependencies for 64-bit Windows from Debian's own source packages
# (SQLite, Snappy, double-conversion, GoogleTest) into build/windows-deps/prefix, and links
# Debian's header-only ones ({fmt}, RapidJSON, xxHash) into build/windows-deps/links. A library
# already built at the same version is kept, so a rerun takes seconds.
#
# The sources come through a private apt state under build/windows-deps/apt: its source list is
# the system's own (the same archives, as deb-src), and nothing of the system's configuration
# changes. apt checks every source package against the archive's signed index.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
deps=${ZSDK_WINDOWS_DEPS:-$root/build/windows-deps}
prefix=$deps/prefix
jobs=$(nproc)
toolchain=$root/cmake/mingw-w64.cmake
mingw=x86_64-w64-mingw32

mkdir -p "$prefix" "$deps/src" "$deps/links"

# Sources: each library's stamp names its source package's version. OpenSSL's libcrypto is the
# hash and cipher tests' oracle, as on Linux; the kit itself does not link it.
libraries=(sqlite3 snappy double-conversion googletest openssl)

apt_dir=$deps/apt
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::Status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=root"
  -qq
)

# The system's enabled archives as source archives, in both list formats.
write_source_list() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  : >"$apt_dir/sources.list"
  rm -f "$apt_dir/sources.list.d/"*
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
  fi
  local f
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
}

apt_ready=0
apt_prepare() {
  [ $apt_ready -eq 1 ] && return
  write_source_list
  apt-get "${apt_opts[@]}" update
  apt_ready=1
}

# The version apt would fetch for a source package.
source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" | sed -n 's/^Version: //p' | head -n 1
}

# Unpacks a source package (with Debian's patches applied) and prints its folder.
fetch_source() {
  local name=$1 version=$2 upstream
  upstream=${version#*:}
  upstream=${upstream%-*}
  local dir="$deps/src/$name-$upstream"
  if [ ! -d "$dir" ]; then
    (cd "$deps/src" && apt-get "${apt_opts[@]}" source "$name=$version" >/dev/null)
  fi
  echo "$dir"
}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZSDK_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "${launcher[@]}" "$@" >"$build.log" 2>&1 ||
    { tail -n 40 "$build.log"; return 1; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -n 40 "$build.log"; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -n 40 "$build.log"; return 1; }
}

# SQLite's amalgamation is generated on the build machine (tclsh), then compiled for Windows
# with the options Debian builds its own library with.
build_sqlite3() {
  local src=$1 build=$deps/build/sqlite3
  rm -rf "$build" && mkdir -p "$build"
  (cd "$build" && "$src/configure" >configure.log 2>&1 && make -j "$jobs" sqlite3.c >make.log 2>&1) ||
    { tail -n 40 "$build"/*.log; return 1; }
  local cflags=(-O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
    -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION
    -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25
    -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
    -DSQLITE_MAX_VARIABLE_NUMBER=250000)
  local cc=(${mingw}-gcc-posix)
  command -v ccache >/dev/null && cc=(ccache "${cc[@]}")
  "${cc[@]}" "${cflags[@]}" -c "$build/sqlite3.c" -o "$build/sqlite3.o"
  rm -f "$build/libsqlite3.a"
  ${mingw}-gcc-ar-posix rcs "$build/libsqlite3.a" "$build/sqlite3.o"
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$build/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/" 2>/dev/null ||
    cp "$build/sqlite3.h" "$prefix/include/"
  cp "$build/libsqlite3.a" "$prefix/lib/"
}

# Debian's Snappy names its static library like the shared one, so both are built (the DLL
# beside its import library) and the kit links the static target.
build_snappy() {
  cmake_build "$1" "$deps/build/snappy" -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF \
    -DBUILD_SHARED_LIBS=ON
}

build_double-conversion() {
  cmake_build "$1" "$deps/build/double-conversion" -DBUILD_TESTING=OFF
}

build_googletest() {
  cmake_build "$1" "$deps/build/googletest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
}

build_openssl() {
  local src=$1 build=$deps/build/openssl cc=${mingw}-gcc-posix
  command -v ccache >/dev/null && cc="ccache $cc"
  rm -rf "$build" && mkdir -p "$build"
  (cd "$build" &&
    CC="$cc" AR=${mingw}-gcc-ar-posix RANLIB=${mingw}-gcc-ranlib-posix RC=${mingw}-windres \
      perl "$src/Configure" mingw64 no-shared no-module no-tests \
      --prefix="$prefix" --libdir=lib >configure.log 2>&1 &&
    make -j "$jobs" build_libs >make.log 2>&1 && make install_dev >install.log 2>&1) ||
    { tail -n 40 "$build"/*.log; return 1; }
}

# Builds one library from its unpacked sources; its stamp names the source package's version.
build_library() {
  local name=$1 version=$2 src=$3
  "build_$name" "$src"
  rm -f "$prefix"/.built-"$name"-*
  touch "$prefix/.built-$name-$version"
}

# A stamp of any version means the library is there; a new one replaces it only when asked
# (ZSDK_WINDOWS_DEPS_REFRESH), since that needs the archive's index anyway. The libraries build
# side by side: none needs another, and SQLite's one large file would keep the rest waiting.
pending=()
for name in "${libraries[@]}"; do
  stamp=$(ls "$prefix"/.built-"$name"-* 2>/dev/null | head -n 1 || true)
  if [ -n "$stamp" ] && [ -z "${ZSDK_WINDOWS_DEPS_REFRESH:-}" ]; then
    continue
  fi
  pending+=("$name")
done
if [ ${#pending[@]} -gt 0 ]; then
  apt_prepare
  mkdir -p "$deps/build"
  pids=()
  for name in "${pending[@]}"; do
    version=$(source_version "$name")
    [ -n "$version" ] || { echo "windows-deps: no source package $name" >&2; exit 1; }
    [ -f "$prefix/.built-$name-$version" ] && continue
    echo "windows-deps: building $name $version"
    src=$(fetch_source "$name" "$version")  # one apt at a time
    build_library "$name" "$version" "$src" >"$deps/build/$name.out" 2>&1 &
    pids+=("$!:$name")
  done
  failed=0
  for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
      echo "windows-deps: ${entry#*:} failed" >&2
      cat "$deps/build/${entry#*:}.out" >&2
      failed=1
    fi
  done
  [ $failed -eq 0 ] || exit 1
fi

# Header-only libraries: links to Debian's headers, so the build never searches /usr/include.
ln -sfn /usr/include/fmt "$deps/links/fmt"
ln -sfn /usr/include/rapidjson "$deps/links/rapidjson"
ln -sfn /usr/include/xxhash.h "$deps/links/xxhash.h"
