#pragma once
// The Files tab's folder tree: a lazily filled model of ManifestDirectoryNode below one "(root)".
// A folder that was never expanded holds one "(loading...)" placeholder child, so the view shows
// an expander without its payload having been read. Placeholders cannot be selected and carry no
// role. UI thread only.

#include <QAbstractItemModel>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace kavel::gui {

class ManifestDirectoryNode {
public:
    static inline const QString kRootName = QStringLiteral("(root)");
    static inline const QString kPlaceholderName = QStringLiteral("(loading...)");

    ManifestDirectoryNode(QString name, QString relativePath, QString treeHash)
        : Name(std::move(name)), RelativePath(std::move(relativePath)), TreeHash(std::move(treeHash)) {}
    static std::unique_ptr<ManifestDirectoryNode> CreatePlaceholder();

    QString Name;          // shown text: the folder name, "(root)" or "(loading...)"
    QString RelativePath;  // '/'-separated from the snapshot root; empty for the root and placeholders
    QString TreeHash;      // empty for placeholders
    bool ChildrenLoaded = false;
    bool IsPlaceholder = false;

    const std::vector<std::unique_ptr<ManifestDirectoryNode>>& Children() const { return m_children; }
    ManifestDirectoryNode* Parent() const { return m_parent; }
    int Row() const { return m_row; }

private:
    friend class FilesTreeModel;
    std::vector<std::unique_ptr<ManifestDirectoryNode>> m_children;
    ManifestDirectoryNode* m_parent = nullptr;
    int m_row = 0;
};

class FilesTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // Qt::UserRole based roles besides the display text.
    static constexpr int RelativePathRole = Qt::UserRole + 1;
    static constexpr int IsPlaceholderRole = Qt::UserRole + 2;

    explicit FilesTreeModel(QObject* parent = nullptr);
    ~FilesTreeModel() override;

    // Replaces the tree by root (none empties it).
    void SetRoot(std::unique_ptr<ManifestDirectoryNode> root);
    ManifestDirectoryNode* Root() const { return m_root.get(); }
    // Replaces the node's children (rows removed, then inserted in one step each).
    void ReplaceChildren(ManifestDirectoryNode* node, std::vector<std::unique_ptr<ManifestDirectoryNode>> children);
    // Adds the placeholder child to a node that is not loaded and has no children.
    void EnsurePlaceholderChild(ManifestDirectoryNode* node);
    // The same two for nodes that are not in a model yet (built before they are shown).
    static void AdoptChildren(ManifestDirectoryNode* node, std::vector<std::unique_ptr<ManifestDirectoryNode>> children);
    static void AdoptPlaceholder(ManifestDirectoryNode* node);

    // The node of an index (none for an invalid one) and the index of a node.
    static ManifestDirectoryNode* NodeAt(const QModelIndex& index);
    QModelIndex IndexOf(const ManifestDirectoryNode* node) const;
    // Repaints the node's row (its role changed).
    void NotifyRoleChanged(const ManifestDirectoryNode* node);
    // The role ("KavelPrimary", "KavelSecondary" or empty) a node is painted with.
    void SetRoleProvider(std::function<QString(const ManifestDirectoryNode*)> provider) { m_roleOf = std::move(provider); }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::unique_ptr<ManifestDirectoryNode> m_root;
    std::function<QString(const ManifestDirectoryNode*)> m_roleOf;
};

} // namespace kavel::gui
