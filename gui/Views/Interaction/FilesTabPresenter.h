#pragma once
// Drives the Files tab of one snapshot: the folder tree below "(root)", loaded one level at a time
// as folders expand; the file list of the primary selected folder, filled in batches and filtered
// by the search box; two status lines; the primary and secondary folder roles; the context menus
// and the requests they raise. Reads the snapshot's tree payloads through IGuiManifestStore and
// never writes anything or starts kavel.
//
// Threads: every public operation, handler and control access is on the UI thread. Payload reads,
// decoding, directory lists and the rows of a listing are built on pool threads and reach the UI
// thread as posted steps; each step carries the generation(s) current when its load started and
// does nothing once they moved on, so the latest snapshot and the latest listing win.

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/Services/AsyncCtsGuard.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/KavelGuiPathService.h"
#include "gui/Views/Interaction/AsyncRequestEvent.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Interaction/FileListModel.h"
#include "gui/Views/Interaction/FilesTreeModel.h"
#include "gui/Views/Interaction/FilesTreeReader.h"
#include "gui/Views/Interaction/ListedFolder.h"
#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"

class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QMouseEvent;
class QTabWidget;
class QTimer;
class QTreeView;
class QWidget;

namespace kavel::gui {

class PayloadLruCache;
class SnapshotListItem;
class UiPoster;

class FilesTabPresenter : public QObject {
    Q_OBJECT
public:
    static constexpr int kBatchSize = 256;
    static constexpr std::int32_t kPayloadCacheEntries = 512;
    static constexpr std::int64_t kPayloadCacheBytes = 134217728;  // 128 MiB
    static constexpr int kDirectoryCacheMaxKeys = 4096;
    static constexpr int kSearchDebounceMs = 160;
    static constexpr int kListingSliceMs = 8;
    // A listing's batches reach the list at most once a frame, so a fast walk does not make the
    // list lay out and paint its growing rows again and again; the first and last come at once.
    static constexpr int kListingFrameMs = 16;

    // One item of the shown snapshot: a folder of the tree (the root has an empty path) or a file
    // or link of the list.
    struct OpenRequest {
        QString RelativePath;
        bool IsDirectory = false;
        bool operator==(const OpenRequest&) const = default;
    };

    struct ScopedSaveRequest {
        QString WorkspacePath;
        QString SpaceName;
        QString BaseSnapshotId;
        bool IsFull = false;
        std::shared_ptr<const QList<OpenRequest>> Items;
        // Items compare by identity.
        bool operator==(const ScopedSaveRequest&) const = default;
    };

    // Every pointer is required; the first missing one, in this order, is an ArgumentNullError
    // naming "tabs", "filesTab", "tree", "searchBox", "list", "status", "listStatus", "store" or
    // "paths". The presenter sets the models of tree and list and keeps the controls' other
    // settings; the controls and services must outlive it.
    FilesTabPresenter(QTabWidget* tabs, QWidget* filesTab, QTreeView* tree, QLineEdit* searchBox, QListView* list,
                      QLabel* status, QLabel* listStatus, const IGuiManifestStore* store,
                      const KavelGuiPathService* paths,
                      SnapshotCompareLaunchers launchers = GuiCompositionRoot::CreateCompareLaunchers(),
                      QObject* parent = nullptr);
    ~FilesTabPresenter() override;

    // The requests of the context menus (one subscriber each).
    AsyncRequestEvent<OpenRequest> OpenRequested;
    AsyncRequestEvent<QList<OpenRequest>> OpenManyRequested;
    AsyncRequestEvent<OpenRequest> RestoreRequested;
    AsyncRequestEvent<QList<OpenRequest>> RestoreManyRequested;
    AsyncRequestEvent<OpenRequest> ValidateRequested;
    AsyncRequestEvent<QList<OpenRequest>> ValidateManyRequested;
    AsyncRequestEvent<ScopedSaveRequest> ScopedSaveRequested;

    // The Files tab is the selected detail tab.
    bool IsActive() const;
    // Loads the item's tree when the tab is active: nothing when it is not; Clear for no item or a
    // blank workspace. Completes when the tree (or its failure text) is shown.
    QFuture<void> UpdateFromSelectionIfVisibleAsync(const QString& workspace, const SnapshotListItem* item);
    // The snapshot load (a blank space is "main"); a newer load cancels an older one.
    QFuture<void> UpdateAsync(const QString& workspace, const QString& space, std::int64_t seq,
                              const QString& snapshotId);
    // Empties the tab and forgets the shown snapshot; the search text stays.
    void Clear();
    // Cancels every load in flight and the pending search; the controls keep what they show.
    void Cancel();
    // Cancel, then detaches from the controls' signals.
    void Dispose();

    // The lazy tree and the listing.
    QFuture<void> EnsureChildrenLoadedAsync(ManifestDirectoryNode* node);
    // Lists the node's files and links (latest wins); completes when the listing has ended.
    QFuture<void> LoadDirectoryListAsync(ManifestDirectoryNode* node);
    int RebuildListViewOnUiThread(const QString& search);
    static bool MatchesSearch(const QString& name, const QString& search);
    // "Loading... 3/10 items", "10 items", ...
    static QString BuildListStatusText(bool inProgress, std::int64_t shown, std::int64_t total);

    // Selection: primary first, then the other selected folders in the tree's order.
    ManifestDirectoryNode* Primary() const { return m_primary; }
    const QList<ManifestDirectoryNode*>& OrderedSelection() const { return m_ordered; }
    // "KavelPrimary", "KavelSecondary" or empty.
    QString RoleOf(const ManifestDirectoryNode* node) const;
    void SetTreeSelectionToSingle(ManifestDirectoryNode* node, bool setCurrent, bool listIt);

    // Targets and path rules.
    QList<ManifestDirectoryNode*> GetNormalizedTreeSelection();
    bool TryGetSelectedTreeOpenTargets(QList<OpenRequest>& targets);
    bool TryGetSelectedListOpenTargets(QList<OpenRequest>& targets) const;
    // Whether d is a or lies below it, comparing as the shown snapshot does (ignoring case unless
    // it is case-sensitive).
    bool IsAncestorOrSame(const QString& ancestor, const QString& descendant) const;
    static bool IsAncestorOrSame(const QString& ancestor, const QString& descendant, bool caseSensitive);
    // Trimmed of leading and trailing '/'; blank gives empty. '\' stays a name character.
    static QString NormalizeRelativePathKey(const QString& path);

    // The menu requests. Each takes its targets when it starts and does nothing without them.
    QFuture<void> RequestOpenTreeSelectedAsync();
    QFuture<void> RequestRestoreTreeSelectedAsync();
    QFuture<void> RequestValidateTreeSelectedAsync();
    QFuture<void> RequestScopedSaveTreeSelectedAsync(bool full);
    QFuture<void> RequestDiffTreeSelectedAsync();
    QFuture<void> RequestCompareExportTreeSelectedAsync();
    QFuture<void> RequestOpenListSelectedAsync();
    QFuture<void> RequestRestoreListSelectedAsync();
    QFuture<void> RequestValidateListSelectedAsync();
    QFuture<void> RequestScopedSaveListSelectedAsync(bool full);
    QFuture<void> RequestDiffListSelectedAsync();
    QFuture<void> RequestTextDiffListSelectedAsync();
    QFuture<void> RequestCompareExportListSelectedAsync();

    QMenu* TreeMenu() const { return m_treeMenu.get(); }
    QMenu* ListMenu() const { return m_listMenu.get(); }
    FilesTreeModel* TreeModel() const { return m_treeModel; }
    FileListModel* ListModel() const { return m_listModel; }
    qsizetype FullEntryCount() const { return m_listModel->FolderRowCount(); }
    bool IsListingInProgress() const { return m_listingInProgress; }
    const QString& ShownSnapshotId() const { return m_shown.SnapshotId; }
    bool ShownCaseSensitive() const { return m_shown.CaseSensitive; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ShownSnapshot {
        QString Workspace;
        QString Space;
        QString SnapshotId;
        std::int64_t Seq = 0;
        bool CaseSensitive = false;
    };
    // One batch of a listing on its way to the UI thread; the last one carries the count of rows
    // that matched and the promise that ends the listing.
    struct ListingBatch {
        std::shared_ptr<const ListedFolder> Folder;
        QList<std::int64_t> Rows;  // entry offsets in Folder's payload
        QList<std::int64_t> Matches;
        std::int64_t Expected = 0;  // rows the folder may hold at most (for reserving)
        bool AllMatch = false;      // the listing's search was blank: Matches are the Rows
        std::int64_t Total = 0;
        std::int64_t Shown = 0;
        std::shared_ptr<QPromise<void>> Finished;
    };
    struct ListingFeed {
        std::mutex Mutex;  // guards Batches and DrainScheduled
        std::deque<ListingBatch> Batches;
        bool DrainScheduled = false;
        QElapsedTimer LastDrain;  // UI thread only
    };
    using NodeList = FilesTreeReader::NodeList;

    // Worker steps. A promise that cancels its future when the last holder drops it unfinished (a
    // step that was never run because its presenter is gone).
    static std::shared_ptr<QPromise<void>> StartedPromise();
    // Hands work to a worker thread. When none can be had, the user is told what was not done (the
    // caller then ends the step on the UI thread) and false is returned.
    static bool StartOrTell(QWidget* owner, const QString& notDone, std::function<void()> work);

    // Loading.
    std::pair<std::uint64_t, CancellationToken> BeginSnapshotOperations();
    void CancelSnapshotOperations();
    void ApplyLoadingStep(const QString& snapshotId);
    void ApplyLoadedStep(const ShownSnapshot& shown, const QString& rootHash, NodeList children);
    void DrainListing(const std::shared_ptr<ListingFeed>& feed, std::uint64_t listGeneration,
                      std::uint64_t snapshotGeneration);
    bool IsListingCurrent(std::uint64_t listGeneration, std::uint64_t snapshotGeneration) const;
    void EmptyList();
    void SetListStatus(bool inProgress, std::int64_t shown, std::int64_t total);

    // Selection.
    void OnTreeSelectionChanged();
    void SyncTreeSelectionFromControl(bool listIt);
    QList<ManifestDirectoryNode*> GetTreeSelectedNodes() const;
    ManifestDirectoryNode* SelectTreePrimary(const QList<ManifestDirectoryNode*>& selected,
                                             ManifestDirectoryNode* previous) const;
    void EnsureTreeSelectionInitialized();
    void ClearTreeSelectionWithoutSync();
    void ResetTreeSelectionState();
    void RepaintRoles(const QSet<ManifestDirectoryNode*>& before);
    void ForgetNodesBelow(const QModelIndex& parent, int first, int last);
    bool OnTreePointerPressed(QMouseEvent* event);
    bool OnListPointerPressed(QMouseEvent* event);

    // Search.
    void OnSearchChanged(const QString& text);
    void OnSearchDebounceTick();

    // Menus and requests.
    void AttachOpenContextMenus();
    std::unique_ptr<QMenu> CreateOpenContextMenu(bool forList);
    bool TryGetLoadedSnapshotContext(QString& workspace, QString& space, QString& snapshotId) const;
    QFuture<void> RaiseOpenKind(const AsyncRequestEvent<OpenRequest>& one,
                                const AsyncRequestEvent<QList<OpenRequest>>& many, const QString& title,
                                const QString& unavailable, bool fromTree);
    QFuture<void> RequestScopedSave(bool fromTree, bool full);
    QFuture<void> LaunchCompare(ISnapshotCompareLauncher& launcher, const QString& title, bool fromTree,
                                const QString& countRefusal);
    QFuture<void> ShowInfo(ISnapshotCompareLauncher& launcher, const QString& title, const QString& message);
    void StartDetached(QFuture<void> request);

    QTabWidget* m_tabs;
    QWidget* m_filesTab;
    QTreeView* m_tree;
    QLineEdit* m_searchBox;
    QListView* m_list;
    QLabel* m_status;
    QLabel* m_listStatus;
    const IGuiManifestStore* m_store;
    const KavelGuiPathService* m_paths;
    SnapshotCompareLaunchers m_launchers;

    FilesTreeModel* m_treeModel;
    FileListModel* m_listModel;
    std::shared_ptr<FilesTreeReader> m_reader;  // shared with the workers
    std::shared_ptr<UiPoster> m_poster;    // shared with the workers

    AsyncCtsGuard m_snapshotGuard;
    AsyncCtsGuard m_listGuard;
    std::unique_ptr<CancellationSource> m_snapshotOperations;
    std::atomic<std::uint64_t> m_snapshotGeneration{0};
    std::atomic<std::uint64_t> m_listGeneration{0};

    ShownSnapshot m_shown;
    bool m_shownUsable = false;  // the shown snapshot's tree is in place and no load, Cancel or Clear followed
    QSet<ManifestDirectoryNode*> m_loadingNodes;

    std::int64_t m_total = 0;
    bool m_listingInProgress = false;
    bool m_rebuildPending = false;
    QString m_searchText;
    QTimer* m_searchDebounce;

    ManifestDirectoryNode* m_primary = nullptr;
    QList<ManifestDirectoryNode*> m_ordered;
    QSet<ManifestDirectoryNode*> m_selectedSet;
    bool m_suppressSync = false;

    std::unique_ptr<QMenu> m_treeMenu;
    std::unique_ptr<QMenu> m_listMenu;
    QList<QMetaObject::Connection> m_connections;
    bool m_disposed = false;
};

} // namespace kavel::gui
