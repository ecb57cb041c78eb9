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

# Banners: each picture its own. A gradient (angle 180 runs top to bottom) and calm shapes over it.
banner() { # width height angle from to, then drawing options and the output
  local w=$1 h=$2 a=$3 from=$4 to=$5; shift 5
  "$IM" -size "${w}x${h}" -define gradient:angle="$a" "gradient:$from-$to" "$@"
}
glow() { # width height fill draw blur: sets $halo, options that lay a blurred drawing over the picture
  halo=( "(" -size "$1x$2" xc:none -fill "$3" -draw "$4" -blur "0x$5" ")" -composite )
}
accent() { printf 'rgba(255,188,31,%s)' "$1"; }   # ACCENT, LIGHT and DARK with an opacity
light() { printf 'rgba(255,243,161,%s)' "$1"; }
dark() { printf 'rgba(34,40,49,%s)' "$1"; }
# A stroked open path: this ImageMagick closes a path's last figure with a straight line when it
# strokes it, so a lone move ends every curve ("M 0,0") and the line has nothing to close.
curve() { printf "path 'M %s C %s M 0,0'" "$1" "$2"; }

# The page's default banner (PNG 1020×680, 3:2): shown 560 px wide and 90–200 px high with
# cover, so what matters sits in the middle band.
glow 1020 680 "$ACCENT" "circle 790,320 790,240" 45
banner 1020 680 180 "$MID" "$DARK" "${halo[@]}" -fill "$ACCENT" -draw "circle 790,320 790,265" \
  -fill '#fff3a1' -draw "circle 230,385 230,359" \
  -fill none -stroke "$ACCENT" -strokewidth 10 -draw "$(curve 0,400 '320,220 600,540 1020,320')" \
  -stroke "$(accent 0.35)" -strokewidth 6 -draw "$(curve 0,445 '320,265 600,585 1020,365')" \
  -strip -quality 95 "PNG24:$ui/profile-banner.png"

# Server banners (PNG 960×540, 16:9).
W=960 H=540 sb="$defs/server-banners"
# 0: mountains at dawn.
glow $W $H "$ACCENT" "circle 700,200 700,130" 45
banner $W $H 180 '#3b4a5a' "$DARK" "${halo[@]}" -fill "$ACCENT" -draw "circle 700,200 700,150" \
  -fill '#434b57' -draw "polygon 0,380 180,210 330,330 520,170 760,360 960,250 960,540 0,540" \
  -fill "$MID" -draw "polygon 0,440 240,300 430,420 640,290 960,450 960,540 0,540" \
  -fill "$DARK" -draw "polygon 0,500 300,420 560,490 800,410 960,470 960,540 0,540" \
  -strip -quality 95 "PNG24:$sb/0.png"
# 1: overlapping round lights.
banner $W $H 180 "$MID" "$DARK" \
  "(" -size "${W}x${H}" xc:none -fill "$(accent 0.22)" -draw "circle 190,170 190,60" \
      -fill "$(light 0.14)" -draw "circle 330,300 330,210" -fill "$(accent 0.16)" -draw "circle 560,220 560,90" \
      -fill "$(accent 0.28)" -draw "circle 790,150 790,80" -fill "$(light 0.12)" -draw "circle 760,390 760,270" \
      -fill "$(accent 0.2)" -draw "circle 470,440 470,390" -fill "$(accent 0.35)" -draw "circle 100,420 100,385" \
      -fill "$(light 0.25)" -draw "circle 900,300 900,282" -blur 0x2 ")" -composite \
  -strip -quality 95 "PNG24:$sb/1.png"
# 2: a field of dots on teal, rows offset by half a step.
dots=()
for y in 0 1 2 3 4 5; do for x in 0 1 2 3 4 5 6 7 8 9; do
  cx=$(( 66 + x * 92 + y % 2 * 46 )) cy=$(( 60 + y * 84 )) r=$(( 4 + (x + y) % 4 * 3 ))
  dots+=( -draw "circle $cx,$cy $cx,$(( cy - r ))" )
done; done
banner $W $H 135 '#1f4e5a' "$DARK" -fill "$(accent 0.25)" "${dots[@]}" -strip -quality 95 "PNG24:$sb/2.png"
# 3: wide arcs from the lower left on dusky violet.
banner $W $H 45 "$DARK" '#3b2d4a' -fill none -strokewidth 26 \
  -stroke "$(accent 0.55)" -draw "circle 0,540 0,360" -stroke "$(accent 0.35)" -draw "circle 0,540 0,230" \
  -stroke "$(accent 0.22)" -draw "circle 0,540 0,100" -stroke "$(accent 0.12)" -draw "circle 0,540 0,-30" \
  -stroke "$(light 0.08)" -draw "circle 0,540 0,-160" \
  -strip -quality 95 "PNG24:$sb/3.png"
# 4: drifting lines on green slate.
banner $W $H 180 '#2b3d36' "$DARK" -fill none -strokewidth 5 \
  -stroke "$(accent 0.8)" -draw "$(curve 0,260 '320,120 640,380 960,220')" \
  -stroke "$(accent 0.45)" -draw "$(curve 0,300 '320,160 640,420 960,260')" \
  -stroke "$(light 0.3)" -draw "$(curve 0,340 '320,200 640,460 960,300')" \
  -stroke "$(light 0.15)" -draw "$(curve 0,380 '320,240 640,500 960,340')" \
  -strip -quality 95 "PNG24:$sb/4.png"
# 5: bright amber over dark hills.
banner $W $H 135 "$ACCENT" '#e27d19' -fill "$(light 0.35)" -draw "circle 760,150 760,80" \
  -fill "$(dark 0.35)" -draw "path 'M 0,360 C 240,300 480,420 720,350 C 820,320 900,320 960,330 L 960,540 L 0,540 Z'" \
  -fill "$(dark 0.6)" -draw "path 'M 0,430 C 260,380 520,490 760,420 C 840,397 920,395 960,400 L 960,540 L 0,540 Z'" \
  -fill "$DARK" -draw "path 'M 0,490 C 300,460 560,530 800,480 C 880,463 930,465 960,468 L 960,540 L 0,540 Z'" \
  -strip -quality 95 "PNG24:$sb/5.png"

# Profile banners (AVIF 1500×500, 3:1, behind .png names).
W=1500 H=500
profile_banner() { # index: encodes $tmp/pb.png
  avifenc -s 6 --min 8 --max 24 "$tmp/pb.png" "$defs/profile-banners/$1.png" >/dev/null
}
# 0: dusk over soft waves.
glow $W $H "$ACCENT" "circle 1160,170 1160,90" 55
banner $W $H 180 "$MID" "$DARK" "${halo[@]}" -fill "$ACCENT" -draw "circle 1160,170 1160,110" \
  -fill "$(accent 0.18)" -draw "path 'M 0,330 C 300,250 600,420 950,330 S 1350,260 1500,300 L 1500,500 L 0,500 Z'" \
  -fill 'rgba(57,62,70,0.85)' -draw "path 'M 0,390 C 350,320 700,470 1050,380 S 1400,340 1500,370 L 1500,500 L 0,500 Z'" \
  -fill "$(dark 0.9)" -draw "path 'M 0,440 C 400,400 800,500 1100,440 S 1420,420 1500,430 L 1500,500 L 0,500 Z'" \
  -strip "PNG24:$tmp/pb.png"
profile_banner 0
# 1: amber haze with soft round lights.
banner $W $H 135 '#4a3b2a' "$DARK" \
  "(" -size "${W}x${H}" xc:none -fill "$(accent 0.45)" -draw "circle 260,140 260,20" \
      -fill "$(accent 0.3)" -draw "circle 720,380 720,250" -fill "$(light 0.25)" -draw "circle 1240,160 1240,60" \
      -fill "$(accent 0.2)" -draw "circle 1380,420 1380,330" -blur 0x45 ")" -composite \
  -fill "$(light 0.35)" -draw "circle 520,120 520,98" -draw "circle 1010,300 1010,286" \
  -fill "$(accent 0.5)" -draw "circle 1120,90 1120,80" -fill "$(accent 0.3)" -draw "circle 380,330 380,314" \
  -fill "$(light 0.2)" -draw "circle 860,170 860,130" \
  -strip "PNG24:$tmp/pb.png"
profile_banner 1
# 2: teal hills under a pale moon and a few stars.
glow $W $H "$(light 0.6)" "circle 330,130 330,70" 40
banner $W $H 180 '#2c4a52' "$DARK" "${halo[@]}" -fill '#fff3a1' -draw "circle 330,130 330,88" \
  -fill "$(light 0.6)" -draw "circle 640,70 640,67" -draw "circle 900,140 900,137" -draw "circle 1120,60 1120,57" \
  -draw "circle 1380,120 1380,116" -draw "circle 160,230 160,227" \
  -fill '#2f4f55' -draw "path 'M 0,330 C 250,230 450,250 700,320 S 1150,250 1500,300 L 1500,500 L 0,500 Z'" \
  -fill '#274047' -draw "path 'M 0,400 C 300,330 600,350 850,400 S 1300,340 1500,380 L 1500,500 L 0,500 Z'" \
  -fill '#22333b' -draw "path 'M 0,460 C 400,410 700,430 1000,470 S 1350,430 1500,450 L 1500,500 L 0,500 Z'" \
  -strip "PNG24:$tmp/pb.png"
profile_banner 2
# 3: slanted ribbons and one accent line.
banner $W $H 90 "$MID" "$DARK" \
  -fill "$(accent 0.10)" -draw "polygon 300,0 620,0 320,500 0,500" \
  -fill "$(accent 0.16)" -draw "polygon 700,0 820,0 520,500 400,500" \
  -fill "$(light 0.08)" -draw "polygon 980,0 1300,0 1000,500 680,500" \
  -fill "$(accent 0.22)" -draw "polygon 1360,0 1420,0 1120,500 1060,500" \
  -fill none -stroke "$ACCENT" -strokewidth 6 -draw "line 900,0 600,500" \
  -strip "PNG24:$tmp/pb.png"
profile_banner 3
# 4: ripples spreading from a point on the right.
glow $W $H "$(accent 0.5)" "circle 1150,250 1150,170" 50
banner $W $H 180 '#2a3045' "$DARK" "${halo[@]}" -fill none -strokewidth 4 \
  -stroke "$(accent 0.7)" -draw "circle 1150,250 1150,140" -stroke "$(accent 0.45)" -draw "circle 1150,250 1150,60" \
  -stroke "$(accent 0.3)" -draw "circle 1150,250 1150,-30" -stroke "$(accent 0.18)" -draw "circle 1150,250 1150,-130" \
  -stroke "$(accent 0.1)" -draw "circle 1150,250 1150,-240" -stroke none -fill "$ACCENT" -draw "circle 1150,250 1150,210" \
  -strip "PNG24:$tmp/pb.png"
profile_banner 4
# 5: the sun setting over still water.
glow $W $H "$ACCENT" "circle 750,330 750,190" 70
banner $W $H 180 "$DARK" '#6b4420' "${halo[@]}" -fill "$ACCENT" -draw "circle 750,330 750,240" \
  -fill '#2a2c33' -draw "rectangle 0,330 1500,500" \
  -fill "$(accent 0.55)" -draw "roundrectangle 640,350 860,358 4,4" -fill "$(accent 0.4)" -draw "roundrectangle 670,375 830,382 4,4" \
  -fill "$(accent 0.28)" -draw "roundrectangle 700,400 800,406 3,3" -fill "$(accent 0.18)" -draw "roundrectangle 725,425 775,430 3,3" \
  -fill "$(light 0.12)" -draw "roundrectangle 180,390 420,394 2,2" -draw "roundrectangle 1080,370 1330,374 2,2" \
  -strip "PNG24:$tmp/pb.png"
profile_banner 5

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
