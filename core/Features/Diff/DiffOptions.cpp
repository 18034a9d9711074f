/*
 * Turns the diff options and their path comparison into one line of readable text.
 */
#include "core/Features/Diff/DiffOptions.h"

namespace kavel {

std::string ToString(DiffPathComparison comparison) {
    switch (comparison) {
    case DiffPathComparison::Auto: return "Auto";
    case DiffPathComparison::Ordinal: return "Ordinal";
    case DiffPathComparison::OrdinalIgnoreCase: return "OrdinalIgnoreCase";
    }
    // A number without a named value leaves the switch and prints as its digits, so 7 gives "7".
    return std::to_string(static_cast<std::int32_t>(comparison));
}

std::string DiffOptions::ToString() const {
    auto flag = [](bool b) { return b ? std::string("True") : std::string("False"); };
    // An absent prefix or probe prints as nothing after its equals sign, and a present probe
    // prints only "set" because a function has no text form. The free ToString needs its kavel::
    // qualifier, since the member of the same name hides it here.
    return "DiffOptions { IncludeLists = " + flag(IncludeLists) + ", Detail = " + flag(Detail) +
           ", ListLimit = " + std::to_string(ListLimit) + ", EnableRightSpool = " + flag(EnableRightSpool) +
           ", SpoolBedroomBytes = " + std::to_string(SpoolBedroomBytes) +
           ", SpoolTransitionReserveBytes = " + std::to_string(SpoolTransitionReserveBytes) +
           ", SpoolUseFractionNumerator = " + std::to_string(SpoolUseFractionNumerator) +
           ", SpoolUseFractionDenominator = " + std::to_string(SpoolUseFractionDenominator) +
           ", SpoolCheckEvery = " + std::to_string(SpoolCheckEvery) +
           ", SpoolUnlimitedListsToDisk = " + flag(SpoolUnlimitedListsToDisk) +
           ", PathPrefix = " + (PathPrefix ? *PathPrefix : std::string()) +
           ", PathComparison = " + kavel::ToString(PathComparison) +
           ", MemoryProbe = " + (MemoryProbe ? std::string("set") : std::string()) + " }";
}

} // namespace kavel
