/*
 * Turns a progress value and its phase into one line of readable text.
 */
#include "core/Features/Diff/DiffProgress.h"

namespace kavel {

std::string ToString(DiffProgressPhase phase) {
    switch (phase) {
    case DiffProgressPhase::LoadingLeft: return "LoadingLeft";
    case DiffProgressPhase::LoadingRight: return "LoadingRight";
    case DiffProgressPhase::Comparing: return "Comparing";
    case DiffProgressPhase::Finalizing: return "Finalizing";
    case DiffProgressPhase::Done: return "Done";
    }
    // Reached only for a number that has no named phase, which prints as its digits: 9 gives "9".
    return std::to_string(static_cast<std::int32_t>(phase));
}

std::string DiffProgress::ToString() const {
    // An absent total prints as nothing, which keeps it apart from a known total of 0. The loaded
    // and compared counts always have a number.
    auto optional = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); };
    return "DiffProgress { Phase = " + kavel::ToString(Phase) + ", TotalLeft = " + optional(TotalLeft) +
           ", TotalRight = " + optional(TotalRight) + ", LoadedLeft = " + std::to_string(LoadedLeft) +
           ", LoadedRight = " + std::to_string(LoadedRight) + ", ComparedLeft = " + std::to_string(ComparedLeft) +
           ", RightOnly = " + std::to_string(RightOnly) + ", LeftOnly = " + std::to_string(LeftOnly) +
           ", Changed = " + std::to_string(Changed) + ", Unchanged = " + std::to_string(Unchanged) + " }";
}

} // namespace kavel
