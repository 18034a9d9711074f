#pragma once
// The path and size rules that the diff, text diff and compare export windows share: one
// definition for all three.
//
// Paths from a snapshot, from kavel's output or from disk are data: '\' is a name character in
// them and they are never trimmed. A '\' the user types (the prefix box) goes to kavel as typed,
// which reads it by its one rule for typed paths.
// Stateless; any thread.

#include <QString>
#include <cstdint>
#include <optional>

namespace kavel::gui {

class ComparePathRules {
public:
    ComparePathRules() = delete;

    // A workspace-relative path as shown and as passed to kavel: leading '/' removed.
    static QString NormalizeRelForDisplay(const std::optional<QString>& path);
    static QString NormalizeRelPathForCli(const std::optional<QString>& path);
    // The part after the last '/' (the whole text without one; empty when it ends with '/').
    static QString GetDisplayFileName(const std::optional<QString>& path);
    // path with one '/' at its end (added unless it already ends with '/').
    static QString EnsureTrailingSlash(const std::optional<QString>& path);
    // A typed prefix as kavel takes it: ".", "./" and ".\" give "" (the whole tree); one leading
    // "./" removed, then leading '/'; '\' and trailing '/' kept. Not trimmed.
    static QString NormalizePrefixForCli(const std::optional<QString>& prefix);
    // True when a piece between '/' and '\' is exactly ".." (pieces are not trimmed).
    static bool ContainsDotDotSegment(const std::optional<QString>& path);

    // "1,023 B", "1.5 KB", "1024 KB", "1 MB", ... "TB" (units of 1024, at most two decimals, the
    // invariant culture); a negative count is the number alone ("-5").
    static QString FormatBytes(std::int64_t bytes);
    // The length of the file at path, or none when there is no file or it cannot be asked. Blocks
    // on the file system: not for the UI thread.
    static std::optional<std::int64_t> TryGetFileSizeBytes(const QString& path);

    // The full path of relativePath below workspaceRoot, or none when it would lie outside it. The
    // relative path is split at '/' only (leading '/' ignored), joined to the root and normalised
    // lexically ("." and ".." resolved, no links followed); it is inside when it equals the root or
    // starts with the root and '/', compared byte for byte. A blank root gives none.
    static std::optional<QString> TryResolveWorkspacePathSafe(const QString& workspaceRoot,
                                                              const std::optional<QString>& relativePath);

    // What a compare launch reads of the working folder: whether root is an existing folder, the
    // item's full path when it lies inside (TryResolveWorkspacePathSafe) and, when measureSize, the
    // item's length (TryGetFileSizeBytes). A blank root gives nothing. Blocks on the file system.
    struct WorkspaceItemCheck {
        bool FolderExists = false;
        std::optional<QString> Item;
        std::optional<std::int64_t> FileSize;
    };
    static WorkspaceItemCheck CheckWorkspaceItem(const QString& root, const QString& relativePath, bool measureSize);
};

} // namespace kavel::gui
