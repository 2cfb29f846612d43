#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Quick when all of them are present already.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  libavcodec-dev libavformat-dev libavdevice-dev libavutil-dev libavfilter-dev
  libswscale-dev libswresample-dev
  libx264-dev libfdk-aac-dev libsdl2-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-translations-l10n libxkbcommon-x11-0 fonts-dejavu-core libgl-dev
  fonts-wqy-microhei librsvg2-bin
  libpulse-dev libx11-dev libxext-dev libxfixes-dev libxrandr-dev
  libcurl4-openssl-dev libminizip-dev zlib1g-dev
  libisal-dev
  xvfb x11-utils xdotool trayer openbox pulseaudio pulseaudio-utils ffmpeg sox
  iproute2 procps time
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# FDK-AAC lives in Debian's non-free component.
enable_nonfree() {
  local changed=0
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    if grep -qE '^Components:' /etc/apt/sources.list.d/debian.sources &&
       ! grep -qE '^Components:.*non-free( |$)' /etc/apt/sources.list.d/debian.sources; then
      $SUDO sed -i -E 's/^(Components:.*)$/\1 contrib non-free non-free-firmware/' /etc/apt/sources.list.d/debian.sources
      changed=1
    fi
  fi
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list &&
     ! grep -qE '^deb .* non-free( |$)' /etc/apt/sources.list; then
    $SUDO sed -i -E '/^deb /{/ non-free( |$)/!s/$/ contrib non-free/}' /etc/apt/sources.list
    changed=1
  fi
  return 0
}

echo "Installing: ${missing[*]}"
enable_nonfree
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
