#pragma once
// The state of one workspace's activity log.

#include <cstdint>
#include <string>

#include "core/Common/Text/TextUtil.h"
#include "core/Features/Activity/ActivitySettings.h"

namespace kavel {

struct ActivityStatus {
    std::string WorkspaceRoot;
    std::string DatabasePath;
    std::string SettingsPath;
    bool Enabled = false;
    std::int64_t Entries = 0;
    std::string HeadId;
    std::string HeadHash;
    std::string RetainedFromId;
    std::string RetainedFromPrevHash;
    std::int64_t PrunedUntilUtcTicks = 0;
    std::int64_t DatabaseBytes = 0;  // main file plus "-wal" and "-shm"
    ActivitySettings Settings;

    bool operator==(const ActivityStatus&) const = default;

    // True when the log no longer begins with its first entry.
    bool HasPrunedPrefix() const { return !TextUtil::IsBlank(RetainedFromId) || PrunedUntilUtcTicks > 0; }
};

} // namespace kavel
