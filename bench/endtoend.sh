#!/usr/bin/env bash
# End-to-end benchmark: rotoloop-cli with its built-in GIF encoder, rotoloop-cli with the
# ImageMagick encoder (--encoder imagemagick: frame files, then ImageMagick assembles them), and
# the fastest single ImageMagick and ffmpeg commands that make the same animation, for five
# animations. Runs alternate (built-in, ImageMagick path, ImageMagick, ffmpeg, built-in, ...) so a
# warming or busy machine hurts none of them more than the others; each prints its median wall
# time with the min-max spread, the peak memory of its whole process tree and the file's size, and
# the other three's times as multiples of the built-in encoder's. Then the same on two cores
# (taskset -c 0,1); then the longest loop the form allows (50 fps x 25 s) at every size, built-in
# only; then how close each of Rotoloop's encoders comes to its own drawn frames (bench_encoders).
#
#   bench/endtoend.sh [build dir (./build)] [runs (5)] [parts ("all two largest quality")]
#                     [runs of the longest loops (3)] [their sizes ("256 512 1024 2048")]
# where the parts are the table on all cores, the table on two cores, the longest loops and the
# PSNR table.
#
# Needs ImageMagick, ffmpeg (sudo apt-get install ffmpeg), taskset and GNU time (/usr/bin/time).
# Every command's exit status is checked; a failed run stops the benchmark. Work files go to a
# private temporary folder, removed at the end.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
parts=" ${3:-all two largest quality} "
largest_runs=${4:-3}
largest_sizes=${5:-256 512 1024 2048}
cli=$build/rotoloop-cli
encoders=$build/bench/bench_encoders
[[ -x $cli ]] || { echo "no $cli: build first (scripts/build.sh)" >&2; exit 2; }
command -v convert >/dev/null || { echo "ImageMagick's convert is missing" >&2; exit 2; }
if ! command -v ffmpeg >/dev/null; then
    echo "ffmpeg is missing: sudo apt-get install -y --no-install-recommends ffmpeg" >&2
    exit 2
fi
command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "GNU time is missing: sudo apt-get install time" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/rotoloop_endtoend_XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# ImageMagick's stock policy caps its cache far below what a 1024 px animation needs; Rotoloop
# gives its own ImageMagick run a policy that covers it, and the one-command ImageMagick way gets
# the same room.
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

# The pictures, the same as bench_encoders draws: an opaque 1600 x 1000 photo, and a flat logo
# whose edges fade out over a few pixels.
convert rose: -resize '1600x1000!' photo.png
convert logo: -trim -fuzz 8% -transparent white -channel A -blur 0x2 +channel logo.png

# --- the animations, each made four ways ---------------------------------------------------------
# Every way makes the same motion: the same frame count, size, background and turns per loop.
# Each function takes: fps, seconds, size, background (none or white), picture, output.

delays() { echo "%[fx:round((t+1)*100/$1)-round(t*100/$1)]"; } # the delays Rotoloop gives

# ImageMagick's colour for the background, ffmpeg's for its padding and for rotate's corners.
ff_colour() { [[ $1 == none ]] && echo black@0 || echo "$1"; }
ff_rotate_colour() { [[ $1 == none ]] && echo none || echo "$1"; }

# The tail every ffmpeg command shares: one palette over all frames, dithered, a transparent index.
ff_palette="split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];[b][p]paletteuse=alpha_threshold=128"

# Spin: one turn over the loop.
spin_im() {
    local vp=transparent
    [[ $4 == none ]] || vp=background
    convert "$5" -resize "$3x$3" -background "$4" -gravity center -extent "$3x$3" \
        -virtual-pixel "$vp" -duplicate $(($1 * $2 - 1)) -distort SRT '%[fx:t*360/n]' \
        -set delay "$(delays "$1")" -set dispose Background -layers Optimize -loop 0 "$6"
}
# ffmpeg fits and pads the picture once, then repeats that frame with the loop filter (rather
# than decoding the picture again for every frame with -loop 1 on the input).
spin_ff() {
    local n=$(($1 * $2))
    ffmpeg -nostdin -v error -y -i "$5" -filter_complex \
        "[0]scale=$3:$3:force_original_aspect_ratio=decrease,format=rgba,pad=$3:$3:(ow-iw)/2:(oh-ih)/2:color=$(ff_colour "$4"),loop=loop=$((n - 1)):size=1:start=0,setpts=N/$1/TB,rotate=2*PI*t/$2:c=$(ff_rotate_colour "$4"):ow=$3:oh=$3,$ff_palette" \
        -r "$1" -loop 0 "$6"
}
# Yaw: three turns, the face squashed to 0.92 |cos| + 0.08 of its width.
yaw_im() {
    convert "$5" -resize "$3x$3" -background "$4" -gravity center -extent "$3x$3" \
        -virtual-pixel transparent -duplicate $(($1 * $2 - 1)) \
        -distort SRT '%[fx:w/2],%[fx:h/2] %[fx:0.92*abs(cos(2*pi*3*t/n))+0.08],1 0' \
        -set delay "$(delays "$1")" -set dispose Background -layers Optimize -loop 0 "$6"
}
yaw_ff() {
    local n=$(($1 * $2)) half=$(($3 / 2))
    ffmpeg -nostdin -v error -y -i "$5" \
        -f lavfi -i "color=c=$(ff_colour "$4"):s=$3x$3:r=$1:d=$2,format=rgba" -filter_complex \
        "[0]scale=$3:$3:force_original_aspect_ratio=decrease,format=rgba,pad=$3:$3:(ow-iw)/2:(oh-ih)/2:color=black@0,loop=loop=$((n - 1)):size=1:start=0,setpts=N/$1/TB,scale=w='2*max(1,trunc($half*(0.92*abs(cos(2*PI*3*n/$n))+0.08)))':h=$3:eval=frame[s];[1][s]overlay=x=(W-w)/2:y=0:eval=frame:format=rgb,$ff_palette" \
        -frames:v "$n" -r "$1" -loop 0 "$6"
}
# Globe: three turns about the vertical axis, orthographic sphere, the picture wrapped round it
# whole. ImageMagick has no sphere mapping but -fx (shading |Z| limited to 0.75 as Rotoloop
# does), which is slow: it is timed on the first $im_globe_frames frames of the loop and scaled
# to the whole loop (said in the table).
im_globe_frames=1
globe_im() {
    local n=$(($1 * $2)) layers=()
    for ((f = 0; f < im_globe_frames; ++f)); do
        layers+=( \( -size "$3x$3" xc:black "$5" -interpolate bilinear -fx \
            "xx=(i-w/2)/(w/2); yy=(j-h/2)/(h/2); dd=xx*xx+yy*yy; nz=sqrt(max(0,1-dd)); ang=2*pi*3*$f/$n; px=xx*cos(ang)-nz*sin(ang); pz=xx*sin(ang)+nz*cos(ang); lo=atan2(px,pz); la=asin(max(-1,min(1,yy))); sh=min(1,max(0.75,abs(pz))); dd>1 ? 0 : sh*v.p{(lo+pi)/(2*pi)*(v.w-1),(la+pi/2)/pi*(v.h-1)}" \
            \( -size "$3x$3" xc:black -fill white -draw "circle $(($3 / 2)),$(($3 / 2)) $(($3 / 2)),0" \) \
            -alpha off -compose CopyOpacity -composite \) )
    done
    convert "${layers[@]}" -set delay "$(delays "$1")" -set dispose Background -layers Optimize \
        -loop 0 "$6"
}
# ffmpeg's v360 maps the picture as an equirectangular panorama onto an orthographic view of the
# front half of the sphere (outside it transparent). Its yaw command adds to the rotation it has,
# so every frame gets the same step; it does not shade.
globe_ff() {
    local n=$(($1 * $2))
    local step
    step=$(echo "360 * 3 / $n" | bc -l)
    echo "0-$2 [expr] v360 yaw $step;" > globe_commands.txt
    ffmpeg -nostdin -v error -y -i "$5" -filter_complex \
        "[0]format=rgba,loop=loop=$((n - 1)):size=1:start=0,setpts=N/$1/TB,sendcmd=f=globe_commands.txt,v360=input=e:output=og:h_fov=180:v_fov=180:w=$3:h=$3:alpha_mask=1,$ff_palette" \
        -r "$1" -loop 0 "$6"
}

# GNU time runs them through bash.
export -f delays ff_colour ff_rotate_colour spin_im spin_ff yaw_im yaw_ff globe_im globe_ff
export ff_palette im_globe_frames

# --- timing ---------------------------------------------------------------------------------------

# Cores the memory sampler runs on: on the two-core table, the others, so it takes no time from
# the run it watches.
sampler_cores=""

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

# Runs "$@", appending "seconds peak_kB" to $record; stderr kept in last.err. The peak is the
# sampled sum over the process tree, or the largest single process's own peak (GNU time) where
# that is higher: a run shorter than a few samples is otherwise under-counted.
timed() {
    local record=$1
    shift
    local start end status
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o maxrss.txt bash -c '"$@"' run "$@" 2>last.err &
    local pid=$!
    tree_peak "$pid" > peak.txt &
    local sampler=$!
    [[ -n $sampler_cores ]] && taskset -acp "$sampler_cores" "$sampler" >/dev/null
    status=0
    wait "$pid" || status=$?
    end=$(date +%s.%N)
    wait "$sampler"
    if ((status != 0)); then
        echo "FAILED (exit $status): $*" >&2
        cat last.err >&2
        exit 1
    fi
    local sampled own
    sampled=$(cat peak.txt)
    own=$(tail -1 maxrss.txt)
    echo "$(echo "$end - $start" | bc -l) $((own > sampled ? own : sampled))" >> "$record"
}

# Median, min, max of column $2 of file $1.
stats() { sort -g -k"$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s %s\n", m, v[1], v[NR] }'; }

# The medians of the built-in encoder's --timings figures in $1: preparing, the encoder's set-up
# (drawing the sample frames and choosing the palette), the frames, and the workers' time drawing
# and encoding.
stage_medians() {
    sed -n 's/.*preparing \([0-9.]*\) ms, encoder set-up \([0-9.]*\) ms, frames \([0-9.]*\) ms (worker time: drawing \([0-9.]*\) ms, encoding \([0-9.]*\) ms).*/\1 \2 \3 \4 \5/p' "$1" > stages.txt
    [[ -s stages.txt ]] || { echo "no --timings line in $1" >&2; exit 1; }
    local column
    for column in 1 2 3 4 5; do
        read -r m _ _ < <(stats stages.txt "$column")
        printf '%.0f ' "$m"
    done
}

# Frames in a GIF, counted by walking its blocks (ImageMagick, even with this run's policy, runs out
# of memory reading a 2048 px loop of 1250 frames); 0 for a file that is not a whole GIF.
frames_in() {
    python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
def count():
    if data[:6] not in (b'GIF87a', b'GIF89a'):
        return 0
    pos, flags = 13, data[10]
    if flags & 0x80:
        pos += 3 << ((flags & 7) + 1)
    frames = 0
    while pos < len(data):
        kind = data[pos]
        if kind == 0x3B:
            return frames
        if kind == 0x21:
            pos += 2
        elif kind == 0x2C:
            flags = data[pos + 9]
            pos += 10 + ((3 << ((flags & 7) + 1)) if flags & 0x80 else 0) + 1
            frames += 1
        else:
            return 0
        while pos < len(data) and data[pos]:
            pos += data[pos] + 1
        pos += 1
    return 0
print(count())
PY
}
megabytes() { echo "$(stat -c %s "$1") / 1000000" | bc -l; }

# "median s (min-max), peak MB, file MB" of a record and its file.
cell() {
    local t tmin tmax mem
    read -r t tmin tmax < <(stats "$1" 1)
    read -r mem _ _ < <(stats "$1" 2)
    printf '%.2f s (%.2f-%.2f), %.0f MB, %.2f MB file' "$(echo "$t * $3" | bc -l)" \
        "$(echo "$tmin * $3" | bc -l)" "$(echo "$tmax * $3" | bc -l)" "$(echo "$mem / 1024" | bc -l)" \
        "$(megabytes "$2")"
}
ratio() { # median of $1 (scaled by $3) over the median of $2
    local a b
    read -r a _ _ < <(stats "$1" 1)
    read -r b _ _ < <(stats "$2" 1)
    printf '%.2fx' "$(echo "$a * $3 / $b" | bc -l)"
}

bench_case() { # name fps seconds size background picture rotoloop-options im-function ff-function [im-scale]
    local name=$1 fps=$2 seconds=$3 size=$4 background=$5 picture=$6 options=$7 im=$8 ff=$9
    local imscale=${10:-1}
    local rlbg=transparent
    [[ $background == none ]] || rlbg=$background
    rm -f rl.txt rlim.txt im.txt ff.txt rl_timings.txt
    for ((r = 0; r < runs; ++r)); do
        # shellcheck disable=SC2086
        timed rl.txt "$cli" -q --timings $options --background "$rlbg" --fps "$fps" \
            --duration "$seconds" --size "$size" "$picture" rl.gif
        cat last.err >> rl_timings.txt
        # shellcheck disable=SC2086
        timed rlim.txt "$cli" -q --encoder imagemagick $options --background "$rlbg" --fps "$fps" \
            --duration "$seconds" --size "$size" "$picture" rlim.gif
        timed im.txt "$im" "$fps" "$seconds" "$size" "$background" "$picture" im.gif
        timed ff.txt "$ff" "$fps" "$seconds" "$size" "$background" "$picture" ff.gif
    done
    local frames=$((fps * seconds)) file
    for file in rl.gif rlim.gif ff.gif; do
        [[ $(frames_in "$file") -eq $frames ]] || { echo "$name: $file has $(frames_in "$file") frames, not $frames" >&2; exit 1; }
    done
    [[ $imscale != 1 ]] || [[ $(frames_in im.gif) -eq $frames ]] || { echo "$name: im.gif frame count" >&2; exit 1; }
    local note="" imfile
    imfile=$(cell im.txt im.gif "$imscale")
    if [[ $imscale != 1 ]]; then
        note=" (ImageMagick: $im_globe_frames of $frames frames timed, x$imscale)"
        imfile="${imfile%, *}, file not made whole"
    fi
    printf '| %s%s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$note" \
        "$(cell rl.txt rl.gif 1)" "$(cell rlim.txt rlim.gif 1)" "$(ratio rlim.txt rl.txt 1)" \
        "$imfile" "$(ratio im.txt rl.txt "$imscale")" "$(cell ff.txt ff.gif 1)" "$(ratio ff.txt rl.txt 1)" \
        "$(stage_medians rl_timings.txt | awk '{ printf "prep %s, set-up %s, frames %s (worker: draw %s + encode %s)", $1, $2, $3, $4, $5 }')"
}

table() {
    echo
    echo "### $1"
    echo
    echo "| Animation | built-in | ImageMagick path | path / built-in | ImageMagick | IM / built-in | ffmpeg | ffmpeg / built-in | built-in's stages (median ms) |"
    echo "|---|---|---|---|---|---|---|---|---|"
    bench_case "spin 54 x 256 px, Transparent (the default)" 18 3 256 none photo.png "" spin_im spin_ff
    bench_case "spin 180 x 512 px" 30 6 512 none photo.png "" spin_im spin_ff
    bench_case "yaw 120 x 1024 px, soft-edged logo" 24 5 1024 none logo.png "-m yaw" yaw_im yaw_ff
    bench_case "globe 60 x 512 px" 20 3 512 none photo.png "-m globe" globe_im globe_ff $((60 / im_globe_frames))
    bench_case "spin 54 x 256 px, White" 18 3 256 white photo.png "" spin_im spin_ff
}

echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem:/ { print $2 }') GB RAM"
echo "$(convert -version | head -1 | cut -d' ' -f2-3), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo "Each cell: median wall time over $runs alternating runs (min-max), peak memory of the process tree, file size."
[[ $parts == *" all "* ]] && table "All $(nproc) cores"
# The subshell, and every process it starts, runs on cores 0 and 1 only; the sampler elsewhere.
if [[ $parts == *" two "* ]]; then
    (
        taskset -cp 0,1 "$BASHPID" >/dev/null
        (($(nproc) > 2)) && sampler_cores=2-$(($(nproc) - 1))
        table "Two cores (taskset -c 0,1)"
    )
fi

# --- the longest loop the form allows, at every size ---------------------------------------------
if [[ $parts == *" largest "* ]]; then
    echo
    echo "### The longest loop: spin 50 fps x 25 s = 1250 frames, built-in encoder, all cores ($largest_runs runs)"
    echo
    echo "| Size | time (median, min-max) | peak memory | file | under 1 GB |"
    echo "|---|---|---|---|---|"
    for size in $largest_sizes; do
        rm -f big.txt
        for ((r = 0; r < largest_runs; ++r)); do
            timed big.txt "$cli" -q --fps 50 --duration 25 --size "$size" photo.png big.gif
        done
        [[ $(frames_in big.gif) -eq 1250 ]] || { echo "the longest loop at $size px: $(frames_in big.gif) frames" >&2; exit 1; }
        read -r t tmin tmax < <(stats big.txt 1)
        read -r mem _ _ < <(stats big.txt 2)
        read -r _ _ memmax < <(stats big.txt 2)
        printf '| %s px | %.1f s (%.1f-%.1f) | %.0f MB (highest %.0f MB) | %.0f MB | %s |\n' "$size" "$t" "$tmin" "$tmax" \
            "$(echo "$mem / 1024" | bc -l)" "$(echo "$memmax / 1024" | bc -l)" "$(megabytes big.gif)" \
            "$( ((memmax < 1024 * 1024)) && echo yes || echo no)"
        rm -f big.gif
    done
fi

# --- how close each encoder comes to the frames Rotoloop drew -----------------------------------
if [[ $parts == *" quality "* ]]; then
    [[ -x $encoders ]] || { echo "no $encoders: build first" >&2; exit 2; }
    echo
    echo "### Fidelity: Rotoloop's encoders against its own drawn frames (bench_encoders, all cores)"
    echo
    QT_QPA_PLATFORM=offscreen "$encoders" default spin512 yaw1024 globe512 white \
        --encoders gif,magick --rounds 1
fi
