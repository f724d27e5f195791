#!/usr/bin/env bash
# Draws the animated pictures of the press-the-key and fingerprint windows
# (ImageMagick). The results are kept in this folder; run again after a change.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A key with its button pulsing and a finger coming down on it.
for i in 0 1 2 3; do
  glow=$((60 + i * 50)); y=$((4 + i * 5))
  convert -size 160x96 xc:white \
    -fill '#3b5b8c' -stroke '#22385c' -strokewidth 2 -draw 'roundrectangle 20,40 120,80 10,10' \
    -fill '#c9ced6' -stroke '#7d8694' -draw 'rectangle 120,50 146,70' \
    -fill "rgb(255,$glow,40)" -stroke '#8a2a00' -draw 'circle 70,60 70,49' \
    -fill '#f2c9a0' -stroke '#9c6b43' -draw "roundrectangle 62,$y 78,$((y + 36)) 7,7" \
    "$tmp/key$i.gif"
done
convert -delay 25 -loop 0 "$tmp"/key0.gif "$tmp"/key1.gif "$tmp"/key2.gif "$tmp"/key3.gif \
  "$tmp"/key2.gif "$tmp"/key1.gif -layers Optimize ZVEnsureKey.gif

# Fingerprint ridges with a scanning bar.
for i in 0 1 2 3 4 5; do
  y=$((12 + i * 14))
  args=()
  for r in 6 12 18 24 30 36; do args+=(-draw "ellipse 80,50 $((r * 3 / 4)),$r $((120 + r)),$((410 - r))"); done
  convert -size 160x100 xc:white -fill none -stroke '#5a6b7d' -strokewidth 3 "${args[@]}" \
    -stroke none -fill 'rgba(40,170,90,0.55)' -draw "rectangle 44,$y 116,$((y + 5))" "$tmp/fp$i.gif"
done
convert -delay 15 -loop 0 "$tmp"/fp[0-5].gif -layers Optimize ZVFingerprint.gif
