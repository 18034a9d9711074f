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
