/*
 * Shared first steps and progress reporting for repair services: request texts are checked before
 * the manifest is opened, and progress goes straight to the caller's sink.
 */
#include "core/Features/Repair/RepairServiceSupport.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

void RepairServiceSupport::ValidateRequest(const std::string& workspaceRoot, const std::optional<std::string>& space,
                                           const std::optional<std::string>& selector) {
    // Checks stop at the first failure; an absent space or selector passes, while one that is
    // present but blank is refused.
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("Workspace root must not be null or empty.", "request");
    if (space && TextUtil::IsBlank(*space)) throw ArgumentError("Space must not be null or empty.", "request");
    if (selector && TextUtil::IsBlank(*selector)) throw ArgumentError("Selector must not be null or empty.", "request");
}

std::unique_ptr<ManifestDbReader> RepairServiceSupport::OpenManifest(const std::string& workspaceRoot) {
    const auto path = KavelPaths::GetManifestDbPath(workspaceRoot);
    // Lstat looks at the name itself, so a dangling link passes this check and is left to the
    // reader.
    if (!posix::Lstat(path)) throw FileNotFoundError("ManifestDB not found.", 0, path);
    return std::make_unique<ManifestDbReader>(path);
}

void RepairServiceSupport::Report(const RepairProgressSink& progress, RepairProgressStage stage, std::string message,
                                  std::int64_t current, std::int64_t total, std::int64_t currentBytes,
                                  std::int64_t totalBytes, bool isFinal) {
    // An empty sink turns reporting off. Otherwise the sink runs inside this call, and an
    // exception leaving it reaches the caller: in the write phase of a repair run that triggers
    // the rollback.
    if (!progress) return;
    RepairProgress value;
    value.Stage = stage;
    value.Current = current;
    value.Total = total;
    value.CurrentBytes = currentBytes;
    value.TotalBytes = totalBytes;
    value.Message = std::move(message);
    value.IsFinal = isFinal;
    progress(value);
}

} // namespace kavel
