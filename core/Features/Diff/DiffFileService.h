#pragma once
// Is the regular file at one workspace-relative path the same on two sides (working folder or
// snapshot)? Decided by byte count and BLAKE3 content hash: a snapshot side uses the stored hash, a
// working-folder side is hashed on the fly. Comparing the working folder with itself is refused.

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffFileProgress.h"
#include "core/Features/Diff/DiffFileRequest.h"
#include "core/Features/Diff/DiffFileResult.h"

namespace kavel {

class DiffFileService {
public:
    static constexpr std::size_t kHashBufferBytes = 1024 * 1024;

    // User errors (side or path problems, missing files, folders, non-regular files, both sides the
    // working folder) come back as results with IsSuccess() false. Throws: the path normaliser's
    // InvalidOperationError for a bad path; the manifest reader's lookup errors; I/O errors while
    // hashing a working file; InvalidOperationError "Working file path is missing.";
    // OperationCanceledError.
    DiffFileResult Diff(const DiffFileRequest& request, const DiffFileProgressSink& sink,
                        const CancellationToken& token) const;
};

} // namespace kavel
