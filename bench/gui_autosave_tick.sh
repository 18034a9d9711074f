#!/usr/bin/env bash
# One autosave tick of the main view on a workspace with 10,000 committed snapshots (bench/history.sh's
# generator; N overrides the count), run with the real kavel: the longest event-loop stall while the
# tick saves a changed file, writes its note and reloads the list keeping the selection, and while a
# tick finds nothing changed; beside them the stall of an idle second. Target: stall <= 50 ms.
# Usage: bench/gui_autosave_tick.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_autosave_tick"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-autosave.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
make_history_workspace "$build/cli/kavel" "${N:-10000}"
# The desktop program finds the kavel of the build tree beside its own folder.
QT_QPA_PLATFORM=offscreen "$build/bench/gui_autosave_tick" "$work" "$work/file.txt"
