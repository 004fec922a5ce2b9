#!/usr/bin/env bash
# Installs what is missing, builds Rotoloop (the window and rotoloop-cli) and starts the window.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/build.sh" --target rotoloop rotoloop-cli
exec "${ROTOLOOP_BUILD_DIR:-$top/build}/rotoloop" "$@"
