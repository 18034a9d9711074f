// Snapshot selection over manifests of 1,000, 10,000 and 100,000 snapshot rows (nine in ten in
// space main, the rest in other): each read of ManifestDbReader that picks snapshots by space or id
// (it reads the rows from the table itself), side by side with the same statement answered through
// the table's indexes, and the check of the snapshot table against its indexes
// ("PRAGMA integrity_check(snapshots)") that a refusing form would run instead. The manifests may be
// made first and then read through another path (bench/readonly_reads.sh: a read-only bind mount).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"

namespace {

std::string IdOf(std::int64_t i) {
    char id[128];
    std::snprintf(id, sizeof id, "2020%08lldT000000000Z_%08llx-0000-7000-8000-%012llx", static_cast<long long>(i),
                  static_cast<unsigned long long>(i), static_cast<unsigned long long>(i));
    return id;
}

// Where the manifests are: $KAVEL_BENCH_SELECTION_DIR when set (kept; made there when missing), else
// a folder of this run in the temporary folder (removed at the end).
std::string ManifestsRoot() {
    if (const auto given = kavel::posix::GetEnvironment("KAVEL_BENCH_SELECTION_DIR")) return *given;
    return kavel::posix::TempDirectory() + "/kavel-bench-selection-" + std::to_string(kavel::posix::ProcessId());
}

// The manifest of rows snapshot rows, made once per run and size.
const std::string& ManifestOf(std::int64_t rows) {
    static std::map<std::int64_t, std::string> made;
    if (auto found = made.find(rows); found != made.end()) return found->second;
    const std::string folder = ManifestsRoot() + "/" + std::to_string(rows) + "/manifests";
    const std::string path = folder + "/manifest.db";
    if (kavel::posix::Lstat(path)) return made.emplace(rows, path).first->second;
    kavel::posix::MakeDirectories(folder);
    auto connection = kavel::SqliteConnection::Open(path, kavel::SqliteOpenMode::ReadWriteCreate);
    connection.Execute("PRAGMA journal_mode=WAL;");
    for (const auto& statement : kavel::ManifestDbSchema::Statements()) connection.Execute(statement);
    kavel::SqliteTransaction transaction(connection, kavel::SqliteTransactionKind::Immediate);
    auto insert = connection.Prepare(
        "INSERT INTO snapshots(space, snapshot_id, version, snapshot_root_rel, is_windows, case_sensitive, "
        "created_utc_ticks, status, file_count, total_bytes) VALUES($space, $id, 'cas:1', '', 0, 1, 0, 1, 10, 1000);");
    for (std::int64_t i = 1; i <= rows; ++i) {
        insert.Reset();
        insert.Bind("$space", i % 10 == 0 ? "other" : "main").Bind("$id", IdOf(i));
        insert.Run();
    }
    insert = kavel::SqliteStatement();
    transaction.Commit();
    connection.Execute("PRAGMA wal_checkpoint(TRUNCATE);");
    return made.emplace(rows, path).first->second;
}

// A main snapshot in the middle of the table.
std::string MiddleId(std::int64_t rows) { return IdOf(rows / 2 + 1); }

void Sizes(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t rows : {1000, 10000, 100000}) benchmark->Arg(rows);
    benchmark->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

// ---- The reader's reads (the table itself) -------------------------------------------------------

void BM_ResolveLatest(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(reader.ResolveLatestSnapshot("main", 0).Seq);
}
BENCHMARK(BM_ResolveLatest)->Apply(Sizes);

void BM_ResolveLatestHalfway(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    const auto offset = static_cast<std::int32_t>(state.range(0) * 9 / 20);
    for (auto _ : state) benchmark::DoNotOptimize(reader.ResolveLatestSnapshot("main", offset).Seq);
}
BENCHMARK(BM_ResolveLatestHalfway)->Apply(Sizes);

void BM_ResolveFullId(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    const std::string id = MiddleId(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(reader.ResolveSnapshotById("main", id).Seq);
}
BENCHMARK(BM_ResolveFullId)->Apply(Sizes);

void BM_ResolvePrefix(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    const std::string prefix = MiddleId(state.range(0)).substr(0, 24);
    for (auto _ : state) benchmark::DoNotOptimize(reader.ResolveSnapshotById("main", prefix).Seq);
}
BENCHMARK(BM_ResolvePrefix)->Apply(Sizes);

void BM_ListLatestSnapshots(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(reader.ListLatestSnapshots("main").size());
}
BENCHMARK(BM_ListLatestSnapshots)->Apply(Sizes);

void BM_ListIdsByIdDesc(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(reader.ListSnapshotIdsBySpaceOrderedByIdDesc("main").size());
}
BENCHMARK(BM_ListIdsByIdDesc)->Apply(Sizes);

void BM_ListSnapshotsLite(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(reader.ListSnapshotsLite("main", false).size());
}
BENCHMARK(BM_ListSnapshotsLite)->Apply(Sizes);

void BM_ListSnapshotsLiteAllSpaces(benchmark::State& state) {
    kavel::ManifestDbReader reader(ManifestOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(reader.ListSnapshotsLite(std::nullopt, true).size());
}
BENCHMARK(BM_ListSnapshotsLiteAllSpaces)->Apply(Sizes);

// ---- The same statements through the indexes, and the check ---------------------------------------

// Steps a statement to its end on a read-only connection of its own, as the reader does.
void RunStatement(benchmark::State& state, const std::string& sql, const std::string& id = {}) {
    const std::string& path = ManifestOf(state.range(0));
    for (auto _ : state) {
        auto connection = kavel::SqliteConnection::Open(path, kavel::SqliteOpenMode::ReadOnly);
        connection.Execute("PRAGMA query_only = ON;");
        auto statement = connection.Prepare(sql);
        if (sql.find("$id") != std::string::npos) statement.Bind("$id", id);
        std::int64_t steps = 0;
        while (statement.Step()) ++steps;
        benchmark::DoNotOptimize(steps);
    }
}

void BM_IndexedResolveLatest(benchmark::State& state) {
    RunStatement(state, "SELECT seq, snapshot_id FROM snapshots WHERE space = 'main' AND status = 1 "
                        "ORDER BY seq DESC LIMIT 1 OFFSET 0;");
}
BENCHMARK(BM_IndexedResolveLatest)->Apply(Sizes);

void BM_IndexedResolveFullId(benchmark::State& state) {
    RunStatement(state, "SELECT seq, snapshot_id FROM snapshots WHERE space = 'main' AND snapshot_id = $id LIMIT 2;",
                 MiddleId(state.range(0)));
}
BENCHMARK(BM_IndexedResolveFullId)->Apply(Sizes);

void BM_IndexedListLatestSnapshots(benchmark::State& state) {
    RunStatement(state,
                 "SELECT seq, snapshot_id FROM snapshots WHERE space = 'main' AND status = 1 ORDER BY seq DESC;");
}
BENCHMARK(BM_IndexedListLatestSnapshots)->Apply(Sizes);

void BM_IndexedListSnapshotsLite(benchmark::State& state) {
    RunStatement(state, "SELECT seq, space, snapshot_id, version, snapshot_root_rel, is_windows, created_utc_ticks, "
                        "status, file_count, total_bytes FROM snapshots WHERE 1=1 AND space = 'main' AND status = 1 "
                        "ORDER BY snapshot_id DESC;");
}
BENCHMARK(BM_IndexedListSnapshotsLite)->Apply(Sizes);

void BM_CheckSnapshotTable(benchmark::State& state) {
    RunStatement(state, "PRAGMA integrity_check(snapshots);");
}
BENCHMARK(BM_CheckSnapshotTable)->Apply(Sizes);

} // namespace

// "--make-only" makes the manifests of every size (in $KAVEL_BENCH_SELECTION_DIR) and runs nothing.
int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--make-only") {
        for (std::int64_t rows : {1000, 10000, 100000}) ManifestOf(rows);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!kavel::posix::GetEnvironment("KAVEL_BENCH_SELECTION_DIR")) {
        std::system(("rm -rf '" + ManifestsRoot() + "'").c_str());
    }
}
