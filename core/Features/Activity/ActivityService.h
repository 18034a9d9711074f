#pragma once
// The entry point to a workspace's activity log for the rest of kavel: initialisation, best-effort
// recording of runs, listing, lookup, status, prune, clear and verification of the hash chain.
// Every operation but the best-effort append refuses a blank workspace root, initialises the log
// (folder, default settings file, empty database) when it is missing, and lets errors through. The
// operations that only read (list, lookup, status, verification) initialise it only where it can
// be written, and otherwise read what is there: a read-only mount, a user who may only read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Activity/ActivityClearResult.h"
#include "core/Features/Activity/ActivityEntry.h"
#include "core/Features/Activity/ActivityPruneResult.h"
#include "core/Features/Activity/ActivitySettings.h"
#include "core/Features/Activity/ActivityStatus.h"
#include "core/Features/Activity/ActivityVerifyResult.h"

namespace kavel {

// Holds no state; create one per use.
class ActivityService {
public:
    // Stored on disk (inside every entry hash): names the entry format. Never change it.
    static constexpr const char* kEntryHashDomainTag = "kavel.activity.entry.v1";

    // Refuses a planted link at .kavel or .kavel/activity before the log is read or written:
    // LayoutFolderGuard's IoError.
    static void GuardLayout(const std::string& workspaceRoot);

    // Creates .kavel/activity, the default settings file when missing, and the database.
    void EnsureInitialized(const std::string& workspaceRoot, const CancellationToken& token = {});
    // The same where the log can be written (CanWrite); elsewhere nothing.
    void EnsureInitializedWhereWritable(const std::string& workspaceRoot, const CancellationToken& token = {});
    // Whether this process may write the log: make entries in .kavel/activity (in .kavel while that
    // is missing) and write activity.db where it exists. False on a read-only file system.
    static bool CanWrite(const std::string& workspaceRoot);
    // The normalised settings (defaults when the file is missing or unreadable).
    ActivitySettings LoadSettingsOrDefault(const std::string& workspaceRoot);

    // Appends one entry for a finished run when the workspace's activity settings enable recording.
    // Never throws; every failure (disabled log, missing workspace, locked database, full disk...)
    // ends it silently. Times are UTC ticks; an end before the start is taken as the start.
    void TryAppendBestEffort(const std::string& workspaceRoot, const std::vector<std::string>& args,
                             std::int64_t startTicksUtc, std::int64_t endTicksUtc, int exitCode,
                             const std::string& resultLabel,
                             const std::optional<std::string>& errorMessage) noexcept;

    // Newest first; skip below 0 becomes 0, limit is clamped to 1..maxListLimit.
    std::vector<ActivityEntry> ListEntries(const std::string& workspaceRoot, int skip, int limit,
                                           std::optional<std::int64_t> sinceUtcTicks,
                                           std::optional<std::int64_t> untilUtcTicks,
                                           const CancellationToken& token = {});
    // 0 is the newest entry; a negative index is an ArgumentOutOfRangeError naming "index".
    std::optional<ActivityEntry> GetEntryByIndex(const std::string& workspaceRoot, int index,
                                                 const CancellationToken& token = {});
    // At most two entries (two mean the selector is ambiguous), newest first.
    std::vector<ActivityEntry> FindEntriesByIdOrPrefix(const std::string& workspaceRoot, const std::string& selector,
                                                       const CancellationToken& token = {});
    ActivityStatus GetStatus(const std::string& workspaceRoot, const CancellationToken& token = {});
    ActivityPruneResult Prune(const std::string& workspaceRoot, const CancellationToken& token = {});
    ActivityClearResult Clear(const std::string& workspaceRoot, const CancellationToken& token = {});
    // Walks the whole chain oldest first; problems become issues of the result. Only reads.
    ActivityVerifyResult Verify(const std::string& workspaceRoot, const CancellationToken& token = {});

    // The entry hash: BLAKE3 over the domain tag and the fields, one per LF-ended line, as 64
    // lower-case hexadecimal characters. A missing error message hashes as the empty text.
    static std::string ComputeEntryHash(const std::string& id, std::int64_t startedUtcTicks,
                                        std::int64_t endedUtcTicks, std::int64_t durationMs,
                                        const std::string& commandLine, const std::string& result, int exitCode,
                                        const std::optional<std::string>& errorMessage, const std::string& prevHash);

    // The recorded command line: sanitised, quoted, joined, cleaned to one line, cut to maximum
    // UTF-16 code units; "help" for a run without arguments.
    static std::string BuildCommandLine(const std::vector<std::string>& args, int maximum);
    // Hides save messages ("<message>") and note texts ("<text>").
    static std::vector<std::string> SanitizeArgs(const std::vector<std::string>& args);
    static std::string QuoteArg(const std::string& arg);
    // Control and white-space characters become single spaces; trimmed.
    static std::string CleanOneLine(const std::string& text);
    static std::string SanitizeErrorMessage(const std::optional<std::string>& message, int maximum);
    static std::string NormalizeResult(const std::optional<std::string>& result);
    // The first maximum UTF-16 code units of text (a split surrogate pair becomes U+FFFD).
    static std::string Truncate(const std::string& text, int maximum);
    // Adds one issue per failed shape check of the entry.
    static void ValidateEntryShape(const ActivityEntry& entry, int shortIdLength, std::vector<std::string>& issues);
    static bool IsHyphenatedUuid(const std::string& text);

private:
    static void RequireRoot(const std::string& workspaceRoot);
};

} // namespace kavel
