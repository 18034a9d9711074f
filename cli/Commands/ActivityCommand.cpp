/*
 * Runs the activity command: the first argument picks a subcommand, status when there is none, and
 * its handler gets the remaining arguments. A handler checks them, asks ActivityService or
 * ActivitySettings for data or a change, prints aligned text to io.out and returns the exit code.
 * Times travel as 64-bit UTC ticks; the helpers at the top convert between ticks, Unix seconds and
 * calendar fields, both for printing and for reading --since and --until. Run checks the workspace
 * and the layout before a handler starts, and turns what the handlers throw into an error line and
 * an exit code.
 */
#include "cli/Commands/ActivityCommand.h"

#include <cstdio>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/ExitCodes.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixLocalTime.h"
#include "core/Common/Text/CivilCalendar.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Activity/ActivityPaths.h"
#include "core/Features/Activity/ActivityService.h"
#include "core/Features/Activity/ActivitySettings.h"

namespace kavel::cli {

namespace {

// Ten million ticks to the second makes one tick 100 nanoseconds. Both constants must describe the
// same tick, since parsing scales fractions with the first and printing cuts them to milliseconds
// with the second.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMillisecond = 10000;

// Divides rounding toward negative infinity, where C++ division rounds toward zero.
// FormatLocalTimestamp relies on this for times before 1970, so that the part left below a second
// is never negative.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Steps down only for an inexact quotient with operands of opposite sign. For -1 / 10000000
    // the plain quotient is 0 and the remainder -1, so the result becomes -1; -20000000 / 10000000
    // is exact and stays -2.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Fraction holds ticks, so dividing by 10000 gives whole milliseconds and drops the rest: 9999999
// prints as 999 and never rounds up into the next second. The suffix is text only; the caller must
// pass fields that are already in UTC when it asks for the Z.
std::string FormatCivil(const CivilDateTime& t, char separator, bool utcSuffix) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u%c%02u:%02u:%02u.%03lld%s", static_cast<long long>(t.Year),
                  t.Month, t.Day, separator, t.Hour, t.Minute, t.Second,
                  static_cast<long long>(t.Fraction / kTicksPerMillisecond), utcSuffix ? "Z" : "");
    return buffer;
}

// Moves a Unix time to the tick scale, whose zero lies kUnixEpochTicks before 1970.
// FormatLocalTimestamp undoes the same shift by subtracting that constant. One and a half seconds
// after the epoch is 1 * 10000000 + 5000000 + kUnixEpochTicks.
std::int64_t TicksFromUnixSeconds(std::int64_t unixSeconds, std::int64_t subSecondTicks) {
    return unixSeconds * kTicksPerSecond + subSecondTicks + posix::kUnixEpochTicks;
}

// Pads with spaces on the right to width characters (UTF-16 code units); longer text stays whole.
std::string PadRight(const std::string& text, std::size_t width) {
    // The length is counted in UTF-16 units, not in bytes, so a name with accented letters is not
    // padded too little. The comparison also keeps the unsigned subtraction below from wrapping
    // when the text is longer than the width.
    const std::size_t length = TextUtil::Utf16Length(text);
    return length >= width ? text : text + std::string(width - length, ' ');
}

// Shows a missing value as a dash, so that a labelled line never ends in nothing.
std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }
const char* YesNo(bool value) { return value ? "yes" : "no"; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads count digits at pos into value.
bool ReadDigits(const std::string& text, std::size_t& pos, std::size_t count, int& value) {
    // Tests the whole run before touching a character, so the loop needs no bounds check of its
    // own.
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Leaves pos where it was, but value may already hold the digits read so far: "2x" with
        // count 2 fails with value at 2. Callers must not use value after a false result.
        if (!IsDigit(text[pos + i])) return false;
        value = value * 10 + (text[pos + i] - '0');
    }
    pos += count;
    return true;
}

// Reads 1 or 2 digits.
bool ReadShortNumber(const std::string& text, std::size_t& pos, int& value) {
    if (pos >= text.size() || !IsDigit(text[pos])) return false;
    value = text[pos++] - '0';
    // Takes a second digit only if one follows, so "6-" gives 6 and "06" gives 6 as well. A third
    // digit stays unread and fails the caller's separator check.
    if (pos < text.size() && IsDigit(text[pos])) value = value * 10 + (text[pos++] - '0');
    return true;
}

// The order of the tests matters: the month is known to be 1 to 12 before DaysInMonth is asked,
// and the day is known to be positive before it is cast to unsigned. February 29 passes only in a
// leap year.
bool ValidDate(int year, int month, int day) {
    return year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
           static_cast<unsigned>(day) <= CivilCalendar::DaysInMonth(year, static_cast<unsigned>(month));
}

// Days since 1970-01-01 of a valid date.
std::int64_t DaysOf(int year, int month, int day) {
    return CivilCalendar::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// The fields as written in the text, not yet moved to UTC. OffsetMinutes stays empty when the text
// names no zone, which tells TryReadDate to read the time as local; a Z gives 0 instead, so the
// two cases stay apart.
struct ParsedDateTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    std::int64_t FractionTicks = 0;
    std::optional<int> OffsetMinutes;
};

// Date and time forms of the invariant culture: "yyyy-MM-dd" or "yyyy/MM/dd" or "MM/dd/yyyy", then
// optionally 'T' or ' ' and "HH:mm[:ss[.fraction]]", then optionally 'Z' or an offset "+HH:mm",
// "+HHmm" or "+HH".
std::optional<ParsedDateTime> ParseDateTime(const std::string& text) {
    ParsedDateTime t;
    std::size_t pos = 0;
    // Four leading digits mean the year comes first; otherwise the text is read as month, day,
    // year. "06/29/2026" has a slash as its third character and so takes the second branch.
    if (text.size() >= 5 && IsDigit(text[0]) && IsDigit(text[1]) && IsDigit(text[2]) && IsDigit(text[3])) {
        // The result needs no check here, because the condition above has already seen the four
        // digits.
        ReadDigits(text, pos, 4, t.Year);
        if (pos >= text.size() || (text[pos] != '-' && text[pos] != '/')) return std::nullopt;
        // The separator found after the year must also stand after the month: "2026-06-29" and
        // "2026/06/29" pass, "2026-06/29" does not.
        const char separator = text[pos++];
        if (!ReadShortNumber(text, pos, t.Month)) return std::nullopt;
        if (pos >= text.size() || text[pos++] != separator) return std::nullopt;
        if (!ReadShortNumber(text, pos, t.Day)) return std::nullopt;
    } else {
        if (!ReadShortNumber(text, pos, t.Month)) return std::nullopt;
        if (pos >= text.size() || text[pos++] != '/') return std::nullopt;
        if (!ReadShortNumber(text, pos, t.Day)) return std::nullopt;
        if (pos >= text.size() || text[pos++] != '/') return std::nullopt;
        if (!ReadDigits(text, pos, 4, t.Year)) return std::nullopt;
    }
    // Must come before the fields reach the day arithmetic, which expects a real date. Both
    // branches meet here, so one check covers every order of the fields.
    if (!ValidDate(t.Year, t.Month, t.Day)) return std::nullopt;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        ++pos;
        if (!ReadShortNumber(text, pos, t.Hour)) return std::nullopt;
        if (pos >= text.size() || text[pos++] != ':') return std::nullopt;
        if (!ReadDigits(text, pos, 2, t.Minute)) return std::nullopt;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!ReadDigits(text, pos, 2, t.Second)) return std::nullopt;
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                // The first digit after the point is worth a tenth of a second, 1000000 ticks, and
                // each further digit a tenth of the one before. ".25" gives 2 * 1000000 + 5 *
                // 100000 = 2500000 ticks. After seven digits the scale reaches 0, so extra digits
                // are accepted but add nothing.
                std::int64_t scale = kTicksPerSecond / 10;
                const std::size_t start = pos;
                while (pos < text.size() && IsDigit(text[pos])) {
                    t.FractionTicks += (text[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                }
                // A point with no digit after it is an error, not a fraction of zero.
                if (pos == start) return std::nullopt;
            }
        }
        // The readers above limit only the number of digits, so values such as 24:00 or 10:75 are
        // turned away here. A second of 60 is refused too.
        if (t.Hour > 23 || t.Minute > 59 || t.Second > 59) return std::nullopt;
    }
    // This stands outside the time block, so a zone may also follow a bare date.
    if (pos < text.size() && text[pos] == 'Z') {
        t.OffsetMinutes = 0;
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        int hours = 0;
        int minutes = 0;
        if (!ReadDigits(text, pos, 2, hours)) return std::nullopt;
        if (pos < text.size() && text[pos] == ':') ++pos;
        if (pos < text.size()) {
            // Whatever follows the offset hours must be exactly two minute digits; when the text
            // ends after the hours, minutes stay 0. "+02", "+0200" and "+02:00" all give 120.
            if (!ReadDigits(text, pos, 2, minutes)) return std::nullopt;
        }
        if (hours > 14 || minutes > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
        t.OffsetMinutes = sign * (hours * 60 + minutes);
    }
    // Text left over means the value was not understood as a whole, so "2026-06-29 10:00 pm" is
    // refused rather than read as 10:00.
    if (pos != text.size()) return std::nullopt;
    return t;
}

// Gives the UTC ticks at which a local calendar day starts. An empty result from the local time
// conversion is passed on, and TryReadDate then reports the date as invalid.
std::optional<std::int64_t> LocalMidnightTicks(int year, int month, int day) {
    auto seconds = posix::LocalTimeToUnixSeconds(year, month, day, 0, 0, 0);
    if (!seconds) return std::nullopt;
    return TicksFromUnixSeconds(*seconds, 0);
}

// One array element for each printed line, with empty strings as blank lines. Usage joins them
// with line breaks, so the elements carry none themselves. The default paging values are described
// as settings because RunList loads them from there.
const char* const kUsageLines[] = {
    "Usage:",
    "    kavel activity status",
    "    kavel activity list [--skip <n>] [--limit <n>] [--since <date>] [--until <date>]",
    "    kavel activity show <@n|shortId|fullId>",
    "    kavel activity prune",
    "    kavel activity settings",
    "    kavel activity verify",
    "    kavel activity clear --force",
    "",
    "Description:",
    "    Show and maintain the lightweight activity history stored under .kavel/activity/.",
    "",
    "    '@0' means the latest entry in the default activity order.",
    "    Short IDs are compact UUID prefixes without hyphens, for example 0197a2d91f32.",
    "    list uses --skip and --limit for paging. The default limit is read from settings.json.",
    "",
    "Options:",
    "    --skip <n>",
    "        Skip N newest entries before listing.",
    "",
    "    --limit <n>",
    "        Maximum entries to list. Clamped by maxListLimit in settings.json.",
    "",
    "    --since <date>",
    "        Include entries at or after the given local date/time.",
    "        Date-only values mean local 00:00:00.",
    "",
    "    --until <date>",
    "        Include entries before the given local date/time.",
    "        Date-only values mean the next local day, so --until 2026-06-29 includes 2026-06-29.",
    "",
    "    --force",
    "        Required by clear.",
};

} // namespace

std::string ActivityCommand::Name() const { return "activity"; }

std::string ActivityCommand::Summary() const { return "Show and maintain the local operation activity history."; }

std::string ActivityCommand::Usage() const {
    std::string text;
    for (const char* line : kUsageLines) {
        // Puts the break before each line but the first, so the text has no break at its end and
        // callers add their own. This works because the first usage line is not empty.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

int ActivityCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) {
    if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
    const std::string root = posix::CurrentDirectory();

    // Without a subcommand the command acts as status. An argument that starts with a hyphen is
    // not taken as a subcommand but stays in rest, so "kavel activity --foo" reaches RunStatus and
    // is reported there as an unknown option.
    std::string word = "status";
    std::vector<std::string> rest = args;
    if (!args.empty() && !args[0].starts_with('-')) {
        // Trimming and lower-casing let "List" select list. Only the subcommand word is treated
        // this way; options are compared exactly as typed.
        word = TextUtil::ToLowerAscii(TextUtil::TrimView(args[0]));
        rest.assign(args.begin() + 1, args.end());
    }
    try {
        // Runs before the dispatch, so a layout it rejects by throwing stops every subcommand,
        // clear and prune included, before it touches the log.
        ActivityService::GuardLayout(root);
        if (word == "status") return RunStatus(root, rest, io, token);
        if (word == "list") return RunList(root, rest, io, token);
        if (word == "show") return RunShow(root, rest, io, token);
        if (word == "prune") return RunPrune(root, rest, io, token);
        if (word == "verify") return RunVerify(root, rest, io, token);
        if (word == "clear") return RunClear(root, rest, io, token);
        if (word == "settings") return RunSettings(root, rest, io, token);
        return UnknownSubcommand(word, io);
    } catch (const OperationCanceledError&) {
        io.err << "Activity command was canceled.\n";
        return ExitCodes::kCanceled;
    } catch (const ArgumentError& e) {
        CommandConventions::WriteError(io.err, e.what());
        return ExitCodes::kUsage;
    } catch (const std::exception& e) {
        return CommandConventions::WriteClassifiedError(io.err, e, "reading the activity log");
    }
}

// The complaint goes to io.err and the usage text to io.out. Subcommands without options call this
// with their first argument, so a stray word, as in "status foo", is reported as an unknown option
// as well.
int ActivityCommand::UnknownOption(const std::string& argument, CliStreams& io) const {
    io.err << "unknown option: " << TerminalText::Quote(argument) << '\n';
    io.out << "Use:\n" << Usage() << '\n';
    return ExitCodes::kUsage;
}

int ActivityCommand::UnknownSubcommand(const std::string& word, CliStreams& io) const {
    io.err << "unknown subcommand: " << TerminalText::Quote(word) << '\n';
    io.out << "Use:\n" << Usage() << '\n';
    return ExitCodes::kUsage;
}

// ---------------------------------------------------------------------------------------------
// status

int ActivityCommand::RunStatus(const std::string& root, const std::vector<std::string>& args, CliStreams& io,
                               const CancellationToken& token) {
    // Any argument is refused before the service is called, so a mistyped command does no work.
    if (!args.empty()) return UnknownOption(args[0], io);
    const ActivityStatus s = ActivityService().GetStatus(root, token);
    std::ostream& out = io.out;
    out << "Activity status\n";
    out << "  enabled                  : " << YesNo(s.Enabled) << '\n';
    out << "  path                     : " << TerminalText::Quote(s.DatabasePath) << '\n';
    out << "  settings                 : " << TerminalText::Quote(s.SettingsPath) << '\n';
    out << "  entries                  : " << s.Entries << '\n';
    out << "  database bytes           : " << s.DatabaseBytes << '\n';
    out << "  head id                  : " << OrDash(s.HeadId) << '\n';
    out << "  head hash                : " << OrDash(s.HeadHash) << '\n';
    out << "  pruned prefix            : " << YesNo(s.HasPrunedPrefix()) << '\n';
    out << "  retained from id         : " << OrDash(s.RetainedFromId) << '\n';
    out << "  retained from prev hash  : " << OrDash(s.RetainedFromPrevHash) << '\n';
    out << "  pruned until             : " << FormatUtcTicks(s.PrunedUntilUtcTicks) << '\n';
    out << "  retention days           : " << s.Settings.RetentionDays << '\n';
    out << "  max entries              : " << s.Settings.MaxEntries << '\n';
    out << "  max database bytes       : " << s.Settings.MaxDatabaseBytes << '\n';
    return ExitCodes::kSuccess;
}

// ---------------------------------------------------------------------------------------------
// list

ActivityCommand::ParsedListOptions ActivityCommand::ParseListOptions(const std::vector<std::string>& args,
                                                                     int defaultLimit, int maxLimit,
                                                                     std::ostream& err) const {
    ParsedListOptions options;
    // Starts from the configured default, which stays in force unless a --limit follows. When an
    // option is repeated, the last value wins.
    options.Limit = defaultLimit;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The reference keeps naming the option after i moves on to its value, so the messages and
        // tests below still see "--limit" and not the number.
        const std::string& option = args[i];
        if (option == "--skip" || option == "--limit") {
            // Skipping 0 entries is meaningful, listing 0 is not, hence the different lower
            // bounds.
            const int minimum = option == "--skip" ? 0 : 1;
            if (i + 1 >= args.size()) {
                err << "Error: " << option << " requires a value.\n";
                return ParsedListOptions::Error(ExitCodes::kUsage);
            }
            // Consumes the next argument whatever it looks like. In "--skip --limit 5" the word
            // "--limit" is taken as the value of --skip and fails as a number.
            const auto value = TextUtil::TryParseInt32(args[++i]);
            if (!value || *value < minimum) {
                err << "Error: " << option << " must be an integer >= " << minimum << ".\n";
                return ParsedListOptions::Error(ExitCodes::kUsage);
            }
            if (option == "--skip") options.Skip = *value;
            else options.Limit = std::min(*value, maxLimit);
        } else if (option == "--since" || option == "--until") {
            if (i + 1 >= args.size()) {
                err << "Error: " << option << " requires a date value.\n";
                return ParsedListOptions::Error(ExitCodes::kUsage);
            }
            // TryReadDate has already written the reason when it returns nothing, so only the exit
            // code is set here.
            const auto ticks = TryReadDate(option, args[++i], err);
            if (!ticks) return ParsedListOptions::Error(ExitCodes::kUsage);
            if (option == "--since") options.SinceUtcTicks = ticks;
            else options.UntilUtcTicksExclusive = ticks;
        } else {
            err << "unknown option: " << TerminalText::Quote(option) << '\n';
            return ParsedListOptions::Error(ExitCodes::kUsage);
        }
    }
    return options;
}

int ActivityCommand::RunList(const std::string& root, const std::vector<std::string>& args, CliStreams& io,
                             const CancellationToken& token) {
    const ActivitySettings settings = ActivitySettings::LoadOrDefault(root);
    const ParsedListOptions options = ParseListOptions(args, settings.DefaultListLimit, settings.MaxListLimit, io.err);
    // A set exit code is the only sign of a parse failure. The message has been written by then,
    // and the other fields of such a result hold only their defaults.
    if (options.ExitCode) return *options.ExitCode;
    const auto entries = ActivityService().ListEntries(root, options.Skip, options.Limit, options.SinceUtcTicks,
                                                       options.UntilUtcTicksExclusive, token);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ActivityEntry& e = entries[i];
        // One row per entry, with each column padded to a minimum width. The command line is cut
        // to 28 before it is quoted, so quoting can still make it longer; PadRight then leaves it
        // whole and the row grows.
        io.out << '@' << PadRight(std::to_string(i), 4) << ' ' << FormatLocalTimestamp(e.StartedUtcTicks) << "  "
               << PadRight(e.Result, 8) << ' ' << "exit=" << PadRight(std::to_string(e.ExitCode), 3) << ' '
               << PadRight(TerminalText::QuoteMessage(ActivityService::Truncate(e.CommandLine, 28)), 28) << ' '
               << e.ShortId(settings.ShortIdChars) << '\n';
    }
    return ExitCodes::kSuccess;
}

// ---------------------------------------------------------------------------------------------
// show

int ActivityCommand::RunShow(const std::string& root, const std::vector<std::string>& args, CliStreams& io,
                             const CancellationToken& token) {
    // Exactly one selector is needed, so that the command never has to choose between several.
    if (args.size() != 1) {
        io.err << "Error: activity show requires exactly one selector.\n";
        io.err << "Use:\n" << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const std::string selector = TextUtil::Trim(args[0]);
    ActivityService service;
    const ActivitySettings settings = service.LoadSettingsOrDefault(root);
    // The @ form is tried first. A malformed one such as "@x" gives no index, falls through to the
    // check below and fails there, since @ is not a hex digit.
    if (const auto index = TryParseAtIndex(selector)) {
        const auto entry = service.GetEntryByIndex(root, *index, token);
        if (!entry) {
            io.err << "Error: activity selector out of range: " << TerminalText::Quote(selector) << '\n';
            return ExitCodes::kNotFound;
        }
        PrintEntry(*entry, settings.ShortIdChars, io.out);
        return ExitCodes::kSuccess;
    }
    if (!LooksLikeUuidSelector(selector)) {
        io.err << "Error: invalid activity selector: " << TerminalText::Quote(selector) << '\n';
        return ExitCodes::kUsage;
    }
    const auto matches = service.FindEntriesByIdOrPrefix(root, selector, token);
    if (matches.empty()) {
        io.err << "Error: no activity entry matches: " << TerminalText::Quote(selector) << '\n';
        return ExitCodes::kNotFound;
    }
    // A prefix shared by several entries is never settled by guessing. The matches are listed with
    // short and full id, so the user can repeat the command with a longer prefix.
    if (matches.size() > 1) {
        io.err << "Error: activity selector is ambiguous: " << TerminalText::Quote(selector) << '\n';
        for (const auto& match : matches) {
            io.err << "  " << match.ShortId(settings.ShortIdChars) << "  " << match.Id << '\n';
        }
        return ExitCodes::kUsage;
    }
    PrintEntry(matches.front(), settings.ShortIdChars, io.out);
    return ExitCodes::kSuccess;
}

void ActivityCommand::PrintEntry(const ActivityEntry& e, int shortIdChars, std::ostream& out) const {
    out << "Activity entry\n";
    out << "  selector       : " << e.ShortId(shortIdChars) << '\n';
    out << "  id             : " << e.Id << '\n';
    out << "  started local  : " << FormatLocalTimestamp(e.StartedUtcTicks) << '\n';
    out << "  started utc    : " << FormatUtcTicks(e.StartedUtcTicks) << '\n';
    out << "  ended utc      : " << FormatUtcTicks(e.EndedUtcTicks) << '\n';
    out << "  duration ms    : " << e.DurationMs << '\n';
    out << "  result         : " << e.Result << '\n';
    out << "  exit code      : " << e.ExitCode << '\n';
    out << "  command line   : " << TerminalText::QuoteMessage(e.CommandLine) << '\n';
    // An entry without an error message and one with an empty message both print a dash.
    out << "  error message  : " << TerminalText::QuoteMessage(OrDash(e.ErrorMessage.value_or(std::string()))) << '\n';
    out << "  prev hash      : " << e.PrevHash << '\n';
    out << "  entry hash     : " << e.EntryHash << '\n';
}

// ---------------------------------------------------------------------------------------------
// prune, verify, clear, settings

int ActivityCommand::RunPrune(const std::string& root, const std::vector<std::string>& args, CliStreams& io,
                              const CancellationToken& token) {
    if (!args.empty()) return UnknownOption(args[0], io);
    const ActivityPruneResult r = ActivityService().Prune(root, token);
    // Set only once Prune has returned, so a prune that throws leaves it untouched, and before the
    // printing, so the change is noted even if writing the report fails.
    io.completedChange = "The activity log was pruned.";
    io.out << "Activity prune complete.\n";
    io.out << "Deleted entries       : " << r.DeletedEntries << '\n';
    io.out << "Entries remaining     : " << r.EntriesRemaining << '\n';
    io.out << "Database bytes before : " << r.DatabaseBytesBefore << '\n';
    io.out << "Database bytes after  : " << r.DatabaseBytesAfter << '\n';
    io.out << "Pruned prefix         : " << YesNo(r.PrunedPrefix) << '\n';
    io.out << "Retained from id      : " << OrDash(r.RetainedFromId) << '\n';
    io.out << "Retained prev hash    : " << OrDash(r.RetainedFromPrevHash) << '\n';
    io.out << "Pruned until          : " << FormatUtcTicks(r.PrunedUntilUtcTicks) << '\n';
    return ExitCodes::kSuccess;
}

int ActivityCommand::RunVerify(const std::string& root, const std::vector<std::string>& args, CliStreams& io,
                               const CancellationToken& token) {
    if (!args.empty()) return UnknownOption(args[0], io);
    const ActivityVerifyResult r = ActivityService().Verify(root, token);
    io.out << (r.IsOk ? "Activity chain OK.\n" : "Activity chain FAILED.\n");
    io.out << "Verified range : " << FormatVerifyRange(r.VerifiedFromUtcTicks, r.VerifiedUntilUtcTicks) << '\n';
    io.out << "Verified entries: " << r.VerifiedEntries << '\n';
    io.out << "Pruned prefix  : " << YesNo(r.PrunedPrefix) << '\n';
    // A sound chain ends here. Otherwise the issues follow on the same stream as the report, and
    // the separate exit code lets a script tell a broken chain from a failed run.
    if (r.IsOk) return ExitCodes::kSuccess;
    io.out << "Issue count    : " << r.Issues.size() << '\n';
    for (const auto& issue : r.Issues) io.out << "- " << TerminalText::QuoteMessage(issue) << '\n';
    return ExitCodes::kCheckFailed;
}

int ActivityCommand::RunClear(const std::string& root, const std::vector<std::string>& args, CliStreams& io,
                              const CancellationToken& token) {
    // Requires --force as the sole argument, compared exactly, before the service is called;
    // anything else leaves the log as it is.
    if (args.size() != 1 || args[0] != "--force") {
        io.err << "Error: activity clear requires --force.\n";
        io.err << "Use:\n" << Usage() << '\n';
        return ExitCodes::kUsage;
    }
    const ActivityClearResult r = ActivityService().Clear(root, token);
    io.completedChange = "The activity log was cleared.";
    io.out << "Activity clear complete.\n";
    io.out << "Deleted entries      : " << r.DeletedEntries << '\n';
    io.out << "New activity epoch   : " << r.ActivityEpoch << '\n';
    io.out << "Database bytes after : " << r.DatabaseBytesAfter << '\n';
    io.out << "Note: this clear command is recorded after command completion, so one new entry will remain.\n";
    return ExitCodes::kSuccess;
}

int ActivityCommand::RunSettings(const std::string& root, const std::vector<std::string>& args, CliStreams& io,
                                 const CancellationToken& token) {
    if (!args.empty()) return UnknownOption(args[0], io);
    // Runs before the settings are loaded, so the values printed below reflect whatever this step
    // has set up.
    ActivityService().EnsureInitializedWhereWritable(root, token);
    const ActivitySettings s = ActivitySettings::LoadOrDefault(root);
    io.out << "Activity settings\n";
    io.out << "  path                 : " << TerminalText::Quote(ActivityPaths::SettingsPath(root)) << '\n';
    io.out << "  enabled              : " << YesNo(s.Enabled) << '\n';
    io.out << "  maxCommandLineChars  : " << s.MaxCommandLineChars << '\n';
    io.out << "  maxErrorMessageChars : " << s.MaxErrorMessageChars << '\n';
    io.out << "  retentionDays        : " << s.RetentionDays << '\n';
    io.out << "  maxEntries           : " << s.MaxEntries << '\n';
    io.out << "  maxDatabaseBytes     : " << s.MaxDatabaseBytes << '\n';
    io.out << "  defaultListLimit     : " << s.DefaultListLimit << '\n';
    io.out << "  maxListLimit         : " << s.MaxListLimit << '\n';
    io.out << "  shortIdChars         : " << s.ShortIdChars << '\n';
    io.out << "  pruneOnAppend        : " << YesNo(s.PruneOnAppend) << '\n';
    io.out << "  failureMode          : " << s.FailureMode << '\n';
    return ExitCodes::kSuccess;
}

// ---------------------------------------------------------------------------------------------
// Times and selectors

std::string ActivityCommand::FormatLocalTimestamp(std::int64_t utcTicks) {
    const std::int64_t sinceEpoch = utcTicks - posix::kUnixEpochTicks;
    const std::int64_t seconds = FloorDiv(sinceEpoch, kTicksPerSecond);
    const std::int64_t subSecond = sinceEpoch - seconds * kTicksPerSecond;
    // The offset is asked for the entry's own second, not for now, so a winter entry keeps its
    // winter time when listed in summer. Adding it lets the UTC calendar routine produce local
    // fields: 08:00 UTC with an offset of 7200 prints as 10:00.
    const std::int64_t local = seconds + posix::LocalUtcOffsetSeconds(seconds);
    return FormatCivil(CivilCalendar::FromUnixSeconds(local, subSecond), ' ', false);
}

std::string ActivityCommand::FormatUtcTicks(std::int64_t utcTicks) {
    if (utcTicks <= 0) return "-";
    return FormatCivil(CivilCalendar::FromTicks(utcTicks), 'T', true);
}

std::string ActivityCommand::FormatVerifyRange(std::int64_t fromUtcTicks, std::int64_t untilUtcTicks) {
    // A range with either end unset prints as one dash, not as half a range.
    if (fromUtcTicks <= 0 || untilUtcTicks <= 0) return "-";
    return FormatUtcTicks(fromUtcTicks) + " .. " + FormatUtcTicks(untilUtcTicks);
}

// Checks only the length and the two hyphens. TryReadDate then reads the digits and the calendar
// date itself, so "2026-13-45" counts as this form and is refused there as an invalid date.
bool ActivityCommand::IsIsoDateOnly(const std::string& value) {
    return value.size() == 10 && value[4] == '-' && value[7] == '-';
}

std::optional<std::int64_t> ActivityCommand::TryReadDate(const std::string& option, const std::string& rawValue,
                                                         std::ostream& err) {
    const std::string value = TextUtil::Trim(rawValue);
    if (IsIsoDateOnly(value)) {
        int year = 0, month = 0, day = 0;
        std::size_t pos = 0;
        bool ok = ReadDigits(value, pos, 4, year);
        // Steps over the hyphen that IsIsoDateOnly has found. If an earlier part failed, the
        // position no longer matters, since ok stops the further reads.
        ++pos;
        ok = ok && ReadDigits(value, pos, 2, month);
        ++pos;
        ok = ok && ReadDigits(value, pos, 2, day) && ValidDate(year, month, day);
        std::optional<std::int64_t> ticks;
        if (ok) {
            // The end of --until's day is the start of the next.
            std::int64_t y = 0;
            unsigned m = 0, d = 0;
            // Going through a day number lets the added day roll over month and year ends: --until
            // 2026-12-31 becomes the start of 2027-01-01. For --since nothing is added and the
            // same date comes back.
            CivilCalendar::CivilFromDays(DaysOf(year, month, day) + (option == "--until" ? 1 : 0), y, m, d);
            ticks = LocalMidnightTicks(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
        }
        if (!ticks) err << "Error: invalid date for " << option << ": " << TerminalText::Quote(value) << '\n';
        return ticks;
    }
    std::optional<std::int64_t> ticks;
    if (const auto t = ParseDateTime(value)) {
        if (t->OffsetMinutes) {
            // Reads the fields as if they were UTC and then takes the offset away, as a zone ahead
            // of UTC shows a later clock. 10:00 with +02:00 gives 36000 - 120 * 60 = 28800 seconds
            // into the day, which is 08:00 UTC.
            const std::int64_t seconds = DaysOf(t->Year, t->Month, t->Day) * 86400 + t->Hour * 3600 + t->Minute * 60 +
                                         t->Second - *t->OffsetMinutes * 60;
            ticks = TicksFromUnixSeconds(seconds, t->FractionTicks);
        } else if (auto seconds = posix::LocalTimeToUnixSeconds(t->Year, t->Month, t->Day, t->Hour, t->Minute, t->Second)) {
            ticks = TicksFromUnixSeconds(*seconds, t->FractionTicks);
        }
    }
    // Covers both text that did not parse and a local time the system could not convert.
    if (!ticks) err << "Error: invalid date/time for " << option << ": " << TerminalText::Quote(value) << '\n';
    return ticks;
}

std::optional<int> ActivityCommand::TryParseAtIndex(const std::string& selector) {
    // Needs at least one character after the @, so a lone "@" is no index.
    if (selector.size() < 2 || selector[0] != '@') return std::nullopt;
    return TextUtil::TryParseDigitsInt32(std::string_view(selector).substr(1));
}

// Tests only length and characters, leaving the match to the lookup. The upper bound of 36 is a
// full UUID, 32 hex digits and 4 hyphens; fewer than 4 characters are refused as a prefix.
bool ActivityCommand::LooksLikeUuidSelector(const std::string& selector) {
    if (selector.size() < 4 || selector.size() > 36) return false;
    for (char c : selector) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

} // namespace kavel::cli
