#!/usr/bin/env bash
# Installs what building, running and testing Rotoloop needs on Debian 12, skipping what is there.
# Uses sudo only when not run as root. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
  qt6-image-formats-plugins
  imagemagick
  libimagequant-dev libgif-dev libwebp-dev libjpeg62-turbo-dev
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev
  ffmpeg python3-pil webp
  xvfb xauth fonts-dejavu-core
  desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo); fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
