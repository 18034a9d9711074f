// Loading steps of the Files tab:
//   1. A snapshot load (UpdateAsync) cancels everything of the previous snapshot by raising the
//      snapshot generation, empties the tab at once ("Loading: <id>"), then on a pool thread reads
//      the root row and the root's child folders, and posts the loaded step: "(root)" collapsed,
//      its first level below it, each unexpanded folder with a placeholder child.
//   2. Expanding a folder loads its child folders once (EnsureChildrenLoadedAsync), on a pool
//      thread through the directory cache and the payload cache.
//   3. Selecting a folder as primary lists it (FilesTabPresenter.Listing.cpp).
#include "gui/Views/Interaction/FilesTabPresenter.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <utility>

#include "core/Common/Base/Errors.h"
#include "gui/DetachedTask.h"
#include "gui/Program.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Interaction/LinkedToken.h"
#include "gui/Views/Interaction/UiPoster.h"

namespace kavel::gui {

namespace {

// Blank names become "main" and others are trimmed, so "", " main " and "main" all compare equal
// when UpdateAsync checks whether a snapshot is already shown.
QString EffectiveSpace(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

} // namespace

// QPromise can be moved but not copied, while the background work is a std::function and needs
// copyable captures. Sharing the promise lets the worker and the steps it posts use the same one.
std::shared_ptr<QPromise<void>> FilesTabPresenter::StartedPromise() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    return promise;
}

// Returns false if the thread could not be started, after telling the user. The work has not run
// then, so the caller must finish the promise and undo its own preparations. Exceptions other than
// ThreadStartError pass through.
bool FilesTabPresenter::StartOrTell(QWidget* owner, const QString& notDone, std::function<void()> work) {
    try {
        StartBackground(std::move(work));
        return true;
    } catch (const ThreadStartError&) {
        ShowThreadStartRefusal(owner, notDone, std::current_exception());
        return false;
    }
}

FilesTabPresenter::FilesTabPresenter(QTabWidget* tabs, QWidget* filesTab, QTreeView* tree, QLineEdit* searchBox,
                                     QListView* list, QLabel* status, QLabel* listStatus,
                                     const IGuiManifestStore* store, const KavelGuiPathService* paths,
                                     SnapshotCompareLaunchers launchers, QObject* parent)
    : QObject(parent), m_tabs(tabs), m_filesTab(filesTab), m_tree(tree), m_searchBox(searchBox), m_list(list),
      m_status(status), m_listStatus(listStatus), m_store(store), m_paths(paths), m_launchers(std::move(launchers)) {
    // The initializer list just stores the pointers, so the checks here still come before the
    // first use of a widget.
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

    m_reader =
        std::make_shared<FilesTreeReader>(store, kPayloadCacheEntries, kPayloadCacheBytes, kDirectoryCacheMaxKeys);
    m_poster = std::make_shared<UiPoster>(this);
    // Plain text keeps snapshot ids and messages literal; a QLabel would otherwise treat text that
    // looks like markup as rich text.
    m_status->setTextFormat(Qt::PlainText);
    m_listStatus->setTextFormat(Qt::PlainText);

    m_treeModel = new FilesTreeModel(this);
    m_treeModel->SetRoleProvider([this](const ManifestDirectoryNode* node) { return RoleOf(node); });
    // The model must be set before the selectionModel() connection below, because setModel gives
    // the view a new selection model and a connection to the earlier one would stay silent.
    m_tree->setModel(m_treeModel);
    m_tree->setHeaderHidden(true);
    m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_tree->setUniformRowHeights(true);
    // With this policy Qt delivers right presses as ordinary mouse events, which eventFilter needs
    // in order to open the menus itself.
    m_tree->setContextMenuPolicy(Qt::PreventContextMenu);
    m_tree->viewport()->installEventFilter(this);
    m_connections << connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                             &FilesTabPresenter::OnTreeSelectionChanged);
    m_connections << connect(m_tree, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        auto* node = FilesTreeModel::NodeAt(index);
        // The returned future is not awaited: the children appear through the posted step, and
        // repeated expansions are turned away inside the method.
        if (node && !node->IsPlaceholder) EnsureChildrenLoadedAsync(node);
    });
    // The signal is sent before the rows go, so ForgetNodesBelow can still read the nodes.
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
    // Single shot, so each expiry of the timer leads to one OnSearchDebounceTick.
    m_searchDebounce->setSingleShot(true);
    m_searchDebounce->setInterval(kSearchDebounceMs);
    m_connections << connect(m_searchDebounce, &QTimer::timeout, this, &FilesTabPresenter::OnSearchDebounceTick);
    m_searchText = m_searchBox->text();

    AttachOpenContextMenus();
}

// The poster is detached first, before Dispose cancels the running work. Both models are children
// of this object and are deleted after this body, so the views can still be released from them
// here. A view that was given another model meanwhile is left alone.
FilesTabPresenter::~FilesTabPresenter() {
    m_poster->Detach();
    Dispose();
    // The models go with this object; the views must not keep pointers to them.
    if (m_tree->model() == m_treeModel) m_tree->setModel(nullptr);
    if (m_list->model() == m_listModel) m_list->setModel(nullptr);
}

bool FilesTabPresenter::IsActive() const { return m_tabs->currentWidget() == m_filesTab; }

// Does nothing while another tab is shown, and remembers nothing either: the caller has to call
// again once the tab is visible. Without a snapshot or a working folder the tab is cleared.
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

// Cancels the old operations before reading the generation, so the returned number is the raised
// one and belongs to the new token.
std::pair<std::uint64_t, CancellationToken> FilesTabPresenter::BeginSnapshotOperations() {
    CancelSnapshotOperations();
    m_snapshotOperations = std::make_unique<CancellationSource>();
    return {m_snapshotGeneration.load(), m_snapshotOperations->Token()};
}

// Two guards work together: the token stops work that is still running, and the raised generation
// makes posted steps of finished work drop their result. The number rises even when there is no
// source to cancel.
void FilesTabPresenter::CancelSnapshotOperations() {
    if (m_snapshotOperations) {
        m_snapshotOperations->Cancel();
        m_snapshotOperations.reset();
    }
    ++m_snapshotGeneration;
}

// Loads one snapshot into the tab. The worker uses captured copies and shared objects, and the
// tab's members are touched in the posted steps alone. Those compare the generation first, so a
// result overtaken by a newer load changes nothing, yet its promise is still finished.
QFuture<void> FilesTabPresenter::UpdateAsync(const QString& workspace, const QString& space, std::int64_t seq,
                                             const QString& snapshotId) {
    return m_snapshotGuard.RunLatest([=, this](CancellationToken token) -> QFuture<void> {
        const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
        const QString effectiveSpace = EffectiveSpace(space);
        if (ws.isEmpty() || seq <= 0) {
            Clear();
            return QtFuture::makeReadyFuture();
        }
        // The same workspace, space and sequence number are not loaded twice. m_shownUsable is
        // false during a load and after Cancel, so asking for the same snapshot then starts it
        // anew.
        if (m_shownUsable && ws == m_shown.Workspace && effectiveSpace == m_shown.Space && seq == m_shown.Seq) {
            return QtFuture::makeReadyFuture();
        }
        const auto begun = BeginSnapshotOperations();
        const std::uint64_t generation = begun.first;
        const CancellationToken operations = begun.second;
        ApplyLoadingStep(snapshotId);
        m_reader->Clear();
        // Joins the guard's token with the token of the snapshot operations, so the load stops
        // when either of them is cancelled.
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
                        // The text is set after Clear, which empties the status label.
                        if (m_snapshotGeneration.load() == generation) {
                            Clear();
                            m_status->setText(QStringLiteral("(tree not available)"));
                        }
                        promise->finish();
                    });
                    return;
                }
                // The shared pointer lets the copyable callback carry the node list, and the list
                // behind it can still be moved out in a lambda that is not mutable.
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
        // No worker will post anything in this case, so the tab is emptied and the promise
        // finished here.
        if (!started) {
            Clear();
            m_status->setText(QStringLiteral("(files not loaded)"));
            promise->finish();
        }
        return done;
    });
}

// Drops everything that points into the old tree before a new one is read. The selection is
// cleared first and silently, so removing the root does not set off a sync or a listing.
void FilesTabPresenter::ApplyLoadingStep(const QString& snapshotId) {
    // m_shown keeps the previous snapshot until ApplyLoadedStep, so this flag is what keeps
    // UpdateAsync from taking it as still shown.
    m_shownUsable = false;
    ClearTreeSelectionWithoutSync();
    m_treeModel->SetRoot(nullptr);
    ResetTreeSelectionState();
    m_loadingNodes.clear();
    EmptyList();
    m_status->setText(QStringLiteral("Loading: ") + snapshotId);
    m_listStatus->clear();
}

// Builds the tree completely before SetRoot, so the view receives it in one step. The root has an
// empty relative path, which IsAncestorOrSame and the scoped save rely on. m_shownUsable is set
// last, when tree and labels match m_shown.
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

// Loads the subfolders of one node at most once at a time. A finished future is also returned when
// the node is already loading, so it does not prove that the children are there; ChildrenLoaded
// does.
QFuture<void> FilesTabPresenter::EnsureChildrenLoadedAsync(ManifestDirectoryNode* node) {
    if (!node || node->IsPlaceholder || node->ChildrenLoaded || m_shown.Workspace.isEmpty() || !m_snapshotOperations) {
        return QtFuture::makeReadyFuture();
    }
    if (m_loadingNodes.contains(node)) return QtFuture::makeReadyFuture();
    // Entered before the work starts, so a second expansion in the meantime does not start a
    // second read. Each way out of the load removes the node again.
    m_loadingNodes.insert(node);
    const std::uint64_t generation = m_snapshotGeneration.load();
    const CancellationToken token = m_snapshotOperations->Token();
    const QString ws = m_shown.Workspace;
    // Hash and path are copied here, so the worker does not read a node that may be deleted while
    // it runs.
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
                // The generation must be tested before the node is read: after a change of
                // snapshot the pointer may belong to a deleted tree. The remove above uses it
                // merely as a key.
                if (m_snapshotGeneration.load() == generation && !node->ChildrenLoaded) {
                    for (const auto& child : *children) FilesTreeModel::AdoptPlaceholder(child.get());
                    // Set before the rows are replaced, so an expansion triggered by the model's
                    // signals finds the node loaded and returns at once.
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
                    // After a read error the folder counts as loaded and has no children, so later
                    // expansions return early until the tree is built anew. The promise finishes
                    // normally.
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

// Cancel comes first, so no step of the old snapshot can refill what is emptied below. The rest
// drops the caches, the tree with the pointers into it, the list and both labels.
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

// Stops loads, listings and the pending search but leaves the displayed rows in place. As
// m_shownUsable is lowered, the next UpdateAsync loads again, even for the same snapshot.
void FilesTabPresenter::Cancel() {
    m_snapshotGuard.Cancel();
    m_listGuard.Cancel();
    CancelSnapshotOperations();
    m_shownUsable = false;
    // A cancelled listing never finishes; a later search applies at once.
    m_listingInProgress = false;
    m_searchDebounce->stop();
}

// May be called before destruction; the destructor calls it again and the flag makes that second
// call harmless. The connections and event filters are removed because the widgets are not owned
// here and may go on sending events.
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
