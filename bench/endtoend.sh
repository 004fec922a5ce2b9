#!/usr/bin/env bash
# End-to-end benchmark: rotoloop-cli with its built-in GIF encoder, rotoloop-cli with the
# ImageMagick encoder (--encoder imagemagick: frame files, then ImageMagick assembles them), and
# the fastest single ImageMagick and ffmpeg commands that make the same animation, for six
# animations; then the WebP of the default run against ffmpeg's and img2webp's. Runs alternate
# (built-in, ImageMagick path, ImageMagick, ffmpeg, built-in, ...) so a warming or busy machine
# hurts none of them more than the others; each prints its median wall time with the min-max
# spread, the peak memory of its whole process tree and the file's size, and the other ways' times
# as multiples of the built-in encoder's. Every table runs pinned to a set of cores (taskset), said
# in its heading: all of them, six, two and one. Then the longest loop the form allows (50 fps x
# 25 s) at every size, built-in only; then how close each of Rotoloop's encoders comes to its own
# drawn frames (bench_encoders).
#
#   bench/endtoend.sh [options] [build dir (./build)] [runs (5)] [parts ("all two largest quality")]
#                     [runs of the longest loops (3)] [their sizes ("256 512 1024 2048")]
# where the parts are the tables on all, six (six), two (two) and one core (one), the longest
# loops (largest) and the PSNR table (quality). Options:
#   --floor          add the built-in run's floor: the workers' drawing plus encoding time
#                    (--timings) divided by the table's cores, and its wall time over that floor
#   --ways LIST      which ways the tables time, of builtin,path,magick,ffmpeg,img2webp (all;
#                    the built-in encoder always runs)
#   --jobs LIST      which animations, of default,spin512,yaw1024,globe512,oscillate,white,webp (all)
#   --all CORES, --six CORES, --two CORES, --one CORES
#                    the core sets (0-(nproc-1), 0-5, 0,1 and 0): the sampler that watches the memory
#                    runs on the cores outside the set
#
# Needs ImageMagick, ffmpeg (sudo apt-get install ffmpeg), taskset and GNU time (/usr/bin/time);
# img2webp (sudo apt-get install webp) for its column of the WebP row. Every command's exit status
# is checked; a failed run stops the benchmark. Work files go to a private temporary folder,
# removed at the end.
set -euo pipefail

floor=0
ways=builtin,path,magick,ffmpeg,img2webp
jobs=default,spin512,yaw1024,globe512,oscillate,white,webp
cores_all=0-$(($(nproc) - 1))
cores_six=0-5
cores_two=0,1
cores_one=0
positional=()
while (($#)); do
    case $1 in
    --floor) floor=1 ;;
    --ways) ways=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --all) cores_all=$2; shift ;;
    --six) cores_six=$2; shift ;;
    --two) cores_two=$2; shift ;;
    --one) cores_one=$2; shift ;;
    --*) echo "unknown option $1" >&2; exit 2 ;;
    *) positional+=("$1") ;;
    esac
    shift
done
set -- "${positional[@]}"
has_way() { [[ ,$ways, == *,$1,* ]]; }
has_job() { [[ ,$jobs, == *,$1,* ]]; }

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
if has_way img2webp && ! command -v img2webp >/dev/null; then
    echo "img2webp is missing (sudo apt-get install webp): its column is left out" >&2
    ways=${ways//img2webp/}
fi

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

# The pictures: an opaque, detailed 1600 x 1000 "photo" made here (fractal plasma, fine noise and
# ImageMagick's own wizard and rose pictures over it, so every part of it has detail to keep), its
# back face made as Rotoloop makes one (mirrored, 15 % toward its luma, darkened by 10 %), and a
# flat logo whose edges fade out over a few pixels.
convert -size 1600x1000 -seed 23 plasma:fractal -blur 0x0.6 \
    \( -size 1600x1000 xc:gray50 -seed 5 +noise Gaussian -colorspace gray \) \
    -compose overlay -composite \
    \( wizard: -resize 560x700 \) -gravity west -geometry +120+0 -compose over -composite \
    \( rose: -resize 420x280 \) -gravity northeast -geometry +140+120 -composite \
    \( rose: -flop -resize 300x200 \) -gravity southeast -geometry +360+90 -composite \
    -alpha off -depth 8 photo.png
convert photo.png -flop -color-matrix \
    "0.805365 0.079245 0.01539 0.040365 0.844245 0.01539 0.040365 0.079245 0.78039" photo_back.png
convert logo: -trim -fuzz 8% -transparent white -channel A -blur 0x2 +channel logo.png

# --- the animations, each made four ways ---------------------------------------------------------
# Every way makes the same motion: the same frame count, size, background and turns per loop.
# Each function takes: fps, seconds, size, background (none or white), picture, output.

delays() { echo "%[fx:round((t+1)*100/$1)-round(t*100/$1)]"; } # the delays Rotoloop gives

# ImageMagick's colour for the background, ffmpeg's for its padding and for rotate's corners:
# rotate fills what the turned picture leaves uncovered, with transparent black on a transparent
# background (its c=none would leave there whatever an earlier frame had).
ff_colour() { [[ $1 == none ]] && echo black@0 || echo "$1"; }

# The tail every ffmpeg command shares: one palette over all frames, dithered, a transparent index.
ff_palette="split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];[b][p]paletteuse=alpha_threshold=128"

# ffmpeg fits and pads the picture once, then repeats that frame with the loop filter (rather
# than decoding the picture again for every frame with -loop 1 on the input). A still picture
# comes with a time base of 1/25 s; it is set to one frame first, or at 50 fps two frames would
# share a time stamp and ffmpeg would drop frames.
ff_still() { # fps seconds size background: the fitted picture, repeated, one frame a tick
    local n=$(($1 * $2))
    echo "scale=$3:$3:force_original_aspect_ratio=decrease,format=rgba,pad=$3:$3:(ow-iw)/2:(oh-ih)/2:color=$(ff_colour "$4"),loop=loop=$((n - 1)):size=1:start=0,settb=1/$1,setpts=N"
}

# Spin: one turn over the loop.
spin_im() {
    local vp=transparent
    [[ $4 == none ]] || vp=background
    convert "$5" -resize "$3x$3" -background "$4" -gravity center -extent "$3x$3" \
        -virtual-pixel "$vp" -duplicate $(($1 * $2 - 1)) -distort SRT '%[fx:t*360/n]' \
        -set delay "$(delays "$1")" -set dispose Background -layers Optimize -loop 0 "$6"
}
spin_ff() {
    ffmpeg -nostdin -v error -y -i "$5" -filter_complex \
        "[0]$(ff_still "$1" "$2" "$3" "$4"),rotate=2*PI*t/$2:c=$(ff_colour "$4"):ow=$3:oh=$3,$ff_palette" \
        -frames:v $(($1 * $2)) -r "$1" -loop 0 "$6"
}
# Oscillation: the picture swings 180 degrees each way and back once over the loop.
oscillate_im() {
    local vp=transparent
    [[ $4 == none ]] || vp=background
    convert "$5" -resize "$3x$3" -background "$4" -gravity center -extent "$3x$3" \
        -virtual-pixel "$vp" -duplicate $(($1 * $2 - 1)) -distort SRT '%[fx:180*sin(2*pi*t/n)]' \
        -set delay "$(delays "$1")" -set dispose Background -layers Optimize -loop 0 "$6"
}
oscillate_ff() {
    ffmpeg -nostdin -v error -y -i "$5" -filter_complex \
        "[0]$(ff_still "$1" "$2" "$3" "$4"),rotate=PI*sin(2*PI*t/$2):c=$(ff_colour "$4"):ow=$3:oh=$3,$ff_palette" \
        -frames:v $(($1 * $2)) -r "$1" -loop 0 "$6"
}
# Yaw: three turns, the face squashed to 0.92 |cos| + 0.08 of its width, the back face (made as
# Rotoloop makes it, photo_back.png beside the picture) showing while the cosine is negative.
back_of() { echo "${1%.png}_back.png"; }
yaw_im() {
    local n=$(($1 * $2)) f picks=()
    # The face of each frame: clone 0 (front) or 1 (back), then the two originals dropped.
    for ((f = 0; f < n; ++f)); do
        if (($(echo "c(2 * 3.14159265358979 * 3 * $f / $n) < 0" | bc -l))); then
            picks+=( \( -clone 1 \) )
        else
            picks+=( \( -clone 0 \) )
        fi
    done
    convert \( "$5" "$(back_of "$5")" -resize "$3x$3" -background "$4" -gravity center -extent "$3x$3" \) \
        "${picks[@]}" -delete 0,1 -virtual-pixel transparent \
        -distort SRT '%[fx:w/2],%[fx:h/2] %[fx:0.92*abs(cos(2*pi*3*t/n))+0.08],1 0' \
        -set delay "$(delays "$1")" -set dispose Background -layers Optimize -loop 0 "$6"
}
# ffmpeg: front and back side by side, each frame cropped to the face it shows, then squashed.
yaw_ff() {
    local n=$(($1 * $2)) half=$(($3 / 2))
    ffmpeg -nostdin -v error -y -i "$5" -i "$(back_of "$5")" \
        -f lavfi -i "color=c=$(ff_colour "$4"):s=$3x$3:r=$1:d=$2,format=rgba" -filter_complex \
        "[0]scale=$3:$3:force_original_aspect_ratio=decrease,format=rgba,pad=$3:$3:(ow-iw)/2:(oh-ih)/2:color=black@0[f];[1]scale=$3:$3:force_original_aspect_ratio=decrease,format=rgba,pad=$3:$3:(ow-iw)/2:(oh-ih)/2:color=black@0[b];[f][b]hstack,loop=loop=$((n - 1)):size=1:start=0,settb=1/$1,setpts=N,crop=w=$3:h=$3:x='$3*lt(cos(2*PI*3*n/$n),0)':y=0,scale=w='2*max(1,trunc($half*(0.92*abs(cos(2*PI*3*n/$n))+0.08)))':h=$3:eval=frame[s];[2][s]overlay=x=(W-w)/2:y=0:eval=frame:format=rgb,$ff_palette" \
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
# front half of the sphere (outside it transparent). Its view stays fixed, so it builds its table
# once; the turn is the picture scrolled sideways, three widths over the loop, in front of it.
# It does not shade.
globe_ff() {
    local n=$(($1 * $2))
    ffmpeg -nostdin -v error -y -i "$5" -filter_complex \
        "[0]format=rgba,loop=loop=$((n - 1)):size=1:start=0,settb=1/$1,setpts=N,scroll=horizontal=$(echo "3 / $n" | bc -l),v360=input=e:output=og:h_fov=180:v_fov=180:w=$3:h=$3:alpha_mask=1,$ff_palette" \
        -frames:v "$n" -r "$1" -loop 0 "$6"
}
# WebP at quality 80, the spin: ffmpeg alone (libwebp's animation encoder), and ffmpeg's frames
# (PNG files) put together by img2webp.
spin_webp_ff() {
    ffmpeg -nostdin -v error -y -i "$5" -filter_complex \
        "[0]$(ff_still "$1" "$2" "$3" "$4"),rotate=2*PI*t/$2:c=$(ff_colour "$4"):ow=$3:oh=$3" \
        -frames:v $(($1 * $2)) -r "$1" -c:v libwebp_anim -lossless 0 -quality 80 -loop 0 "$6"
}
spin_img2webp() {
    local frames_dir=${6%.webp}_frames
    rm -rf "$frames_dir" && mkdir "$frames_dir"
    ffmpeg -nostdin -v error -y -i "$5" -filter_complex \
        "[0]$(ff_still "$1" "$2" "$3" "$4"),rotate=2*PI*t/$2:c=$(ff_colour "$4"):ow=$3:oh=$3" \
        -frames:v $(($1 * $2)) -r "$1" "$frames_dir/%04d.png"
    img2webp -loop 0 -lossy -q 80 -d "$(echo "1000 / $1" | bc)" "$frames_dir"/*.png -o "$6"
    rm -rf "$frames_dir"
}

# GNU time runs them through bash.
export -f delays ff_colour ff_still spin_im spin_ff oscillate_im oscillate_ff back_of yaw_im yaw_ff \
    globe_im globe_ff spin_webp_ff spin_img2webp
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

# Frames in a GIF (or an animated WebP), counted by walking its blocks (ImageMagick, even with this run's policy, runs out
# of memory reading a 2048 px loop of 1250 frames); 0 for a file that is not a whole GIF.
frames_in() {
    python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
def count():
    if data[:4] == b'RIFF' and data[8:12] == b'WEBP':
        frames, pos = 0, 12
        while pos + 8 <= len(data):
            size = int.from_bytes(data[pos + 4:pos + 8], 'little')
            frames += data[pos:pos + 4] == b'ANMF'
            pos += 8 + size + (size & 1)
        return frames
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

# Cores in a taskset list such as 0-5,8.
core_count() { echo "$1" | tr , '\n' | awk -F- '{ n += NF == 2 ? $2 - $1 + 1 : 1 } END { print n }'; }
# Every core of the machine outside the list, as a list (empty when there is none).
cores_outside() {
    python3 - "$1" "$(nproc)" <<'PY'
import sys
inside = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    inside.update(range(int(a), int(b or a) + 1))
print(','.join(str(c) for c in range(int(sys.argv[2])) if c not in inside))
PY
}

# The floor of the built-in runs in $1 on $2 cores: the workers' drawing plus encoding time over
# the cores, and the median wall time ($3, seconds) over it.
floor_cell() {
    local stages draw encode
    stages=$(stage_medians "$1")
    read -r _ _ _ draw encode <<<"$stages"
    local floor_s
    floor_s=$(echo "($draw + $encode) / $2 / 1000" | bc -l)
    printf '%.2f s, wall %.2fx' "$floor_s" "$(echo "$3 / $floor_s" | bc -l)"
}
median_of() { local m; read -r m _ _ < <(stats "$1" 1); echo "$m"; }

# The way's cell and its ratio to the built-in run, or "-" twice when the way is not timed.
way_cells() { # way record file [scale]
    if has_way "$1"; then
        printf '%s | %s' "$(cell "$2" "$3" "${4:-1}")" "$(ratio "$2" rl.txt "${4:-1}")"
    else
        printf -- '- | -'
    fi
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
        if has_way path; then
            # shellcheck disable=SC2086
            timed rlim.txt "$cli" -q --encoder imagemagick $options --background "$rlbg" --fps "$fps" \
                --duration "$seconds" --size "$size" "$picture" rlim.gif
        fi
        has_way magick && timed im.txt "$im" "$fps" "$seconds" "$size" "$background" "$picture" im.gif
        has_way ffmpeg && timed ff.txt "$ff" "$fps" "$seconds" "$size" "$background" "$picture" ff.gif
    done
    local frames=$((fps * seconds)) file
    for file in rl.gif rlim.gif ff.gif; do
        [[ -e $file ]] || continue
        [[ $(frames_in "$file") -eq $frames ]] || { echo "$name: $file has $(frames_in "$file") frames, not $frames" >&2; exit 1; }
    done
    if has_way magick && [[ $imscale == 1 ]]; then
        [[ $(frames_in im.gif) -eq $frames ]] || { echo "$name: im.gif frame count" >&2; exit 1; }
    fi
    local note="" imcells imcell
    imcells=$(way_cells magick im.txt im.gif "$imscale")
    if [[ $imscale != 1 ]] && has_way magick; then
        note=" (ImageMagick: $im_globe_frames of $frames frames timed, x$imscale)"
        imcell=$(cell im.txt im.gif "$imscale")
        imcells="${imcell%, *}, file not made whole | $(ratio im.txt rl.txt "$imscale")"
    fi
    local floor_column=""
    ((floor)) && floor_column=" $(floor_cell rl_timings.txt "$table_cores" "$(median_of rl.txt)") |"
    printf '| %s%s | %s |%s %s | %s | %s | %s |\n' "$name" "$note" \
        "$(cell rl.txt rl.gif 1)" "$floor_column" "$(way_cells path rlim.txt rlim.gif)" "$imcells" \
        "$(way_cells ffmpeg ff.txt ff.gif)" \
        "$(stage_medians rl_timings.txt | awk '{ printf "prep %s, set-up %s, frames %s (worker: draw %s + encode %s)", $1, $2, $3, $4, $5 }')"
    rm -f rl.gif rlim.gif im.gif ff.gif
}

# The WebP of the default run: the built-in encoder, ffmpeg alone, ffmpeg's frames through img2webp.
webp_case() {
    local fps=18 seconds=3 size=256
    rm -f rl.txt wf.txt wi.txt rl_timings.txt
    for ((r = 0; r < runs; ++r)); do
        timed rl.txt "$cli" -q --timings --fps "$fps" --duration "$seconds" --size "$size" photo.png rl.webp
        cat last.err >> rl_timings.txt
        has_way ffmpeg && timed wf.txt spin_webp_ff "$fps" "$seconds" "$size" none photo.png wf.webp
        has_way img2webp && timed wi.txt spin_img2webp "$fps" "$seconds" "$size" none photo.png wi.webp
    done
    local file
    for file in rl.webp wf.webp wi.webp; do
        [[ -e $file ]] || continue
        [[ $(frames_in "$file") -eq $((fps * seconds)) ]] || { echo "WebP: $file has $(frames_in "$file") frames" >&2; exit 1; }
    done
    local floor_column=""
    ((floor)) && floor_column=" $(floor_cell rl_timings.txt "$table_cores" "$(median_of rl.txt)") |"
    printf '| WebP: spin 54 x 256 px, quality 80 | %s |%s %s | %s | %s |\n' "$(cell rl.txt rl.webp 1)" \
        "$floor_column" "$(way_cells ffmpeg wf.txt wf.webp)" "$(way_cells img2webp wi.txt wi.webp)" \
        "$(stage_medians rl_timings.txt | awk '{ printf "prep %s, set-up %s, frames %s (worker: draw %s + encode %s)", $1, $2, $3, $4, $5 }')"
    rm -f rl.webp wf.webp wi.webp
}

table() { # heading cores
    local floor_head="" floor_rule=""
    ((floor)) && { floor_head=" floor (worker draw + encode / $table_cores cores), wall / floor |"; floor_rule="---|"; }
    echo
    echo "### $1"
    echo
    echo "| Animation | built-in |$floor_head ImageMagick path | path / built-in | ImageMagick | IM / built-in | ffmpeg | ffmpeg / built-in | built-in's stages (median ms) |"
    echo "|---|---|${floor_rule}---|---|---|---|---|---|---|"
    has_job default && bench_case "spin 54 x 256 px, Transparent (the default)" 18 3 256 none photo.png "" spin_im spin_ff
    has_job spin512 && bench_case "spin 180 x 512 px" 30 6 512 none photo.png "" spin_im spin_ff
    has_job yaw1024 && bench_case "yaw 120 x 1024 px, photo, generated back face" 24 5 1024 none photo.png "-m yaw --backside normal" yaw_im yaw_ff
    has_job globe512 && bench_case "globe 60 x 512 px" 20 3 512 none photo.png "-m globe" globe_im globe_ff $((60 / im_globe_frames))
    has_job oscillate && bench_case "oscillate 72 x 512 px, soft-edged logo" 24 3 512 none logo.png "-m oscillate" oscillate_im oscillate_ff
    has_job white && bench_case "spin 54 x 256 px, White" 18 3 256 white photo.png "" spin_im spin_ff
    if has_job webp; then
        echo
        echo "| WebP | built-in |$floor_head ffmpeg (libwebp_anim) | ffmpeg / built-in | img2webp over ffmpeg's frames | img2webp / built-in | built-in's stages (median ms) |"
        echo "|---|---|${floor_rule}---|---|---|---|---|"
        webp_case
    fi
}

echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem:/ { print $2 }') GB RAM"
echo "$(convert -version | head -1 | cut -d' ' -f2-3), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo "Each cell: median wall time over $runs alternating runs (min-max), peak memory of the process tree, file size."
# Each table's subshell, and every process it starts, runs on its cores only; the memory sampler
# on the others.
pinned_table() { # cores heading
    (
        taskset -cp "$1" "$BASHPID" >/dev/null
        table_cores=$(core_count "$1")
        sampler_cores=$(cores_outside "$1")
        table "$2 (taskset -c $1)"
    )
}
[[ $parts == *" all "* ]] && pinned_table "$cores_all" "All $(core_count "$cores_all") cores"
[[ $parts == *" six "* ]] && pinned_table "$cores_six" "Six cores"
[[ $parts == *" two "* ]] && pinned_table "$cores_two" "Two cores"
[[ $parts == *" one "* ]] && pinned_table "$cores_one" "One core"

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
