#pragma once
// A unified text diff of one workspace-relative file between two sides (snapshot or working folder).
// Snapshot sides are copied out of the chunk store into a private folder under
// .kavel/tmp/diff-text/, which is removed when the call ends, whatever the way out.

#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffTextProgress.h"
#include "core/Features/Diff/DiffTextRequest.h"
#include "core/Features/Diff/DiffTextResult.h"
#include "core/Features/Diff/DiffVariantFileEntry.h"

namespace kavel {

class DiffTextService {
public:
    static constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

    // Outcomes a user can cause come back as results (statuses 2 to 8). Throws: the path
    // normaliser's InvalidOperationError; side lookup errors of the manifest reader; database, file
    // system and decompression errors; OperationCanceledError. The temporary folder is gone before
    // any of them reaches the caller.
    DiffTextResult Diff(const DiffTextRequest& request, const DiffTextProgressSink& sink,
                        const CancellationToken& token) const;

    // The first refusal that applies to the two looked-up entries, or nothing.
    static std::optional<DiffTextResult> CheckMissingOrUnsupported(const DiffVariantFileEntry& left,
                                                                  const DiffVariantFileEntry& right,
                                                                  const std::string& path);

    // A path holding the side's bytes: the working file itself, or a copy of the snapshot file named
    // fileName inside tempFolder (created new, mode 0600). Throws DiffVariantUserException when the
    // copy's length differs from the stored size.
    static std::string MaterializeReadableFile(const std::string& workspaceRoot, const DiffVariantFileEntry& entry,
                                               const std::string& tempFolder, const std::string& fileName,
                                               DiffTextProgressPhase phase, const DiffTextProgressSink& sink,
                                               const CancellationToken& token);
};

} // namespace kavel
