#pragma once
// Turns a side token into a resolved side: "." (or "./", ".\") for the working folder, "@N" for the
// N-th newest completed snapshot of the space, or a snapshot id or unique id prefix.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotRows.h"
#include "core/Features/Diff/DiffVariantRef.h"

namespace kavel {

class ManifestDbReader;

class DiffVariantRefResolver {
public:
    DiffVariantRefResolver() = delete;

    // workspaceRoot: full path; spaceName: the space the token names snapshots of (already resolved).
    // Throws DiffVariantUserException for a token that names an existing item (a path given as a
    // side), a missing manifest.db, a malformed "@" selector and a snapshot that is not complete.
    // Errors of the snapshot lookup itself (no match, ambiguous prefix, selector out of range) pass
    // through from the manifest reader as InvalidOperationError.
    static DiffVariantRef Resolve(const std::string& workspaceRoot, const std::string& spaceName,
                                  const std::string& token, const CancellationToken& cancel);

    // The token, trimmed of white space, is ".", "./" or ".\".
    static bool IsDotToken(std::string_view token);

    // The flags, tree and status of the snapshot of seq as a side reads them: its tree metadata, or,
    // in a database without the case and tree columns, its plain metadata (names case-sensitive
    // unless saved on Windows, no root tree). The reader's other errors pass through.
    static ManifestSnapshotTreeMeta ReadSnapshotMeta(ManifestDbReader& reader, std::int64_t seq,
                                                     const CancellationToken& cancel);
};

} // namespace kavel
