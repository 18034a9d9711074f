// Loading steps of the Files tab:
//   1. A snapshot load (UpdateAsync) cancels everything of the previous snapshot by raising the
//      snapshot generation, empties the tab at once ("Loading: <id>"), then on a pool thread reads
//      the root row and the root's child folders, and posts the loaded step: "(root)" collapsed,
//      its first level below it, each unexpanded folder with a placeholder child.
//   2. Expanding a folder loads its child folders once (EnsureChildrenLoadedAsync), on a pool
//      thread through the directory cache and the payload cache.
//   3. Selecting a folder as primary lists it (LoadDirectoryListAsync): a pool thread walks the
//      payload and builds rows (entry offsets, see ListedFolder) and their search matches in
//      batches of 256; the batches reach the list through posted steps, at most one a frame apart,
//      each batch with one insertion; a last step sets the final count and applies a search typed
//      meanwhile.
#include "gui/Views/Interaction/FilesTabPresenter.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QElapsedTimer>
#include <mutex>
#include <utility>

#include "core/Common/Errors.h"
#include "gui/DetachedTask.h"
#include "gui/Program.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/KTreeCodec.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Interaction/PayloadLruCache.h"
#include "gui/Views/Interaction/UiPoster.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

namespace {

// A token cancelled when either of two is; alive as long as the value.
struct LinkedToken {
    std::shared_ptr<CancellationSource> Source;
    std::shared_ptr<CancellationRegistration> Second;
    CancellationToken Token() const { return Source->Token(); }
};

LinkedToken Link(const CancellationToken& a, const CancellationToken& b) {
    LinkedToken linked{CancellationSource::CreateLinked(a), nullptr};
    std::weak_ptr<CancellationSource> weak = linked.Source;
    linked.Second = std::make_shared<CancellationRegistration>(b.Register([weak] {
        if (auto source = weak.lock()) source->Cancel();
    }));
    return linked;
}

QString EffectiveSpace(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

// A promise that cancels its future when the last holder drops it unfinished (a step that was
// never run because its presenter is gone).
std::shared_ptr<QPromise<void>> StartedPromise() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    return promise;
}


// Hands work to a worker thread. When none can be had, the user is told what was not done (the
// caller then ends the step on the UI thread) and false is returned.
bool StartOrTell(QWidget* owner, const QString& notDone, std::function<void()> work) {
    try {
        StartBackground(std::move(work));
        return true;
    } catch (const ThreadStartError&) {
        ShowThreadStartRefusal(owner, notDone, std::current_exception());
        return false;
    }
}
} // namespace

// The payload and directory caches, shared by the presenter and its workers.
struct FilesTabPresenter::TreeReader {
    explicit TreeReader(const IGuiManifestStore* store) : Store(store) {}

    const IGuiManifestStore* Store;
    PayloadLruCache Payloads{kPayloadCacheEntries, kPayloadCacheBytes};
    std::mutex DirectoryMutex;  // guards Directories
    QHash<QString, QList<DirEntry>> Directories;

    void Clear() {
        Payloads.Clear();
        std::lock_guard lock(DirectoryMutex);
        Directories.clear();
    }

    std::optional<QByteArray> GetPayloadCached(const QString& workspace, const QString& treeHash) {
        if (treeHash.trimmed().isEmpty()) return std::nullopt;
        QByteArray payload;
        if (Payloads.TryGet(treeHash, payload)) return payload;
        auto read = Store->TryGetTreePayload(workspace, treeHash);
        if (!read) return std::nullopt;
        Payloads.Put(treeHash, *read);
        return read;
    }

    QList<DirEntry> GetDirEntriesCached(const QString& workspace, const QString& treeHash,
                                        const CancellationToken& token) {
        {
            std::lock_guard lock(DirectoryMutex);
            const auto found = Directories.constFind(treeHash);
            if (found != Directories.constEnd()) return *found;
        }
        const auto payload = GetPayloadCached(workspace, treeHash);
        if (!payload) return {};
        KTreeCodec::TreeEntryEnumerator entries(*payload);
        if (!entries.IsValid()) return {};
        QList<DirEntry> folders;
        KTreeCodec::TreeEntry entry;
        for (;;) {
            token.ThrowIfCancellationRequested();
            if (!entries.MoveNext(entry)) break;
            if (entry.Kind == static_cast<std::uint8_t>(TreeEntryKind::Directory)) folders.append({entry.Name, entry.A});
        }
        std::lock_guard lock(DirectoryMutex);
        if (Directories.size() >= kDirectoryCacheMaxKeys) Directories.clear();
        Directories.insert(treeHash, folders);
        return folders;
    }

    NodeList LoadChildDirectoriesCore(const QString& workspace, const QString& treeHash, const QString& parentPath,
                                      const CancellationToken& token) {
        NodeList nodes;
        if (treeHash.trimmed().isEmpty()) return nodes;
        const QList<DirEntry> folders = GetDirEntriesCached(workspace, treeHash, token);
        nodes.reserve(static_cast<std::size_t>(folders.size()));
        for (const DirEntry& folder : folders) {
            token.ThrowIfCancellationRequested();
            const QString path = parentPath.isEmpty() ? folder.Name : parentPath + QLatin1Char('/') + folder.Name;
            nodes.push_back(std::make_unique<ManifestDirectoryNode>(folder.Name, path, folder.TreeHash));
        }
        return nodes;
    }
};

FilesTabPresenter::FilesTabPresenter(QTabWidget* tabs, QWidget* filesTab, QTreeView* tree, QLineEdit* searchBox,
                                     QListView* list, QLabel* status, QLabel* listStatus,
                                     const IGuiManifestStore* store, const KavelGuiPathService* paths,
                                     SnapshotCompareLaunchers launchers, QObject* parent)
    : QObject(parent), m_tabs(tabs), m_filesTab(filesTab), m_tree(tree), m_searchBox(searchBox), m_list(list),
      m_status(status), m_listStatus(listStatus), m_store(store), m_paths(paths), m_launchers(std::move(launchers)) {
    if (!tabs) throw ArgumentNullError("tabs");
    if (!filesTab) throw ArgumentNullError("filesTab");
    if (!tree) throw ArgumentNullError("tree");
    if (!searchBox) throw ArgumentNullError("searchBox");
    if (!list) throw ArgumentNullError("list");
    if (!status) throw ArgumentNullError("status");
    if (!listStatus) throw ArgumentNullError("listStatus");
    if (!store) throw ArgumentNullError("store");
    if (!paths) throw ArgumentNullError("paths");
    if (!m_launchers.Diff || !m_launchers.TextDiff || !m_launchers.CompareExport) throw ArgumentNullError("launchers");

    m_reader = std::make_shared<TreeReader>(store);
    m_poster = std::make_shared<UiPoster>(this);
    m_status->setTextFormat(Qt::PlainText);
    m_listStatus->setTextFormat(Qt::PlainText);

    m_treeModel = new FilesTreeModel(this);
    m_treeModel->SetRoleProvider([this](const ManifestDirectoryNode* node) { return RoleOf(node); });
    m_tree->setModel(m_treeModel);
    m_tree->setHeaderHidden(true);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setUniformRowHeights(true);
    m_tree->setContextMenuPolicy(Qt::PreventContextMenu);
    m_tree->viewport()->installEventFilter(this);
    m_connections << connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                             &FilesTabPresenter::OnTreeSelectionChanged);
    m_connections << connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        auto* node = FilesTreeModel::NodeAt(index);
        if (node && !node->IsPlaceholder) EnsureChildrenLoadedAsync(node);
    });
    m_connections << connect(m_treeModel, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                             &FilesTabPresenter::ForgetNodesBelow);

    m_listModel = new FileListModel(this);
    m_list->setModel(m_listModel);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setUniformItemSizes(true);
    m_list->setContextMenuPolicy(Qt::PreventContextMenu);
    m_list->viewport()->installEventFilter(this);

    m_connections << connect(m_searchBox, &QLineEdit::textChanged, this, &FilesTabPresenter::OnSearchChanged);
    m_searchDebounce = new QTimer(this);
    m_searchDebounce->setSingleShot(true);
    m_searchDebounce->setInterval(kSearchDebounceMs);
    m_connections << connect(m_searchDebounce, &QTimer::timeout, this, &FilesTabPresenter::OnSearchDebounceTick);
    m_searchText = m_searchBox->text();

    AttachOpenContextMenus();
}

FilesTabPresenter::~FilesTabPresenter() {
    m_poster->Detach();
    Dispose();
    // The models go with this object; the views must not keep pointers to them.
    if (m_tree->model() == m_treeModel) m_tree->setModel(nullptr);
    if (m_list->model() == m_listModel) m_list->setModel(nullptr);
}

bool FilesTabPresenter::IsActive() const { return m_tabs->currentWidget() == m_filesTab; }

QFuture<void> FilesTabPresenter::UpdateFromSelectionIfVisibleAsync(const QString& workspace,
                                                                   const SnapshotListItem* item) {
    if (!IsActive()) return QtFuture::makeReadyFuture();
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    if (!item || ws.isEmpty()) {
        Clear();
        return QtFuture::makeReadyFuture();
    }
    return UpdateAsync(ws, EffectiveSpace(item->Space()), item->Seq(), item->SnapshotId());
}

std::pair<std::uint64_t, CancellationToken> FilesTabPresenter::BeginSnapshotOperations() {
    CancelSnapshotOperations();
    m_snapshotOperations = std::make_unique<CancellationSource>();
    return {m_snapshotGeneration.load(), m_snapshotOperations->Token()};
}

void FilesTabPresenter::CancelSnapshotOperations() {
    if (m_snapshotOperations) {
        m_snapshotOperations->Cancel();
        m_snapshotOperations.reset();
    }
    ++m_snapshotGeneration;
}

QFuture<void> FilesTabPresenter::UpdateAsync(const QString& workspace, const QString& space, std::int64_t seq,
                                             const QString& snapshotId) {
    return m_snapshotGuard.RunLatest([=, this](CancellationToken token) -> QFuture<void> {
        const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
        const QString effectiveSpace = EffectiveSpace(space);
        if (ws.isEmpty() || seq <= 0) {
            Clear();
            return QtFuture::makeReadyFuture();
        }
        if (m_shownUsable && ws == m_shown.Workspace && effectiveSpace == m_shown.Space && seq == m_shown.Seq) {
            return QtFuture::makeReadyFuture();
        }
        const auto begun = BeginSnapshotOperations();
        const std::uint64_t generation = begun.first;
        const CancellationToken operations = begun.second;
        ApplyLoadingStep(snapshotId);
        m_reader->Clear();
        const LinkedToken linked = Link(token, operations);
        auto promise = StartedPromise();
        QFuture<void> done = promise->future();
        const bool started = StartOrTell(m_filesTab, QStringLiteral("The files of snapshot ") + snapshotId + QStringLiteral(" were not loaded."),
                                         [=, this, reader = m_reader, poster = m_poster, store = m_store] {
            const CancellationToken cancel = linked.Token();
            try {
                cancel.ThrowIfCancellationRequested();
                const auto row = store->TryGetSnapshotTreeRoot(ws, seq);
                cancel.ThrowIfCancellationRequested();
                if (!row) {
                    poster->Post([=, this] {
                        if (m_snapshotGeneration.load() == generation) {
                            Clear();
                            m_status->setText(QStringLiteral("(tree not available)"));
                        }
                        promise->finish();
                    });
                    return;
                }
                auto children = std::make_shared<NodeList>(
                    reader->LoadChildDirectoriesCore(ws, row->RootTreeHash, QString(), cancel));
                const ShownSnapshot shown{ws, effectiveSpace, snapshotId, seq, row->CaseSensitive};
                const QString rootHash = row->RootTreeHash;
                poster->Post([=, this] {
                    if (m_snapshotGeneration.load() == generation) ApplyLoadedStep(shown, rootHash, std::move(*children));
                    promise->finish();
                });
            } catch (const OperationCanceledError&) {
                // The promise is dropped unfinished: a cancelled load.
            } catch (...) {
                promise->setException(std::current_exception());
                promise->finish();
            }
        });
        if (!started) {
            Clear();
            m_status->setText(QStringLiteral("(files not loaded)"));
            promise->finish();
        }
        return done;
    });
}

void FilesTabPresenter::ApplyLoadingStep(const QString& snapshotId) {
    m_shownUsable = false;
    ClearTreeSelectionWithoutSync();
    m_treeModel->SetRoot(nullptr);
    ResetTreeSelectionState();
    m_loadingNodes.clear();
    EmptyList();
    m_status->setText(QStringLiteral("Loading: ") + snapshotId);
    m_listStatus->clear();
}

void FilesTabPresenter::ApplyLoadedStep(const ShownSnapshot& shown, const QString& rootHash, NodeList children) {
    m_shown = shown;
    auto root = std::make_unique<ManifestDirectoryNode>(ManifestDirectoryNode::kRootName, QString(), rootHash);
    FilesTreeModel::AdoptChildren(root.get(), std::move(children));
    for (const auto& child : root->Children()) FilesTreeModel::AdoptPlaceholder(child.get());
    // A root without folders still shows an expander until it is expanded once.
    FilesTreeModel::AdoptPlaceholder(root.get());
    ClearTreeSelectionWithoutSync();
    m_treeModel->SetRoot(std::move(root));
    ResetTreeSelectionState();
    m_status->setText(QStringLiteral("Snapshot: ") + shown.SnapshotId);
    m_shownUsable = true;
}

void FilesTabPresenter::EmptyList() {
    m_listingInProgress = false;
    m_rebuildPending = false;
    m_total = 0;
    if (m_list->selectionModel()) m_list->selectionModel()->clear();
    m_listModel->Clear();
}

QFuture<void> FilesTabPresenter::EnsureChildrenLoadedAsync(ManifestDirectoryNode* node) {
    if (!node || node->IsPlaceholder || node->ChildrenLoaded || m_shown.Workspace.isEmpty() || !m_snapshotOperations) {
        return QtFuture::makeReadyFuture();
    }
    if (m_loadingNodes.contains(node)) return QtFuture::makeReadyFuture();
    m_loadingNodes.insert(node);
    const std::uint64_t generation = m_snapshotGeneration.load();
    const CancellationToken token = m_snapshotOperations->Token();
    const QString ws = m_shown.Workspace;
    const QString hash = node->TreeHash;
    const QString path = node->RelativePath;
    auto promise = StartedPromise();
    QFuture<void> done = promise->future();
    const bool started = StartOrTell(m_filesTab, QStringLiteral("The subfolders of \"") + path + QStringLiteral("\" were not loaded."),
                                     [=, this, reader = m_reader, poster = m_poster] {
        try {
            auto children = std::make_shared<NodeList>(reader->LoadChildDirectoriesCore(ws, hash, path, token));
            poster->Post([=, this] {
                m_loadingNodes.remove(node);
                if (m_snapshotGeneration.load() == generation && !node->ChildrenLoaded) {
                    for (const auto& child : *children) FilesTreeModel::AdoptPlaceholder(child.get());
                    node->ChildrenLoaded = true;
                    m_treeModel->ReplaceChildren(node, std::move(*children));
                }
                promise->finish();
            });
        } catch (const OperationCanceledError&) {
            // The placeholder stays; the next expansion tries again.
            poster->Post([=, this] { m_loadingNodes.remove(node); });
        } catch (...) {
            poster->Post([=, this] {
                m_loadingNodes.remove(node);
                if (m_snapshotGeneration.load() == generation && !node->ChildrenLoaded) {
                    node->ChildrenLoaded = true;
                    m_treeModel->ReplaceChildren(node, {});
                }
                promise->finish();
            });
        }
    });
    if (!started) {
        // The placeholder stays; the next expansion tries again.
        m_loadingNodes.remove(node);
        promise->finish();
    }
    return done;
}

bool FilesTabPresenter::IsListingCurrent(std::uint64_t listGeneration, std::uint64_t snapshotGeneration) const {
    return m_listGeneration.load() == listGeneration && m_snapshotGeneration.load() == snapshotGeneration;
}

QFuture<void> FilesTabPresenter::LoadDirectoryListAsync(ManifestDirectoryNode* node) {
    return m_listGuard.RunLatest([=, this](CancellationToken token) -> QFuture<void> {
        if (!node || node->IsPlaceholder || m_shown.Workspace.isEmpty() || !m_treeModel->Root() ||
            !m_snapshotOperations) {
            return QtFuture::makeReadyFuture();
        }
        const std::uint64_t listGeneration = ++m_listGeneration;
        const std::uint64_t snapshotGeneration = m_snapshotGeneration.load();
        const LinkedToken linked = Link(token, m_snapshotOperations->Token());
        const QString search = m_searchText;

        // The start step (this runs on the UI thread).
        EmptyList();
        m_listingInProgress = true;
        m_status->setText(node->RelativePath.isEmpty() ? QStringLiteral("/") : node->RelativePath);
        SetListStatus(true, 0, 0);

        const QString ws = m_shown.Workspace;
        const QString hash = node->TreeHash;
        const QString folder = node->RelativePath;
        auto promise = StartedPromise();
        QFuture<void> done = promise->future();
        auto current = [this, listGeneration, snapshotGeneration] {
            return IsListingCurrent(listGeneration, snapshotGeneration);
        };
        const bool started = StartOrTell(m_filesTab, QStringLiteral("The files of folder \"") + folder + QStringLiteral("\" were not listed."),
                                         [=, this, reader = m_reader, poster = m_poster] {
            const CancellationToken cancel = linked.Token();
            auto fail = [&](const QString& text) {
                poster->Post([=, this] {
                    if (current()) {
                        m_listingInProgress = false;
                        m_listModel->Clear();
                        m_listStatus->clear();
                        m_status->setText(text);
                    }
                    promise->finish();
                });
            };
            try {
                const auto payload = reader->GetPayloadCached(ws, hash);
                cancel.ThrowIfCancellationRequested();
                if (!payload) return fail(QStringLiteral("(tree payload missing)"));
                std::uint8_t version = 0;
                std::int32_t count = 0;
                int position = 0;
                if (!KTreeCodec::TryReadHeader(*payload, version, count, position) || version != kTreePayloadVersion) {
                    return fail(QStringLiteral("(invalid KTREE payload)"));
                }

                // Rows are entry offsets into the payload (ListedFolder builds their texts when
                // shown), so the walk copies no text; a search is matched on the stored names.
                const auto listed = std::make_shared<const ListedFolder>(*payload, folder);
                const NameSearch needle(search);
                auto feed = std::make_shared<ListingFeed>();
                ListingBatch batch;
                std::int64_t total = 0;
                std::int64_t shown = 0;
                auto push = [&](ListingBatch next) {
                    bool schedule = false;
                    {
                        std::lock_guard lock(feed->Mutex);
                        // The last batch is applied at once, even while a paced drain waits.
                        const bool last = next.Finished != nullptr;
                        feed->Batches.push_back(std::move(next));
                        schedule = !std::exchange(feed->DrainScheduled, true) || last;
                    }
                    if (schedule) poster->Post([=, this] { DrainListing(feed, listGeneration, snapshotGeneration); });
                };
                // Every entry takes at least 4 bytes, so a damaged count cannot ask for much.
                const std::int64_t expected =
                    std::min<std::int64_t>(std::max(count, 0), payload->size() / 4);
                auto startBatch = [&] {
                    batch.Folder = listed;
                    batch.Expected = expected;
                    batch.AllMatch = needle.MatchesAll();
                    batch.Rows.reserve(kBatchSize);
                    if (!needle.MatchesAll()) batch.Matches.reserve(kBatchSize);
                };
                auto commit = [&] {
                    if (batch.Rows.isEmpty()) return;
                    if (needle.MatchesAll()) batch.Matches = batch.Rows;
                    total += batch.Rows.size();
                    shown += batch.Matches.size();
                    batch.Total = total;
                    push(std::exchange(batch, ListingBatch{}));
                    startBatch();
                };
                startBatch();
                // A count that reads as negative holds no entries.
                TreePayloadCodec::TreeEntryEnumerator entries(count > 0 ? listed->Bytes()
                                                                        : std::span<const std::uint8_t>());
                TreePayloadCodec::TreeEntryRef entry;
                for (;;) {
                    cancel.ThrowIfCancellationRequested();
                    const auto offset = static_cast<std::int64_t>(entries.Offset());
                    if (!entries.MoveNext(entry)) break;
                    if (entry.Kind != TreeEntryKind::File && entry.Kind != TreeEntryKind::Symlink) continue;
                    batch.Rows.append(offset);
                    if (!needle.MatchesAll() && needle.Matches(entry.Name)) batch.Matches.append(offset);
                    if (batch.Rows.size() >= kBatchSize) commit();
                }
                commit();
                ListingBatch last;
                last.Total = total;
                last.Shown = shown;
                last.Finished = promise;
                push(std::move(last));
            } catch (const OperationCanceledError&) {
                // A newer listing or snapshot took over; its own steps decide what is shown.
            } catch (...) {
                promise->setException(std::current_exception());
                promise->finish();
            }
        });
        if (!started) {
            m_listingInProgress = false;
            m_listModel->Clear();
            m_listStatus->clear();
            m_status->setText(QStringLiteral("(not listed)"));
            promise->finish();
        }
        return done;
    });
}

void FilesTabPresenter::DrainListing(const std::shared_ptr<ListingFeed>& feed, std::uint64_t listGeneration,
                                     std::uint64_t snapshotGeneration) {
    // Applies the batches that have arrived, for at most one time slice: the rest waits for a
    // zero timer, so input, painting and other timers run between slices of a huge listing.
    {
        std::lock_guard lock(feed->Mutex);
        const bool last = !feed->Batches.empty() && feed->Batches.back().Finished;
        if (!last && feed->LastDrain.isValid() && feed->LastDrain.elapsed() < kListingFrameMs) {
            const int wait = static_cast<int>(kListingFrameMs - feed->LastDrain.elapsed());
            QTimer::singleShot(wait, this, [=, this] { DrainListing(feed, listGeneration, snapshotGeneration); });
            return;
        }
    }
    QElapsedTimer slice;
    slice.start();
    bool applied = false;
    for (;;) {
        ListingBatch batch;
        {
            std::lock_guard lock(feed->Mutex);
            if (feed->Batches.empty()) {
                feed->DrainScheduled = false;
                break;
            }
            if (slice.elapsed() >= kListingSliceMs) {
                QTimer::singleShot(0, this, [=, this] { DrainListing(feed, listGeneration, snapshotGeneration); });
                break;
            }
            batch = std::move(feed->Batches.front());
            feed->Batches.pop_front();
        }
        const bool current = IsListingCurrent(listGeneration, snapshotGeneration);
        if (batch.Finished) {
            if (current) {
                m_listingInProgress = false;
                m_total = batch.Total;
                const std::int64_t visible = m_rebuildPending ? RebuildListViewOnUiThread(m_searchText) : batch.Shown;
                m_rebuildPending = false;
                SetListStatus(false, visible, batch.Total);
                applied = false;
            }
            batch.Finished->finish();
            continue;
        }
        if (!current) continue;
        if (m_listModel->Folder() != batch.Folder) m_listModel->Start(batch.Folder, batch.Expected, batch.AllMatch);
        m_listModel->Append(batch.Rows, batch.Matches);
        m_total = batch.Total;
        applied = true;
    }
    if (applied && IsListingCurrent(listGeneration, snapshotGeneration)) {
        SetListStatus(true, m_listModel->rowCount(), m_total);
    }
    feed->LastDrain.start();
}

void FilesTabPresenter::SetListStatus(bool inProgress, std::int64_t shown, std::int64_t total) {
    m_listStatus->setText(BuildListStatusText(inProgress, shown, total));
}

QString FilesTabPresenter::BuildListStatusText(bool inProgress, std::int64_t shown, std::int64_t total) {
    QString text = inProgress ? QStringLiteral("Loading... ") : QString();
    if (shown != total) text += FileListEntryView::FormatCount(shown) + QLatin1Char('/');
    return text + FileListEntryView::FormatCount(total) + QStringLiteral(" items");
}

bool FilesTabPresenter::MatchesSearch(const QString& name, const QString& search) {
    const QString needle = search.trimmed();
    return needle.isEmpty() || name.contains(needle, Qt::CaseInsensitive);
}

int FilesTabPresenter::RebuildListViewOnUiThread(const QString& search) {
    if (m_list->selectionModel()) m_list->selectionModel()->clear();
    return m_listModel->Filter(NameSearch(search));
}

void FilesTabPresenter::OnSearchChanged(const QString& text) {
    m_searchText = text;
    m_searchDebounce->start();
}

void FilesTabPresenter::OnSearchDebounceTick() {
    m_searchDebounce->stop();
    if (m_listingInProgress) {
        m_rebuildPending = true;
        SetListStatus(true, m_listModel->rowCount(), m_total);
        return;
    }
    SetListStatus(false, RebuildListViewOnUiThread(m_searchText), m_total);
}

void FilesTabPresenter::Clear() {
    Cancel();
    m_shown = ShownSnapshot{};
    m_shownUsable = false;
    m_reader->Clear();
    m_loadingNodes.clear();
    ClearTreeSelectionWithoutSync();
    m_treeModel->SetRoot(nullptr);
    ResetTreeSelectionState();
    EmptyList();
    m_status->clear();
    m_listStatus->clear();
}

void FilesTabPresenter::Cancel() {
    m_snapshotGuard.Cancel();
    m_listGuard.Cancel();
    CancelSnapshotOperations();
    m_shownUsable = false;
    // A cancelled listing never finishes; a later search applies at once.
    m_listingInProgress = false;
    m_searchDebounce->stop();
}

void FilesTabPresenter::Dispose() {
    if (m_disposed) return;
    m_disposed = true;
    Cancel();
    for (const auto& connection : std::as_const(m_connections)) disconnect(connection);
    m_connections.clear();
    m_tree->viewport()->removeEventFilter(this);
    m_list->viewport()->removeEventFilter(this);
}

} // namespace kavel::gui
