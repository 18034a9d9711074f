// The activity service.
//
// Best-effort append: return when the root has no .kavel folder or recording is off (a missing
// settings file means off, so a run never creates the log); initialise a missing database; then append one entry in the
// database's IMMEDIATE transaction, whose factory receives the chain head's hash and computes the new
// entry hash over it. Every error is swallowed.
//
// Verification: status, then every entry in append order (the order the chain links them, which
// differs from the order of start times when runs overlap), both of one commit; the expected
// previous hash starts at the zero hash (or the retained anchor after a prune) and follows each
// stored entry hash.

#include "core/Features/Activity/ActivityService.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/LayoutFolderGuard.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Activity/ActivityDb.h"
#include "core/Features/Activity/ActivityDbSchema.h"
#include "core/Features/Activity/ActivityPaths.h"
#include "core/Features/Cas/Blake3HashCalculator.h"

namespace kavel {

namespace {

// A tick is 100 ns, so 10,000 of them make a millisecond.
constexpr std::int64_t kTicksPerMillisecond = 10000;

// The C0 controls, DEL and the C1 controls; CleanOneLine treats them like white space.
bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Upper-case digits are refused, because ComputeEntryHash stores lower case and hashes are
// compared byte by byte.
bool IsLowerHex64(const std::string& text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Used both when writing (NormalizeResult) and when verifying (ValidateEntryShape). A new label
// must be added here, or it is stored as "failed". The comparison is case-sensitive.
bool IsKnownResult(const std::string& result) {
    return result == "success" || result == "failed" || result == "canceled" || result == "fatal";
}

// Ill-formed bytes become U+FFFD, as they would in a .NET string.
std::string WellFormed(const std::string& text) {
    if (TextUtil::IsValidUtf8(text)) return text;
    return TextUtil::Utf16ToUtf8(TextUtil::Utf8ToUtf16(text));
}

} // namespace

void ActivityService::RequireRoot(const std::string& workspaceRoot) {
    if (TextUtil::IsBlank(workspaceRoot)) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }
}

void ActivityService::EnsureInitialized(const std::string& workspaceRoot, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    // The folder comes first: the settings file and the database are both created inside it, and a
    // link in its place is refused before anything is written.
    ActivityPaths::EnsureActivityFolder(workspaceRoot);
    ActivitySettings::EnsureFile(workspaceRoot, token);
    ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadWriteCreate).EnsureInitialized(token);
}

// The reading methods call this, so that a workspace that cannot be written can still be read.
// There the initialisation is skipped, and the read-only ActivityDb constructor then throws if the
// database is missing or has another schema version.
void ActivityService::EnsureInitializedWhereWritable(const std::string& workspaceRoot, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    if (CanWrite(workspaceRoot)) EnsureInitialized(workspaceRoot, token);
}

bool ActivityService::CanWrite(const std::string& workspaceRoot) {
    const std::string folder = ActivityPaths::ActivityRoot(workspaceRoot);
    // While the activity folder does not exist yet, it would have to be created in .kavel, so that
    // folder is tested instead.
    if (!posix::CanCreateIn(posix::Lstat(folder) ? folder : ActivityPaths::KavelRoot(workspaceRoot))) return false;
    const std::string database = ActivityPaths::DatabasePath(workspaceRoot);
    // A missing database does not count against writing, since the folder test above already
    // covers creating it; an existing one must be writable itself.
    return !posix::Lstat(database) || posix::CanWriteFile(database);
}

ActivitySettings ActivityService::LoadSettingsOrDefault(const std::string& workspaceRoot) {
    RequireRoot(workspaceRoot);
    return ActivitySettings::LoadOrDefault(workspaceRoot);
}

void ActivityService::TryAppendBestEffort(const std::string& workspaceRoot, const std::vector<std::string>& args,
                                          std::int64_t startTicksUtc, std::int64_t endTicksUtc, int exitCode,
                                          const std::string& resultLabel,
                                          const std::optional<std::string>& errorMessage) noexcept {
    try {
        if (TextUtil::IsBlank(workspaceRoot) || !ActivityPaths::HasKavelFolder(workspaceRoot)) return;
        const ActivitySettings settings = LoadSettingsOrDefault(workspaceRoot);
        if (!settings.Enabled) return;
        const CancellationToken none;
        // Recording is on, so the settings file exists; only a missing or uninitialised database needs
        // the initialisation (and its write transaction) before the append's own transaction.
        ActivityPaths::RequireSafeFile(workspaceRoot, ActivityPaths::kDatabaseFileName);
        // A database of another schema version also gets here; EnsureInitialized then throws, the
        // file stays as it is and the run goes unrecorded.
        if (!ActivityDbSchema::IsCurrentExisting(ActivityPaths::DatabasePath(workspaceRoot))) {
            EnsureInitialized(workspaceRoot, none);
        }

        const std::int64_t start = startTicksUtc;
        // A clock set back during the run could put the end before the start. The end is then
        // raised to the start, which gives a duration of 0 and keeps the entry from failing the
        // "ended before it started" check.
        const std::int64_t end = std::max(endTicksUtc, startTicksUtc);
        ActivityDb db(workspaceRoot, ActivityDbOpenMode::ReadWrite);
        // The id carries the time of the run's start, not of the append. A start before 1970 would
        // give a negative number, so it is raised to 0.
        const std::int64_t unixMs = std::max<std::int64_t>(0, (start - posix::kUnixEpochTicks) / kTicksPerMillisecond);
        const std::string id = ActivityDb::FormatUuid(posix::NewUuidV7(unixMs));
        // Integer division drops the rest: 19,999 ticks are stored as 1 ms.
        const std::int64_t durationMs = (end - start) / kTicksPerMillisecond;
        // The texts are prepared before AppendEntry, so the write lock is not held while they are
        // cleaned and cut.
        const std::string commandLine = BuildCommandLine(args, settings.MaxCommandLineChars);
        const std::string result = NormalizeResult(resultLabel);
        const std::string message = SanitizeErrorMessage(errorMessage, settings.MaxErrorMessageChars);

        // The previous hash is known only inside the transaction, where no other process can move
        // the head. Hashing against a head read earlier could link two entries to the same
        // predecessor.
        db.AppendEntry(
            [&](const std::string& prevHash) {
                ActivityEntry entry;
                entry.Id = id;
                entry.StartedUtcTicks = start;
                entry.EndedUtcTicks = end;
                entry.DurationMs = durationMs;
                entry.CommandLine = commandLine;
                entry.Result = result;
                entry.ExitCode = exitCode;
                // An empty message means there is none, so the field stays unset. ComputeEntryHash
                // treats unset and empty alike.
                if (!message.empty()) entry.ErrorMessage = message;
                entry.PrevHash = prevHash;
                // Verify repeats this call with the stored columns, so each argument must be
                // exactly the value put into the entry above, after cleaning and cutting.
                entry.EntryHash = ComputeEntryHash(id, start, end, durationMs, commandLine, result, exitCode,
                                                   entry.ErrorMessage, prevHash);
                return entry;
            },
            none, settings);
    } catch (...) {
        // Recording never affects the run.
    }
}

std::vector<ActivityEntry> ActivityService::ListEntries(const std::string& workspaceRoot, int skip, int limit,
                                                        std::optional<std::int64_t> sinceUtcTicks,
                                                        std::optional<std::int64_t> untilUtcTicks,
                                                        const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    const ActivitySettings settings = ActivitySettings::LoadOrDefault(workspaceRoot);
    // Out-of-range paging values are corrected, not refused: a skip of -5 becomes 0 and a limit of
    // 0 becomes 1. std::clamp requires MaxListLimit to be at least 1.
    skip = std::max(skip, 0);
    limit = std::clamp(limit, 1, settings.MaxListLimit);
    EnsureInitializedWhereWritable(workspaceRoot, token);
    return ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadOnly)
        .ListEntries(skip, limit, sinceUtcTicks, untilUtcTicks, token);
}

std::optional<ActivityEntry> ActivityService::GetEntryByIndex(const std::string& workspaceRoot, int index,
                                                              const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    // Checked before the initialisation, so a bad index creates no files.
    if (index < 0) throw ArgumentOutOfRangeError("index");
    EnsureInitializedWhereWritable(workspaceRoot, token);
    return ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadOnly).GetEntryByIndex(index, token);
}

std::vector<ActivityEntry> ActivityService::FindEntriesByIdOrPrefix(const std::string& workspaceRoot,
                                                                    const std::string& selector,
                                                                    const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    EnsureInitializedWhereWritable(workspaceRoot, token);
    // Two matches are enough for the caller to tell none, exactly one and an ambiguous selector
    // apart, without reading the rest.
    return ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadOnly).FindEntriesByIdOrPrefix(selector, 2, token);
}

void ActivityService::GuardLayout(const std::string& workspaceRoot) {
    LayoutFolderGuard::EnsureSafe(workspaceRoot, {LayoutFolder::Kavel, LayoutFolder::Activity});
}

ActivityStatus ActivityService::GetStatus(const std::string& workspaceRoot, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    const ActivitySettings settings = ActivitySettings::LoadOrDefault(workspaceRoot);
    EnsureInitializedWhereWritable(workspaceRoot, token);
    return ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadOnly).GetStatus(settings, token);
}

ActivityPruneResult ActivityService::Prune(const std::string& workspaceRoot, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    const ActivitySettings settings = ActivitySettings::LoadOrDefault(workspaceRoot);
    // Unlike the reading methods, this initialises without asking CanWrite first, since pruning
    // has to write; on a read-only workspace the error reaches the caller.
    EnsureInitialized(workspaceRoot, token);
    return ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadWrite).Prune(settings, token);
}

ActivityClearResult ActivityService::Clear(const std::string& workspaceRoot, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    // As in Prune, the initialisation is unconditional, so Clear also works on a workspace that
    // has no log yet and leaves an empty one behind.
    EnsureInitialized(workspaceRoot, token);
    return ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadWrite).Clear(token);
}

// Findings are collected in Issues and the walk goes on after each, so one call reports them all;
// IsOk is true only when there are none. Errors from opening or reading the database, and
// cancellation, are still thrown.
ActivityVerifyResult ActivityService::Verify(const std::string& workspaceRoot, const CancellationToken& token) {
    RequireRoot(workspaceRoot);
    const ActivitySettings settings = ActivitySettings::LoadOrDefault(workspaceRoot);
    EnsureInitializedWhereWritable(workspaceRoot, token);
    const ActivityDb::Chain chain = ActivityDb(workspaceRoot, ActivityDbOpenMode::ReadOnly).ReadChain(settings, token);
    const ActivityStatus& status = chain.Status;
    const std::vector<ActivityEntry>& entries = chain.Entries;

    ActivityVerifyResult result;
    result.PrunedPrefix = status.HasPrunedPrefix();
    result.RetainedFromId = status.RetainedFromId;
    result.RetainedFromPrevHash = status.RetainedFromPrevHash;
    result.HeadId = status.HeadId;
    result.HeadHash = status.HeadHash;
    // This is the number of entries read, whether or not they pass the checks below.
    result.VerifiedEntries = static_cast<std::int64_t>(entries.size());
    std::vector<std::string>& issues = result.Issues;
    const std::string zeroHash = ActivityDbSchema::kZeroHash;
    const int shortChars = settings.ShortIdChars;

    // An empty log has no entry to compare with, so the meta keys must describe an empty log too:
    // no head id, the zero hash as head and no pruned prefix. The verified time range is left
    // unset.
    if (entries.empty()) {
        if (!TextUtil::IsBlank(status.HeadId)) issues.push_back("activity_meta.head_id is set, but activity_entries is empty.");
        if (status.HeadHash != zeroHash) {
            issues.push_back("activity_meta.head_hash is not the empty hash, but activity_entries is empty.");
        }
        if (result.PrunedPrefix) issues.push_back("activity_meta indicates a pruned prefix, but activity_entries is empty.");
        result.IsOk = issues.empty();
        return result;
    }

    // "Oldest" and "newest" in the texts below are the first and the last entry appended.
    const ActivityEntry& oldest = entries.front();
    const ActivityEntry& newest = entries.back();
    // After a prune the first remaining entry still names its removed predecessor. With entries A,
    // B, C and D of which A and B were pruned, C's prev_hash is B's entry hash, so the recorded
    // anchor must be that hash and not the zero hash.
    std::string expectedPrev = zeroHash;
    if (result.PrunedPrefix) {
        expectedPrev = TextUtil::IsBlank(status.RetainedFromPrevHash) ? zeroHash : status.RetainedFromPrevHash;
        if (TextUtil::IsBlank(status.RetainedFromId)) {
            issues.push_back("activity_meta.retained_from_id is empty although a pruned prefix is recorded.");
        } else if (!TextUtil::EqualsOrdinalIgnoreCase(status.RetainedFromId, oldest.Id)) {
            issues.push_back("retained_from_id does not match the oldest retained entry: meta=" + status.RetainedFromId +
                             ", oldest=" + oldest.Id + ".");
        }
    } else if (oldest.PrevHash != zeroHash) {
        // The loop below starts from the zero hash as well, so the same entry is also reported
        // there as a prev_hash mismatch.
        issues.push_back("oldest entry " + oldest.ShortId(shortChars) + " does not start from the empty hash.");
    }

    // Append order is not start order, so the range needs a minimum and a maximum: starts of 100,
    // 90 and 120 give 90 to 120, where the first and last entry would give 100 to 120.
    std::int64_t earliestStart = oldest.StartedUtcTicks;
    std::int64_t latestStart = oldest.StartedUtcTicks;
    for (const ActivityEntry& entry : entries) {
        token.ThrowIfCancellationRequested();
        const std::string shortId = entry.ShortId(shortChars);
        ValidateEntryShape(entry, shortChars, issues);
        earliestStart = std::min(earliestStart, entry.StartedUtcTicks);
        latestStart = std::max(latestStart, entry.StartedUtcTicks);
        if (entry.PrevHash != expectedPrev) {
            issues.push_back("prev_hash mismatch at " + shortId + ": expected=" + expectedPrev + ", actual=" + entry.PrevHash);
        }
        // Hashed with the entry's own stored prev_hash, not with expectedPrev. A broken link is
        // thus reported once, above, and does not also show up as a change of the entry's content.
        const std::string computed =
            ComputeEntryHash(entry.Id, entry.StartedUtcTicks, entry.EndedUtcTicks, entry.DurationMs, entry.CommandLine,
                             entry.Result, entry.ExitCode, entry.ErrorMessage, entry.PrevHash);
        // In this message "expected" is the hash just computed and "actual" the stored one.
        if (computed != entry.EntryHash) {
            issues.push_back("entry_hash mismatch at " + shortId + ": expected=" + computed + ", actual=" + entry.EntryHash);
        }
        // The walk follows the stored hash, not the computed one, so one altered entry does not
        // make every later one fail. If only B's command line changed, B gets an entry_hash
        // mismatch while C still links to B's stored hash. If B's stored hash was changed too, C
        // gets the prev_hash mismatch.
        expectedPrev = entry.EntryHash;
    }

    // When entries are missing at the end, those left still link correctly; only the recorded head
    // shows the gap. Ids are compared without regard to case, hashes exactly.
    if (!TextUtil::EqualsOrdinalIgnoreCase(status.HeadId, newest.Id)) {
        issues.push_back("activity_meta.head_id does not match the newest entry: meta=" + status.HeadId +
                         ", newest=" + newest.Id + ".");
    }
    if (status.HeadHash != newest.EntryHash) {
        issues.push_back("activity_meta.head_hash does not match the newest entry hash: meta=" + status.HeadHash +
                         ", newest=" + newest.EntryHash + ".");
    }
    // Both ends of the range are start times; the end time of the last run is not used.
    result.VerifiedFromUtcTicks = earliestStart;
    result.VerifiedUntilUtcTicks = latestStart;
    result.IsOk = issues.empty();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Entry hash and shape

std::string ActivityService::ComputeEntryHash(const std::string& id, std::int64_t startedUtcTicks,
                                              std::int64_t endedUtcTicks, std::int64_t durationMs,
                                              const std::string& commandLine, const std::string& result, int exitCode,
                                              const std::optional<std::string>& errorMessage,
                                              const std::string& prevHash) {
    std::string text;
    text.reserve(256 + commandLine.size());
    // Each value, the last included, is followed by a newline. The order, the number formats and
    // this separator are all part of the hash: changing one of them makes Verify report a mismatch
    // for every entry already stored.
    auto line = [&](const std::string& value) {
        text += WellFormed(value);
        text += '\n';
    };
    // The tag comes first, so that the hash differs from one made over the same lines for another
    // purpose.
    line(kEntryHashDomainTag);
    line(id);
    line(std::to_string(startedUtcTicks));
    line(std::to_string(endedUtcTicks));
    line(std::to_string(durationMs));
    line(commandLine);
    line(result);
    line(std::to_string(exitCode));
    // A missing message still takes up its line, which keeps the previous hash on the same line in
    // every entry.
    line(errorMessage.value_or(std::string()));
    line(prevHash);
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    hasher.Append(std::string_view(text));
    // Lower case is required: IsLowerHex64 refuses upper-case digits, and Verify compares the
    // stored text exactly.
    return TextUtil::ToLowerAscii(hasher.FinalizeHexAndReset());
}

// Checks only the 8-4-4-4-12 form, in either case; the version and variant digits are not looked
// at.
bool ActivityService::IsHyphenatedUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens follow 8, 12, 16 and 20 digits, which puts them at 8, 13, 18 and 23; 32
        // digits and 4 hyphens make the 36 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Looks at one entry by itself and adds an issue for each field that fails, without stopping at
// the first. Links and hash values are Verify's part; here the two hashes only need the right
// form.
void ActivityService::ValidateEntryShape(const ActivityEntry& entry, int shortIdLength, std::vector<std::string>& issues) {
    const bool blankId = TextUtil::IsBlank(entry.Id);
    const std::string label = blankId ? "<empty-id>" : entry.ShortId(shortIdLength);
    if (blankId) issues.push_back("entry id is empty.");
    else if (!IsHyphenatedUuid(entry.Id)) issues.push_back("entry " + label + " has an invalid UUID.");
    if (entry.StartedUtcTicks <= 0) issues.push_back("entry " + label + " has invalid started_utc_ticks.");
    if (entry.EndedUtcTicks < entry.StartedUtcTicks) issues.push_back("entry " + label + " ended before it started.");
    if (entry.DurationMs < 0) issues.push_back("entry " + label + " has negative duration_ms.");
    if (TextUtil::IsBlank(entry.CommandLine)) issues.push_back("entry " + label + " has an empty command_line.");
    if (!IsKnownResult(entry.Result)) issues.push_back("entry " + label + " has an invalid result: " + entry.Result + ".");
    if (!IsLowerHex64(entry.PrevHash)) issues.push_back("entry " + label + " has an invalid prev_hash.");
    if (!IsLowerHex64(entry.EntryHash)) issues.push_back("entry " + label + " has an invalid entry_hash.");
}

// ---------------------------------------------------------------------------------------------
// Sanitising

std::string ActivityService::BuildCommandLine(const std::vector<std::string>& args, int maximum) {
    if (maximum <= 0) return {};
    // Placeholders go in while the arguments are still separate; once they are joined, it is no
    // longer clear where a message begins and ends.
    const std::vector<std::string> sanitized = SanitizeArgs(args);
    // A run without arguments is recorded as "help", because Verify reports an empty command line.
    if (sanitized.empty()) return "help";
    std::string joined;
    for (std::size_t i = 0; i < sanitized.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += QuoteArg(sanitized[i]);
    }
    // The cut comes last and counts the finished text, quotes included, so a long command line may
    // end inside a quoted argument.
    return Truncate(CleanOneLine(joined), maximum);
}

// Returns the arguments with the text of save messages and notes replaced by placeholders, so that
// this text does not get into the log. For example, save -m "first draft" is recorded as save -m
// <message>. Commands other than save and note keep their arguments unchanged.
std::vector<std::string> ActivityService::SanitizeArgs(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    std::vector<std::string> out;
    out.reserve(args.size());
    out.push_back(args[0]);
    const std::string command = TextUtil::ToLowerAscii(args[0]);
    if (command == "save") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            out.push_back(args[i]);
            // The short option must match exactly, while the long one matches in any case.
            const bool messageOption = args[i] == "-m" || TextUtil::ToLowerAscii(args[i]) == "--message";
            if (messageOption && i + 1 < args.size()) {
                out.push_back("<message>");
                // Steps over the option's value, which the placeholder has replaced; without this
                // the next round would add the value itself.
                ++i;
            }
        }
    } else if (command == "note") {
        std::size_t i = 1;
        for (; i < args.size(); ++i) {
            out.push_back(args[i]);
            const std::string word = TextUtil::ToLowerAscii(args[i]);
            if (word == "append" || word == "overwrite") {
                // Moves past the word, so that i stands on the first argument of the note's text,
                // or at the end when there is none.
                ++i;
                break;
            }
        }
        // One placeholder stands for all the remaining arguments: note append hello world becomes
        // note append <text>. Nothing is added when no argument follows.
        if (i < args.size()) out.push_back("<text>");
    } else {
        out.insert(out.end(), args.begin() + 1, args.end());
    }
    return out;
}

std::string ActivityService::QuoteArg(const std::string& arg) {
    // Cleaned before the test for spaces, because a tab or line break inside the argument turns
    // into a space and then needs the quotes.
    const std::string cleaned = CleanOneLine(arg);
    // An empty argument is written as two quotes; otherwise it would vanish from the joined line.
    if (cleaned.empty()) return "\"\"";
    if (cleaned.find_first_of(" \"") == std::string::npos) return cleaned;
    return "\"" + TextUtil::ReplaceAll(cleaned, "\"", "\\\"") + "\"";
}

// Turns each run of white space and control characters into one space and drops those at both
// ends, so a tab between a and b, with blanks around them, gives "a b". Input with nothing else in
// it gives an empty string.
std::string ActivityService::CleanOneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // This call is the only thing that moves pos, so it must advance on ill-formed bytes too,
        // or the loop would not end.
        const char32_t c = TextUtil::DecodeNext(text, pos);
        if (IsControl(c) || TextUtil::IsWhiteSpace(c)) {
            // The space is only noted here and written before the next visible character. That is
            // why none is left at the end, and the test for an empty out keeps one from the start.
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        TextUtil::AppendUtf8(out, c);
    }
    return out;
}

// An empty result means that there is no message to record. It also comes back for text made up
// only of control characters, which CleanOneLine removes.
std::string ActivityService::SanitizeErrorMessage(const std::optional<std::string>& message, int maximum) {
    if (!message || TextUtil::IsBlank(*message) || maximum <= 0) return {};
    return Truncate(CleanOneLine(*message), maximum);
}

std::string ActivityService::NormalizeResult(const std::optional<std::string>& result) {
    if (result && IsKnownResult(*result)) return *result;
    // A missing or unknown label, such as "Success" with a capital, is stored as "failed", so the
    // entry passes the result check in ValidateEntryShape.
    return "failed";
}

// The limit counts UTF-16 code units, not bytes: with a maximum of 3, "héllo" is cut to "hél",
// which takes 4 bytes in UTF-8. A character outside the Basic Multilingual Plane counts as two.
std::string ActivityService::Truncate(const std::string& text, int maximum) {
    if (maximum <= 0) return {};
    // Text within the limit is returned unchanged, without the conversion to UTF-16 and back.
    if (TextUtil::Utf16Length(text) <= static_cast<std::size_t>(maximum)) return text;
    const std::u16string units = TextUtil::Utf8ToUtf16(text);
    return TextUtil::Utf16ToUtf8(std::u16string_view(units).substr(0, static_cast<std::size_t>(maximum)));
}

} // namespace kavel
