#!/usr/bin/env bash
# Installs the Debian packages orbo builds and tests with, Python itself
# included, on a bare Debian 12 as well. Safe to run again: packages already
# present are skipped without touching apt.
set -euo pipefail

packages=(
  python3 python3-venv python3-dev
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev libgrpc-dev libc-ares-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev
  libyaml-cpp-dev nlohmann-json3-dev libtomlplusplus-dev
  libre2-dev libcpp-httplib-dev libfmt-dev
  libgtest-dev libgmock-dev
  # scripts/build_deps.py: Debian's source packages of the wheel's libraries
  # (apt-get source), and what RE2's Unicode tables are generated from.
  dpkg-dev unicode-data python3-six
  # scripts/platform_test.py: the minimal Debian systems the wheel is tried on.
  debootstrap
  ripgrep zip unzip time openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
