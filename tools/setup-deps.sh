#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
# Quiet when everything is already there; safe to run again. Further package names
# given as arguments are installed the same way.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  libssl-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libicu-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev ca-certificates openssl curl
  rclone nginx libfuse3-dev fuse3
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
