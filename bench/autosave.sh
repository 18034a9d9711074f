#!/usr/bin/env bash
# Autosave and autonote benchmark, side by side in one run.
#
#   bench/autosave.sh [path/to/kavel]
#
# Dataset: the Linux 6.1 source tree from Debian's linux-source-6.1 package (installed when missing).
# Prints the measured times and each ratio on its own line:
#   autosave_unchanged_ratio  kavel autosave / kavel save, both on the unchanged tree  (target <= 1.1)
#   autosave_rows_added       rows the unchanged autosave added                       (target 0)
#   autonote_ratio            kavel autonote / kavel diff @1 @0, 1% of files changed   (target <= 1.5)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
[ -f "$linux_source_tar" ] || install_missing linux-source-6.1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/linux"
unpack_linux_tree "$TREE"
cd "$TREE"
"$KAVEL" init >/dev/null
rm -f kavelignore.json
"$KAVEL" save >/dev/null 2>&1
rows() { sqlite3 .kavel/store/manifests/manifest.db "SELECT count(*) FROM snapshots;"; }

# Unchanged tree: the save that adds a row beside the autosave that adds none (each run twice, best kept).
best() { awk 'BEGIN { m = 1e18 } { if ($1 < m) m = $1 } END { printf "%.2f", m }'; }
save_t=$( { timed "$WORK/s1.log" "$KAVEL" save; echo; timed "$WORK/s2.log" "$KAVEL" save; echo; } | best)
before=$(rows)
auto_t=$( { timed "$WORK/a1.log" "$KAVEL" autosave -m "Auto save"; echo; timed "$WORK/a2.log" "$KAVEL" autosave -m "Auto save"; echo; } | best)
added=$(( $(rows) - before ))
echo "unchanged: save ${save_t}s  autosave ${auto_t}s"
echo "autosave_unchanged_ratio $(ratio "$auto_t" "$save_t")"
echo "autosave_rows_added $added"

# 1% of the files changed, then one snapshot: the comparison of the two newest snapshots.
total=$(find . -path ./.kavel -prune -o -type f -print | wc -l)
find . -path ./.kavel -prune -o -type f -print | awk -v n=$(( total / 100 )) 'NR % 100 == 0 && c++ < n' |
    while IFS= read -r f; do echo "// changed" >> "$f"; done
"$KAVEL" save >/dev/null 2>&1
diff_t=$( { timed "$WORK/d1.log" "$KAVEL" diff @1 @0; echo; timed "$WORK/d2.log" "$KAVEL" diff @1 @0; echo; } | best)
note_t=$( { timed "$WORK/n1.log" "$KAVEL" autonote --primary @0 --secondary @1 --format standard --overwrite; echo;
            timed "$WORK/n2.log" "$KAVEL" autonote --primary @0 --secondary @1 --format standard --overwrite; echo; } | best)
echo "1% changed: diff ${diff_t}s  autonote ${note_t}s"
echo "autonote_ratio $(ratio "$note_t" "$diff_t")"
