// The Files tab over an in-memory snapshot: "(root)" holds "big" (N files, default 100,000) and
// "wide" (1,000 empty subfolders). Prints, in one run:
//   listing: ms to the first rows and to the end of listing big (the first, cold round and the
//            best of five), beside the engine's decoder walking the same payload alone (best of
//            five), the CPU time of both (every thread; steadier on a busy machine) and the
//            longest event-loop stall (10 ms timer probe);
//   search:  the longest stall while a search over big's names is applied;
//   expand:  ms to expand wide the first time (cold: read, decode, insert) and again (warm);
//   cache:   PayloadLruCache get/put operations per second with byte accounting under eviction.
// Usage: gui_files_tab [files]
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <ctime>

#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/PayloadLruCache.h"
#include "gui/Views/Main/FilesTabDelegates.h"

using kavel::TreePayloadCodec;
using namespace kavel::gui;

namespace {

QByteArray ToBytes(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QString Hash(int i) { return QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')); }

// Trees by hash, as manifest.db would give them.
class MemoryStore final : public IGuiManifestStore {
public:
    QHash<QString, QByteArray> Trees;
    QList<GuiSnapshotLiteRow> ListSnapshotsLite(const QString&, const QString&, std::optional<int>) const override { return {}; }
    std::optional<GuiSnapshotOverviewRow> TryGetSnapshotOverview(const QString&, std::int64_t) const override { return {}; }
    std::optional<GuiSnapshotTreeRootRow> TryGetSnapshotTreeRoot(const QString&, std::int64_t seq) const override {
        return GuiSnapshotTreeRootRow{seq, "main", "snap", true, Hash(0)};
    }
    std::optional<QByteArray> TryGetTreePayload(const QString&, const QString& hash) const override {
        const auto found = Trees.constFind(hash);
        return found == Trees.constEnd() ? std::nullopt : std::optional<QByteArray>(*found);
    }
};

// The longest gap between ticks of a 10 ms timer while it runs.
class StallProbe {
public:
    StallProbe() {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_clock.restart());
        });
    }
    void Start() {
        m_longest = 0;
        m_clock.start();
        m_timer.start();
    }
    qint64 Stop() {
        m_timer.stop();
        return std::max(m_longest, m_clock.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

template <typename Done>
void RunUntil(Done done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// CPU time of every thread of this process.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double EngineDecodeMs(const QByteArray& payload) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.constData()),
                                              static_cast<std::size_t>(payload.size()));
    double best = 1e18;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        TreePayloadCodec::TreeEntryEnumerator entries(bytes);
        TreePayloadCodec::TreeEntry entry;
        long count = 0;
        while (entries.MoveNext(entry)) ++count;
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (count < 0) std::puts("");
    }
    return best;
}

void BenchCache() {
    PayloadLruCache cache(FilesTabPresenter::kPayloadCacheEntries, FilesTabPresenter::kPayloadCacheBytes);
    std::mt19937 random(7);
    std::vector<QByteArray> payloads;
    for (int i = 0; i < 64; ++i) payloads.emplace_back(static_cast<qsizetype>(1024 + random() % (1024 * 1024)), 'p');
    std::vector<QString> keys;
    for (int i = 0; i < 4096; ++i) keys.push_back(Hash(i));
    const int operations = 2000000;
    QByteArray out;
    long hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < operations; ++i) {
        const QString& key = keys[random() % keys.size()];
        if (i % 2 == 0) {
            hits += cache.TryGet(key, out);
        } else {
            cache.Put(key, payloads[random() % payloads.size()]);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("cache: ops=%d ops_per_s=%.0f hits=%ld entries=%d bytes=%lld (target >= 1000000 ops/s)\n", operations,
                operations / seconds, hits, cache.Count(), static_cast<long long>(cache.CurrentBytes()));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;

    MemoryStore store;
    std::vector<TreePayloadCodec::TreeEntry> big;
    for (int i = 0; i < files; ++i) {
        big.push_back(TreePayloadCodec::TreeEntry::File("document-" + std::to_string(i) + ".txt",
                                                        Hash(i).toStdString(), 1000 + i, 638000000000000000));
    }
    store.Trees.insert(Hash(1), ToBytes(TreePayloadCodec::EncodePayload(big, true)));
    std::vector<TreePayloadCodec::TreeEntry> wide;
    for (int i = 0; i < 1000; ++i) wide.push_back(TreePayloadCodec::TreeEntry::Directory("sub" + std::to_string(i), Hash(3).toStdString()));
    store.Trees.insert(Hash(2), ToBytes(TreePayloadCodec::EncodePayload(wide, true)));
    store.Trees.insert(Hash(3), ToBytes(TreePayloadCodec::EncodePayload({}, true)));
    const std::vector<TreePayloadCodec::TreeEntry> top{TreePayloadCodec::TreeEntry::Directory("big", Hash(1).toStdString()),
                                                       TreePayloadCodec::TreeEntry::Directory("wide", Hash(2).toStdString())};
    store.Trees.insert(Hash(0), ToBytes(TreePayloadCodec::EncodePayload(top, true)));

    QWidget window;
    window.resize(990, 690);
    auto* layout = new QVBoxLayout(&window);
    auto* tabs = new QTabWidget();
    auto* page = new QWidget();
    auto* pageLayout = new QVBoxLayout(page);
    auto* search = new QLineEdit();
    auto* tree = new QTreeView();
    auto* list = new QListView();
    auto* status = new QLabel();
    auto* listStatus = new QLabel();
    for (QWidget* w : std::initializer_list<QWidget*>{search, tree, list, status, listStatus}) pageLayout->addWidget(w);
    tabs->addTab(page, "Files");
    layout->addWidget(tabs);
    ApplyFilesTabItemDelegates(tree, list);
    KavelGuiPathService paths;
    FilesTabPresenter presenter(tabs, page, tree, search, list, status, listStatus, &store, &paths);
    if (!std::getenv("BENCH_HIDDEN")) window.show();

    auto loaded = presenter.UpdateAsync("/bench", "main", 1, "snap");
    RunUntil([&] { return loaded.isFinished(); });
    // "(root)" expanded first: its loaded level replaces the nodes of the first one.
    tree->expand(presenter.TreeModel()->IndexOf(presenter.TreeModel()->Root()));
    RunUntil([&] { return presenter.TreeModel()->Root()->ChildrenLoaded; });
    ManifestDirectoryNode* root = presenter.TreeModel()->Root();
    ManifestDirectoryNode* bigNode = root->Children()[0].get();
    ManifestDirectoryNode* wideNode = root->Children()[1].get();

    // Listing: a cold round, then rounds that list another folder first (as the decode alone
    // takes its best of several rounds, so does the listing).
    StallProbe probe;
    QElapsedTimer clock;
    qint64 firstRowsMs = -1;
    auto firstRows = QObject::connect(presenter.ListModel(), &QAbstractItemModel::rowsInserted, [&] {
        if (firstRowsMs < 0) firstRowsMs = clock.elapsed();
    });
    double coldListingMs = 0;
    double bestListingMs = 1e18;
    double bestListingCpuMs = 1e18;
    qint64 listingStall = 0;
    qint64 coldFirstRowsMs = -1;
    for (int round = 0; round < 5; ++round) {
        if (round > 0) {
            presenter.SetTreeSelectionToSingle(wideNode, true, true);
            RunUntil([&] { return !presenter.IsListingInProgress(); });
        }
        firstRowsMs = -1;
        probe.Start();
        const double cpuStart = ProcessCpuMs();
        clock.start();
        presenter.SetTreeSelectionToSingle(bigNode, true, true);
        RunUntil([&] { return !presenter.IsListingInProgress(); });
        const double listingMs = clock.nsecsElapsed() / 1e6;
        bestListingCpuMs = std::min(bestListingCpuMs, ProcessCpuMs() - cpuStart);
        listingStall = std::max(listingStall, probe.Stop());
        if (round == 0) {
            coldListingMs = listingMs;
            coldFirstRowsMs = firstRowsMs;
        }
        bestListingMs = std::min(bestListingMs, listingMs);
    }
    QObject::disconnect(firstRows);
    const double engineCpuStart = ProcessCpuMs();
    const double engineMs = EngineDecodeMs(store.Trees.value(Hash(1)));
    const double engineCpuMs = (ProcessCpuMs() - engineCpuStart) / 5;
    std::printf("listing: files=%d first_rows_ms=%lld cold_ms=%.1f best_ms=%.1f engine_decode_ms=%.1f ratio_best=%.2f "
                "ratio_cold=%.2f cpu_ms=%.1f engine_cpu_ms=%.1f cpu_ratio=%.2f longest_stall_ms=%lld "
                "(targets: first rows <= 200, ratio <= 2, stall <= 50) status=\"%s\"\n",
                files, static_cast<long long>(coldFirstRowsMs), coldListingMs, bestListingMs, engineMs,
                bestListingMs / engineMs, coldListingMs / engineMs, bestListingCpuMs, engineCpuMs,
                bestListingCpuMs / engineCpuMs, static_cast<long long>(listingStall), qPrintable(listStatus->text()));

    // Search over every name: one that keeps a tenth of the rows, then one that keeps all.
    qint64 searchStall = 0;
    for (const char* text : {"7", ".txt", ""}) {
        probe.Start();
        search->setText(QString::fromLatin1(text));
        // The debounce, the rebuild and some settling time.
        QElapsedTimer settle;
        settle.start();
        RunUntil([&] { return settle.elapsed() > FilesTabPresenter::kSearchDebounceMs + 300; });
        searchStall = std::max(searchStall, probe.Stop());
    }
    std::printf("search: names=%d longest_stall_ms=%lld (target <= 50) status=\"%s\"\n", files,
                static_cast<long long>(searchStall), qPrintable(listStatus->text()));

    // Expanding 1,000 subfolders: cold, then again after collapsing.
    clock.start();
    tree->expand(presenter.TreeModel()->IndexOf(wideNode));
    RunUntil([&] { return wideNode->ChildrenLoaded; });
    QCoreApplication::processEvents();
    const double coldMs = clock.nsecsElapsed() / 1e6;
    tree->collapse(presenter.TreeModel()->IndexOf(wideNode));
    QCoreApplication::processEvents();
    clock.start();
    tree->expand(presenter.TreeModel()->IndexOf(wideNode));
    QCoreApplication::processEvents();
    const double warmMs = clock.nsecsElapsed() / 1e6;
    std::printf("expand: subfolders=%zu cold_ms=%.1f warm_ms=%.1f (targets: cold <= 50, warm <= 5)\n",
                wideNode->Children().size(), coldMs, warmMs);

    BenchCache();
    return 0;
}
