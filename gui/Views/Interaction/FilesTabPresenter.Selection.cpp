// The interactive half of the Files tab: the tree's multiple selection mirrored into a primary
// folder (listed, role "KavelPrimary") and secondary folders (role "KavelSecondary"), right
// presses that select and open the context menus, and the requests of those menus.
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QTabWidget>
#include <QTreeView>

#include "gui/Program.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"

namespace kavel::gui {

namespace {

// The two role names handed out by RoleOf. A node has at most one of them, and an empty string
// stands for a node with no role.
const QString kPrimary = QStringLiteral("KavelPrimary");
const QString kSecondary = QStringLiteral("KavelSecondary");

} // namespace

// The constructor installs this as the tree model's role provider. The primary is tested before
// the set because m_selectedSet holds the primary too; in the other order the primary would come
// out as a secondary folder.
QString FilesTabPresenter::RoleOf(const ManifestDirectoryNode* node) const {
    if (!node || node->IsPlaceholder) return {};
    if (node == m_primary) return kPrimary;
    // The set is keyed by non-const pointers, so the cast serves the lookup alone and the node is
    // not changed.
    if (m_selectedSet.contains(const_cast<ManifestDirectoryNode*>(node))) return kSecondary;
    return {};
}

// Runs for each selectionChanged of the tree. While m_suppressSync is set, the method that changes
// the selection brings the presenter's state into line itself, so a half-finished selection is not
// mirrored.
void FilesTabPresenter::OnTreeSelectionChanged() {
    if (!m_suppressSync) SyncTreeSelectionFromControl(true);
}

// Reads the selection from the control, not from the presenter's own fields. Placeholders are left
// out, and a node reached through several indexes counts once, at its first position.
QList<ManifestDirectoryNode*> FilesTabPresenter::GetTreeSelectedNodes() const {
    QList<ManifestDirectoryNode*> nodes;
    QSet<ManifestDirectoryNode*> seen;
    for (const QModelIndex& index : m_tree->selectionModel()->selectedIndexes()) {
        auto* node = FilesTreeModel::NodeAt(index);
        if (node && !node->IsPlaceholder && !seen.contains(node)) {
            seen.insert(node);
            nodes.append(node);
        }
    }
    if (nodes.isEmpty()) {
        auto* current = FilesTreeModel::NodeAt(m_tree->currentIndex());
        if (current && !current->IsPlaceholder && m_tree->selectionModel()->isSelected(m_tree->currentIndex())) {
            nodes.append(current);
        }
    }
    return nodes;
}

// Picks the primary in a fixed order: the previous primary while it is still selected, then the
// current item, then the first selected node. Adding folders to a selection therefore keeps the
// listed folder. The list must not be empty, because the last step takes its first element.
ManifestDirectoryNode* FilesTabPresenter::SelectTreePrimary(const QList<ManifestDirectoryNode*>& selected,
                                                            ManifestDirectoryNode* previous) const {
    if (previous && selected.contains(previous)) return previous;
    auto* current = FilesTreeModel::NodeAt(m_tree->currentIndex());
    if (current && !current->IsPlaceholder && selected.contains(current)) return current;
    return selected.first();
}

// Rebuilds m_primary, m_ordered and m_selectedSet from the control. Afterwards m_ordered starts
// with the primary and holds the same nodes as m_selectedSet, without duplicates. For example,
// with B as previous primary and A, B, C selected, the order becomes B, A, C. listIt says whether
// a changed primary may be listed as well.
void FilesTabPresenter::SyncTreeSelectionFromControl(bool listIt) {
    ManifestDirectoryNode* previous = m_primary;
    // A copy, because the member is overwritten below and the nodes that lose their role have to
    // be repainted too.
    const QSet<ManifestDirectoryNode*> before = m_selectedSet;
    const QList<ManifestDirectoryNode*> selected = GetTreeSelectedNodes();
    if (selected.isEmpty()) {
        // The list keeps what it shows.
        m_primary = nullptr;
        m_ordered.clear();
        m_selectedSet.clear();
        // The repaint comes after the fields are emptied, since RoleOf answers from them.
        RepaintRoles(before);
        return;
    }
    ManifestDirectoryNode* primary = SelectTreePrimary(selected, previous);
    m_ordered = {primary};
    m_selectedSet = {primary};
    for (auto* node : selected) {
        if (!m_selectedSet.contains(node)) {
            m_ordered.append(node);
            m_selectedSet.insert(node);
        }
    }
    m_primary = primary;
    QSet<ManifestDirectoryNode*> touched = before;
    if (previous) touched.insert(previous);
    RepaintRoles(touched);
    // Compared with the primary from before the update, so a selection that grows or shrinks
    // around the same primary does not list that folder again.
    if (listIt && primary != previous) LoadDirectoryListAsync(primary);
}

// Notifies the union of the old and the new selection: old nodes may lose a role, new ones may
// gain one, and a node in both may change between primary and secondary. Call it after the
// selection fields are updated.
void FilesTabPresenter::RepaintRoles(const QSet<ManifestDirectoryNode*>& before) {
    QSet<ManifestDirectoryNode*> nodes = before;
    nodes.unite(m_selectedSet);
    for (auto* node : std::as_const(nodes)) m_treeModel->NotifyRoleChanged(node);
}

// Replaces the whole selection with one node and mirrors it once. The signals of the two selection
// calls are suppressed, then the explicit sync runs with the caller's choice of listIt, which
// OnTreeSelectionChanged could not pass on because it always asks for listing.
void FilesTabPresenter::SetTreeSelectionToSingle(ManifestDirectoryNode* node, bool setCurrent, bool listIt) {
    if (!node || node->IsPlaceholder) return;
    const QModelIndex index = m_treeModel->IndexOf(node);
    m_suppressSync = true;
    try {
        m_tree->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        // NoUpdate moves the current item without touching the selection just made. The sync below
        // finds the node as current item and takes it as primary.
        if (setCurrent) m_tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    } catch (...) {
        // The flag has to be lowered on this path too, or later selection changes by the user
        // would be ignored.
        m_suppressSync = false;
        throw;
    }
    m_suppressSync = false;
    SyncTreeSelectionFromControl(listIt);
}

// Fills the fields from the control when nothing is recorded yet. It passes false, so opening a
// menu or collecting targets does not start a listing.
void FilesTabPresenter::EnsureTreeSelectionInitialized() {
    if (m_ordered.isEmpty()) SyncTreeSelectionFromControl(false);
}

// Empties the control's selection but leaves m_primary, m_ordered and m_selectedSet as they are.
// The callers follow with SetRoot and then ResetTreeSelectionState, which drops those pointers.
void FilesTabPresenter::ClearTreeSelectionWithoutSync() {
    m_suppressSync = true;
    m_tree->selectionModel()->clear();
    m_suppressSync = false;
}

void FilesTabPresenter::ResetTreeSelectionState() {
    m_primary = nullptr;
    m_ordered.clear();
    m_selectedSet.clear();
    m_suppressSync = false;
}

// Connected to rowsAboutToBeRemoved, so it runs while the nodes still exist and their children can
// be walked. Without it the selection fields and m_loadingNodes would keep pointers to deleted
// nodes.
void FilesTabPresenter::ForgetNodesBelow(const QModelIndex& parent, int first, int last) {
    // Rows about to go: drop every pointer the presenter keeps to them or their descendants.
    std::vector<const ManifestDirectoryNode*> pending;
    const auto* parentNode = FilesTreeModel::NodeAt(parent);
    // A parent without a node means the top level, where the root is the single node, so the whole
    // tree is forgotten and first and last are not needed.
    if (!parentNode) {
        if (m_treeModel->Root()) pending.push_back(m_treeModel->Root());
    } else {
        for (int row = first; row <= last && row < static_cast<int>(parentNode->Children().size()); ++row) {
            pending.push_back(parentNode->Children()[static_cast<std::size_t>(row)].get());
        }
    }
    // Depth-first walk with an explicit stack, so the depth of the folder tree does not use up the
    // call stack. The order of the visits does not matter, as each one just removes a pointer.
    while (!pending.empty()) {
        auto* node = const_cast<ManifestDirectoryNode*>(pending.back());
        pending.pop_back();
        if (node == m_primary) m_primary = nullptr;
        m_ordered.removeAll(node);
        m_selectedSet.remove(node);
        m_loadingNodes.remove(node);
        for (const auto& child : node->Children()) pending.push_back(child.get());
    }
    // If the primary was among the removed nodes, the first remaining selected node takes its
    // place, so a non-empty m_ordered still has a primary.
    if (!m_primary && !m_ordered.isEmpty()) m_primary = m_ordered.first();
}

// Watches the viewports, as item views receive their mouse events there. Double clicks are
// included because Qt sends the second press of a quick pair as MouseButtonDblClick; without that
// case it would reach the view's own handling. Returning true keeps the event from the view.
bool FilesTabPresenter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            if (watched == m_tree->viewport()) return OnTreePointerPressed(mouse);
            if (watched == m_list->viewport()) return OnListPointerPressed(mouse);
        }
    }
    return QObject::eventFilter(watched, event);
}

// Takes over the right press completely while the tab is active, so the tree does not alter the
// selection by itself. A press on an already selected folder keeps the multiple selection for the
// menu; a press on another folder first reduces the selection to that one.
bool FilesTabPresenter::OnTreePointerPressed(QMouseEvent* event) {
    if (!IsActive()) return false;
    const QPoint position = event->position().toPoint();
    const QModelIndex index = m_tree->indexAt(position);
    auto* node = FilesTreeModel::NodeAt(index);
    // Nothing for empty space, a placeholder or the expander left of the item's text.
    if (!node || node->IsPlaceholder) return true;
    if (position.x() < m_tree->visualRect(index).left()) return true;
    EnsureTreeSelectionInitialized();
    if (!m_selectedSet.contains(node)) SetTreeSelectionToSingle(node, true, node != m_primary);
    // exec returns when the menu is closed, so the selection has to be settled before this call.
    // The menu's requests read it when an entry is triggered.
    m_treeMenu->exec(event->globalPosition().toPoint());
    return true;
}

// The list's counterpart of the tree press: a row outside the selection becomes the single
// selected and current one, while a row inside it leaves the selection alone. A press below the
// rows is consumed without a menu.
bool FilesTabPresenter::OnListPointerPressed(QMouseEvent* event) {
    if (!IsActive()) return false;
    const QModelIndex index = m_list->indexAt(event->position().toPoint());
    if (!index.isValid() || index.row() >= m_listModel->rowCount()) return true;
    if (!m_list->selectionModel()->isSelected(index)) {
        m_list->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    m_listMenu->exec(event->globalPosition().toPoint());
    return true;
}

// ---- Targets ----

QString FilesTabPresenter::NormalizeRelativePathKey(const QString& path) {
    if (path.trimmed().isEmpty()) return {};
    qsizetype begin = 0;
    qsizetype end = path.size();
    while (begin < end && path[begin] == QLatin1Char('/')) ++begin;
    while (end > begin && path[end - 1] == QLatin1Char('/')) --end;
    return path.mid(begin, end - begin);
}

// Compares whole path segments after both paths are normalized. An empty ancestor is the root and
// covers every path, itself included.
bool FilesTabPresenter::IsAncestorOrSame(const QString& ancestor, const QString& descendant, bool caseSensitive) {
    const QString a = NormalizeRelativePathKey(ancestor);
    const QString d = NormalizeRelativePathKey(descendant);
    if (a.isEmpty()) return true;
    if (d.size() < a.size()) return false;
    const Qt::CaseSensitivity cs = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    if (d.size() == a.size()) return d.compare(a, cs) == 0;
    // The character after the prefix must be a slash. "src" covers "src/gui", where d[3] is '/',
    // but not "srcgen", where d[3] is 'g'. The index is in range because d is longer than a here.
    return d.startsWith(a, cs) && d[a.size()] == QLatin1Char('/');
}

bool FilesTabPresenter::IsAncestorOrSame(const QString& ancestor, const QString& descendant) const {
    return IsAncestorOrSame(ancestor, descendant, m_shown.CaseSensitive);
}

// Reduces the selection to folders that do not contain one another, so a subtree is not requested
// twice. The primary is tried first and the others follow in selection order. With primary "a/b"
// and then "c" and "a", the kept list grows to "a/b", "c"; then "a" pushes out "a/b" and the
// result is "c", "a".
QList<ManifestDirectoryNode*> FilesTabPresenter::GetNormalizedTreeSelection() {
    QList<ManifestDirectoryNode*> candidates;
    if (m_primary && m_selectedSet.contains(m_primary)) candidates.append(m_primary);
    for (auto* node : std::as_const(m_ordered)) {
        if (node != m_primary) candidates.append(node);
    }
    QList<ManifestDirectoryNode*> kept;
    for (auto* candidate : std::as_const(candidates)) {
        bool covered = false;
        for (auto* node : std::as_const(kept)) {
            if (IsAncestorOrSame(node->RelativePath, candidate->RelativePath)) {
                covered = true;
                break;
            }
        }
        if (covered) continue;
        // Runs from the back, so removing an entry does not shift the ones still to be tested.
        for (qsizetype i = kept.size() - 1; i >= 0; --i) {
            if (IsAncestorOrSame(candidate->RelativePath, kept[i]->RelativePath)) kept.removeAt(i);
        }
        kept.append(candidate);
    }
    return kept;
}

// Not const, unlike the list version, because it may first have to mirror the control's selection.
// The true in each request marks a folder; the list version passes false. False is returned for an
// inactive tab or when nothing usable is selected, with targets empty in both cases.
bool FilesTabPresenter::TryGetSelectedTreeOpenTargets(QList<OpenRequest>& targets) {
    targets.clear();
    if (!IsActive()) return false;
    EnsureTreeSelectionInitialized();
    for (auto* node : GetNormalizedTreeSelection()) {
        if (!node->IsPlaceholder) targets.append({node->RelativePath, true});
    }
    return !targets.isEmpty();
}

bool FilesTabPresenter::TryGetSelectedListOpenTargets(QList<OpenRequest>& targets) const {
    targets.clear();
    if (!IsActive()) return false;
    // The selected rows win; the current row serves as a fallback when nothing is selected.
    // Indexes for which the model has no row are skipped.
    QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
    if (!selected.isEmpty()) {
        for (const QModelIndex& index : std::as_const(selected)) {
            if (const auto row = m_listModel->RowAt(index.row())) targets.append({row->RelativePath(), false});
        }
    } else if (const auto row = m_listModel->RowAt(m_list->currentIndex().row()); row && m_list->currentIndex().isValid()) {
        targets.append({row->RelativePath(), false});
    }
    return !targets.isEmpty();
}

// The three outputs are written in any case, so the caller has to go by the return value. It is
// false as soon as one of them is blank.
bool FilesTabPresenter::TryGetLoadedSnapshotContext(QString& workspace, QString& space, QString& snapshotId) const {
    workspace = m_shown.Workspace;
    space = m_shown.Space;
    snapshotId = m_shown.SnapshotId;
    return !workspace.trimmed().isEmpty() && !space.trimmed().isEmpty() && !snapshotId.trimmed().isEmpty();
}

// ---- Menus ----

void FilesTabPresenter::AttachOpenContextMenus() {
    m_treeMenu = CreateOpenContextMenu(false);
    m_listMenu = CreateOpenContextMenu(true);
    m_treeMenu->setObjectName(QStringLiteral("FilesTreeContextMenu"));
    m_listMenu->setObjectName(QStringLiteral("FilesListContextMenu"));
}

// Builds the menu for either view; forList is captured by each entry and picks the matching
// request. The caller owns the menu, and the menu owns its submenu and actions.
std::unique_ptr<QMenu> FilesTabPresenter::CreateOpenContextMenu(bool forList) {
    auto menu = std::make_unique<QMenu>();
    auto add = [this](QMenu* to, const QString& text, auto request) {
        QAction* action = to->addAction(text);
        // The request is called when the action is triggered, not while the menu is built, so it
        // works on the selection of that moment.
        connect(action, &QAction::triggered, this, [this, request] { StartDetached(request()); });
    };
    add(menu.get(), QStringLiteral("Extract..."),
        [this, forList] { return forList ? RequestOpenListSelectedAsync() : RequestOpenTreeSelectedAsync(); });
    QMenu* scoped = menu->addMenu(QStringLiteral("Scoped Save"));
    add(scoped, QStringLiteral("Selected Items..."), [this, forList] {
        return forList ? RequestScopedSaveListSelectedAsync(false) : RequestScopedSaveTreeSelectedAsync(false);
    });
    add(scoped, QStringLiteral("Selected Items (Full scan)..."), [this, forList] {
        return forList ? RequestScopedSaveListSelectedAsync(true) : RequestScopedSaveTreeSelectedAsync(true);
    });
    add(menu.get(), QStringLiteral("Validate..."),
        [this, forList] { return forList ? RequestValidateListSelectedAsync() : RequestValidateTreeSelectedAsync(); });
    add(menu.get(), QStringLiteral("Restore..."),
        [this, forList] { return forList ? RequestRestoreListSelectedAsync() : RequestRestoreTreeSelectedAsync(); });
    add(menu.get(), QStringLiteral("Diff..."),
        [this, forList] { return forList ? RequestDiffListSelectedAsync() : RequestDiffTreeSelectedAsync(); });
    // The text comparison has no request for folders, so the entry exists in the list's menu
    // alone.
    if (forList) add(menu.get(), QStringLiteral("Compare Text..."), [this] { return RequestTextDiffListSelectedAsync(); });
    add(menu.get(), QStringLiteral("Compare Export..."), [this, forList] {
        return forList ? RequestCompareExportListSelectedAsync() : RequestCompareExportTreeSelectedAsync();
    });
    return menu;
}

// The continuation takes the future itself, not its value, so it also runs after a failure;
// waitForFinished then rethrows the stored exception. With the Sync launch it runs on the thread
// that finishes the request.
void FilesTabPresenter::StartDetached(QFuture<void> request) {
    // The menu does not wait; a failure of the request is reported like any unobserved one.
    request.then(QtFuture::Launch::Sync, [](QFuture<void> finished) {
        try {
            finished.waitForFinished();
        } catch (...) {
            Program::ReportUnobservedTaskException(std::current_exception());
        }
    });
}

// ---- Requests ----

QFuture<void> FilesTabPresenter::ShowInfo(ISnapshotCompareLauncher& launcher, const QString& title,
                                          const QString& message) {
    return launcher.ShowMessageAsync(m_tabs, title, message, std::nullopt, MessageWindowIcon::Info);
}

// Shared path of open, restore and validate. One target goes to the single event and several go to
// the list event, and just the event about to be raised needs a subscriber. The count is taken
// after normalization: "a" and "a/b" selected in the tree make one target, "a". An empty selection
// ends quietly with a finished future.
QFuture<void> FilesTabPresenter::RaiseOpenKind(const AsyncRequestEvent<OpenRequest>& one,
                                               const AsyncRequestEvent<QList<OpenRequest>>& many,
                                               const QString& title, const QString& unavailable, bool fromTree) {
    QList<OpenRequest> targets;
    const bool any = fromTree ? TryGetSelectedTreeOpenTargets(targets) : TryGetSelectedListOpenTargets(targets);
    if (!any) return QtFuture::makeReadyFuture();
    const bool single = targets.size() == 1;
    if (single ? !one.HasSubscriber() : !many.HasSubscriber()) {
        // The list's requests have no message of their own: both hosts subscribe to them.
        if (!fromTree) return QtFuture::makeReadyFuture();
        // The Diff launcher serves here as the way to show a message window; no comparison is
        // started.
        return ShowInfo(*m_launchers.Diff, title, unavailable);
    }
    return single ? one.Raise(targets.first()) : many.Raise(targets);
}

QFuture<void> FilesTabPresenter::RequestOpenTreeSelectedAsync() {
    return RaiseOpenKind(OpenRequested, OpenManyRequested, QStringLiteral("Open"),
                         QStringLiteral("Open action is not available."), true);
}
QFuture<void> FilesTabPresenter::RequestRestoreTreeSelectedAsync() {
    return RaiseOpenKind(RestoreRequested, RestoreManyRequested, QStringLiteral("Restore"),
                         QStringLiteral("Restore action is not available."), true);
}
QFuture<void> FilesTabPresenter::RequestValidateTreeSelectedAsync() {
    return RaiseOpenKind(ValidateRequested, ValidateManyRequested, QStringLiteral("Validate"),
                         QStringLiteral("Validate action is not available."), true);
}
// Title and message stay empty for the three list requests, because RaiseOpenKind returns before
// using them when fromTree is false.
QFuture<void> FilesTabPresenter::RequestOpenListSelectedAsync() {
    return RaiseOpenKind(OpenRequested, OpenManyRequested, {}, {}, false);
}
QFuture<void> FilesTabPresenter::RequestRestoreListSelectedAsync() {
    return RaiseOpenKind(RestoreRequested, RestoreManyRequested, {}, {}, false);
}
QFuture<void> FilesTabPresenter::RequestValidateListSelectedAsync() {
    return RaiseOpenKind(ValidateRequested, ValidateManyRequested, {}, {}, false);
}

QFuture<void> FilesTabPresenter::RequestScopedSaveTreeSelectedAsync(bool full) { return RequestScopedSave(true, full); }
QFuture<void> FilesTabPresenter::RequestScopedSaveListSelectedAsync(bool full) { return RequestScopedSave(false, full); }

// Checks in order: a selection, the root, a subscriber, a loaded snapshot. The first that fails
// ends the request with a message, or silently if nothing is selected.
QFuture<void> FilesTabPresenter::RequestScopedSave(bool fromTree, bool full) {
    QList<OpenRequest> targets;
    const bool any = fromTree ? TryGetSelectedTreeOpenTargets(targets) : TryGetSelectedListOpenTargets(targets);
    if (!any) return QtFuture::makeReadyFuture();
    const QString title = QStringLiteral("Scoped Save");
    if (fromTree) {
        for (const OpenRequest& target : std::as_const(targets)) {
            // The root node is the one built with an empty path. As that path covers all others, a
            // selection with the root in it has already shrunk to the root alone, and the whole
            // request is refused.
            if (target.RelativePath.trimmed().isEmpty()) {
                return ShowInfo(*m_launchers.Diff, title,
                                QStringLiteral("Workspace root cannot be scoped-saved. Use 'Save' instead."));
            }
        }
    }
    if (!ScopedSaveRequested.HasSubscriber()) {
        return ShowInfo(*m_launchers.Diff, title, QStringLiteral("Scoped save action is not available."));
    }
    QString workspace, space, snapshotId;
    if (!TryGetLoadedSnapshotContext(workspace, space, snapshotId)) {
        return ShowInfo(*m_launchers.Diff, title, QStringLiteral("No snapshot is loaded."));
    }
    return ScopedSaveRequested.Raise(ScopedSaveRequest{workspace, space, snapshotId, full,
                                                       std::make_shared<const QList<OpenRequest>>(targets)});
}

// Shared path of the three comparisons. The launchers take a single path, so the list demands
// exactly one file and otherwise shows countRefusal. The tree accepts several folders and passes
// the first normalized one, which is the primary unless a selected ancestor displaced it. Tree
// callers leave countRefusal empty, since it is not read for them.
QFuture<void> FilesTabPresenter::LaunchCompare(ISnapshotCompareLauncher& launcher, const QString& title, bool fromTree,
                                               const QString& countRefusal) {
    QList<OpenRequest> targets;
    const bool any = fromTree ? TryGetSelectedTreeOpenTargets(targets) : TryGetSelectedListOpenTargets(targets);
    if (!any) return QtFuture::makeReadyFuture();
    if (!fromTree && targets.size() != 1) return ShowInfo(launcher, title, countRefusal);
    QString workspace, space, snapshotId;
    if (!TryGetLoadedSnapshotContext(workspace, space, snapshotId)) {
        return ShowInfo(launcher, title, QStringLiteral("Snapshot is not selected."));
    }
    // A local copy of the pointer, so the status callback holds the label and not the presenter.
    QLabel* listStatus = m_listStatus;
    return launcher.CompareSnapshotVsWorkingCopyAsync(m_tabs, workspace, space, snapshotId,
                                                      targets.first().RelativePath, fromTree,
                                                      [listStatus](const QString& text) { listStatus->setText(text); });
}

QFuture<void> FilesTabPresenter::RequestDiffTreeSelectedAsync() {
    return LaunchCompare(*m_launchers.Diff, QStringLiteral("Diff"), true, {});
}
QFuture<void> FilesTabPresenter::RequestCompareExportTreeSelectedAsync() {
    return LaunchCompare(*m_launchers.CompareExport, QStringLiteral("Compare Export"), true, {});
}
QFuture<void> FilesTabPresenter::RequestDiffListSelectedAsync() {
    return LaunchCompare(*m_launchers.Diff, QStringLiteral("Diff"), false,
                         QStringLiteral("Select one file to diff (snapshot vs working copy)."));
}
QFuture<void> FilesTabPresenter::RequestTextDiffListSelectedAsync() {
    return LaunchCompare(*m_launchers.TextDiff, QStringLiteral("Compare Text"), false,
                         QStringLiteral("Select one file to compare."));
}
QFuture<void> FilesTabPresenter::RequestCompareExportListSelectedAsync() {
    return LaunchCompare(*m_launchers.CompareExport, QStringLiteral("Compare Export"), false,
                         QStringLiteral("Select one file to export for comparison (snapshot vs working copy)."));
}

} // namespace kavel::gui
