#!/usr/bin/env bash
# Draws the pictures compiled into the program: resources/icons/appicon.png (256 x 256),
# resources/icons/rotoloop.png (164 x 43) and the same banner for screens at twice the density,
# resources/icons/rotoloop@2x.png (328 x 86), all 8-bit RGBA PNG. The build does not run this; run it
# by hand after changing the artwork and commit the pictures. Needs ImageMagick 6 ("convert").
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
icons="$top/resources/icons"
convert=${CONVERT:-/usr/bin/convert}
font=${ROTOLOOP_ICON_FONT:-/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Arrowhead (a triangle) at angle $1 (degrees, clockwise from 3 o'clock) of the ellipse centred at
# ($2, $3) with radii $4, $5, pointing along the direction of travel (increasing angle).
arrowhead() {
    awk -v a="$1" -v cx="$2" -v cy="$3" -v rx="$4" -v ry="$5" 'BEGIN {
        t = a * atan2(0, -1) / 180
        px = cx + rx * cos(t); py = cy + ry * sin(t)
        dx = -rx * sin(t); dy = ry * cos(t); l = sqrt(dx * dx + dy * dy); dx /= l; dy /= l
        nx = -dy; ny = dx
        printf "polygon %.1f,%.1f %.1f,%.1f %.1f,%.1f", px + 20 * dx, py + 20 * dy,
               px + 13 * nx - 4 * dx, py + 13 * ny - 4 * dy, px - 13 * nx - 4 * dx, py - 13 * ny - 4 * dy
    }'
}

# --- App icon -----------------------------------------------------------------------------------
S=256
cx=128; cy=132; orx=104; ory=34   # the orbit the coin turns along
tilt=-14                          # the orbit leans a little, like a coin spun on a table

# Rounded tile: indigo to teal, with a soft gloss over the upper half.
"$convert" -size ${S}x${S} gradient:'#5b3fd6'-'#1aa6c4' \
    \( -size ${S}x${S} xc:none -fill white -draw "roundrectangle 8,8 247,247 52,52" \) \
    -alpha off -compose CopyOpacity -composite "$work/tile.png"
"$convert" -size ${S}x${S} xc:none -fill 'rgba(255,255,255,0.16)' \
    -draw "ellipse 128,40 150,96 0,360" \
    \( -size ${S}x${S} xc:none -fill white -draw "roundrectangle 8,8 247,247 52,52" \) \
    -compose DstIn -composite "$work/gloss.png"
"$convert" "$work/tile.png" "$work/gloss.png" -compose Over -composite "$work/bg.png"

# Motion arcs: the far half of the orbit goes behind the coin, the near half in front of it.
"$convert" -size ${S}x${S} xc:none -fill none -stroke 'rgba(255,255,255,0.55)' -strokewidth 9 \
    -draw "arc $((cx - orx)),$((cy - ory)) $((cx + orx)),$((cy + ory)) 200,330" \
    -stroke none -fill 'rgba(255,255,255,0.55)' -draw "$(arrowhead 330 $cx $cy $orx $ory)" \
    -distort SRT "$cx,$cy 1 $tilt" "$work/arc_back.png"
"$convert" -size ${S}x${S} xc:none -fill none -stroke white -strokewidth 10 \
    -draw "arc $((cx - orx)),$((cy - ory)) $((cx + orx)),$((cy + ory)) 22,150" \
    -stroke none -fill white -draw "$(arrowhead 150 $cx $cy $orx $ory)" \
    -distort SRT "$cx,$cy 1 $tilt" "$work/arc_front.png"

# The coin, caught mid-turn: a narrow face with its rim showing on one side, a soft shadow below.
"$convert" -size ${S}x${S} xc:none -fill 'rgba(20,10,60,0.35)' \
    -draw "ellipse 128,214 44,9 0,360" -blur 0x5 "$work/shadow.png"
"$convert" -size ${S}x${S} xc:none -fill '#a86d08' -draw "ellipse 118,124 50,80 0,360" \
    -fill '#c98a12' -draw "rectangle 118,44 128,204" \
    -fill '#c98a12' -draw "ellipse 128,124 50,80 0,360" "$work/rim.png"
"$convert" -size ${S}x${S} gradient:'#fff2b0'-'#e0a21c' \
    \( -size ${S}x${S} xc:none -fill white -draw "ellipse 130,124 48,78 0,360" \) \
    -alpha off -compose CopyOpacity -composite "$work/face.png"
# Embossed ring and the letter R, squeezed to the coin's turn.
"$convert" -size ${S}x${S} xc:none -fill none -stroke 'rgba(150,95,0,0.85)' -strokewidth 4 \
    -draw "ellipse 130,124 37,64 0,360" \
    -stroke 'rgba(255,255,255,0.75)' -strokewidth 2 -draw "ellipse 131,123 37,64 0,360" \
    "$work/ring.png"
"$convert" -background none -fill '#9a5f00' -font "$font" -pointsize 96 label:R \
    -resize 62%x100%! "$work/letter.png"
"$convert" -background none -fill 'rgba(255,255,255,0.8)' -font "$font" -pointsize 96 label:R \
    -resize 62%x100%! "$work/letter_hi.png"

"$convert" "$work/bg.png" \
    "$work/arc_back.png" -compose Over -composite \
    "$work/shadow.png" -compose Over -composite \
    "$work/rim.png" -compose Over -composite \
    "$work/face.png" -compose Over -composite \
    "$work/ring.png" -compose Over -composite \
    "$work/letter_hi.png" -gravity center -geometry +3+1 -compose Over -composite \
    "$work/letter.png" -gravity center -geometry +2+0 -compose Over -composite \
    -gravity northwest "$work/arc_front.png" -compose Over -composite \
    -define png:color-type=6 "PNG32:$icons/appicon.png"

# --- Banner -------------------------------------------------------------------------------------
# The icon small on the left, the name beside it in the icon's colours; drawn at scale $1 (1, and
# 2 for screens at twice the density) into $2.
banner() {
    local k=$1 out=$2
    "$convert" "$icons/appicon.png" -resize $((39 * k))x$((39 * k)) "$work/mark.png"
    "$convert" -background none -fill black -font "$font" -pointsize $((25 * k)) \
        -kerning "$(awk -v k="$k" 'BEGIN { print -0.5 * k }')" \
        label:Rotoloop -trim +repage "$work/name_mask.png"
    local name_size
    name_size=$("$convert" "$work/name_mask.png" -format '%wx%h' info:)
    "$convert" -size "$name_size" gradient:'#4a31c4'-'#1692b0' \
        \( "$work/name_mask.png" -alpha extract \) -alpha off -compose CopyOpacity -composite \
        "$work/name.png"
    "$convert" -size $((164 * k))x$((43 * k)) xc:none \
        "$work/mark.png" -geometry +$((1 * k))+$((2 * k)) -compose Over -composite \
        "$work/name.png" -gravity west -geometry +$((44 * k))+0 -compose Over -composite \
        -define png:color-type=6 "PNG32:$out"
}
banner 1 "$icons/rotoloop.png"
banner 2 "$icons/rotoloop@2x.png"

identify "$icons/appicon.png" "$icons/rotoloop.png" "$icons/rotoloop@2x.png"
