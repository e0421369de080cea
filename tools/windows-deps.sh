#!/usr/bin/env bash
# Prepares everything the Windows build needs on a Debian 12 machine:
#  - the mingw-w64 cross toolchain (posix threads), wine, Xvfb, xdotool and the locale
#    sources (for a German locale under wine) from Debian;
#  - libsodium, curl (Schannel) and ICU (its common library, with only the data that
#    UTS 46 needs) cross-built as static libraries, and the single-header cpp-httplib,
#    all from Debian's source packages, and the header-only nlohmann-json and Asio from
#    the host's packages, into a cache folder outside the repository (KBO_WINDOWS_DEPS,
#    default ~/.cache/kbo-windows-deps).
# Each library is built once; a later run with everything in place does nothing.
# The source index is switched on only while the sources are fetched.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

cache="${KBO_WINDOWS_DEPS:-$HOME/.cache/kbo-windows-deps}"
host=x86_64-w64-mingw32
prefix="$cache/$host"
jobs="${KBO_JOBS:-$(./tools/cpu-count.sh)}"
libraries=(libsodium curl icu cpp-httplib nlohmann-json openssl asio)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

./tools/setup-deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine xvfb xdotool x11-utils \
  locales dpkg-dev make autoconf automake libtool icu-devtools

todo=()
for lib in "${libraries[@]}"; do
  [ -f "$cache/stamps/$lib" ] || todo+=("$lib")
done
[ "${#todo[@]}" -eq 0 ] && exit 0

mkdir -p "$cache/src" "$cache/stamps" "$prefix"

# The machine's own package sources, once more as source indexes; removed again on
# every way out of this script.
src_list=/etc/apt/sources.list.d/kbo-windows-deps-src.sources
src_legacy=/etc/apt/sources.list.d/kbo-windows-deps-src.list
remove_sources() {
  if [ -e "$src_list" ] || [ -e "$src_legacy" ]; then
    "${sudo_cmd[@]}" rm -f "$src_list" "$src_legacy"
    "${sudo_cmd[@]}" apt-get update -qq || true
  fi
}
trap remove_sources EXIT
fetch_sources() {
  local need=()
  for lib in "$@"; do
    compgen -G "$cache/src/$lib-[0-9]*/" >/dev/null || need+=("$lib")
  done
  [ "${#need[@]}" -eq 0 ] && return 0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | "${sudo_cmd[@]}" tee "$src_legacy" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  # A security update's source can lag behind its binaries on a mirror; the release's
  # own version serves then.
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  for lib in "${need[@]}"; do
    (cd "$cache/src" && apt-get source -qq "$lib" >"$cache/fetch-$lib.log" 2>&1) ||
      (cd "$cache/src" && apt-get source -qq "$lib/$codename" >>"$cache/fetch-$lib.log" 2>&1) ||
      { echo "Fetching the source of $lib failed; see $cache/fetch-$lib.log" >&2; exit 1; }
  done
  remove_sources
}
sources=()
for lib in "${todo[@]}"; do
  [ "$lib" = nlohmann-json ] || [ "$lib" = asio ] || sources+=("$lib")
done
[ "${#sources[@]}" -eq 0 ] || fetch_sources "${sources[@]}"

source_dir() { compgen -G "$cache/src/$1-[0-9]*/" | head -n 1; }

export CC="$host-gcc-posix" AR="$host-ar" RANLIB="$host-ranlib"
common_configure=(--host="$host" --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking)

build_libsodium() {
  cd "$(source_dir libsodium)"
  # Debian's source of libsodium is the repository's tree, without a generated configure.
  [ -x configure ] || autoreconf -fi >"$cache/libsodium.log" 2>&1
  ./configure "${common_configure[@]}" >>"$cache/libsodium.log" 2>&1
  make -j "$jobs" install >>"$cache/libsodium.log" 2>&1
}

build_curl() {
  cd "$(source_dir curl)"
  ./configure "${common_configure[@]}" --with-schannel --without-zlib --without-brotli --without-zstd \
    --without-libpsl --without-libidn2 --without-nghttp2 --without-libssh2 --without-librtmp \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-ftp --disable-file --disable-manual --disable-alt-svc --disable-hsts \
    >"$cache/curl.log" 2>&1
  make -C lib -j "$jobs" >>"$cache/curl.log" 2>&1
  make -C lib install >>"$cache/curl.log" 2>&1
  make -C include install >>"$cache/curl.log" 2>&1
  make install-pkgconfigDATA >>"$cache/curl.log" 2>&1
}

# ICU for UTS 46 host names: its common library, where UTS 46 lives, cross-built, and
# a data library with only the items that tools/icu-data.txt lists. A cross build of
# ICU reads the configuration of a native build root; nothing needs compiling there,
# as the data tools of the same version come from Debian (icu-devtools). The data is
# the archive that Debian's source ships prebuilt, so it is filtered by an icupkg
# list: ICU's data build tool would need the data sources, which are not in it.
build_icu() {
  local src="$(source_dir icu)source"
  local work="$cache/icu-build"
  rm -rf "$work"
  mkdir -p "$work/native" "$work/windows/lib" "$work/windows/bin" "$work/data/items"
  local options=(--disable-shared --enable-static --disable-tests --disable-samples --disable-extras
    --disable-icuio --disable-layoutex)
  cd "$work/native"
  CC=gcc CXX=g++ AR=ar RANLIB=ranlib "$src/configure" "${options[@]}" >"$cache/icu.log" 2>&1
  make config/icucross.mk config/icucross.inc >>"$cache/icu.log" 2>&1

  cd "$work/windows"
  CXX="$host-g++-posix" "$src/configure" --host="$host" --prefix="$prefix" --with-cross-build="$work/native" \
    --with-data-packaging=static --disable-tools "${options[@]}" >>"$cache/icu.log" 2>&1
  make -C common -j "$jobs" install >>"$cache/icu.log" 2>&1

  local archive name list="$repo/tools/icu-data.txt"
  archive=$(compgen -G "$src/data/in/icudt[0-9]*l.dat" | head -n 1)
  name=$(basename "$archive" .dat)
  cd "$work/data"
  {
    /usr/sbin/icupkg -d items -x "$list" "$archive"
    /usr/sbin/icupkg -tl -s items -a "$list" new "$name.dat"
    /usr/sbin/genccode -d . -a gcc-mingw64 -e "${name%l}" --skip-dll-export "$name.dat"
    "$CC" -c "${name}_dat.S" -o "${name}_dat.o"
    rm -f "$prefix/lib/libsicudt.a"
    "$AR" rcs "$prefix/lib/libsicudt.a" "${name}_dat.o"
  } >>"$cache/icu.log" 2>&1
  cd "$repo"
  rm -rf "$work"
}

# Debian's binary package splits the header into a declaration header and a shared
# library; the source keeps the upstream single header, which is all a build needs.
build_cpp-httplib() {
  mkdir -p "$prefix/include"
  cp "$(source_dir cpp-httplib)/httplib.h" "$prefix/include/httplib.h"
}

# Only the tests use OpenSSL on Windows: their scripted TLS server and throw-away
# certificate authority. The launcher itself hashes with BCrypt and speaks TLS through
# Schannel.
build_openssl() {
  cd "$(source_dir openssl)"
  RC="$host-windres" ./Configure mingw64 no-shared no-tests no-module \
    --prefix="$prefix" --libdir=lib >"$cache/openssl.log" 2>&1
  make -j "$jobs" build_libs >>"$cache/openssl.log" 2>&1
  make install_dev >>"$cache/openssl.log" 2>&1
}

# Header-only; the host's copy serves, kept apart from the host's include folder so that
# no other host header can stand in for a Windows one.
build_nlohmann-json() {
  mkdir -p "$prefix/include"
  rm -rf "$prefix/include/nlohmann"
  cp -r /usr/include/nlohmann "$prefix/include/nlohmann"
}

# Header-only, the same headers for every system (the Windows parts are chosen inside);
# only Asio's own folder and header are copied, never the host's include folder.
build_asio() {
  mkdir -p "$prefix/include"
  rm -rf "$prefix/include/asio"
  cp -r /usr/include/asio "$prefix/include/asio"
  cp /usr/include/asio.hpp "$prefix/include/asio.hpp"
}

# Each build runs in a subshell of its own with errexit in force: as the left side of
# "||" it would run with errexit ignored, and a failed step would be stamped as built.
for lib in "${todo[@]}"; do
  echo "Cross-building $lib for Windows"
  start=$SECONDS
  set +e
  ( set -e; "build_$lib" )
  status=$?
  set -e
  [ "$status" -eq 0 ] || { echo "Building $lib failed; see $cache/$lib.log" >&2; exit 1; }
  echo "$lib: $((SECONDS - start)) s"
  touch "$cache/stamps/$lib"
done
