# Helpers shared by the benchmark scripts. Sourced, not run:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The repository root.
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The Linux 6.1 source tarball of Debian's linux-source-6.1 package: the tree the end-to-end
# benchmarks work on.
linux_source_tar=/usr/src/linux-source-6.1.tar.xz

# require_kavel [path]: sets KAVEL to the path given, else build/release/cli/kavel; exits when that
# is not an executable file.
require_kavel() {
    KAVEL=${1:-$repo_root/build/release/cli/kavel}
    [ -x "$KAVEL" ] || { echo "kavel binary not found: $KAVEL" >&2; exit 1; }
}

# install_missing [package]...: installs the packages with apt-get; nothing when none are named.
install_missing() {
    [ $# -gt 0 ] || return 0
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# unpack_linux_tree <folder>: the Linux source tree in folder (created), then a line on its size.
unpack_linux_tree() {
    mkdir -p "$1"
    tar -xJf "$linux_source_tar" -C "$1" --strip-components=1
    echo "dataset: $(find "$1" -type f | wc -l) files, $(du -sh "$1" | cut -f1)"
}

# generate_source_tree <folder> <files>: a generated stand-in for a source tree in folder (created):
# files of text-like content (a few hundred bytes to ~100 KiB, most small) spread over folders of
# about 25 files, from a fixed seed; then a line on its size.
generate_source_tree() {
    mkdir -p "$1"
    python3 - "$1" "$2" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(61)
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 12)))) for _ in range(4000)]
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 625), "s%03d" % ((i // 25) % 25))
    os.makedirs(folder, exist_ok=True)
    size = int(min(100000, rng.lognormvariate(8.3, 1.1)))
    parts, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + ";\n"
        parts.append(line)
        n += len(line)
    with open(os.path.join(folder, "f%06d.c" % i), "w") as f:
        f.write("".join(parts)[:size])
PY
    echo "dataset: $(find "$1" -type f | wc -l) generated files, $(du -sh "$1" | cut -f1)"
}

# build_bench_targets <build folder> <targets>: configures the build folder with the benchmarks on and
# the tests off (RelWithDebInfo unless KAVEL_BENCH_BUILD_TYPE says otherwise) and builds the targets
# (a space-separated list).
build_bench_targets() {
    local build=$1 targets=$2
    mkdir -p "$build"
    if [[ -f "$build/CMakeCache.txt" ]]; then
        cmake -S "$repo_root" -B "$build" -DKAVEL_BUILD_BENCH=ON >/dev/null
    fi
    KAVEL_BUILD_TARGETS="$targets" "$repo_root/scripts/setup" "$build" "${KAVEL_BENCH_BUILD_TYPE:-RelWithDebInfo}" \
        -DKAVEL_BUILD_BENCH=ON -DKAVEL_BUILD_TESTS=OFF
}

# export_revision <revision> <folder> [source]...: the tree of revision in folder (created; files
# that did not change keep their times, so that a build there rebuilds only what changed), with this
# tree's copy of each source named (a path from the repository root) put in.
export_revision() {
    local revision=$1 folder=$2 export_dir source
    shift 2
    command -v rsync >/dev/null || install_missing rsync
    export_dir="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-export.XXXXXX")"
    git -C "$repo_root" archive "$revision" | tar -x -C "$export_dir"
    for source in "$@"; do cp "$repo_root/$source" "$export_dir/$source"; done
    mkdir -p "$folder"
    rsync -a --checksum --delete "$export_dir/" "$folder/"
    rm -rf "$export_dir"
}

# Decimals of the seconds timed prints.
timed_decimals=2

# timed <log> <command>...: seconds (wall clock) of a command; its stdout and stderr go to the log.
timed() {
    local log=$1; shift
    local start end
    start=$(date +%s.%N)
    "$@" >"$log" 2>&1
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" -v d="$timed_decimals" 'BEGIN { printf "%." d "f", b - a }'
}

# ratio <a> <b>: a / b with three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# drop_caches: flushes, then drops the page cache where allowed.
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

# make_history_workspace <kavel> <count>: turns the current (empty) folder into a workspace whose
# space main holds one real snapshot plus count generated completed snapshots, each with its
# snapshot folder. The manifest comes from one real save (for its schema); the other rows are
# generated with sqlite3.
make_history_workspace() {
    "$1" init >/dev/null
    echo data >file.txt
    "$1" save >/dev/null 2>&1

    local db=.kavel/store/manifests/manifest.db
    # Ids as the generator writes them: the timestamp head, "_" and a UUID-shaped tail, one per second.
    sqlite3 "$db" "
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive,
                          created_utc_ticks, status, file_count, total_bytes)
    SELECT 'main', id, 'cas:1', '.kavel/snapshots/main/' || id, 0, 1, 0, 1, i, i * 1024 FROM (
      SELECT i, strftime('%Y%m%dT%H%M%S', '2020-01-01', '+' || i || ' seconds') || '000Z_' ||
                printf('%08x-0000-7000-8000-%012x', i, i) AS id FROM n);"
    sqlite3 "$db" "SELECT snapshot_id FROM snapshots WHERE space = 'main' AND snapshot_id LIKE '2020%';" |
      (cd .kavel/snapshots/main && xargs mkdir)
}

# add_shared_rows <count>: count more rows in the manifest $DB of the workspace $WS, each a copy of a
# real completed row (its tree, counts and times) under a new id older than every real one (the
# instant 2020-01-01 plus the clone's number in seconds), with its snapshot folder in main. The
# caller sets clones=0 first; it counts the clones made so far.
add_shared_rows() {
    local n=$1 first=$((clones + 1)) last=$((clones + $1))
    sqlite3 "$DB" "
    WITH RECURSIVE n(i) AS (SELECT $first UNION ALL SELECT i + 1 FROM n WHERE i < $last),
    real(r, seq) AS (SELECT row_number() OVER (ORDER BY seq) - 1, seq FROM snapshots
                     WHERE status = 1 AND snapshot_id NOT LIKE '2020%'),
    total(c) AS (SELECT count(*) FROM real)
    INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive,
                          created_utc_ticks, status, root_tree_hash, file_count, dir_count, symlink_count,
                          total_bytes, new_file_content_hash_alg)
    SELECT s.space, g.id, s.version, '.kavel/snapshots/' || s.space || '/' || g.id, s.is_windows, s.case_sensitive,
           s.created_utc_ticks, 1, s.root_tree_hash, s.file_count, s.dir_count, s.symlink_count, s.total_bytes,
           s.new_file_content_hash_alg
    FROM (SELECT i, strftime('%Y%m%dT%H%M%S', '2020-01-01', '+' || i || ' seconds') || '000Z_' ||
                 printf('%08x-0000-7000-8000-%012x', i, i) AS id FROM n) g
    JOIN real ON real.r = g.i % (SELECT c FROM total) JOIN snapshots s ON s.seq = real.seq;"
    sqlite3 "$DB" "SELECT snapshot_id FROM snapshots WHERE snapshot_id LIKE '2020%' ORDER BY seq DESC LIMIT $n;" |
        (cd "$WS/.kavel/snapshots/main" && xargs mkdir)
    clones=$last
}
