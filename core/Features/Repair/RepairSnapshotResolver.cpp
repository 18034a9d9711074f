/*
 * Turns a selector typed by the user into a snapshot reference, leaving the syntax to the parser
 * and the lookup to the manifest reader.
 */
#include "core/Features/Repair/RepairSnapshotResolver.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"

namespace kavel {

RepairSnapshotRef RepairSnapshotResolver::Resolve(ManifestDbReader& reader, const std::string& space,
                                                  const std::string& selector, const CancellationToken& token) {
    if (TextUtil::IsBlank(space)) throw ArgumentError("Space must not be null or empty.", "space");
    if (TextUtil::IsBlank(selector)) throw ArgumentError("Selector must not be null or empty.", "selector");
    const auto found =
        reader.ResolveSelector(space, SnapshotSelectorSyntax::Parse(selector, SnapshotSelectorSyntax::kRepair), token);
    // The space is the caller's text, while the sequence number and full id come from the row
    // found.
    return RepairSnapshotRef{found.Seq, space, found.SnapshotId};
}

} // namespace kavel
