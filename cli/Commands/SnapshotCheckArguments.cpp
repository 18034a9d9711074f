/*
 * Turns the command words into a SnapshotCheckArguments in one pass from left to right, then
 * checks that a selector was found. A usage error stops the pass at once, with the message and
 * usage text written to the error stream. Space resolution is a separate step that uses the parsed
 * Space.
 */
#include "cli/Commands/SnapshotCheckArguments.h"

#include <ostream>

#include "cli/ExitCodes.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel::cli {

std::string SnapshotCheckArguments::ResolveSpace(const std::string& root) const {
    std::optional<std::string_view> space;
    // The view borrows the member's text, which outlives the call below.
    if (Space) space = *Space;
    return KavelPaths::ResolveSpaceName(root, space);
}

// An empty result means success, any value is the exit code to return. Fields are filled as words
// are read, so out may be partly set after an error. A repeated --space or --parallel keeps the
// last value, while --path and --dir collect them.
std::optional<int> SnapshotCheckArguments::Parse(const std::vector<std::string>& args, bool withPathsAndDirs,
                                                 const std::string& usage, std::ostream& err,
                                                 SnapshotCheckArguments& out) {
    auto usageError = [&](const std::string& message) {
        err << message << '\n' << usage << '\n';
        return ExitCodes::kUsage;
    };
    constexpr const char* kParallelExample = "\n       Example: --parallel 4";
    if (args.empty()) return usageError("Error: Missing arguments.");
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        auto is = [&](const char* option) { return TextUtil::EqualsOrdinalIgnoreCase(arg, option); };
        if (is("--space")) {
            if (!hasValue) return usageError("Error: --space requires a value.");
            // The next word is taken whatever it looks like, so "--space --parallel" names a space
            // "--parallel".
            out.Space = args[++i];
        } else if (is("--parallel")) {
            if (!hasValue) return usageError(std::string("Error: --parallel requires a value.") + kParallelExample);
            const auto parsed = TextUtil::TryParseInt32(args[++i]);
            if (!parsed || *parsed <= 0) {
                return usageError(std::string("Error: --parallel must be a positive integer.") + kParallelExample);
            }
            out.Parallel = *parsed;
        } else if (withPathsAndDirs && is("--path")) {
            if (!hasValue) return usageError("Error: --path requires a value.");
            out.Paths.push_back(args[++i]);
        } else if (withPathsAndDirs && is("--dir")) {
            if (!hasValue) return usageError("Error: --dir requires a value.");
            out.Dirs.push_back(args[++i]);
        } else if (withPathsAndDirs ? (arg.size() >= 2 && arg.starts_with("--")) : (!arg.empty() && arg[0] == '-')) {
            // With paths and dirs accepted, "-x" does not come here but becomes the selector;
            // otherwise any word starting with '-' ends here, a lone "-" included.
            return usageError("Error: Unknown option " + TerminalText::Cite(arg) + ".");
        } else if (out.Selector) {
            return usageError("Error: Too many arguments.");
        } else {
            out.Selector = arg;
        }
    }
    // An empty word is stored as the selector in the loop, so it is refused here, not there.
    if (!out.Selector || TextUtil::IsBlank(*out.Selector)) return usageError("Error: Snapshot selector is required.");
    return std::nullopt;
}

} // namespace kavel::cli
