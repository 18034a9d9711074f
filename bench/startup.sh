#!/usr/bin/env bash
# Start-up cost of kavel: runs that do nothing but answer (`kavel version`, `kavel help`) measured
# with hyperfine against `true`. Prints wall time, CPU time (user + system) per run and the ratio
# of each to `true`.
#
#   bench/startup.sh [path/to/kavel]
set -euo pipefail

KAVEL="${1:-${KAVEL_BIN:-}}"
if [[ -z "$KAVEL" ]]; then
    for candidate in build/*/cli/kavel build/cli/kavel; do
        if [[ -x "$candidate" ]]; then KAVEL="$candidate"; break; fi
    done
fi
if [[ -z "$KAVEL" || ! -x "$KAVEL" ]]; then
    echo "kavel binary not found; pass its path as the first argument" >&2
    exit 2
fi
KAVEL="$(cd "$(dirname "$KAVEL")" && pwd)/$(basename "$KAVEL")"
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export XDG_DATA_HOME="$WORK/data"

hyperfine --shell=none --warmup 20 --runs 300 --export-json "$WORK/result.json" \
    -n true true \
    -n version "$KAVEL version" \
    -n help "$KAVEL help" </dev/null >/dev/null

python3 - "$WORK/result.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
base = results["true"]
base_cpu = base["user"] + base["system"]
print(f"{'command':<10} {'wall ms':>9} {'cpu ms':>9} {'wall/true':>10} {'cpu/true':>9}")
for name in ("true", "version", "help"):
    r = results[name]
    cpu = r["user"] + r["system"]
    print(f"{name:<10} {r['mean'] * 1000:9.3f} {cpu * 1000:9.3f} {r['mean'] / base['mean']:10.2f} "
          f"{cpu / base_cpu if base_cpu > 0 else float('nan'):9.2f}")
worst = max(results[n]["user"] + results[n]["system"] for n in ("version", "help")) * 1000
print(f"worst CPU time per run: {worst:.3f} ms (limit 20 ms): {'OK' if worst < 20 else 'TOO SLOW'}")
PY

# Instruction counts do not depend on the machine's load; print them when valgrind is at hand.
if command -v valgrind >/dev/null; then
    for run in "true" "$KAVEL version" "$KAVEL help"; do
        # shellcheck disable=SC2086
        count=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null $run 2>&1 >/dev/null |
                sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
        printf 'instructions %-10s %12s\n' "$(basename "${run%% *}")${run#"${run%% *}"}" "$count"
    done
fi
