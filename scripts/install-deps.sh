#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache git python3 pkg-config
  libboost1.81-dev libboost-system1.81-dev libboost-locale1.81-dev
  librocksdb-dev libzstd-dev libeigen3-dev libacl1-dev acl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  locales
  exfatprogs exfat-fuse fuse3  # an exFAT image mounted through FUSE: imports on a file system without modes
  bindfs  # a FUSE mount that gives new entries another owner
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# A locale with a decimal comma, so that the test of number reading under such a locale tests
# something.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "Generating the de_DE.UTF-8 locale"
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
