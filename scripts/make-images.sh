#!/usr/bin/env bash
# Draws Corvel's packaged images (logo, icons, default avatars, banners, server icons, the
# background tile) from simple shapes, and writes them in the encodings the host serves.
# The results are committed; run this only to redraw them.
# Needs: imagemagick, webp (cwebp), libavif-bin (avifenc).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
IM=/usr/bin/convert   # a stand-in named convert may shadow ImageMagick on PATH
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
pub="$root/public"; defs="$pub/defaults"; ui="$root/ui/src/assets"; icons="$root/icons"
mkdir -p "$defs"/{avatars,profile-banners,server-icons,server-banners} "$ui" "$icons"

ACCENT='#ffbc1f'; DARK='#222831'; MID='#393e46'

# The mark: a thick accent ring open to the right (a "C") around a small accent dot.
mark() { # size background out
  local s=$1 bg=$2 out=$3 c=$(( $1 / 2 )) r=$(( $1 * 30 / 100 )) w=$(( $1 / 9 )) d=$(( $1 / 14 ))
  "$IM" -size "${s}x${s}" "xc:$bg" -fill none -stroke "$ACCENT" -strokewidth "$w" \
    -draw "arc $((c-r)),$((c-r)) $((c+r)),$((c+r)) 40,320" \
    -stroke none -fill "$ACCENT" -draw "circle $c,$c $((c+d)),$c" \
    -fill '#fff3a1' -draw "circle $((c+r)),$((c-r/2)) $((c+r+d/2)),$((c-r/2))" "$out"
}

# A default person: soft two-colour gradient, a round head and shoulders in a lighter tone.
avatar() { # size from to figure out
  local s=$1 c=$(( $1 / 2 ))
  "$IM" -size "${s}x${s}" "gradient:$2-$3" -fill "$4" \
    -draw "circle $c,$((s*40/100)) $c,$((s*20/100))" \
    -draw "ellipse $c,$((s*98/100)) $((s*34/100)),$((s*30/100)) 180,360" "${@:5}"
}

# Logo, avatar 7 and server icon 0 are one file.
mark 736 "$DARK" "$tmp/logo.png"
"$IM" "$tmp/logo.png" -quality 90 "$pub/corvel-logo.jpg"
cp "$pub/corvel-logo.jpg" "$defs/avatars/7.png"
cp "$pub/corvel-logo.jpg" "$defs/server-icons/0.png"

# Product icon (PNG 256, transparent corners) and every size derived from it.
mark 1024 "$DARK" "$tmp/mark.png"
"$IM" -size 1024x1024 xc:none -fill white -draw "roundrectangle 0,0 1023,1023 200,200" "$tmp/mask.png"
"$IM" "$tmp/mark.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite "$tmp/icon.png"
icon() { "$IM" "$tmp/icon.png" -resize "$1x$1" -strip "PNG32:$2"; }
icon 256 "$ui/corvel-icon.png"
icon 16 "$pub/favicon-16x16.png"; icon 32 "$pub/favicon-32x32.png"; icon 48 "$pub/favicon-48x48.png"
icon 180 "$pub/apple-touch-icon.png"; icon 192 "$pub/icon-192.png"; icon 512 "$pub/icon-512.png"
"$IM" "$pub/favicon-16x16.png" "$pub/favicon-32x32.png" "$pub/favicon-48x48.png" "$pub/favicon.ico"
icon 32 "$icons/window-icon.png"; icon 32 "$icons/32x32.png"; icon 128 "$icons/128x128.png"
icon 256 "$icons/128x128@2x.png"; icon 512 "$icons/icon.png"
"$IM" "$icons/32x32.png" "$icons/128x128.png" "$icons/128x128@2x.png" "$icons/icon.ico"

# Avatars: 0 is WebP, 1–6 JPEG (3 progressive).
avatar 640 '#4b6cb7' '#182848' '#c9d6ff' "$tmp/a0.png"
cwebp -quiet -q 85 "$tmp/a0.png" -o "$defs/avatars/0.png"
colours=('' '#ffbc1f:#e27d19:#fff3a1' '#43cea2:#185a9d:#d4fff0' '#ee9ca7:#a0456e:#ffe3e8'
         '#8e9eab:#393e46:#eef2f3' '#b24592:#3b1a5a:#f0c8ff' '#56ab2f:#1e4d14:#e0f5c8')
for i in 1 2 3 4 5 6; do
  IFS=: read -r from to fig <<<"${colours[$i]}"
  extra=(); [ "$i" = 3 ] && extra=(-interlace Plane)
  avatar 736 "$from" "$to" "$fig" -quality 88 "${extra[@]}" "JPEG:$defs/avatars/$i.png"
done

# Default banner (PNG 256×170): the same picture for server banners and the page's banner.
"$IM" -size 256x170 "gradient:$MID-$DARK" -fill "$ACCENT" -draw "circle 200,40 200,12" \
  -fill '#fff3a1' -draw "circle 60,130 60,118" -fill none -stroke "$ACCENT" -strokewidth 3 \
  -draw "bezier 0,120 80,60 170,150 256,90" -strip "PNG32:$tmp/banner.png"
cp "$tmp/banner.png" "$ui/profile-banner.png"
for i in 0 1 2 3 4 5; do cp "$tmp/banner.png" "$defs/server-banners/$i.png"; done

# Profile banners: one wide (3:1) AVIF picture, six times.
"$IM" -size 1200x400 "gradient:#393e46-#222831" -fill "$ACCENT" -draw "circle 1020,120 1020,40" \
  -fill none -stroke "#fff3a1" -strokewidth 6 -draw "bezier 0,300 300,160 700,380 1200,220" \
  -stroke "$ACCENT" -strokewidth 10 -draw "bezier 0,340 400,220 800,400 1200,280" "$tmp/pb.png"
avifenc -s 6 -q 60 "$tmp/pb.png" "$tmp/pb.avif" >/dev/null 2>&1 || avifenc -s 6 --min 20 --max 40 "$tmp/pb.png" "$tmp/pb.avif" >/dev/null
for i in 0 1 2 3 4 5; do cp "$tmp/pb.avif" "$defs/profile-banners/$i.png"; done

# Server icons: 1 and 5 JPEG; 2–4 PNG (444×442, 256×256, 512×512 with a palette).
shape_icon() { # w h from to shape-draw out...
  "$IM" -size "$1x$2" "gradient:$3-$4" -fill "#fff3a1" -stroke "$ACCENT" -strokewidth 6 -draw "$5" "${@:6}"
}
shape_icon 512 512 '#1e3c72' '#2a5298' "polygon 256,96 416,384 96,384" -quality 88 "JPEG:$defs/server-icons/1.png"
shape_icon 444 442 '#134e5e' '#71b280' "rectangle 122,121 322,321" -strip "PNG24:$defs/server-icons/2.png"
shape_icon 256 256 '#7f00ff' '#e100ff' "circle 128,128 128,56" -strip "PNG32:$defs/server-icons/3.png"
shape_icon 512 512 '#f7971e' '#ffd200' "polygon 256,80 432,256 256,432 80,256" -colors 64 -strip "PNG8:$defs/server-icons/4.png"
shape_icon 512 512 '#cb2d3e' '#ef473a' "roundrectangle 116,156 396,356 40,40" -quality 88 "JPEG:$defs/server-icons/5.png"

# Background tile (250×250): faint dots on the screen colour, seamless when repeated.
"$IM" -size 250x250 "xc:$MID" -fill '#41474f' \
  -draw "circle 62,62 62,58" -draw "circle 187,187 187,183" -draw "circle 187,62 187,60" -draw "circle 62,187 62,185" \
  -strip "PNG24:$ui/tile.png"

printf '%s\n' "profile-banners: 0.png..5.png koy (geniş, ~3:1)" > "$defs/profile-banners/README.txt"
printf '%s\n' "server-banners: 0.png..5.png koy (geniş, ~16:9)" > "$defs/server-banners/README.txt"
printf '%s\n' "server-icons: 0.png..5.png koy" > "$defs/server-icons/README.txt"
echo "images written"
