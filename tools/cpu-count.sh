#!/usr/bin/env bash
# Prints how many processors this machine lets us use: nproc, or fewer when the control
# group's CPU quota is smaller (a container that sees every processor of its host but
# may run on only a few of them). Builds and test runs take this as their job count, so
# a test's time limits are not eaten by dozens of processes sharing two processors.
set -euo pipefail
count=$(nproc)
quota="" period=""
if [[ -r /sys/fs/cgroup/cpu.max ]]; then
  read -r quota period </sys/fs/cgroup/cpu.max
elif [[ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us && -r /sys/fs/cgroup/cpu/cpu.cfs_period_us ]]; then
  quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
  period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
fi
if [[ "$quota" =~ ^[0-9]+$ && "$period" =~ ^[0-9]+$ && "$period" -gt 0 ]]; then
  allowed=$(( (quota + period - 1) / period ))
  (( allowed >= 1 && allowed < count )) && count=$allowed
fi
echo "$count"
