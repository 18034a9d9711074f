#!/usr/bin/env bash
# Scoped save and fuse benchmark.
#
#   bench/scoped_fuse.sh [path/to/kavel] [files]
#
# Builds a workspace of <files> small files (default 100,000) in folders of 100 files, saves it,
# then measures:
#   scoped_save_s      save --dir of one folder with one changed file
#   scoped_save_2x_s   the same after the workspace has doubled (should stay about the same:
#                      a scoped save reads only its folder and the path to it)
#   full_save_s        an unchanged full save of the doubled workspace, for comparison
#   fuse_s             fuse of two snapshots of <files> files that differ in 1% of their folders
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
FILES=${2:-100000}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-scoped.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

timed() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$WORK/last.err" || { cat "$WORK/last.err" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }'
}

# make_tree <root> <first folder> <folder count>: folders f<N> of 100 files each
make_tree() {
    python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(first, first + count):
    folder = os.path.join(root, "g%03d" % (d // 100), "f%06d" % d)
    os.makedirs(folder, exist_ok=True)
    for i in range(100):
        with open(os.path.join(folder, "file%03d.txt" % i), "w") as out:
            out.write("folder %d file %d\n" % (d, i))
PY
}

FOLDERS=$((FILES / 100))
"$KAVEL" init >/dev/null
rm -f kavelignore.json
make_tree "$WORK" 0 "$FOLDERS"
first_full=$(timed "$KAVEL" save)

echo changed >> g000/f000001/file000.txt
scoped=$(timed "$KAVEL" save --dir g000/f000001)

make_tree "$WORK" "$FOLDERS" "$FOLDERS"
"$KAVEL" save >/dev/null 2>&1
echo changed again >> g000/f000001/file001.txt
scoped2=$(timed "$KAVEL" save --dir g000/f000001)
full2=$(timed "$KAVEL" save)

# Fuse: two snapshots of the first half that differ in 1% of its folders.
rm -rf "$WORK"/g*
make_tree "$WORK" 0 "$FOLDERS"
"$KAVEL" save >/dev/null 2>&1
for d in $(seq 0 100 $((FOLDERS - 1))); do
    printf 'extra\n' > "$(printf 'g%03d/f%06d/extra.txt' $((d / 100)) "$d")"
done
"$KAVEL" save >/dev/null 2>&1
fuse=$(timed "$KAVEL" fuse @1 @0)

echo "files                $FILES"
echo "first_full_save_s    $first_full"
echo "scoped_save_s        $scoped"
echo "scoped_save_2x_s     $scoped2"
echo "full_save_2x_s       $full2"
echo "fuse_s               $fuse"
