#!/usr/bin/env bash
# Builds Rotoloop and installs it for you: rotoloop and rotoloop-cli in ~/.local/bin, the module
# they write APNG, MP4 and WebM with in ~/.local/lib/rotoloop, the menu entry (with "Open With
# Rotoloop" for pictures) and the icon under ~/.local/share. --prefix DIR installs under DIR
# instead (DIR/bin, DIR/lib, DIR/share). --uninstall removes exactly what the install put there,
# from the list it kept, and nothing else.
#
#   ./scripts/install.sh [--prefix DIR] [--uninstall] [--no-build]
#
# --no-build installs what the build folder (ROTOLOOP_BUILD_DIR, or ./build) already holds.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ROTOLOOP_BUILD_DIR:-$top/build}
prefix=${HOME:?}/.local
uninstall=0
compile=1

usage() { sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while [[ $# -gt 0 ]]; do
  case $1 in
    --prefix) [[ $# -ge 2 ]] || { echo "install.sh: --prefix needs a folder" >&2; exit 2; }
              prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --uninstall) uninstall=1; shift ;;
    --no-build) compile=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "install.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ -n $prefix ]] || { echo "install.sh: the prefix is empty" >&2; exit 2; }
if [[ $uninstall -eq 1 ]]; then
  [[ -d $prefix ]] || { echo "install.sh: $prefix is not there" >&2; exit 1; }
else
  mkdir -p -- "$prefix"
fi
prefix=$(cd -- "$prefix" && pwd -P)

# The list of what was installed: every file, then every folder the install made, one per line,
# folders ending in /. It lists itself.
record=$prefix/share/rotoloop/installed-files.txt

# Menus and file managers read caches of the entries and icons; they are brought up to date when
# the tools are there (desktop-file-utils, GTK), and are not part of the list.
refresh_caches() {
  local apps=$prefix/share/applications icons=$prefix/share/icons/hicolor
  if [[ -d $apps ]] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$apps" || true
    # A cache left alone in a folder only the install had made goes with the folder.
    [[ -n $(find "$apps" -name '*.desktop' -print -quit) ]] || rm -f -- "$apps/mimeinfo.cache"
  fi
  if [[ -d $icons ]] && command -v gtk-update-icon-cache >/dev/null; then
    if [[ -f $icons/index.theme ]]; then
      gtk-update-icon-cache -q -t "$icons" || true
    fi
  fi
}

remove_recorded() {
  [[ -f $record ]] || { echo "install.sh: nothing to remove: $record is not there" >&2; return 1; }
  local line kept=() listed folders
  listed=$(cat -- "$record")
  # Files first, then folders deepest first; a folder that holds something else stays.
  while IFS= read -r line; do
    [[ -n $line && $line != */ ]] || continue
    case $line in "$prefix"/*) ;; *) continue ;; esac # only ever inside the prefix
    if [[ -f $line || -L $line ]]; then rm -f -- "$line"; fi
  done <<<"$listed"
  folders=$(grep '/$' <<<"$listed" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-) || true
  refresh_caches
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    case $line in "$prefix"/*) ;; *) continue ;; esac
    line=${line%/}
    if [[ -d $line ]] && ! rmdir -- "$line" 2>/dev/null; then kept+=("$line"); fi
  done <<<"$folders"
  for line in "${kept[@]}"; do echo "install.sh: kept $line: it holds files of others" >&2; done
  return 0
}

if [[ $uninstall -eq 1 ]]; then
  remove_recorded
  echo "Rotoloop removed from $prefix"
  exit 0
fi

if [[ $compile -eq 1 ]]; then
  "$top/scripts/build.sh" --target rotoloop rotoloop-cli rotoloop-av rotoloop_icons
fi
[[ -x $build/rotoloop && -x $build/rotoloop-cli && -f $build/rotoloop-av.so ]] || {
  echo "install.sh: $build holds no built Rotoloop; run without --no-build" >&2; exit 1; }

# An earlier install is removed first, so a file it had and this one has not does not stay.
if [[ -f $record ]]; then remove_recorded; fi

# What the install will put where, from a trial install into a private folder: the folders it
# would make are those not there yet.
stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
made=()
while IFS= read -r file || [[ -n $file ]]; do
  folder=$(dirname -- "${file#"$stage"}")
  while [[ $folder != "$prefix" && $folder == "$prefix"/* && ! -e $folder ]]; do
    made+=("$folder/")
    folder=$(dirname -- "$folder")
  done
done <"$build/install_manifest.txt"
[[ -e $prefix/share/rotoloop ]] || made+=("$prefix/share/rotoloop/")

cmake --install "$build" --prefix "$prefix" >/dev/null
mkdir -p -- "$prefix/share/rotoloop"
{
  cat -- "$build/install_manifest.txt"; echo
  echo
  echo "$record"
  printf '%s\n' "${made[@]}" | sort -u
} | grep -v '^$' >"$record"
refresh_caches

echo "Rotoloop installed in $prefix:"
echo "  $prefix/bin/rotoloop, $prefix/bin/rotoloop-cli"
echo "  the APNG, MP4 and WebM encoders $(grep '/rotoloop-av\.so$' "$build/install_manifest.txt")"
echo "  the menu entry $prefix/share/applications/rotoloop.desktop"
case ":$PATH:" in
  *":$prefix/bin:"*) ;;
  *) echo "  $prefix/bin is not on your PATH: add it (export PATH=\"$prefix/bin:\$PATH\") to run the" \
          "commands by name" ;;
esac
echo "Remove it again with: $0 --prefix '$prefix' --uninstall"
