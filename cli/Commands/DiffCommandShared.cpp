/*
 * Stateless helpers behind the single-file diff commands, which split their positional arguments
 * and word their progress and refusals through them.
 */
#include "cli/Commands/DiffCommandShared.h"

#include <ostream>

#include "core/Common/Text/SizeFormatter.h"

namespace kavel::cli {

bool TryTakeRefsAndPath(const std::vector<std::string>& positionals, std::string& leftRef, std::string& rightRef,
                        std::string& path) {
    // The "--" counts as a positional, so "@1 @0 -- -x" arrives as four entries and the path is
    // -x.
    if (positionals.size() == 3) {
        path = positionals[2];
    } else if (positionals.size() == 4 && positionals[2] == "--") {
        path = positionals[3];
    } else {
        return false;
    }
    leftRef = positionals[0];
    rightRef = positionals[1];
    return true;
}

std::string FormatProgressBytes(std::int64_t currentBytes, std::int64_t totalBytes) {
    if (totalBytes <= 0 && currentBytes <= 0) return {};
    return " " + SizeFormatter::FormatBytes(currentBytes) + " / " + SizeFormatter::FormatBytes(totalBytes);
}

void WriteResultMessage(std::ostream& err, std::string_view message) {
    constexpr std::string_view kErrorPrefix = "Error: ";
    if (message.starts_with(kErrorPrefix)) {
        // WriteError gets the text after the prefix, not the whole message.
        CommandConventions::WriteError(err, message.substr(kErrorPrefix.size()));
    } else {
        CommandConventions::WriteMessageLine(err, message);
    }
}

} // namespace kavel::cli
