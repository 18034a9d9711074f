/*
 * Serves a tree of owned nodes to Qt item views, with each index carrying a raw pointer to its
 * node. Each node stores its parent and row, so going from node to index or from child to parent
 * needs no search. Changes to a shown tree go through SetRoot or ReplaceChildren, which wrap them
 * in the begin and end calls views rely on; the Adopt methods only link nodes and tell no view.
 * ChildrenLoaded is read here but not set, so the caller must set it.
 */
#include "gui/Views/Interaction/FilesTreeModel.h"

#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Styles/KavelToolTipFactory.h"

namespace kavel::gui {

// The empty tree hash makes FilesTreeReader::LoadChildDirectoriesCore return no children for a
// placeholder.
std::unique_ptr<ManifestDirectoryNode> ManifestDirectoryNode::CreatePlaceholder() {
    auto node = std::make_unique<ManifestDirectoryNode>(kPlaceholderName, QString(), QString());
    node->IsPlaceholder = true;
    return node;
}

FilesTreeModel::FilesTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

FilesTreeModel::~FilesTreeModel() = default;

// The old tree is destroyed inside the reset, so node pointers and indexes taken before this call
// must not be used afterwards.
void FilesTreeModel::SetRoot(std::unique_ptr<ManifestDirectoryNode> root) {
    beginResetModel();
    m_root = std::move(root);
    if (m_root) {
        m_root->m_parent = nullptr;
        m_root->m_row = 0;
    }
    endResetModel();
}

void FilesTreeModel::ReplaceChildren(ManifestDirectoryNode* node,
                                     std::vector<std::unique_ptr<ManifestDirectoryNode>> children) {
    // Serves both steps below, because changing a node's children does not move the node's own
    // row.
    const QModelIndex parentIndex = IndexOf(node);
    if (!node->m_children.empty()) {
        // Views are told while the old nodes still exist; anyone holding raw pointers to them must
        // let go before this method returns.
        beginRemoveRows(parentIndex, 0, static_cast<int>(node->m_children.size()) - 1);
        // Destroyed after endRemoveRows: the view may still look at them while removing.
        auto old = std::move(node->m_children);
        node->m_children.clear();
        endRemoveRows();
    }
    // An empty list would announce rows 0 to -1, which is not a valid insert range. The node is
    // then left without an expander.
    if (children.empty()) return;
    beginInsertRows(parentIndex, 0, static_cast<int>(children.size()) - 1);
    AdoptChildren(node, std::move(children));
    endInsertRows();
}

void FilesTreeModel::EnsurePlaceholderChild(ManifestDirectoryNode* node) {
    // A loaded folder without subfolders stays childless, so it is not shown as expandable again.
    if (node->ChildrenLoaded || !node->m_children.empty()) return;
    std::vector<std::unique_ptr<ManifestDirectoryNode>> one;
    one.push_back(ManifestDirectoryNode::CreatePlaceholder());
    ReplaceChildren(node, std::move(one));
}

void FilesTreeModel::AdoptChildren(ManifestDirectoryNode* node,
                                   std::vector<std::unique_ptr<ManifestDirectoryNode>> children) {
    // Rows must match positions in the vector, since IndexOf and parent() trust them: three
    // children get rows 0, 1 and 2.
    for (std::size_t i = 0; i < children.size(); ++i) {
        children[i]->m_parent = node;
        children[i]->m_row = static_cast<int>(i);
    }
    node->m_children = std::move(children);
}

void FilesTreeModel::AdoptPlaceholder(ManifestDirectoryNode* node) {
    if (node->ChildrenLoaded || !node->m_children.empty()) return;
    std::vector<std::unique_ptr<ManifestDirectoryNode>> one;
    one.push_back(ManifestDirectoryNode::CreatePlaceholder());
    AdoptChildren(node, std::move(one));
}

ManifestDirectoryNode* FilesTreeModel::NodeAt(const QModelIndex& index) {
    return index.isValid() ? static_cast<ManifestDirectoryNode*>(index.internalPointer()) : nullptr;
}

QModelIndex FilesTreeModel::IndexOf(const ManifestDirectoryNode* node) const {
    if (!node) return {};
    // The node must belong to this model's current tree, as its stored row is used unchecked.
    return createIndex(node->m_row, 0, const_cast<ManifestDirectoryNode*>(node));
}

void FilesTreeModel::NotifyRoleChanged(const ManifestDirectoryNode* node) {
    const QModelIndex index = IndexOf(node);
    if (index.isValid()) emit dataChanged(index, index, {KavelItemClassRole});
}

QModelIndex FilesTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    // The root is itself a visible row, the single one at top level; its children start one level
    // down.
    if (!parent.isValid()) return (m_root && row == 0) ? createIndex(0, 0, m_root.get()) : QModelIndex();
    const auto* node = NodeAt(parent);
    if (row >= static_cast<int>(node->m_children.size())) return {};
    return createIndex(row, 0, node->m_children[static_cast<std::size_t>(row)].get());
}

QModelIndex FilesTreeModel::parent(const QModelIndex& child) const {
    const auto* node = NodeAt(child);
    // The root has no parent node, so it yields the invalid index that marks a top-level row.
    if (!node || !node->m_parent) return {};
    return IndexOf(node->m_parent);
}

int FilesTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return m_root ? 1 : 0;
    if (parent.column() != 0) return 0;
    return static_cast<int>(NodeAt(parent)->m_children.size());
}

int FilesTreeModel::columnCount(const QModelIndex&) const { return 1; }

// Follows the row count, so an unread folder is expandable through its placeholder, while one
// replaced by an empty list is not.
bool FilesTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant FilesTreeModel::data(const QModelIndex& index, int role) const {
    const auto* node = NodeAt(index);
    if (!node) return {};
    switch (role) {
    case Qt::DisplayRole:
        return node->Name;
    case Qt::ToolTipRole:
        // The root's path is empty, so its tooltip shows "/" instead of nothing.
        return node->IsPlaceholder ? QVariant()
                                   : QVariant(KavelToolTipFactory::CreateText(
                                         node->RelativePath.isEmpty() ? QStringLiteral("/") : node->RelativePath));
    case RelativePathRole:
        return node->RelativePath;
    case IsPlaceholderRole:
        return node->IsPlaceholder;
    case KavelItemClassRole:
        // Without a role provider, nodes are painted with no role.
        return (node->IsPlaceholder || !m_roleOf) ? QString() : m_roleOf(node);
    default:
        return {};
    }
}

Qt::ItemFlags FilesTreeModel::flags(const QModelIndex& index) const {
    const auto* node = NodeAt(index);
    if (!node) return Qt::NoItemFlags;
    if (node->IsPlaceholder) return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace kavel::gui
