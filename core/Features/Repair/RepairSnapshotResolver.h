#pragma once
// Resolves a user's snapshot selector in one space: "@N" is the N-th newest completed snapshot
// ("@0" the newest); anything else is a full snapshot id or a unique id prefix.

#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

class RepairSnapshotResolver {
public:
    // Errors: blank space -> ArgumentError "Space must not be null or empty." naming space; blank
    // selector -> "Selector must not be null or empty." naming selector. The selector is read by
    // SnapshotSelectorSyntax::kRepair (trimmed, one pair of quotes removed): "@" alone -> ArgumentError
    // "Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc."; "@" and no
    // 32-bit number -> "Invalid snapshot selector '<selector>'. Use '@0' for latest, '@1' for
    // previous, etc."; a negative one -> "Invalid snapshot selector '<selector>'. '@N' must be >= 0."
    // (these three without a parameter name). The reader's errors pass through. The result carries
    // the caller's space.
    static RepairSnapshotRef Resolve(ManifestDbReader& reader, const std::string& space, const std::string& selector,
                                     const CancellationToken& token = {});
};

} // namespace kavel
