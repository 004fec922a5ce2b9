#!/usr/bin/env bash
# Installs what is missing, builds Rotoloop and starts it.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/build.sh" --target rotoloop
exec "${ROTOLOOP_BUILD_DIR:-$top/build}/rotoloop" "$@"
