/*
 * Looks a path up on both sides of a diff and decides whether the two findings can be compared. A
 * typed path is first read into one normalised path, and both sides are then asked for that same
 * path: a working folder through the file system, a snapshot through its manifest database. Each
 * lookup fills an entry without reading file content, and an item that is not found comes back as
 * an entry with Exists false. The comparability check then works from those entries alone.
 */
#include "core/Features/Diff/DiffVariantFileResolver.h"

#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"
#include "core/Features/Diff/DiffVariantUserException.h"

namespace kavel {

// An absent ContentHash or WorkingPath prints as empty text, so the output doesn't tell it from an
// empty value.
std::string DiffVariantFileEntry::ToString() const {
    auto flag = [](bool b) { return b ? std::string("True") : std::string("False"); };
    return "DiffVariantFileEntry { Ref = " + Ref.ToString() + ", LogicalPath = " + LogicalPath +
           ", Exists = " + flag(Exists) + ", IsDirectory = " + flag(IsDirectory) + ", IsSpecial = " + flag(IsSpecial) +
           ", Bytes = " + std::to_string(Bytes) + ", ContentHash = " + ContentHash.value_or("") +
           ", WorkingPath = " + WorkingPath.value_or("") + " }";
}

// The snapshot branch needs no workspace root because the side already carries its database path;
// the working-folder branch takes no cancellation token.
DiffVariantFileEntry DiffVariantFileResolver::Resolve(const std::string& workspaceRoot, const DiffVariantRef& side,
                                                      const std::string& logicalPath, const CancellationToken& cancel) {
    if (side.Kind == DiffVariantRefKind::WorkingFolder) return ResolveWorkingFile(workspaceRoot, side, logicalPath);
    return ResolveSnapshotFile(side, logicalPath, cancel);
}

namespace {

// Never returns an empty string: "/w/a" gives "/w", while "/a" and "/" both give "/". The upward
// walk in ThrowIfEscapes relies on this.
std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The slash is added before the prefix test so that "/w2/a" does not count as below "/w". A folder
// of "/" already ends with one and is used as it is.
bool IsSameOrBelow(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    const std::string withSlash = folder.ends_with('/') ? folder : folder + "/";
    return path.starts_with(withSlash);
}

// The lexical test (no ".." segment, not rooted) and the physical one: the deepest existing ancestor
// of the item, with every symbolic link in it resolved, must still lie inside the workspace.
void ThrowIfEscapes(const std::string& root, const std::string& fullPath, const std::string& logicalPath) {
    const auto fail = [&] { throw DiffVariantUserException("Path escapes workspace: " + logicalPath); };
    if (logicalPath.starts_with('/')) fail();
    // The prefix test below compares text only: "/w/a/../../x" starts with "/w/" and would pass
    // it, so ".." has to be refused by segment.
    for (const std::string& segment : TextUtil::Split(logicalPath, '/')) {
        if (segment == "..") fail();
    }
    if (!IsSameOrBelow(fullPath, root)) fail();
    // The root may itself be reached through a link. If "/w" points to "/data/w", the ancestor
    // "/w/a" resolves to "/data/w/a" and must be compared with "/data/w", not "/w".
    const std::string realRoot = posix::RealPath(root).value_or(root);
    // Starts at the parent, so a link at the item itself is not judged here; ResolveWorkingFile
    // classifies it. For "/w/a/b/c.txt" with "b" missing, the walk passes over "/w/a/b" and tests
    // "/w/a".
    for (std::string ancestor = ParentOf(fullPath); IsSameOrBelow(ancestor, root); ancestor = ParentOf(ancestor)) {
        if (!posix::Lstat(ancestor)) {
            // Needed for a root of "/", whose parent is again "/": without the break the loop
            // would not end.
            if (ancestor == root) break;
            continue;
        }
        const auto real = posix::RealPath(ancestor);
        // An ancestor that exists but cannot be resolved, such as a dangling link, is refused as
        // well.
        if (!real || !IsSameOrBelow(*real, realRoot)) fail();
        break;
    }
}

} // namespace

DiffVariantFileEntry DiffVariantFileResolver::ResolveWorkingFile(const std::string& workspaceRoot,
                                                                 const DiffVariantRef& side,
                                                                 const std::string& logicalPath) {
    std::string root = workspaceRoot;
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    // A root of "/" gets no second slash, so "a" becomes "/a" and not "//a".
    const std::string fullPath = logicalPath.empty() ? root : (root == "/" ? "/" : root + "/") + logicalPath;
    ThrowIfEscapes(root, fullPath, logicalPath);

    DiffVariantFileEntry entry;
    entry.Ref = side;
    entry.LogicalPath = logicalPath;
    entry.WorkingPath = fullPath;
    // Following links first makes a link to a folder count as a directory; the item's own kind is
    // read only afterwards.
    const auto followed = posix::Stat(fullPath);
    if (followed && followed->kind == posix::FileKind::Directory) {
        entry.Exists = true;
        entry.IsDirectory = true;
        return entry;
    }
    const auto own = posix::Lstat(fullPath);
    if (!own) return entry;
    entry.Exists = true;
    // For a link to a regular file this is the target's size, yet the entry is still special
    // because the kind comes from the link. A dangling link has no target, so its own size is
    // used.
    entry.Bytes = static_cast<std::int64_t>(followed ? followed->size : own->size);
    entry.IsSpecial = own->kind != posix::FileKind::Regular;
    return entry;
}

DiffVariantFileEntry DiffVariantFileResolver::ResolveSnapshotFile(const DiffVariantRef& side,
                                                                  const std::string& logicalPath,
                                                                  const CancellationToken& cancel) {
    DiffVariantFileEntry entry;
    entry.Ref = side;
    entry.LogicalPath = logicalPath;
    ManifestDbReader reader(side.ManifestDbPath.value_or(""));
    ManifestDbSelection selection({logicalPath}, {});
    auto stream = side.HasTree ? reader.EnumerateFilesFromTree(side.SnapshotSeq, selection, cancel)
                               : reader.EnumerateFiles(side.SnapshotSeq, selection, side.IsWindowsSnapshot, cancel);
    // Read to the end: a folder kept as a tree object is checked against its hash only after its
    // last entry, so a row is trusted only once the walk has ended.
    while (auto row = stream.Next()) {
        // The first row wins; later ones are read only to bring the walk to its end.
        if (entry.Exists) continue;
        entry.Exists = true;
        // The stored spelling replaces the requested one, which can differ in letter case when the
        // snapshot ignores case.
        entry.LogicalPath = row->RelativePath;
        entry.Bytes = row->Bytes;
        entry.ContentHash = row->ContentHash;
    }
    return entry;
}

std::pair<DiffVariantFileEntry, DiffVariantFileEntry> DiffVariantFileResolver::ResolveTyped(
    const std::string& workspaceRoot, const DiffVariantRef& left, const DiffVariantRef& right, std::string_view typed,
    std::string& path, const CancellationToken& cancel) {
    std::optional<std::string> dbPath;
    std::vector<std::int64_t> seqs;
    std::optional<std::string> workingFolder;
    for (const DiffVariantRef* side : {&left, &right}) {
        if (side->Kind == DiffVariantRefKind::WorkingFolder) {
            workingFolder = workspaceRoot;
        } else if (side->CaseSensitive && side->HasTree && side->ManifestDbPath) {
            // One database path serves both sides: refs resolved under the same workspace root
            // share its manifest.db.
            dbPath = side->ManifestDbPath;
            seqs.push_back(side->SnapshotSeq);
        }
    }
    TypedSnapshotPaths typedPaths(dbPath, std::move(seqs), workingFolder);
    // Assigned before either lookup, so the caller's messages can name this path even if a lookup
    // throws.
    path = typedPaths.ResolveNormalized(typed, false, cancel);
    return {Resolve(workspaceRoot, left, path, cancel), Resolve(workspaceRoot, right, path, cancel)};
}

// The reason has no "Error: " prefix; DiffTextService::CheckMissingOrUnsupported adds it and
// derives the status from the same Exists flags. The directory and special tests can only match a
// working-folder side, since snapshot lookups leave both flags false.
std::optional<std::string> DiffVariantFileResolver::ValidateComparableFiles(const DiffVariantFileEntry& left,
                                                                            const DiffVariantFileEntry& right,
                                                                            const std::string& logicalPath) {
    if (left.Exists) {
        if (!right.Exists) return "file not found on right side: " + logicalPath;
        if (left.IsDirectory) return "path is a directory on left side: " + logicalPath;
        if (right.IsDirectory) return "path is a directory on right side: " + logicalPath;
        if (left.IsSpecial) return "path is not a regular file on left side: " + logicalPath;
        if (right.IsSpecial) return "path is not a regular file on right side: " + logicalPath;
        return std::nullopt;
    }
    if (right.Exists) return "file not found on left side: " + logicalPath;
    return "file not found on either side: " + logicalPath;
}

} // namespace kavel
