#!/usr/bin/env bash
# Decoding a 100,000-entry KTREE payload: the desktop program's KTreeCodec beside the engine's
# decoder on the same bytes (bench/gui/gui_ktree_decode.cpp). Targets: under 50 ms, within 2x of
# the engine's decoder.
# Usage: bench/gui_ktree_decode.sh [entries]   (KAVEL_BENCH_BUILD_DIR overrides the build folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "gui_ktree_decode"
"$build/bench/gui_ktree_decode" "${1:-100000}"
