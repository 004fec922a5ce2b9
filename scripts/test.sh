#!/usr/bin/env bash
# Installs what is missing, builds Rotoloop with its tests and runs every test (no display needed).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "${ROTOLOOP_BUILD_DIR:-$top/build}" --output-on-failure --parallel "$(nproc)" "$@"
