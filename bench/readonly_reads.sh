#!/usr/bin/env bash
# The read-only opens of this tree beside those of another revision (main unless named), side by
# side in one run: the manifest reader's selection and list reads (bench/manifest_selection.cpp, at
# 1,000, 10,000 and 100,000 snapshot rows), `kavel history` and the desktop program's snapshot list
# (bench/gui/gui_list_snapshots.cpp) over one space of 10,000 snapshots. Each is read in a folder
# that can be written, through a read-only bind mount of it (which reads the databases as they
# stand), and as a user who may only read it ("nobody"; the other revision may fail there). Both
# builds run this tree's benchmark sources and take turns round by round. Times are processor time
# (user and system), which the load of other programs on the machine stretches least; the table
# gives the median over the rounds (selection reads: of the benchmark's own medians; history and
# the list: their best of 5 in each round) and this tree's time over the other's.
# Usage: bench/readonly_reads.sh [revision]   (as root; KAVEL_BENCH_ROUNDS rounds, default 3;
#        KAVEL_BENCH_BUILD_DIR and KAVEL_BENCH_BASE_BUILD_DIR override the build folders, TMPDIR the
#        scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[[ $(id -u) -eq 0 ]] || { echo "run as root: the read-only views mount and switch users" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is required" >&2; exit 1; }
command -v rsync >/dev/null || install_missing rsync
revision="${1:-main}"
rounds="${KAVEL_BENCH_ROUNDS:-3}"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
base_build="${KAVEL_BENCH_BASE_BUILD_DIR:-$repo_root/build/bench-base}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-readonly.XXXXXX")"
chmod 755 "$work"
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The other revision's tree with this tree's benchmark sources, kept beside its build (files whose
# bytes did not change keep their times, so that a later run rebuilds only what changed), and both
# builds.
base_src="$base_build-src"
mkdir -p "$work/export" "$base_src"
git -C "$repo_root" archive "$revision" | tar -x -C "$work/export"
cp "$repo_root/bench/manifest_selection.cpp" "$work/export/bench/"
cp "$repo_root/bench/gui/gui_list_snapshots.cpp" "$work/export/bench/gui/"
rsync -a --checksum --delete "$work/export/" "$base_src/"
targets="kavel manifest_selection gui_list_snapshots"
build_bench_targets "$build" "$targets" >/dev/null
repo_root="$base_src" build_bench_targets "$base_build" "$targets" >/dev/null

# read_only <folder> <variable>: a read-only bind mount of folder, its path in the variable.
read_only() {
  local view
  view="$(mktemp -d "$work/view.XXXXXX")"
  mount --bind "$1" "$view"
  mounts+=("$view")
  mount -o remount,ro,bind "$view"
  printf -v "$2" '%s' "$view"
}
# as <view> <command>...: the command as root, or as "nobody" for the view "user".
as() {
  local view=$1; shift
  if [[ $view == user ]]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi
}
# Every database below the folders closed by a connection that may write: no -wal or -shm beside it.
close_databases() {
  find "$@" -name '*.db' -print0 | while IFS= read -r -d '' db; do sqlite3 "$db" 'PRAGMA user_version;' >/dev/null; done
}

# The workspace of 10,000 snapshots and the manifests of the selection reads, made once, readable by all.
ws="$work/ws"
mkdir -p "$ws"
(cd "$ws" && XDG_DATA_HOME="$work/xdg" make_history_workspace "$build/cli/kavel" 10000 >/dev/null)
manifests="$work/manifests"
KAVEL_BENCH_SELECTION_DIR="$manifests" "$build/bench/manifest_selection" --make-only
close_databases "$ws" "$manifests"
chmod -R go+rX,go-w "$ws" "$manifests"
read_only "$ws" ws_ro
read_only "$manifests" manifests_ro

# history_ms <view> <build folder>: the processor time of one `kavel history` in ms; fails when it does.
history_ms() {
  local TIMEFORMAT='%3U %3S' times
  times=$( { time (cd "$(ws_of "$1")" && as "$1" env XDG_DATA_HOME="$work/xdg-$1" "$2/cli/kavel" history >/dev/null 2>&1); } 2>&1 ) || return 1
  awk '{ printf "%.3f", ($1 + $2) * 1000 }' <<<"$times"
}

declare -A result  # result[<read>|<view>|<build>] = the round's times, one per line
add() { result["$1|$2|$3"]+="$4"$'\n'; }
views=(writable read-only-mount user)
ws_of() { case $1 in writable) echo "$ws" ;; read-only-mount) echo "$ws_ro" ;; user) echo "$ws" ;; esac; }
manifests_of() { case $1 in read-only-mount) echo "$manifests_ro" ;; *) echo "$manifests" ;; esac; }

for ((round = 1; round <= rounds; round++)); do
  # The builds take turns: the other revision first in odd rounds.
  order=(base this)
  ((round % 2 == 0)) && order=(this base)
  for view in "${views[@]}"; do
    for which in "${order[@]}"; do
      b=$build; [[ $which == base ]] && b=$base_build
      # As kavel leaves the databases (the writable view's readers leave -wal and -shm files behind):
      # a read-only view then has to read them as they stand.
      [[ $view == writable ]] || close_databases "$ws" "$manifests"
      csv="$work/selection-$which.csv"
      if as "$view" env XDG_DATA_HOME="$work/xdg-$view" KAVEL_BENCH_SELECTION_DIR="$(manifests_of "$view")" \
          "$b/bench/manifest_selection" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
          --benchmark_format=csv >"$csv" 2>/dev/null; then
        while IFS=, read -r name _ _ ms _; do
          name="${name//\"/}"
          [[ $name == *_median ]] || continue
          name="${name%_median}"; name="${name#BM_}"
          add "$name" "$view" "$which" "$ms"
        done <"$csv"
      fi
      best=""
      for _ in 1 2 3 4 5; do
        if ms=$(history_ms "$view" "$b"); then
          [[ -z $best ]] || (($(awk -v a="$ms" -v b="$best" 'BEGIN { print (a < b) }'))) && best=$ms
        fi
      done
      [[ -z $best ]] || add "kavel history" "$view" "$which" "$best"
      if out=$(as "$view" env XDG_DATA_HOME="$work/xdg-$view" "$b/bench/gui_list_snapshots" "$(ws_of "$view")" 2>/dev/null); then
        add "desktop list" "$view" "$which" "$(sed -E 's/.*cpu_ms=([0-9.]+).*/\1/' <<<"$out")"
      fi
    done
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-36s %-16s %12s %12s %8s\n' "median ms ($rounds rounds)" "view" "$revision" "this tree" "ratio"
reads=$(printf '%s\n' "${!result[@]}" | cut -d'|' -f1 | sort -u)
while IFS= read -r read; do
  for view in "${views[@]}"; do
    b=$(printf '%s' "${result["$read|$view|base"]:-}" | median)
    t=$(printf '%s' "${result["$read|$view|this"]:-}" | median)
    [[ $b == - && $t == - ]] && continue
    r="-"
    [[ $b != - && $t != - ]] && r=$(ratio "$t" "$b")
    [[ $b == - ]] && b="fails"
    [[ $t == - ]] && t="fails"
    printf '%-36s %-16s %12s %12s %8s\n' "$read" "$view" "$b" "$t" "$r"
  done
done <<<"$reads"
