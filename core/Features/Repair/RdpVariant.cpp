/*
 * Finds a coding variant by its kind text in the fixed table All, and prints a variant's fields.
 */
#include "core/Features/Repair/RdpVariant.h"

#include "core/Common/Base/Errors.h"

namespace kavel {

const RdpVariant* RdpVariant::TryFromKind(std::string_view kind) noexcept {
    for (const auto& variant : All) {
        // The pointer refers to an element of the static table, so it stays valid and the caller
        // does not own it.
        if (variant.Kind == kind) return &variant;
    }
    return nullptr;
}

const RdpVariant& RdpVariant::FromKind(std::string_view kind) {
    // Sharing the lookup makes both functions accept exactly the same texts.
    if (const RdpVariant* variant = TryFromKind(kind)) return *variant;
    throw ArgumentError("Unknown RDP variant: " + std::string(kind), "kind");
}

std::string RdpVariant::ToString() const {
    return "RdpVariant { Kind = " + std::string(Kind) + ", SegmentCount = " + std::to_string(SegmentCount) +
           ", DataShardCount = " + std::to_string(DataShardCount) +
           ", ParityShardCount = " + std::to_string(ParityShardCount) +
           ", TotalShardCount = " + std::to_string(TotalShardCount()) + " }";
}

} // namespace kavel
