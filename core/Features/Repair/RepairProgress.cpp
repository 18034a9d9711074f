/*
 * Gives a progress report its display text, from its own message or else from a table indexed by
 * stage value.
 */
#include "core/Features/Repair/RepairProgress.h"

#include <array>

#include "core/Common/Text/TextUtil.h"

namespace kavel {

std::string_view RepairProgress::StageText(RepairProgressStage stage) noexcept {
    // The order must follow the enum's values: Planning is 4 and finds "planning" at index 4.
    static constexpr std::array<std::string_view, 15> kTexts = {
        "starting",
        "resolving snapshot",
        "enumerating source chunks",
        "checking source chunks",
        "planning",
        "creating RepairSet",
        "writing repair groups",
        "writing repair tapes",
        "checking repair metadata",
        "checking repair CAS chunks",
        "inspecting normal CAS",
        "reconstructing damaged chunks",
        "writing repaired chunks",
        "pruning",
        "completed",
    };
    const auto index = static_cast<std::int32_t>(stage);
    // A cast can put any int32 value into the enum, so both bounds are checked before indexing.
    if (index < 0 || index >= static_cast<std::int32_t>(kTexts.size())) return "repair";
    return kTexts[static_cast<std::size_t>(index)];
}

std::string RepairProgress::DisplayText() const {
    if (Message && !TextUtil::IsBlank(*Message)) return TextUtil::Trim(*Message);
    return std::string(StageText(Stage));
}

} // namespace kavel
