#!/usr/bin/env bash
# Desktop shell benchmarks, side by side in one run (offscreen platform):
#   start-up: first paint of the main window against a bare QApplication's empty window (20 runs
#             each, alternating; medians and their difference);
#   progress flood: 1,000,000 lines into a progress window from a worker thread;
#   theme switch: with both common windows and 300 styled controls open, against the palette alone.
#
#   bench/gui_shell.sh [build-dir]   (default build/bench, configured with the benchmarks when new)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${1:-$repo_root/build/bench}"
bin="$build/bench/gui_shell_bench"
if [[ ! -x "$bin" ]]; then
  KAVEL_BUILD_TARGETS=gui_shell_bench "$repo_root/scripts/setup" "$build" Release -DKAVEL_BUILD_BENCH=ON
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen

python3 - "$bin" <<'PY'
import statistics, subprocess, sys, time
bin = sys.argv[1]
times = {"startup-bare": [], "startup-app": []}
walls = {"startup-bare": [], "startup-app": []}
for _ in range(20):
    for mode in times:
        start = time.perf_counter()
        out = subprocess.run([bin, mode], capture_output=True, text=True, check=True).stdout
        walls[mode].append((time.perf_counter() - start) * 1000)
        times[mode].append(float(out.strip().splitlines()[-1]))
for label, data in (("from main()", times), ("whole process", walls)):
    bare = statistics.median(data["startup-bare"])
    app = statistics.median(data["startup-app"])
    print(f"start-up to first paint ({label}): bare {bare:.1f} ms, main window {app:.1f} ms, "
          f"difference {app - bare:.1f} ms (target <= 300), ratio {app / bare:.2f}")
PY
echo "progress flood: $("$bin" flood 2>/dev/null) (targets: late <= 50, refresh >= 300, drain < 200)"
echo "theme switch: $("$bin" theme 2>/dev/null) (target < 150 ms)"
