/*
 * Formats one line record as readable text, with its hash printed in decimal.
 */
#include "core/Features/Diff/LineIndex.h"

namespace kavel {

std::string LineInfo::ToString() const {
    return "LineInfo { Offset = " + std::to_string(Offset) + ", Length = " + std::to_string(Length) +
           ", Hash = " + std::to_string(Hash) + " }";
}

} // namespace kavel
