#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the shell need.
# Safe to run again: it only asks apt when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  nlohmann-json3-dev libbrotli-dev libcurl4-openssl-dev libsodium-dev libssl-dev
  libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 libglib2.0-bin xdotool x11-utils imagemagick
  minisign openssl curl zip unzip python3 nodejs
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev llvm-16
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
