#pragma once
// The outcome of one clear of the activity log.

#include <cstdint>
#include <string>

namespace kavel {

struct ActivityClearResult {
    std::int64_t DeletedEntries = 0;
    std::string ActivityEpoch;
    std::int64_t DatabaseBytesAfter = 0;

    bool operator==(const ActivityClearResult&) const = default;
};

} // namespace kavel
