#!/usr/bin/env bash
# A workspace action under a flood of output, side by side in one run:
#   - floor: the runner alone reading the same number of lines into a counting sink
#     (bench/gui/gui_runner_flood.cpp);
#   - the action: the save action with its progress window over a stand-in kavel printing the lines
#     and a last line (bench/gui/gui_action_flood.cpp), once with the window's details log collapsed
#     and once with it expanded.
# Targets: the longest event-loop stall at most 50 ms, resident memory growth at most 50 MB, and the
# stand-in's last line right before the runner's end line in the completed message's tail.
# Usage: bench/gui_action_flood.sh [lines]   (default 1,000,000; KAVEL_BENCH_BUILD_DIR overrides the build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
lines="${1:-1000000}"
build_bench_targets "$build" "gui_runner_flood gui_action_flood"
echo "== $lines lines"
echo "runner alone: $("$build/bench/gui_runner_flood" "$lines")"
echo "save action, log collapsed: $("$build/bench/gui_action_flood" "$lines" collapsed)"
echo "save action, log expanded:  $("$build/bench/gui_action_flood" "$lines" expanded)"
