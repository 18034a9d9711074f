#!/usr/bin/env bash
# Memory cgroup benchmark: kavel's commands on a 1 GB workspace inside memory cgroups of shrinking
# limits, side by side in one run, and the same commands without a limit.
#
#   bench/memcg.sh [path/to/kavel]
#
# Needs root and the memory controller of cgroup v1 (/sys/fs/cgroup/memory); each run gets a new
# child of this shell's own memory cgroup with memory.limit_in_bytes set, removed afterwards. No
# swap is assumed: a run that outgrows its limit is killed (exit 137). A run that finds too little
# memory must end on its own (exit 1 with the cause): the benchmark fails (exit 1) where a run is
# killed, at any limit, and names each such run.
#
# Dataset: 20,000 generated source files (about 190 MB), two files of 256 MiB of random bytes and
# two of 200 MiB of text. Commands, in this order for each limit: a first save (a new workspace),
# save --full, validate @0, extract @0 into an empty folder. Prints one line per run: its exit
# code, wall time, peak resident memory and the cgroup's peak usage (page cache included), then
#   <command>_256mb            ok, or the exit code      (target: ok)
#   <command>_least_limit_mb   the smallest limit tried at which it completed (what it needs
#                              at 128 MB and below; "none" when it failed at every limit)
#   killed <command> <limit>   each run the kernel killed (the benchmark then fails)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_kavel "${1:-}"
KAVEL=$(realpath "$KAVEL")  # the runs start in the workspace

[ "$(id -u)" -eq 0 ] || { echo "bench/memcg.sh needs root (it makes memory cgroups)" >&2; exit 1; }
own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
memory_root=$(awk '$9 == "cgroup" && $NF ~ /(^|,)memory(,|$)/ { print $5; exit }' /proc/self/mountinfo)
[ -n "$own" ] && [ -n "$memory_root" ] ||
    { echo "bench/memcg.sh needs the memory controller of cgroup v1" >&2; exit 1; }
parent="$memory_root$own"
command -v /usr/bin/time >/dev/null && [ -x /usr/bin/time ] || install_missing time

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench.XXXXXX")
CGROUP=""
cleanup() {
    [ -z "$CGROUP" ] || rmdir "$CGROUP" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

limits_mb=(256 192 160 128 96 64)
commands=(first_save save_full validate extract)

WS="$WORK/ws"
generate_source_tree "$WS/src" 20000
mkdir -p "$WS/big"
for i in 1 2; do head -c $((256 << 20)) /dev/urandom >"$WS/big/random$i.bin"; done
set +o pipefail  # the generators end with SIGPIPE when head has enough
awk 'BEGIN { for (n = 0; ; n++) printf "%08d static int function_%d(struct context *ctx) { return ctx->value + %d; }\n", n, n % 9973, n }' |
    head -c $((200 << 20)) >"$WS/big/text1.txt"
awk 'BEGIN { for (n = 0; ; n++) printf "%08d int g_%d(void) { return %d * 7; }\n", n, n % 7919, n }' |
    head -c $((200 << 20)) >"$WS/big/text2.txt"
set -o pipefail
echo "workspace: $(find "$WS" -type f | wc -l) files, $(du -sh "$WS" | cut -f1)"
echo "load before the runs: $(uptime)"

# step <command>: the shell line of one command in the workspace.
step() {
    case $1 in
        first_save) echo 'rm -rf .kavel && "$K" init >/dev/null && rm -f kavelignore.json && "$K" save' ;;
        save_full) echo '"$K" save --full' ;;
        validate) echo '"$K" validate @0' ;;
        extract) echo 'rm -rf "$OUT" && "$K" extract --output "$OUT" @0' ;;
    esac
}

# run <limit in MB, or 0 for none> <command>: runs one command (in a new memory cgroup with that
# limit) and prints its line; sets RC.
run() {
    local mb=$1 name=$2 enter=""
    if [ "$mb" -gt 0 ]; then
        CGROUP="$parent/kavel-bench-$$-$name-$mb"
        mkdir "$CGROUP"
        echo $((mb << 20)) >"$CGROUP/memory.limit_in_bytes"
        enter="echo \$\$ >'$CGROUP/cgroup.procs' && "
    fi
    local start end
    start=$(date +%s.%N)
    set +e
    (cd "$WS" && K="$KAVEL" OUT="$WORK/out" /usr/bin/time -f '%M' -o "$WORK/time" \
        bash -c "$enter$(step "$name")" >"$WORK/$name-$mb.log" 2>&1)
    RC=$?
    set -e
    end=$(date +%s.%N)
    local peak="-" usage="-"
    [ -s "$WORK/time" ] && peak=$(( $(tail -1 "$WORK/time") / 1024 ))
    if [ -n "$CGROUP" ]; then
        usage=$(( $(cat "$CGROUP/memory.max_usage_in_bytes") >> 20 ))
        rmdir "$CGROUP"
        CGROUP=""
    fi
    printf '%-10s limit %4s MB  exit %3s  wall %7ss  peak rss %4s MB  cgroup peak %4s MB  (load %s)\n' "$name" \
        "$([ "$mb" -gt 0 ] && echo "$mb" || echo none)" "$RC" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')" \
        "$peak" "$usage" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

declare -A AT256 LEAST
KILLED=()
for name in "${commands[@]}"; do LEAST[$name]=none; done
for mb in 0 "${limits_mb[@]}"; do
    for name in "${commands[@]}"; do
        run "$mb" "$name"
        [ "$mb" -eq 256 ] && AT256[$name]=$([ "$RC" -eq 0 ] && echo ok || echo "exit $RC")
        [ "$mb" -gt 0 ] && [ "$RC" -eq 0 ] && LEAST[$name]=$mb
        [ "$RC" -eq 137 ] && KILLED+=("$name $([ "$mb" -gt 0 ] && echo "$mb MB" || echo "no limit")")
        # The later steps need the snapshot a failed first save did not make.
        if [ "$name" = first_save ] && [ "$RC" -ne 0 ]; then
            (cd "$WS" && rm -rf .kavel && "$KAVEL" init >/dev/null && rm -f kavelignore.json && "$KAVEL" save >/dev/null 2>&1) ||
                echo "WARNING: the save without a limit failed too" >&2
        fi
    done
done
rm -rf "$WORK/out"

for name in "${commands[@]}"; do echo "${name}_256mb ${AT256[$name]}"; done
for name in "${commands[@]}"; do echo "${name}_least_limit_mb ${LEAST[$name]}"; done
for run in "${KILLED[@]}"; do echo "killed $run"; done
[ "${#KILLED[@]}" -eq 0 ] || { echo "FAIL: ${#KILLED[@]} run(s) killed for want of memory" >&2; exit 1; }
