/*
 * Answers a status request from repair.db alone: the request and folder layout are checked first,
 * and the database is opened only when it exists, so its absence gives an empty list.
 */
#include "core/Features/Repair/RepairStatusService.h"

#include "core/Features/Repair/RepairDb.h"
#include "core/Features/Repair/RepairLayout.h"
#include "core/Features/Repair/RepairServiceSupport.h"

namespace kavel {

RepairStatusResult RepairStatusService::GetStatus(const RepairStatusRequest& request, const CancellationToken& token) const {
    RepairServiceSupport::ValidateRequest(request.WorkspaceRoot, std::nullopt, std::nullopt);
    RepairLayout::EnsureNoLinkedFolders(request.WorkspaceRoot);
    if (!RepairDb::Exists(request.WorkspaceRoot)) return {};
    RepairDb db(request.WorkspaceRoot, RepairDbOpenMode::ReadOnly);
    // An absent space goes on as an empty string.
    return {db.ListRepairSetSummaries(request.Space.value_or(""), token)};
}

} // namespace kavel
