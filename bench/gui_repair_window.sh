#!/usr/bin/env bash
# The repair window's loads, side by side with their peers in each round:
#   - 10,000 repair sets (N overrides the count; kavel's own repair.db of one prepared snapshot,
#     its row copied with sqlite3): the window's reload (spaces and sets read on a worker, list items
#     built, lists applied) beside the same set query through the sqlite3 shell. Targets: the reload
#     within 2 x the shell's time, no event-loop stall over 50 ms.
#   - a repair run printing 10,000 progress lines (a stand-in for kavel) through the repair action's
#     frame with every line reported at once, beside the same program writing into /dev/null; then
#     the parse of a 10,000-line repair run output beside a plain split of the text. Targets: no
#     stall over 50 ms, the parse under 10 ms.
# Usage: bench/gui_repair_window.sh   (KAVEL_BENCH_BUILD_DIR overrides the build folder, TMPDIR the
# scratch folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build="${KAVEL_BENCH_BUILD_DIR:-$repo_root/build/bench}"
build_bench_targets "$build" "kavel gui_repair_window"
kavel="$build/cli/kavel"
count="${N:-10000}"

work="$(mktemp -d "${TMPDIR:-/tmp}/kavel-bench-gui-repair.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_DATA_HOME="$work/xdg"
"$kavel" init >/dev/null
head -c 200000 /dev/urandom >file.bin
"$kavel" save >/dev/null 2>&1
"$kavel" repair prepare @0 >/dev/null 2>&1
db=.kavel/store/repair/repair.db
columns=$(sqlite3 "$db" "select group_concat(name, ', ') from pragma_table_info('RepairSet') where name not in ('id', 'source_snapshot_id')")
sqlite3 "$db" "
  with recursive n(i) as (select 2 union all select i + 1 from n where i < $count)
  insert into RepairSet (id, source_snapshot_id, $columns)
  select i, printf('2026%04dT%06d000Z_%08x-0000-7000-8000-000000000000', 101 + i % 1200, i % 240000, i), $columns
  from n, (select * from RepairSet where id = 1);"
query="SELECT id, source_snapshot_id, space, source_chunk_count, source_total_bytes, source_cas_physical_bytes,
  repair_shard_bytes, padding_bytes, segment_padding_bytes, group_count, data_shard_count, parity_shard_count,
  virtual_zero_count, source_verified_at, source_state, strategy_id, algorithm_id, algorithm_version, status,
  created_at, completed_at FROM RepairSet NOT INDEXED WHERE space = 'main' ORDER BY source_snapshot_id DESC, id ASC"

echo "== reload of $(sqlite3 "$db" 'select count(*) from RepairSet') repair sets (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for round in 1 2 3; do
  start=$(date +%s%N)
  rows=$(sqlite3 "$db" "$query" | wc -l)
  end=$(date +%s%N)
  shell_ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.2f", ns / 1e6 }')
  out=$("$build/bench/gui_repair_window" reload "$work" 5)
  reload_ms=$(sed -E 's/.*reload_ms=([0-9.]+).*/\1/' <<<"$out")
  echo "round $round: window: $out | sqlite3 shell: $rows rows, ${shell_ms} ms | reload / shell: $(ratio "$reload_ms" "$shell_ms")"
done

# The stand-in: 10,000 progress lines on standard error, then a short run report.
cat >"$work/fake-kavel" <<'SH'
#!/usr/bin/env bash
awk 'BEGIN { for (i = 1; i <= 10000; i++) printf "repair run: chunk %d of 10000 (%d%%)\n", i, i / 100 > "/dev/stderr" }'
printf 'Repair run\n\nRepairSet: 1\nMissing/corrupted normal chunks: 0\nRecoverable from repair data: 0\nUnrecoverable: 0\nRepaired: 0\n'
SH
chmod +x "$work/fake-kavel"
echo "== repair run printing 10,000 progress lines (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for round in 1 2 3; do
  start=$(date +%s%N)
  "$work/fake-kavel" >/dev/null 2>&1
  end=$(date +%s%N)
  floor_ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.1f", ns / 1e6 }')
  out=$("$build/bench/gui_repair_window" run "$work/fake-kavel" "$work" 10000)
  run_ms=$(sed -E 's/.*run_ms=([0-9.]+).*/\1/' <<<"$out")
  echo "round $round: window: $out | program alone: ${floor_ms} ms | run / alone: $(ratio "$run_ms" "$floor_ms")"
done
