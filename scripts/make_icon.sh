#!/bin/sh
# Renders assets/download_icon.svg into the multi-size program icon assets/download_icon.ico.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 24 32 48 64 128 256; do
    rsvg-convert -w "$s" -h "$s" "$root/assets/download_icon.svg" -o "$tmp/icon-$s.png"
done
convert "$tmp"/icon-16.png "$tmp"/icon-24.png "$tmp"/icon-32.png "$tmp"/icon-48.png \
    "$tmp"/icon-64.png "$tmp"/icon-128.png "$tmp"/icon-256.png "$root/assets/download_icon.ico"
echo "wrote $root/assets/download_icon.ico"
