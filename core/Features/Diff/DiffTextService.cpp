#include "core/Features/Diff/DiffTextService.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/ScratchFolder.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Text/SizeFormatter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ZstdCasChunkStore.h"
#include "core/Features/Diff/DiffTextProgressReporter.h"
#include "core/Features/Diff/DiffVariantFileResolver.h"
#include "core/Features/Diff/DiffVariantRefResolver.h"
#include "core/Features/Diff/DiffVariantUserException.h"
#include "core/Features/Diff/LineDiffEngine.h"
#include "core/Features/Diff/LineIndexBuilder.h"
#include "core/Features/Diff/UnifiedDiffRenderer.h"

// A text diff, step by step:
//  1. Normalise the path (errors propagate); report Resolving.
//  2. Resolve both sides and look the path up on each; refuse two working-folder sides, missing
//     files, folders and non-regular files, then files above MaxBytes. Two snapshot sides with the
//     same stored content hash are equal without reading anything.
//  3. Create a private folder diff-text/<32 hex digits> (mode 0700) in .kavel/tmp, or where the
//     workspace cannot be written in the system temporary folder (ScratchFolder.h), and copy each
//     snapshot side's file into it (mode 0600, created new); a working file is read in place.
//  4. Index the left file, then the right (binary and too-many-lines refusals, left first).
//  5. Line diff, then, when anything differs, the unified rendering with the labels
//     "left:<side>/<path>" and "right:<side>/<path>" (quoted as a whole when they hold a control
//     character, TerminalText).
//  6. The private folder is removed on every way out (result, error or cancellation).
// A DiffVariantUserException from step 2 on becomes an Error result with "Error: " + its message.

namespace kavel {

namespace {

constexpr const char* kLeftFileName = "left.tmp";
constexpr const char* kRightFileName = "right.tmp";

DiffTextResult Refusal(DiffTextStatus status, std::string message) {
    DiffTextResult result;
    result.Status = status;
    result.Message = std::move(message);
    return result;
}

// The per-call folder diff-text/<32 hex digits> of the scratch space (.kavel/tmp, or the system
// temporary folder where the workspace cannot be written). Removes its two files and itself when
// destroyed, through the folder's descriptor; failures of the removal are ignored.
class PrivateTempFolder {
public:
    explicit PrivateTempFolder(const std::string& workspaceRoot)
        : m_folder(workspaceRoot, "diff-text", [] { return RandomHex::Create32(); }, 0700) {}
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
    ~PrivateTempFolder() { m_folder.Remove(); }
    const std::string& Path() const noexcept { return m_folder.Path(); }

private:
    ScratchFolder m_folder;
};

const char* SideWord(bool left) { return left ? "left" : "right"; }

} // namespace

std::optional<DiffTextResult> DiffTextService::CheckMissingOrUnsupported(const DiffVariantFileEntry& left,
                                                                         const DiffVariantFileEntry& right,
                                                                         const std::string& path) {
    const std::optional<std::string> reason = DiffVariantFileResolver::ValidateComparableFiles(left, right, path);
    if (!reason) return std::nullopt;
    DiffTextStatus status = DiffTextStatus::Error;  // both exist: a folder or a non-regular file
    if (!left.Exists) {
        status = right.Exists ? DiffTextStatus::LeftMissing : DiffTextStatus::BothMissing;
    } else if (!right.Exists) {
        status = DiffTextStatus::RightMissing;
    }
    return Refusal(status, "Error: " + *reason);
}

std::string DiffTextService::MaterializeReadableFile(const std::string& workspaceRoot, const DiffVariantFileEntry& entry,
                                                     const std::string& tempFolder, const std::string& fileName,
                                                     DiffTextProgressPhase phase, const DiffTextProgressSink& sink,
                                                     const CancellationToken& token) {
    if (entry.Ref.Kind == DiffVariantRefKind::WorkingFolder) {
        if (!entry.WorkingPath) throw InvalidOperationError("Working file path is missing.");
        return *entry.WorkingPath;
    }
    DiffTextProgressReporter reporter(sink);
    const std::string target = tempFolder + "/" + fileName;
    posix::UniqueFd fd = posix::OpenFile(target, posix::OpenMode::CreateNew, 0600, posix::FollowLinks::No);
    DiffTextProgress progress;
    progress.Phase = phase;
    progress.TotalBytes = entry.Bytes;
    reporter.Report(progress, true);
    if (entry.Bytes == 0) {
        reporter.Report(progress, true);
        return target;
    }
    ZstdCasChunkStore store(KavelPaths::GetCasStoreRoot(workspaceRoot), 4);
    ManifestDbReader reader(entry.Ref.ManifestDbPath.value_or(""));
    std::int64_t written = 0;
    auto chunks = reader.EnumerateContentChunks(entry.ContentHash.value_or(""), token);
    while (auto row = chunks.Next()) {
        token.ThrowIfCancellationRequested();
        const std::vector<std::uint8_t> bytes = store.LoadChunk(
            row->ChunkId, row->ChunkLen > 0 ? static_cast<std::uint64_t>(row->ChunkLen) : kUnknownChunkLengthCap,
            ChunkCheck::Id, token);
        posix::WriteAll(fd.Get(), bytes.data(), bytes.size(), target);
        written += static_cast<std::int64_t>(bytes.size());
        progress.CurrentBytes = written;
        reporter.Report(progress, false);
    }
    progress.CurrentBytes = written;
    reporter.Report(progress, true);
    if (written != entry.Bytes) {
        throw DiffVariantUserException("Materialized snapshot file size mismatch: " + entry.LogicalPath + " (" +
                                       std::to_string(written) + " != " + std::to_string(entry.Bytes) + ").");
    }
    return target;
}

DiffTextResult DiffTextService::Diff(const DiffTextRequest& request, const DiffTextProgressSink& sink,
                                     const CancellationToken& token) const {
    const DiffTextOptions& options = request.Options;
    const std::string root = PathText::NormalizeRoot(request.WorkspaceRoot);
    // The typed path until both sides are known; then the path read from it (ResolveTyped).
    std::string path = request.Path;
    DiffTextProgressReporter reporter(sink);
    DiffTextProgress progress;
    progress.Phase = DiffTextProgressPhase::Resolving;
    reporter.Report(progress, true);
    try {
        const DiffVariantRef leftRef = DiffVariantRefResolver::Resolve(root, request.SpaceName, request.LeftRef, token);
        const DiffVariantRef rightRef = DiffVariantRefResolver::Resolve(root, request.SpaceName, request.RightRef, token);
        if (leftRef.Kind == DiffVariantRefKind::WorkingFolder && rightRef.Kind == DiffVariantRefKind::WorkingFolder) {
            return Refusal(DiffTextStatus::Error, "Error: comparing working folder to working folder is not supported.");
        }
        const auto [left, right] = DiffVariantFileResolver::ResolveTyped(
            root, leftRef, rightRef, request.Path, path, token);
        if (auto refusal = CheckMissingOrUnsupported(left, right, path)) return *refusal;

        if (options.MaxBytes >= 1) {
            for (const auto* entry : {&left, &right}) {
                if (entry->Bytes <= options.MaxBytes) continue;
                return Refusal(DiffTextStatus::TooLarge, std::string("Error: file is too large on ") +
                                                             SideWord(entry == &left) + " side: " + path + " (" +
                                                             SizeFormatter::FormatBytes(entry->Bytes) + " > max " +
                                                             SizeFormatter::FormatBytes(options.MaxBytes) +
                                                             "). Use --max-bytes to override.");
            }
        }
        if (leftRef.Kind == DiffVariantRefKind::Snapshot && rightRef.Kind == DiffVariantRefKind::Snapshot &&
            left.ContentHash && !TextUtil::IsBlank(*left.ContentHash) && left.ContentHash == right.ContentHash) {
            progress = DiffTextProgress{};
            progress.Phase = DiffTextProgressPhase::Done;
            reporter.Report(progress, true);
            return Refusal(DiffTextStatus::Equal, "No differences.");
        }

        PrivateTempFolder folder(root);
        const std::string leftFile = MaterializeReadableFile(root, left, folder.Path(), kLeftFileName,
                                                             DiffTextProgressPhase::MaterializingLeft, sink, token);
        const std::string rightFile = MaterializeReadableFile(root, right, folder.Path(), kRightFileName,
                                                              DiffTextProgressPhase::MaterializingRight, sink, token);

        std::optional<LineIndex> indexes[2];
        const std::string* files[2] = {&leftFile, &rightFile};
        for (int side = 0; side < 2; ++side) {
            const bool isLeft = side == 0;
            LineIndexBuildResult built = LineIndexBuilder::Build(
                *files[side], options.MaxLines,
                isLeft ? DiffTextProgressPhase::IndexingLeft : DiffTextProgressPhase::IndexingRight, sink, token);
            if (built.IsBinary) {
                return Refusal(DiffTextStatus::Binary,
                               std::string("Error: file is binary on ") + SideWord(isLeft) + " side: " + path);
            }
            if (built.TooManyLines) {
                return Refusal(DiffTextStatus::TooManyLines,
                               std::string("Error: too many lines on ") + SideWord(isLeft) + " side: " + path + " (" +
                                   TextUtil::FormatGrouped(built.LineCount) + " > max " +
                                   TextUtil::FormatGrouped(options.MaxLines) + "). Use --max-lines to override.");
            }
            indexes[side] = std::move(built.Index);
        }

        LineDiffOptions lineOptions;
        lineOptions.ExactLines = options.ExactLines;
        lineOptions.MaxAnchors = options.MaxAnchors;
        lineOptions.TimeoutMs = options.TimeoutMs;
        progress = DiffTextProgress{};
        progress.Phase = DiffTextProgressPhase::Diffing;
        reporter.Report(progress, true);
        const LineDiffResult diff = LineDiffEngine::Diff(*indexes[0], *indexes[1], lineOptions, sink, token);

        progress = DiffTextProgress{};
        progress.Phase = DiffTextProgressPhase::Done;
        progress.TimedOut = diff.TimedOut;
        bool changed = false;
        for (const DiffSegment& segment : diff.Segments) changed = changed || segment.Kind != DiffSegmentKind::Equal;
        if (!changed) {
            reporter.Report(progress, true);
            DiffTextResult result = Refusal(DiffTextStatus::Equal, "No differences.");
            result.TimedOut = diff.TimedOut;
            return result;
        }
        UnifiedDiffOptions renderOptions;
        renderOptions.ContextLines = options.ContextLines;
        renderOptions.MaxHunks = options.MaxHunks;
        renderOptions.MaxOutputLines = options.MaxOutputLines;
        // The labels name the file: quoted as every name kavel prints (the lines stay the file's own).
        renderOptions.LeftLabel = TerminalText::Quote("left:" + leftRef.Display + "/" + path);
        renderOptions.RightLabel = TerminalText::Quote("right:" + rightRef.Display + "/" + path);
        UnifiedDiffRenderResult rendered =
            UnifiedDiffRenderer::Render(*indexes[0], *indexes[1], diff.Segments, renderOptions, sink, token);
        progress.OutputTruncated = rendered.OutputTruncated;
        reporter.Report(progress, true);

        DiffTextResult result;
        result.Status = DiffTextStatus::Different;
        result.Message = rendered.OutputTruncated ? "Differences found. Output was truncated." : "Differences found.";
        result.DiffText = std::move(rendered.Text);
        result.TimedOut = diff.TimedOut;
        result.OutputTruncated = rendered.OutputTruncated;
        result.MaxHunksReached = rendered.MaxHunksReached;
        result.MaxOutputLinesReached = rendered.MaxOutputLinesReached;
        return result;
    } catch (const DiffVariantUserException& error) {
        return Refusal(DiffTextStatus::Error, std::string("Error: ") + error.what());
    }
}

} // namespace kavel
