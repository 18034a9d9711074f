#pragma once
// The activity log's settings file, .kavel/activity/settings.json: reader, normaliser and default
// writer. The file is read afresh by every activity operation; kavel writes it only when it is
// missing and never rewrites an existing one (the desktop program toggles "enabled" itself).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"

namespace kavel {

struct ActivitySettings {
    // Defaults, stored on disk in the default file in this order.
    static constexpr bool kDefaultEnabled = false;
    static constexpr int kDefaultMaxCommandLineChars = 256;
    static constexpr int kDefaultMaxErrorMessageChars = 512;
    static constexpr int kDefaultRetentionDays = 180;
    static constexpr int kDefaultMaxEntries = 100000;
    static constexpr std::int64_t kDefaultMaxDatabaseBytes = 134217728;
    static constexpr int kDefaultDefaultListLimit = 50;
    static constexpr int kDefaultMaxListLimit = 500;
    static constexpr int kDefaultShortIdChars = 12;
    static constexpr bool kDefaultPruneOnAppend = true;
    static constexpr const char* kFailureModeBestEffort = "bestEffort";

    bool Enabled = kDefaultEnabled;
    int MaxCommandLineChars = kDefaultMaxCommandLineChars;
    int MaxErrorMessageChars = kDefaultMaxErrorMessageChars;
    int RetentionDays = kDefaultRetentionDays;
    int MaxEntries = kDefaultMaxEntries;
    std::int64_t MaxDatabaseBytes = kDefaultMaxDatabaseBytes;
    int DefaultListLimit = kDefaultDefaultListLimit;
    int MaxListLimit = kDefaultMaxListLimit;
    int ShortIdChars = kDefaultShortIdChars;
    bool PruneOnAppend = kDefaultPruneOnAppend;
    std::string FailureMode = kFailureModeBestEffort;

    bool operator==(const ActivitySettings&) const = default;

    static ActivitySettings CreateDefault() { return {}; }

    // Reads the text leniently (comments, trailing commas, unknown keys skipped, the later of two
    // equal keys wins, reading stops at the end of the top-level object). Nothing when the text is
    // blank, not an object, cut off or malformed before that end. Values are not yet normalised.
    static std::optional<ActivitySettings> TryParse(std::string_view text);

    // Every value moved into its range; a value outside its range becomes its default.
    static ActivitySettings Normalize(const ActivitySettings& settings);

    // The normalised settings of the workspace, or the defaults when the file is missing,
    // unreadable, a symbolic link or not acceptable. Never throws.
    static ActivitySettings LoadOrDefault(const std::string& workspaceRoot) noexcept;

    // Creates .kavel/activity and, when settings.json is missing, writes the default file (whole,
    // flushed, moved into place). An existing file is left untouched (even a broken one), but an
    // empty one, which a power cut leaves of a file written in place. Returns the normalised settings.
    // Throws for write errors, refused links and cancellation.
    static ActivitySettings EnsureFile(const std::string& workspaceRoot, const CancellationToken& token = {});

    // The bytes of the default file: byte-order mark, one member per line, LF line ends, no final line end.
    static std::string DefaultFileText();
};

} // namespace kavel
