#include "core/Features/Diff/DiffFileService.h"

#include <memory>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Diff/DiffFileProgressReporter.h"
#include "core/Features/Diff/DiffVariantFileResolver.h"
#include "core/Features/Diff/DiffVariantRefResolver.h"
#include "core/Features/Diff/DiffVariantUserException.h"

// A comparison, step by step:
//  1. Normalise the path (errors propagate). From here on a DiffVariantUserException becomes an
//     Error result with "Error: " + its message.
//  2. Resolve the left side, then the right; two working-folder sides are refused.
//  3. Look the path up on both sides; a missing side, a folder or a non-regular file ends the
//     comparison with a result that carries the sides without hashes.
//  4. Build both sides (a working-folder side is hashed now, left before right).
//  5. Identical when the sizes are equal and the hashes are equal (a blank left hash never is).

namespace kavel {

namespace {

constexpr const char* kHashAlgorithm = "blake3";

DiffFileResult ErrorResult(const std::string& path, const std::string& message) {
    DiffFileResult result;
    result.Status = DiffFileStatus::Error;
    result.Message = message;
    result.LogicalPath = path;
    return result;
}

DiffFileSide ToSideWithoutHash(const DiffVariantFileEntry& entry) {
    DiffFileSide side;
    side.Ref = entry.Ref.Display;
    side.LogicalPath = entry.LogicalPath;
    side.Exists = entry.Exists;
    side.Bytes = entry.Bytes;
    if (entry.Exists) side.HashAlgorithm = kHashAlgorithm;
    side.ContentHash = entry.ContentHash;
    return side;
}

DiffFileResult MissingOrError(const std::string& path, const std::string& message, const DiffVariantFileEntry& left,
                              const DiffVariantFileEntry& right) {
    DiffFileResult result;
    if (left.Exists && right.Exists) {
        result.Status = DiffFileStatus::Error;
    } else if (left.Exists) {
        result.Status = DiffFileStatus::RightMissing;
    } else if (right.Exists) {
        result.Status = DiffFileStatus::LeftMissing;
    } else {
        result.Status = DiffFileStatus::BothMissing;
    }
    result.Message = "Error: " + message;
    result.LogicalPath = path;
    result.Left = ToSideWithoutHash(left);
    result.Right = ToSideWithoutHash(right);
    return result;
}

// BLAKE3 of a working file, read once in 1 MiB pieces. The file is opened without following a final
// symbolic link (the lookup refused links already; this closes the gap if one appeared since).
std::string ComputeWorkingHash(const std::string& fullPath, std::int64_t totalBytes, DiffFileProgressPhase phase,
                               const DiffFileProgressSink& sink, const CancellationToken& token) {
    DiffFileProgressReporter reporter(sink);
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    auto buffer = std::make_unique<std::uint8_t[]>(DiffFileService::kHashBufferBytes);
    posix::UniqueFd fd = posix::OpenFile(fullPath, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
    std::int64_t done = 0;
    bool first = true;
    for (;;) {
        reporter.Report(DiffFileProgress{phase, done, totalBytes}, first);
        first = false;
        token.ThrowIfCancellationRequested();
        const std::size_t read = posix::ReadSome(fd.Get(), buffer.get(), DiffFileService::kHashBufferBytes, fullPath);
        if (read == 0) break;
        hasher.Append(std::span<const std::uint8_t>(buffer.get(), read));
        done += static_cast<std::int64_t>(read);
    }
    reporter.Report(DiffFileProgress{phase, done, totalBytes}, true);
    return hasher.FinalizeHexAndReset();
}

DiffFileSide BuildSide(const DiffVariantFileEntry& entry, bool isLeft, const DiffFileProgressSink& sink,
                       const CancellationToken& token) {
    DiffFileSide side;
    side.Ref = entry.Ref.Display;
    side.LogicalPath = entry.LogicalPath;
    side.Exists = true;
    side.Bytes = entry.Bytes;
    side.HashAlgorithm = kHashAlgorithm;
    if (entry.Ref.Kind == DiffVariantRefKind::Snapshot) {
        side.ContentHash = entry.ContentHash;
        return side;
    }
    if (!entry.WorkingPath) throw InvalidOperationError("Working file path is missing.");
    side.ContentHash = ComputeWorkingHash(*entry.WorkingPath, entry.Bytes,
                                          isLeft ? DiffFileProgressPhase::HashingLeft : DiffFileProgressPhase::HashingRight,
                                          sink, token);
    return side;
}

} // namespace

DiffFileResult DiffFileService::Diff(const DiffFileRequest& request, const DiffFileProgressSink& sink,
                                     const CancellationToken& token) const {
    const std::string root = PathText::NormalizeRoot(request.WorkspaceRoot);
    // The typed path until both sides are known; then the path read from it (ResolveTyped).
    std::string path = request.Path;
    DiffFileProgressReporter reporter(sink);
    try {
        reporter.Report(DiffFileProgress{DiffFileProgressPhase::Resolving, 0, 0}, true);
        const DiffVariantRef leftRef = DiffVariantRefResolver::Resolve(root, request.SpaceName, request.LeftRef, token);
        const DiffVariantRef rightRef = DiffVariantRefResolver::Resolve(root, request.SpaceName, request.RightRef, token);
        if (leftRef.Kind == DiffVariantRefKind::WorkingFolder && rightRef.Kind == DiffVariantRefKind::WorkingFolder) {
            return ErrorResult(path, "Error: comparing working folder to working folder is not supported.");
        }
        const auto [leftEntry, rightEntry] = DiffVariantFileResolver::ResolveTyped(
            root, leftRef, rightRef, request.Path, path, token);
        if (auto message = DiffVariantFileResolver::ValidateComparableFiles(leftEntry, rightEntry, path)) {
            return MissingOrError(path, *message, leftEntry, rightEntry);
        }
        DiffFileSide left = BuildSide(leftEntry, true, sink, token);
        DiffFileSide right = BuildSide(rightEntry, false, sink, token);
        const bool identical = left.Bytes == right.Bytes && left.ContentHash && !TextUtil::IsBlank(*left.ContentHash) &&
                               left.ContentHash == right.ContentHash;
        reporter.Report(DiffFileProgress{DiffFileProgressPhase::Done, 0, 0}, true);
        DiffFileResult result;
        result.Status = identical ? DiffFileStatus::Equal : DiffFileStatus::Different;
        result.Message = identical ? "Files are identical." : "Files are different.";
        result.LogicalPath = path;
        result.Left = std::move(left);
        result.Right = std::move(right);
        return result;
    } catch (const DiffVariantUserException& error) {
        return ErrorResult(path, std::string("Error: ") + error.what());
    }
}

} // namespace kavel
