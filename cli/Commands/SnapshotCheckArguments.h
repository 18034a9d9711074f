#pragma once
// The arguments of 'kavel verify' and 'kavel validate': --space, --parallel, (validate) --path and
// --dir, and one snapshot selector. Option names match ignoring ASCII case.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kavel::cli {

struct SnapshotCheckArguments {
    std::optional<std::string> Space;
    std::optional<int> Parallel;
    std::vector<std::string> Paths;  // --path values as typed
    std::vector<std::string> Dirs;   // --dir values as typed
    std::optional<std::string> Selector;

    // withPathsAndDirs: accept --path and --dir, and take an argument beginning with a single '-' as
    // the selector (only "--..." is an unknown option); else every other argument beginning with
    // '-' is an unknown option. On a usage error writes its lines and the usage text to err and gives
    // the exit code; nothing on success.
    // The space of the run in the workspace at root: --space when given, else the current space.
    std::string ResolveSpace(const std::string& root) const;

    static std::optional<int> Parse(const std::vector<std::string>& args, bool withPathsAndDirs,
                                    const std::string& usage, std::ostream& err, SnapshotCheckArguments& out);
};

} // namespace kavel::cli
