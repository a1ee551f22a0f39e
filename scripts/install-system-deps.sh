#!/usr/bin/env bash
# Installs the Debian packages orbo builds and tests with, Python itself
# included, on a bare Debian 12 or 13 as well. Safe to run again: packages
# already present are skipped without touching apt. On any other system it
# stops at once, before anything is installed or built.
set -euo pipefail

# The package names below, the compilers they bring and the wheel's build
# are tried on these releases only.
supported="Debian 12 (bookworm) or Debian 13 (trixie)"
os_release=/etc/os-release
[ -r "$os_release" ] || os_release=/usr/lib/os-release
id="" version_id="" pretty_name="an unknown system"
if [ -r "$os_release" ]; then
  # shellcheck disable=SC1090
  id=$(. "$os_release" && echo "${ID:-}")
  version_id=$(. "$os_release" && echo "${VERSION_ID:-}")
  pretty_name=$(. "$os_release" && echo "${PRETTY_NAME:-${ID:-an unknown system}}")
fi
if [ "$id" != "debian" ] || { [ "$version_id" != "12" ] && [ "$version_id" != "13" ]; }; then
  echo "orbo builds on $supported; this machine runs $pretty_name." >&2
  echo "Install the released wheel instead (README, \"Install\"), or build on one of those systems." >&2
  exit 1
fi

packages=(
  python3 python3-venv python3-dev
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev libgrpc-dev libc-ares-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev
  libyaml-cpp-dev nlohmann-json3-dev libtomlplusplus-dev
  libre2-dev libcpp-httplib-dev libfmt-dev
  libgtest-dev libgmock-dev
  # scripts/build_deps.py: Debian's source packages of the wheel's libraries
  # (apt-get source), and what runs RE2's Unicode table generators.
  dpkg-dev python3-six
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
