#!/usr/bin/env bash
# Memory of an unchanged save and of a restore with nothing to do, per file, over workspaces of tiny
# files: this tree's kavel beside another revision's (main unless named), side by side in one run.
#
#   bench/save_memory.sh [revision]
#
# Sizes: 100,000 and 300,000 files (SIZES="100000 300000 1000000" adds the million, which takes a
# few minutes to make and save). Each workspace holds files of 10 to 30 bytes, each of its own
# content, in folders of 500 files, 100 folders to a top folder. The first save (by the other
# revision) fills the file-metadata cache; then each build runs, taking turns for KAVEL_BENCH_ROUNDS
# rounds (default 1), an unchanged save and a `restore @0` that finds every file in place. Prints,
# per run, the CPU seconds (user + system), the wall seconds and the peak resident memory, then per
# size the peak and the bytes per file above a fixed part (the peak of the same command at the
# smallest size, scaled): bytes_per_file = (peak - peak at 100,000) / (files - 100,000).
# Targets: an unchanged save and a no-op restore below 130 MB at 300,000 files and below 300 MB at
# 1,000,000, with CPU no higher than the other revision's.
#
# KAVEL_BENCH_KAVEL and KAVEL_BENCH_BASE_KAVEL name ready binaries instead of building
# (build/bench and build/bench-base by default; KAVEL_BENCH_BUILD_DIR and KAVEL_BENCH_BASE_BUILD_DIR
# override them). TMPDIR is the scratch folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
command -v /usr/bin/time >/dev/null || install_missing time
revision="${1:-main}"
sizes=${SIZES:-"100000 300000"}
rounds="${KAVEL_BENCH_ROUNDS:-1}"

if [[ -n ${KAVEL_BENCH_KAVEL:-} && -n ${KAVEL_BENCH_BASE_KAVEL:-} ]]; then
  this_kavel=$KAVEL_BENCH_KAVEL
  base_kavel=$KAVEL_BENCH_BASE_KAVEL
else
  build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
  base_build="${KAVEL_BENCH_BASE_BUILD_DIR:-$repo_root/build/bench-base}"
  base_src="$base_build-src"
  export_revision "$revision" "$base_src"
  build_bench_targets "$build" kavel >/dev/null
  repo_root="$base_src" build_bench_targets "$base_build" kavel >/dev/null
  this_kavel=$build/cli/kavel
  base_kavel=$base_build/cli/kavel
fi
[[ -x $this_kavel && -x $base_kavel ]] || { echo "kavel binaries not found" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-savemem.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/xdg"

# make_tiny_files <folder> <count>: count files of 10 to 30 bytes, each with content of its own.
make_tiny_files() {
  python3 - "$1" "$2" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
for i in range(count):
    if i % 500 == 0:
        folder = os.path.join(root, "t%03d" % (i // 50000), "d%03d" % ((i // 500) % 100))
        os.makedirs(folder)
    fd = os.open(os.path.join(folder, "f%07d.txt" % i), flags, 0o644)
    os.write(fd, b"file %d %s\n" % (i, b"x" * (i % 17)))
    os.close(fd)
PY
}

# measure <label> <folder> <command>...: runs the command in folder; sets CPU, WALL and RSS (MB)
# and prints one line.
measure() {
  local label=$1 folder=$2; shift 2
  local start end user sys rss_kb
  start=$(date +%s.%N)
  (cd "$folder" && /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >"$work/log" 2>&1) ||
    { echo "$label failed:" >&2; tail -5 "$work/log" >&2; exit 1; }
  end=$(date +%s.%N)
  read -r user sys rss_kb <"$work/time"
  CPU=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  WALL=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  RSS=$((rss_kb / 1024))
  printf '  %-28s cpu %7ss  wall %7ss  peak %6s MB  (load %s)\n' "$label" "$CPU" "$WALL" "$RSS" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

declare -A peak cpu  # [command|build|size], the best over the rounds
keep() {
  local key=$1
  if [[ -z ${peak[$key]:-} ]] || ((RSS < ${peak[$key]})); then peak[$key]=$RSS; fi
  if [[ -z ${cpu[$key]:-} ]] || (($(awk -v a="$CPU" -v b="${cpu[$key]}" 'BEGIN { print (a < b) }'))); then
    cpu[$key]=$CPU
  fi
}

for n in $sizes; do
  ws="$work/ws-$n"
  mkdir -p "$ws"
  make_tiny_files "$ws" "$n"
  (cd "$ws" && "$base_kavel" init >/dev/null && rm -f kavelignore.json)
  # A file whose change time is less than two seconds old gets no cache row.
  sleep 3
  echo "$n files ($(du -sh "$ws" | cut -f1)):"
  measure "first save ($revision)" "$ws" "$base_kavel" save
  for ((round = 1; round <= rounds; round++)); do
    order=(base this)
    ((round % 2 == 0)) && order=(this base)
    for which in "${order[@]}"; do
      bin=$this_kavel; name="this tree"
      [[ $which == base ]] && { bin=$base_kavel; name=$revision; }
      measure "unchanged save ($name)" "$ws" "$bin" save
      keep "save|$which|$n"
      measure "restore @0 ($name)" "$ws" "$bin" restore @0
      keep "restore|$which|$n"
    done
  done
  rm -rf "$ws"
done

first=${sizes%% *}
echo
printf '%-16s %9s %-10s %9s %9s %14s\n' command files build "cpu s" "peak MB" "bytes/file"
for command in save restore; do
  for n in $sizes; do
    for which in base this; do
      name="this tree"; [[ $which == base ]] && name=$revision
      p=${peak[$command|$which|$n]}
      per="-"
      if ((n > first)); then
        per=$(awk -v p="$p" -v f="${peak[$command|$which|$first]}" -v n="$n" -v m="$first" \
          'BEGIN { printf "%.0f", (p - f) * 1048576 / (n - m) }')
      fi
      printf '%-16s %9s %-10s %9s %9s %14s\n' "$command" "$n" "$name" "${cpu[$command|$which|$n]}" "$p" "$per"
    done
  done
done
