#include "core/Features/Diff/DiffVariantRefResolver.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Diff/DiffVariantUserException.h"

// Side grammar, in order:
//  1. "." / "./" / ".\" (trimmed): the working folder; nothing else is touched.
//  2. A token that names an existing item (relative to the workspace root, or absolute) is refused:
//     a path is not a side. This comes before any lookup.
//  3. manifest.db must exist.
//  4. "@N" (N a non-negative 32-bit integer, white space and a sign allowed): the N-th newest
//     completed snapshot; anything else starting with '@' is refused.
//  5. Otherwise an exact id, else a unique id prefix (any status).
//  6. The snapshot's flags and tree come from its tree metadata (older databases without the case
//     and tree columns: from its plain metadata); a snapshot that is not complete is refused.

namespace kavel {

std::string DiffVariantRef::ToString() const {
    auto flag = [](bool b) { return b ? std::string("True") : std::string("False"); };
    return std::string("DiffVariantRef { Kind = ") + (Kind == DiffVariantRefKind::Snapshot ? "Snapshot" : "WorkingFolder") +
           ", Token = " + Token + ", Display = " + Display + ", ManifestDbPath = " + ManifestDbPath.value_or("") +
           ", SnapshotSeq = " + std::to_string(SnapshotSeq) + ", SnapshotId = " + SnapshotId.value_or("") +
           ", IsWindowsSnapshot = " + flag(IsWindowsSnapshot) + ", CaseSensitive = " + flag(CaseSensitive) +
           ", HasTree = " + flag(HasTree) + " }";
}

bool DiffVariantRefResolver::IsDotToken(std::string_view token) {
    const std::string_view trimmed = TextUtil::TrimView(token);
    return trimmed == "." || trimmed == "./" || trimmed == ".\\";
}

namespace {


bool NamesExistingItem(const std::string& workspaceRoot, const std::string& token) {
    if (TextUtil::IsBlank(token)) return false;
    const std::string path = PathText::ToFullPathIfRelative(workspaceRoot, token);
    try {
        return posix::Lstat(path).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

ManifestSnapshotTreeMeta DiffVariantRefResolver::ReadSnapshotMeta(ManifestDbReader& reader, std::int64_t seq,
                                                                   const CancellationToken& cancel) {
    try {
        return reader.GetSnapshotTreeMeta(seq, cancel);
    } catch (const InvalidOperationError& error) {
        if (!TextUtil::Contains(error.what(), "missing required snapshot columns")) throw;
    }
    const ManifestSnapshotMeta plain = reader.GetSnapshotMeta(seq, cancel);
    ManifestSnapshotTreeMeta meta;
    meta.Seq = plain.Seq;
    meta.Space = plain.Space;
    meta.SnapshotId = plain.SnapshotId;
    meta.IsWindows = plain.IsWindows;
    meta.CaseSensitive = !plain.IsWindows;
    meta.Status = plain.Status;
    return meta;
}

DiffVariantRef DiffVariantRefResolver::Resolve(const std::string& workspaceRoot, const std::string& spaceName,
                                               const std::string& token, const CancellationToken& cancel) {
    const std::string trimmed = TextUtil::Trim(token);
    if (IsDotToken(trimmed)) {
        DiffVariantRef side;
        side.Kind = DiffVariantRefKind::WorkingFolder;
        side.Token = token;
        side.Display = ".";
        return side;
    }
    if (NamesExistingItem(workspaceRoot, token)) {
        throw DiffVariantUserException(
            "Path input is not supported for diff-file/diff-text. Use '.' for working folder, or a snapshot selector "
            "(<id|@N>). Input: " +
            token);
    }
    const std::string dbPath = KavelPaths::GetManifestDbPath(workspaceRoot);
    if (!posix::Stat(dbPath)) throw DiffVariantUserException("manifest.db not found: " + dbPath);
    ManifestDbReader reader(dbPath);

    const auto parsed = SnapshotSelectorSyntax::Parse(token, SnapshotSelectorSyntax::kDiff);
    if (parsed.Form == ParsedSnapshotSelector::Kind::Invalid) throw DiffVariantUserException(parsed.Text);
    const ManifestSnapshotRef found = reader.ResolveSelector(spaceName, parsed, cancel);

    DiffVariantRef side;
    side.Kind = DiffVariantRefKind::Snapshot;
    side.Token = token;
    side.Display = token;
    side.ManifestDbPath = reader.DbPath();
    side.SnapshotSeq = found.Seq;
    const ManifestSnapshotTreeMeta meta = ReadSnapshotMeta(reader, found.Seq, cancel);
    side.SnapshotId = meta.SnapshotId;
    side.IsWindowsSnapshot = meta.IsWindows;
    side.CaseSensitive = meta.CaseSensitive;
    side.HasTree = !TextUtil::IsBlank(meta.RootTreeHash);
    const std::optional<std::int32_t> status = meta.Status;
    if (status && !IsCompleteStatus(*status)) {
        throw DiffVariantUserException("Snapshot '" + side.SnapshotId.value_or(found.SnapshotId) +
                                       "' is not finalized (status=" + std::to_string(*status) + ").");
    }
    return side;
}

} // namespace kavel
