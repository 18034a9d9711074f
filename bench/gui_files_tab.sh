#!/usr/bin/env bash
# The Files tab on big folders (bench/gui/gui_files_tab.cpp), offscreen: listing a folder of
# 100,000 files beside decoding its payload alone with the engine's decoder, the longest event-loop
# stall during that listing and during a search over its names, expanding a folder of 1,000
# subfolders, and the tree payload cache under eviction.
# Targets: first rows within 200 ms, the whole listing within 2x the decode alone, stalls at most
# 50 ms, expansion at most 50 ms cold and 5 ms warm, the cache at least 1,000,000 operations/s.
# Usage: bench/gui_files_tab.sh [files]   (KAVEL_BENCH_BUILD_DIR overrides the build folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "gui_files_tab"
QT_QPA_PLATFORM=offscreen "$build/bench/gui_files_tab" "${1:-100000}"
