#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine (as root, or through sudo), then
# configures and builds. Usage: scripts/setup.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++-multilib cmake ninja-build pkg-config
  libgtest-dev googletest libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  libpng-dev zlib1g-dev libcairo2-dev libpango1.0-dev libsdl2-dev
  xvfb xdotool x11-utils imagemagick
)
# Callers that need more (scripts/fuzz.sh: clang and its fuzzer runtime) name it here.
read -r -a extra <<< "${OS2_EXTRA_PACKAGES:-}"
packages+=("${extra[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
# OS2_TARGETS (space-separated) builds only those targets.
read -r -a targets <<< "${OS2_TARGETS:-}"
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
