#pragma once
// One row of the activity log ("activity_entries").

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

struct ActivityEntry {
    std::string Id;
    std::int64_t StartedUtcTicks = 0;
    std::int64_t EndedUtcTicks = 0;
    std::int64_t DurationMs = 0;
    std::string CommandLine;
    std::string Result;
    int ExitCode = 0;
    std::optional<std::string> ErrorMessage;
    std::string PrevHash;
    std::string EntryHash;

    bool operator==(const ActivityEntry&) const = default;

    // The id without hyphens, cut to its first chars characters; empty for chars <= 0.
    std::string ShortId(int chars) const {
        if (chars <= 0) return {};
        std::string compact;
        compact.reserve(Id.size());
        for (char c : Id) {
            if (c != '-') compact.push_back(c);
        }
        if (compact.size() > static_cast<std::size_t>(chars)) compact.resize(static_cast<std::size_t>(chars));
        return compact;
    }
};

} // namespace kavel
