#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
# Quiet when everything is already there; safe to run again. Further package names
# given as arguments are installed the same way.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  libssl-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libicu-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev ca-certificates openssl curl
  rclone nginx libfuse3-dev fuse3 nodejs npm
  "$@"
)
# Packages that stand for a command another install may already provide count as there
# when the command is found: a Node.js from its makers' own packages brings its npm, and
# Debian's npm package then cannot be installed beside it.
declare -A provided_by_command=([nodejs]=node [npm]=npm)
missing=()
for p in "${packages[@]}"; do
  command_name=${provided_by_command[$p]:-}
  if [ -n "$command_name" ] && command -v "$command_name" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Another apt-get or dpkg may hold the package locks (on a fresh desktop, the automatic
# update): apt-get waits for them this long instead of failing at once.
lock_wait=600
lock_files=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)
# Whether a process holds one of the locks (apt and dpkg lock with fcntl, which
# /proc/locks lists by device and inode).
lock_held() {
  local f inode
  for f in "${lock_files[@]}"; do
    [ -e "$f" ] || continue
    inode=$(stat -c %i "$f") || continue
    grep -q ":${inode} " /proc/locks 2>/dev/null && return 0
  done
  return 1
}
# apt-get itself waits only for the dpkg lock, not for the lock of its package lists
# that an "apt-get update" holds: the script waits for every lock first, then leaves
# the last race to apt-get's own wait.
apt_get() {
  if lock_held; then
    echo "Waiting up to ${lock_wait} s for the dpkg lock: another apt-get or dpkg is running" >&2
    local waited=0
    while lock_held && [ "$waited" -lt "$lock_wait" ]; do
      sleep 2
      waited=$((waited + 2))
    done
  fi
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"
}
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
