#pragma once
// The outcome of one verification of the activity log's hash chain.

#include <cstdint>
#include <string>
#include <vector>

namespace kavel {

struct ActivityVerifyResult {
    bool IsOk = true;
    std::int64_t VerifiedEntries = 0;
    std::int64_t VerifiedFromUtcTicks = 0;   // earliest start of an entry; 0 for an empty log
    std::int64_t VerifiedUntilUtcTicks = 0;  // latest start of an entry; 0 for an empty log
    bool PrunedPrefix = false;
    std::string RetainedFromId;
    std::string RetainedFromPrevHash;
    std::string HeadId;
    std::string HeadHash;
    std::vector<std::string> Issues;  // one line per problem, in the order found

    bool operator==(const ActivityVerifyResult&) const = default;
};

} // namespace kavel
