#!/usr/bin/env bash
# Draws the program's icons: a dark square with rounded corners bearing a light orange ring around a
# round dot. Needs ImageMagick and png2icns (icnsutils). The outputs are committed; run again only to
# change the artwork.
set -euo pipefail
cd "$(dirname "$0")"

draw() {  # size output
  local n=$1 out=$2
  local r c ring stroke dot
  r=$(awk "BEGIN{printf \"%.2f\", $n*0.22}")
  c=$(awk "BEGIN{printf \"%.2f\", ($n-1)/2}")
  ring=$(awk "BEGIN{printf \"%.2f\", $n*0.29}")
  stroke=$(awk "BEGIN{printf \"%.2f\", $n*0.085}")
  dot=$(awk "BEGIN{printf \"%.2f\", $n*0.115}")
  convert -size "${n}x${n}" xc:none \
    -fill '#1d2127' -draw "roundrectangle 0,0 $((n-1)),$((n-1)) $r,$r" \
    -fill none -stroke '#ffb870' -strokewidth "$stroke" \
    -draw "circle $c,$c $(awk "BEGIN{print $c+$ring}"),$c" \
    -stroke none -fill '#ffb870' -draw "circle $c,$c $(awk "BEGIN{print $c+$dot}"),$c" \
    -define png:color-type=6 "PNG32:$out"
}

draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
draw 16 16x16.png.tmp
draw 48 48x48.png.tmp
draw 512 512x512.png.tmp
# The window icon as raw RGBA pixels (32 × 32 × 4 = 4096 bytes), as the program embeds it.
convert 32x32.png -depth 8 rgba:32x32.rgba
convert 16x16.png.tmp 32x32.png 48x48.png.tmp 128x128.png 128x128@2x.png icon.ico
png2icns icon.icns 16x16.png.tmp 32x32.png 128x128.png 128x128@2x.png 512x512.png.tmp >/dev/null
rm -f ./*.png.tmp
