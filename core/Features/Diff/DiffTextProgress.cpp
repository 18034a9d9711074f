/*
 * Renders a progress phase, or a whole progress value on one line, as text.
 */
#include "core/Features/Diff/DiffTextProgress.h"

namespace kavel {

std::string ToString(DiffTextProgressPhase phase) {
    // There is no default case, so a value outside the enumeration falls through to the number
    // below: a phase cast from 9 gives "9".
    switch (phase) {
    case DiffTextProgressPhase::Resolving: return "Resolving";
    case DiffTextProgressPhase::MaterializingLeft: return "MaterializingLeft";
    case DiffTextProgressPhase::MaterializingRight: return "MaterializingRight";
    case DiffTextProgressPhase::IndexingLeft: return "IndexingLeft";
    case DiffTextProgressPhase::IndexingRight: return "IndexingRight";
    case DiffTextProgressPhase::Diffing: return "Diffing";
    case DiffTextProgressPhase::Rendering: return "Rendering";
    case DiffTextProgressPhase::Done: return "Done";
    }
    return std::to_string(static_cast<std::int32_t>(phase));
}

std::string DiffTextProgress::ToString() const {
    // std::to_string would print a bool as 1 or 0; this gives True or False.
    auto flag = [](bool b) { return b ? std::string("True") : std::string("False"); };
    // The qualifier is needed: inside this member, the plain name finds the member ToString, which
    // takes no argument and hides the free function.
    return "DiffTextProgress { Phase = " + kavel::ToString(Phase) + ", CurrentBytes = " + std::to_string(CurrentBytes) +
           ", TotalBytes = " + std::to_string(TotalBytes) + ", Lines = " + std::to_string(Lines) +
           ", Ranges = " + std::to_string(Ranges) + ", Anchors = " + std::to_string(Anchors) +
           ", Hunks = " + std::to_string(Hunks) + ", OutputLines = " + std::to_string(OutputLines) +
           ", TimedOut = " + flag(TimedOut) + ", OutputTruncated = " + flag(OutputTruncated) + " }";
}

} // namespace kavel
