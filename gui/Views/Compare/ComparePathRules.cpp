/*
 * Holds the rules by which the compare windows shape paths, print sizes and check a workspace
 * item. The text rules work on strings alone and map blank input to an empty text. Resolving a
 * path is lexical too, apart from making a relative root absolute, whereas the size and folder
 * checks ask the file system. The item check combines them: it resolves the path first and
 * measures a file only when the path stayed inside the root.
 */
#include "gui/Views/Compare/ComparePathRules.h"

#include <QDir>
#include <QFileInfo>

#include "core/Common/Posix/Posix.h"
#include "gui/Views/Interaction/FileListEntryView.h"

namespace kavel::gui {

namespace {

QString RemoveLeading(QString text, QChar c) {
    qsizetype start = 0;
    while (start < text.size() && text[start] == c) ++start;
    // Drops the whole run, so "//a" becomes "a" and "///" becomes empty.
    return text.mid(start);
}

} // namespace

QString ComparePathRules::NormalizeRelForDisplay(const std::optional<QString>& path) {
    // Trimming serves the blank test alone; " a" keeps its space, since that can be part of a file
    // name.
    if (!path || path->trimmed().isEmpty()) return QString();
    return RemoveLeading(*path, QLatin1Char('/'));
}

QString ComparePathRules::NormalizeRelPathForCli(const std::optional<QString>& path) {
    return NormalizeRelForDisplay(path);
}

QString ComparePathRules::GetDisplayFileName(const std::optional<QString>& path) {
    if (!path || path->trimmed().isEmpty()) return QString();
    const qsizetype slash = path->lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? *path : path->mid(slash + 1);
}

QString ComparePathRules::EnsureTrailingSlash(const std::optional<QString>& path) {
    if (!path || path->trimmed().isEmpty()) return QString();
    return path->endsWith(QLatin1Char('/')) ? *path : *path + QLatin1Char('/');
}

QString ComparePathRules::NormalizePrefixForCli(const std::optional<QString>& prefix) {
    if (!prefix || prefix->trimmed().isEmpty()) return QString();
    QString text = *prefix;
    // ".\" has to be caught here, because the steps below leave a backslash untouched.
    if (text == QLatin1String(".") || text == QLatin1String("./") || text == QLatin1String(".\\")) return QString();
    // A '\' goes as typed: kavel reads it as every command line does (the name that holds it where
    // there is one, else a separator).
    if (text.startsWith(QLatin1String("./"))) text.remove(0, 2);
    // Runs after the "./" removal so that ".//a" ends as "a" and not "/a".
    return RemoveLeading(text, QLatin1Char('/'));
}

bool ComparePathRules::ContainsDotDotSegment(const std::optional<QString>& path) {
    if (!path) return false;
    qsizetype start = 0;
    // Goes one step past the last character to close the final piece: in "a/.." the piece from 2
    // to 4 is tested at i = 4. The size test stands first so that the text is not indexed at its
    // end.
    for (qsizetype i = 0; i <= path->size(); ++i) {
        if (i == path->size() || (*path)[i] == QLatin1Char('/') || (*path)[i] == QLatin1Char('\\')) {
            if (QStringView(*path).mid(start, i - start) == QLatin1String("..")) return true;
            start = i + 1;
        }
    }
    return false;
}

QString ComparePathRules::FormatBytes(std::int64_t bytes) {
    if (bytes < 0) return QString::number(bytes);
    const double n = static_cast<double>(bytes);
    if (n < 1024) return FileListEntryView::FormatCount(bytes) + QStringLiteral(" B");
    static const struct {
        double Limit;
        double Unit;
        const char* Name;
    } kUnits[] = {{1048576.0, 1024.0, " KB"},
                  {1073741824.0, 1048576.0, " MB"},
                  {1099511627776.0, 1073741824.0, " GB"},
                  {0, 1099511627776.0, " TB"}};
    for (const auto& unit : kUnits) {
        // Limit 0 marks the last unit, which takes whatever is left. Limits are compared before
        // rounding: 1,048,575 bytes is 1023.999 KB and prints as "1024 KB".
        if (unit.Limit != 0 && n >= unit.Limit) continue;
        // "0.##": at most two decimals, no trailing zeros, no group separators.
        QString text = QString::number(n / unit.Unit, 'f', 2);
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        // Two decimals guarantee a point, which stops the loop above: "10.00" becomes "10." and
        // then "10".
        if (text.endsWith(QLatin1Char('.'))) text.chop(1);
        return text + QLatin1String(unit.Name);
    }
    return QString();
}

std::optional<std::int64_t> ComparePathRules::TryGetFileSizeBytes(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    const QFileInfo info(path);
    // Folders and missing paths end here, so a size of 0 does mean an empty file.
    if (!info.isFile()) return std::nullopt;
    return info.size();
}

std::optional<QString> ComparePathRules::TryResolveWorkspacePathSafe(const QString& workspaceRoot,
                                                                     const std::optional<QString>& relativePath) {
    if (workspaceRoot.trimmed().isEmpty()) return std::nullopt;
    const QString root = QDir::cleanPath(QDir(workspaceRoot).absolutePath());
    // With its leading '/' gone, "/etc" means the entry "etc" below the root and not an absolute
    // path.
    const QString relative = RemoveLeading(relativePath.value_or(QString()), QLatin1Char('/'));
    const QString full = QDir::cleanPath(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    if (full == root) return full;
    // The closing '/' keeps siblings out: for root "/w", "../w2/a" resolves to "/w2/a", which
    // starts with "/w" but not with "/w/". A root of "/" already ends with it and must not become
    // "//".
    const QString inside = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (full.startsWith(inside, Qt::CaseSensitive)) return full;
    return std::nullopt;
}

ComparePathRules::WorkspaceItemCheck ComparePathRules::CheckWorkspaceItem(const QString& root,
                                                                         const QString& relativePath, bool measureSize) {
    WorkspaceItemCheck check;
    if (root.isEmpty()) return check;
    const auto folder = posix::Stat(root.toStdString());
    check.FolderExists = folder && folder->kind == posix::FileKind::Directory;
    // Resolved even when the folder is missing, so Item alone does not show that anything exists
    // on disk.
    check.Item = TryResolveWorkspacePathSafe(root, relativePath);
    if (check.Item && measureSize) check.FileSize = TryGetFileSizeBytes(*check.Item);
    return check;
}

} // namespace kavel::gui
