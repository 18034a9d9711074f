#pragma once
// Steps shared by the repair services: the request check, opening manifest.db and reporting.

#include <memory>
#include <optional>
#include <string>

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Repair/RepairProgress.h"

namespace kavel {

class RepairServiceSupport {
public:
    // Blank root, space or selector: ArgumentError "Workspace root must not be null or empty.",
    // "Space must not be null or empty." or "Selector must not be null or empty.", naming request.
    // A space or selector left out is not checked.
    static void ValidateRequest(const std::string& workspaceRoot, const std::optional<std::string>& space,
                                const std::optional<std::string>& selector);

    // A reader on the workspace's manifest.db; none there: FileNotFoundError "ManifestDB not found."
    // naming the path.
    static std::unique_ptr<ManifestDbReader> OpenManifest(const std::string& workspaceRoot);

    // Reports a value to the sink when there is one.
    static void Report(const RepairProgressSink& progress, RepairProgressStage stage, std::string message,
                       std::int64_t current = 0, std::int64_t total = 0, std::int64_t currentBytes = 0,
                       std::int64_t totalBytes = 0, bool isFinal = false);
};

} // namespace kavel
