#pragma once
// Lists the repair sets of repair.db, of one space or of all, whatever their status. Reads only
// repair.db and creates nothing.

#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Repair/RepairDbRows.h"

namespace kavel {

struct RepairStatusRequest {
    std::string WorkspaceRoot;
    std::optional<std::string> Space;  // absent or blank: every space
    bool operator==(const RepairStatusRequest&) const = default;
};

struct RepairStatusResult {
    // By space, then source snapshot id descending, then id.
    std::vector<RepairSetSummary> Sets;
    bool operator==(const RepairStatusResult&) const = default;
};

class RepairStatusService {
public:
    // Errors: a blank root (ArgumentError naming request); a repair.db of another version; SQLite
    // errors; cancellation. No repair.db: an empty list.
    RepairStatusResult GetStatus(const RepairStatusRequest& request, const CancellationToken& token = {}) const;
};

} // namespace kavel
