#!/usr/bin/env bash
# End-to-end benchmark: rotoloop-cli against the fastest one-command ImageMagick and ffmpeg ways
# of making the same GIF, for four animations. Runs alternate (Rotoloop, ImageMagick, ffmpeg,
# Rotoloop, ...) so a warming or busy machine hurts none of them more than the others; each
# prints its median wall time, the min-max spread, the ratio to Rotoloop and the peak memory of its
# whole process tree (resident sizes of all its processes summed, sampled every 20 ms), and for
# Rotoloop where its time goes (its --timings). Then the same on two cores (taskset -c 0,1), then
# ffmpeg as the assembler over Rotoloop's own frame files.
#
#   bench/endtoend.sh [build dir (./build)] [runs (5)] [parts ("all two assembler")]
# where the parts are the table on all cores, the table on two cores and the assembler comparison.
#
# Needs ImageMagick, ffmpeg (sudo apt-get install ffmpeg) and taskset. Every command's exit
# status is checked; a failed run stops the benchmark. Work files go to a private temporary folder,
# removed at the end.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
parts=" ${3:-all two assembler} "
cli=$build/rotoloop-cli
[[ -x $cli ]] || { echo "no $cli: build first (scripts/build.sh)" >&2; exit 2; }
command -v convert >/dev/null || { echo "ImageMagick's convert is missing" >&2; exit 2; }
if ! command -v ffmpeg >/dev/null; then
    echo "ffmpeg is missing: sudo apt-get install -y --no-install-recommends ffmpeg" >&2
    exit 2
fi
command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/rotoloop_endtoend_XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# ImageMagick's stock policy caps its cache far below what a 1024 px animation needs; Rotoloop
# gives its own run a policy that covers it, and the one-command ImageMagick way gets the same room.
mkdir magick
cat > magick/policy.xml <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="disk" value="32GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
</policymap>
EOF
export MAGICK_CONFIGURE_PATH=$work/magick

# The pictures: a card with rounded, transparent corners and a 2:1 texture for the globe, 8 bits.
font=${ROTOLOOP_BENCH_FONT:-/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf}
convert -size 800x600 -seed 7 plasma:fractal -blur 0x2 \
    \( -size 800x600 xc:black -fill white -draw "roundrectangle 40,40 760,560 90,90" \) \
    -alpha off -compose CopyOpacity -composite -fill white -stroke black -strokewidth 3 \
    -font "$font" -pointsize 110 -gravity center -annotate 0 Rotoloop -depth 8 front.png
convert -size 1024x512 -seed 3 plasma:fractal -blur 0x1 -fill white -font "$font" -pointsize 80 \
    -gravity center -annotate 0 Rotoloop -depth 8 texture.png

# --- the four animations, each made three ways ---------------------------------------------------
# Every way makes the same motion: the same frame count, size, background and turns per loop.

delays() { echo "%[fx:round((t+1)*100/$1)-round(t*100/$1)]"; } # the delays Rotoloop gives

# $1 fps, $2 seconds, $3 size, $4 output
spin_im() {
    convert front.png -resize "$3x$3" -background none -gravity center -extent "$3x$3" \
        -virtual-pixel transparent -duplicate $(($1 * $2 - 1)) -distort SRT '%[fx:t*360/n]' \
        -set delay "$(delays "$1")" -set dispose Background -layers Optimize -loop 0 "$4"
}
spin_ff() {
    ffmpeg -nostdin -v error -y -loop 1 -framerate "$1" -t "$2" -i front.png -filter_complex \
        "[0]scale=$3:$3:force_original_aspect_ratio=decrease,format=rgba,pad=$3:$3:(ow-iw)/2:(oh-ih)/2:color=black@0,rotate=2*PI*t/$2:c=none:ow=$3:oh=$3,split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];[b][p]paletteuse=alpha_threshold=128" \
        -loop 0 "$4"
}
# Yaw: three turns, the face squashed to 0.92 |cos| + 0.08 of its width.
yaw_im() {
    convert front.png -resize "$3x$3" -background none -gravity center -extent "$3x$3" \
        -virtual-pixel transparent -duplicate $(($1 * $2 - 1)) \
        -distort SRT '%[fx:w/2],%[fx:h/2] %[fx:0.92*abs(cos(2*pi*3*t/n))+0.08],1 0' \
        -set delay "$(delays "$1")" -set dispose Background -layers Optimize -loop 0 "$4"
}
yaw_ff() {
    local n=$(($1 * $2)) half=$(($3 / 2))
    ffmpeg -nostdin -v error -y -loop 1 -framerate "$1" -t "$2" -i front.png \
        -f lavfi -i "color=c=black@0:s=$3x$3:r=$1:d=$2,format=rgba" -filter_complex \
        "[0]scale=$3:$3:force_original_aspect_ratio=decrease,format=rgba,pad=$3:$3:(ow-iw)/2:(oh-ih)/2:color=black@0,scale=w='2*max(1,trunc($half*(0.92*abs(cos(2*PI*3*n/$n))+0.08)))':h=$3:eval=frame[s];[1][s]overlay=x=(W-w)/2:y=0:eval=frame:format=rgb,split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];[b][p]paletteuse=alpha_threshold=128" \
        -frames:v "$n" -loop 0 "$4"
}
# Globe: three turns about the vertical axis, orthographic sphere, shading |Z| limited to 0.75.
# ImageMagick has no sphere mapping but -fx, which is single-threaded and slow: it is timed on
# the first $im_globe_frames frames of the loop and scaled to the whole loop (said in the table).
im_globe_frames=1
globe_im() {
    local n=$(($1 * $2)) parts=()
    for ((f = 0; f < im_globe_frames; ++f)); do
        parts+=( \( -size "$3x$3" xc:black texture.png -interpolate bilinear -fx \
            "xx=(i-w/2)/(w/2); yy=(j-h/2)/(h/2); dd=xx*xx+yy*yy; nz=sqrt(max(0,1-dd)); ang=2*pi*3*$f/$n; px=xx*cos(ang)-nz*sin(ang); pz=xx*sin(ang)+nz*cos(ang); lo=atan2(px,pz); la=asin(max(-1,min(1,yy))); sh=min(1,max(0.75,abs(pz))); dd>1 ? 0 : sh*v.p{(lo+pi)/(2*pi)*(v.w-1),(la+pi/2)/pi*(v.h-1)}" \
            \( -size "$3x$3" xc:black -fill white -draw "circle $(($3 / 2)),$(($3 / 2)) $(($3 / 2)),0" \) \
            -alpha off -compose CopyOpacity -composite \) )
    done
    convert "${parts[@]}" -set delay "$(delays "$1")" -set dispose Background -layers Optimize \
        -loop 0 "$4"
}
globe_ff() {
    local n=$(($1 * $2)) s=$3 c=$(($3 / 2))
    local tw th
    read -r tw th < <(identify -format '%w %h\n' texture.png)
    local e="st(0,(X-$c)/$c);st(1,(Y-$c)/$c);st(2,ld(0)*ld(0)+ld(1)*ld(1));st(3,sqrt(max(0,1-ld(2))));st(4,2*PI*3*N/$n);st(5,ld(0)*cos(ld(4))-ld(3)*sin(ld(4)));st(6,ld(0)*sin(ld(4))+ld(3)*cos(ld(4)));st(7,atan2(ld(5),ld(6)));st(8,asin(max(-1,min(1,ld(1)))));"
    local u="(ld(7)+PI)/(2*PI)*$((tw - 1))" v="(ld(8)+PI/2)/PI*$((th - 1))" k="min(1,max(0.75,abs(ld(6))))"
    local pw=$((tw > s ? tw : s)) ph=$((th > s ? th : s))
    ffmpeg -nostdin -v error -y -loop 1 -framerate "$1" -t "$2" -i texture.png -filter_complex \
        "[0]format=rgba,pad=$pw:$ph,geq=r='${e}if(gt(ld(2),1),0,$k*r($u,$v))':g='${e}if(gt(ld(2),1),0,$k*g($u,$v))':b='${e}if(gt(ld(2),1),0,$k*b($u,$v))':a='${e}if(gt(ld(2),1),0,255)',crop=$s:$s:0:0,split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];[b][p]paletteuse=alpha_threshold=128" \
        -loop 0 "$4"
}

# --- timing ---------------------------------------------------------------------------------------

# Peak of the summed resident size (kB) of process $1 and all its descendants, until it ends.
tree_peak() {
    local root=$1 peak=0 now
    while kill -0 "$root" 2>/dev/null; do
        now=$(ps -e -o pid=,ppid=,rss= | awk -v root="$root" '
            { parent[$1] = $2; rss[$1] = $3 }
            END { for (p in parent) { q = p; while (q != "" && q != root && q != 0 && q != 1) q = parent[q];
                                      if (q == root) sum += rss[p] } print sum + 0 }')
        ((now > peak)) && peak=$now
        sleep 0.02
    done
    echo "$peak"
}

# Runs "$@", appending "seconds peak_kB" to $record; stderr kept in last.err.
timed() {
    local record=$1
    shift
    local start end status
    start=$(date +%s.%N)
    "$@" 2>last.err &
    local pid=$!
    tree_peak "$pid" > peak.txt &
    local sampler=$!
    status=0
    wait "$pid" || status=$?
    end=$(date +%s.%N)
    wait "$sampler"
    if ((status != 0)); then
        echo "FAILED (exit $status): $*" >&2
        cat last.err >&2
        exit 1
    fi
    echo "$(echo "$end - $start" | bc -l) $(cat peak.txt)" >> "$record"
}

# Median, min, max of column $2 of file $1.
stats() { sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s %s\n", m, v[1], v[NR] }'; }

# The median of each stage of Rotoloop's --timings lines in $1.
stage_medians() {
    local field
    for field in preparing frames drawing "frame files" assembly; do
        grep -o "$field [0-9.]* ms" "$1" | awk '{ print $(NF-1) }' | sort -g |
            awk '{ v[NR] = $1 } END { printf "%.0f ", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    done
}

bench_case() { # name fps seconds size rotoloop-options imagemagick-function ffmpeg-function [im-scale]
    local name=$1 fps=$2 seconds=$3 size=$4 options=$5 im=$6 ff=$7 imscale=${8:-1}
    rm -f rl.txt im.txt ff.txt rl_timings.txt
    for ((r = 0; r < runs; ++r)); do
        # shellcheck disable=SC2086
        timed rl.txt "$cli" --timings $options --fps "$fps" --duration "$seconds" --size "$size" \
            "$( [[ $im == globe_im ]] && echo texture.png || echo front.png )" rl.gif
        cat last.err >> rl_timings.txt
        timed im.txt "$im" "$fps" "$seconds" "$size" im.gif
        timed ff.txt "$ff" "$fps" "$seconds" "$size" ff.gif
    done
    local frames
    frames=$(identify -format '%n\n' rl.gif | head -1)
    [[ $frames -eq $((fps * seconds)) ]] || { echo "rotoloop wrote $frames frames" >&2; exit 1; }
    [[ $(identify -format '%n\n' ff.gif | head -1) -eq $frames ]] || { echo "ffmpeg frame count" >&2; exit 1; }
    read -r rlm rlmin rlmax < <(stats rl.txt 1)
    read -r imm immin immax < <(stats im.txt 1)
    read -r ffm ffmin ffmax < <(stats ff.txt 1)
    read -r rlmem _ _ < <(stats rl.txt 2)
    read -r immem _ _ < <(stats im.txt 2)
    read -r ffmem _ _ < <(stats ff.txt 2)
    imm=$(echo "$imm * $imscale" | bc -l); immin=$(echo "$immin * $imscale" | bc -l); immax=$(echo "$immax * $imscale" | bc -l)
    local note=""
    [[ $imscale != 1 ]] && note=" (ImageMagick: $im_globe_frames of $frames frames timed, x$imscale)"
    printf '| %s%s | %.2f s (%.2f-%.2f), %.0f MB | %.2f s (%.2f-%.2f), %.0f MB | %.2fx | %.2f s (%.2f-%.2f), %.0f MB | %.2fx | %s |\n' \
        "$name" "$note" "$rlm" "$rlmin" "$rlmax" "$(echo "$rlmem / 1024" | bc -l)" \
        "$imm" "$immin" "$immax" "$(echo "$immem / 1024" | bc -l)" "$(echo "$imm / $rlm" | bc -l)" \
        "$ffm" "$ffmin" "$ffmax" "$(echo "$ffmem / 1024" | bc -l)" "$(echo "$ffm / $rlm" | bc -l)" \
        "$(stage_medians rl_timings.txt | awk '{ printf "prep %s, frames %s (draw %s + files %s worker ms), assembly %s", $1, $2, $3, $4, $5 }')"
}

table() {
    echo
    echo "### $1"
    echo
    echo "| Animation | rotoloop-cli | ImageMagick | IM / Rotoloop | ffmpeg | ffmpeg / Rotoloop | Rotoloop's stages (median ms) |"
    echo "|---|---|---|---|---|---|---|"
    bench_case "spin 54 x 256 px (the default)" 18 3 256 "" spin_im spin_ff
    bench_case "spin 180 x 512 px" 30 6 512 "" spin_im spin_ff
    bench_case "yaw 120 x 1024 px" 24 5 1024 "-m yaw" yaw_im yaw_ff
    bench_case "globe 60 x 512 px" 20 3 512 "-m globe" globe_im globe_ff $((60 / im_globe_frames))
}

echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem:/ { print $2 }') GB RAM"
echo "Each cell: median wall time over $runs alternating runs (min-max), peak memory of the process tree."
[[ $parts == *" all "* ]] && table "All $(nproc) cores"
# The subshell, and every process it starts, runs on cores 0 and 1 only.
[[ $parts == *" two "* ]] && (taskset -cp 0,1 "$BASHPID" >/dev/null && table "Two cores (taskset -c 0,1)")
[[ $parts == *" assembler "* ]] || exit 0

# --- ffmpeg as the assembler over Rotoloop's frame files -----------------------------------------
# A stand-in "magick" first on PATH keeps a copy of the frames Rotoloop hands over and then runs the
# real ImageMagick with the same arguments, so the frames and Rotoloop's own assembly are those of
# a normal run.
echo
echo "### Assembler over the same frame files (yaw 120 x 1024 px and spin 180 x 512 px)"
echo
echo "| Frames | ImageMagick (Rotoloop's arguments) | ffmpeg two-pass (palettegen, paletteuse) |"
echo "|---|---|---|"
mkdir -p bin
real_convert=$(command -v convert)
cat > bin/magick <<EOF
#!/bin/sh
first=\$5
rm -rf "$work/captured" && cp -R "\$(dirname "\$first")" "$work/captured"
printf '%s\n' "\$@" > "$work/captured.args"
exec "$real_convert" "\$@"
EOF
chmod 700 bin/magick
for options in "-m yaw --fps 24 --duration 5 --size 1024" "--fps 30 --duration 6 --size 512"; do
    # shellcheck disable=SC2086
    PATH=$work/bin:$PATH "$cli" $options front.png captured.gif
    mapfile -t args < captured.args
    frames_dir=$(dirname "${args[4]}")
    args=("${args[@]/#$frames_dir\//$work/captured/}")
    rm -f im_asm.txt ff_asm.txt
    fps=$(echo "$options" | sed 's/.*--fps \([0-9]*\).*/\1/')
    for ((r = 0; r < runs; ++r)); do
        timed im_asm.txt "$real_convert" "${args[@]:0:${#args[@]}-1}" asm_im.gif
        timed ff_asm.txt sh -c "ffmpeg -nostdin -v error -y -framerate $fps -i '$work/captured/frame_%04d.png' -vf palettegen=reserve_transparent=1:stats_mode=full palette.png && ffmpeg -nostdin -v error -y -framerate $fps -i '$work/captured/frame_%04d.png' -i palette.png -lavfi paletteuse=alpha_threshold=128 -loop 0 asm_ff.gif"
    done
    read -r im_t im_min im_max < <(stats im_asm.txt 1)
    read -r ff_t ff_min ff_max < <(stats ff_asm.txt 1)
    read -r im_m _ _ < <(stats im_asm.txt 2)
    read -r ff_m _ _ < <(stats ff_asm.txt 2)
    printf '| %s | %.2f s (%.2f-%.2f), %.0f MB, %.1f MB file | %.2f s (%.2f-%.2f), %.0f MB, %.1f MB file |\n' "$options" \
        "$im_t" "$im_min" "$im_max" "$(echo "$im_m / 1024" | bc -l)" "$(echo "$(stat -c %s asm_im.gif) / 1048576" | bc -l)" \
        "$ff_t" "$ff_min" "$ff_max" "$(echo "$ff_m / 1024" | bc -l)" "$(echo "$(stat -c %s asm_ff.gif) / 1048576" | bc -l)"
done
