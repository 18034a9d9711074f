/*
 * Lists the snapshots of a workspace, shows one, or resolves a selector to a snapshot id, each as
 * text or JSON. Run picks the subcommand, and its handler parses the remaining words, asks
 * HistoryService for the data and writes it out. Bad words raise an ArgumentError deep in the
 * parsing helpers; Run catches it and turns it into a message and an exit code. Show and resolve
 * share one path up to the point where the id is known. Results go to standard output and problems
 * to standard error.
 */
#include "cli/Commands/HistoryCommand.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include "cli/CliExitCodeClassifier.h"
#include "cli/CommandConventions.h"
#include "cli/Commands/CommandRendering.h"
#include "cli/ExitCodes.h"
#include "cli/SnapshotSelectorResolver.h"
#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Json/JsonWriter.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/SizeFormatter.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"
#include "core/Features/History/HistoryService.h"

namespace kavel::cli {

namespace {

// Pads by bytes and never cuts: text that is already as wide as the column, or wider, comes back
// unchanged and pushes the rest of its line to the right.
std::string PadRight(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string PadLeft(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

// Ends parsing from any depth; Run's handler writes the message and picks the exit code. Being
// noreturn, it lets callers use a checked value right after the call without an else.
[[noreturn]] void Problem(const std::string& message) { throw ArgumentError(message); }

// The word itself is written here, ahead of the general message that Run's handler writes for the
// exception.
[[noreturn]] void UnknownOption(const std::string& word, std::ostream& err) {
    err << "unknown option: " << TerminalText::Quote(word) << "\n";
    Problem("Unknown option.");
}

// Handles --space/-s at words[i]; returns true when it consumed the option and its value.
bool TryParseSpace(const std::vector<std::string>& words, std::size_t& i, std::optional<std::string>& space,
                   std::ostream& err) {
    if (words[i] != "--space" && words[i] != "-s") return false;
    if (i + 1 >= words.size()) Problem("Missing value for --space.");
    const std::string& value = words[i + 1];
    // A word starting with a dash is taken for another option and not for a name, so "--space
    // --json" complains about "--json" instead of about an invalid space name.
    if (!value.empty() && value.front() == '-') {
        err << "unknown option: " << TerminalText::Quote(value) << "\n";
        Problem("Invalid --space value.");
    }
    if (TextUtil::IsBlank(value) || !KavelSpaceNameRules::IsValid(value)) {
        Problem("Invalid space name " + TerminalText::Cite(value) + ". Expected: [a-z][a-z0-9_-]{0,63}");
    }
    space = value;
    // Leaves i on the value; the caller's loop then steps past it.
    ++i;
    return true;
}

// The option words every subcommand takes (--space/-s, --json) and the problems of any other word;
// words of one subcommand only go to parseOwn(options, i), which returns true when it consumed
// words[i] (and moved i past a value it took).
template <typename Options, typename ParseOwn>
Options ParseOptions(const std::vector<std::string>& words, std::ostream& err, ParseOwn parseOwn) {
    // A repeated option overwrites the earlier value. With "--limit 5 --json", parseOwn takes the
    // first word and moves i to 1, and the loop goes on at "--json".
    Options options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The order of the two calls matters: parseOwn sees a word only when it is not the space
        // option, and i may have moved once either returns true.
        if (TryParseSpace(words, i, options.Space, err) || parseOwn(options, i)) continue;
        const std::string& word = words[i];
        if (word == "--json") {
            // The emptiness test guards front(), which is undefined on an empty string; an empty
            // word therefore counts as a surplus argument.
            options.Json = true;
        } else if (!word.empty() && word.front() == '-') {
            UnknownOption(word, err);
        } else {
            Problem("too many arguments: " + word);
        }
    }
    return options;
}

// A missing value is written as an explicit null, so the key is present in every object and
// readers need not test for it.
void WriteNullableString(JsonWriter& json, const char* name, const std::optional<std::string>& value) {
    if (value) json.String(name, *value);
    else json.Null(name);
}

void WriteNullableInt(JsonWriter& json, const char* name, const std::optional<std::int64_t>& value) {
    if (value) json.Int64(name, *value);
    else json.Null(name);
}

// Used for both list items and the show result, which keeps their field names and order the same.
// A field added here appears in both outputs.
void WriteItemFields(JsonWriter& json, const std::string& snapshotId, const std::optional<std::int64_t>& created,
                     const std::optional<std::string>& mode, const std::optional<std::string>& version,
                     const std::string& rootPath, const std::optional<std::string>& manifestPath,
                     const std::optional<std::int64_t>& files, const std::optional<std::int64_t>& bytes) {
    json.String("snapshotId", snapshotId);
    WriteNullableString(json, "createdUtc",
                        created ? std::optional<std::string>(CommandRendering::FormatRoundTrip(*created))
                                : std::nullopt);
    WriteNullableString(json, "mode", mode);
    WriteNullableString(json, "version", version);
    json.String("rootPath", rootPath);
    WriteNullableString(json, "manifestPath", manifestPath);
    WriteNullableInt(json, "files", files);
    WriteNullableInt(json, "bytes", bytes);
}

// The index comes first and belongs to list items only; show writes the shared fields without it.
void WriteItem(JsonWriter& json, const HistoryItem& item, std::int32_t index) {
    json.StartObject();
    json.Int64("index", index);
    WriteItemFields(json, item.SnapshotId, item.CreatedUtc, item.Mode, item.Version, item.RootPath, item.ManifestPath,
                    item.Files, item.Bytes);
    json.EndObject();
}

// Called once the document is complete, so an exception raised while it is being built leaves no
// half-written JSON on standard output.
void Flush(JsonWriter& json, std::ostream& out) {
    out << json.Text();
    out.flush();
}

} // namespace

std::string HistoryCommand::Name() const { return "history"; }

std::string HistoryCommand::Summary() const { return "List/Show/Resolve snapshot history under .kavel/snapshots/<space>/"; }

bool HistoryCommand::OnlyReads(const std::vector<std::string>&) const { return true; }

std::string HistoryCommand::Usage() const {
    return "Usage:\n"
           "    kavel history\n"
           "    kavel history list [--space <name>] [--limit <n>] [--all-spaces] [--json]\n"
           "    kavel history show <'@n'|prefix|snapshotId> [--space <name>] [--json]\n"
           "    kavel history resolve <'@n'|prefix|snapshotId> [--space <name>] [--json]\n"
           "\n"
           "Description:\n"
           "    Show snapshot history for the current Kavel workspace.\n"
           "\n"
           "    - '@0' means the latest snapshot in the target space.\n"
           "    - For 'prefix', the snapshot id is resolved by prefix match (case-insensitive).\n"
           "    - Selector resolution is CLI responsibility (Core receives snapshotId only).\n"
           "\n"
           "Options:\n"
           "    --space <name>\n"
           "        Override target space (otherwise uses current space, then 'main').\n"
           "\n"
           "    --all-spaces\n"
           "        List across all spaces (list only).\n"
           "        Output is grouped by space. '@N' is space-local in each group.\n"
           "\n"
           "    --limit <n>\n"
           "        Limit number of items (list only, n > 0).\n"
           "        With --all-spaces, limit is applied per-space (each space shows up to N items).\n"
           "\n"
           "    --json\n"
           "        Output machine-readable JSON to stdout.\n"
           "        Note: with --all-spaces, JSON schema is grouped-by-space.";
}

// Builds one row of fixed columns. Index 3 becomes "@3" plus two spaces, while "@1000" is wider
// than its column and shifts the rest. Missing counts show as "?", and a missing mode or date as
// "unknown".
std::string HistoryCommand::FormatItemLine(const HistoryItem& item, std::int32_t index) {
    std::string line = PadRight("@" + std::to_string(index), 4);
    line += " ";
    line += TerminalText::Quote(item.SnapshotId);
    line += "  ";
    // Quoted before padding, so that the width is measured on the text that is really printed.
    line += PadRight(TerminalText::Quote(item.Mode.value_or("unknown")), 8);
    line += "  ";
    line += PadLeft(item.Files ? TextUtil::FormatGrouped(*item.Files) : "?", 10);
    line += " files  ";
    line += PadLeft(item.Bytes ? SizeFormatter::FormatBytes(*item.Bytes) : "?", 10);
    line += "  ";
    line += item.CreatedUtc ? CommandRendering::FormatUtc(*item.CreatedUtc) : "unknown";
    return line;
}

HistoryCommand::ListOptions HistoryCommand::ParseListOptions(const std::vector<std::string>& words,
                                                             std::ostream& err) {
    // The lambda handles only the words that list adds; --space, --json and unknown words are
    // dealt with by ParseOptions.
    return ParseOptions<ListOptions>(words, err, [&](ListOptions& options, std::size_t& i) {
        if (words[i] == "--all-spaces") {
            options.AllSpaces = true;
            // Takes no value, so i stays where it is.
            return true;
        }
        if (words[i] != "--limit") return false;
        if (i + 1 >= words.size()) Problem("Missing value for --limit.");
        const auto limit = TextUtil::TryParseInt32(words[i + 1]);
        // Zero, negative numbers and text that is not a 32-bit integer all end here, so a limit
        // that is set is at least 1.
        if (!limit || *limit <= 0) Problem("--limit must be a positive integer.");
        options.Limit = *limit;
        ++i;
        return true;
    });
}

HistoryCommand::ShowResolveOptions HistoryCommand::ParseShowResolveOptions(const std::vector<std::string>& words,
                                                                           std::ostream& err) {
    // Claims no words of its own, so --limit and --all-spaces are reported as unknown options for
    // show and resolve.
    return ParseOptions<ShowResolveOptions>(words, err, [](ShowResolveOptions&, std::size_t&) { return false; });
}

// Collects the items by space, sorts each group newest first, cuts it to the limit and then orders
// the groups by their newest snapshot. The groups and members vectors run in parallel: position g
// in one belongs to position g in the other until the rows are filled, and only then may the
// groups be sorted.
std::vector<HistoryCommand::GroupedSpace> HistoryCommand::BuildGrouped(const std::vector<HistoryItem>& items,
                                                                       std::optional<std::int32_t> limit) {
    std::vector<GroupedSpace> groups;
    std::vector<std::vector<HistoryItem>> members;
    for (const auto& item : items) {
        // Spaces are matched without regard to letter case, and the first spelling met names the
        // group: "Main" followed by "main" gives one group called "Main".
        auto it = std::find_if(groups.begin(), groups.end(), [&](const GroupedSpace& g) {
            return TextUtil::EqualsOrdinalIgnoreCase(g.Space, item.Space);
        });
        if (it == groups.end()) {
            groups.push_back({item.Space, {}, std::nullopt});
            members.emplace_back();
            // push_back may have moved the vector's storage, so the iterator is taken afresh.
            it = groups.end() - 1;
        }
        members[static_cast<std::size_t>(it - groups.begin())].push_back(item);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto& list = members[g];
        // Items with a date come before those without. Equal dates, or two missing ones, fall back
        // to the id in descending order, which makes the result independent of the input order for
        // distinct ids.
        std::stable_sort(list.begin(), list.end(), [](const HistoryItem& a, const HistoryItem& b) {
            if (a.CreatedUtc.has_value() != b.CreatedUtc.has_value()) return a.CreatedUtc.has_value();
            if (a.CreatedUtc && *a.CreatedUtc != *b.CreatedUtc) return *a.CreatedUtc > *b.CreatedUtc;
            return TextUtil::CompareUtf16Ordinal(a.SnapshotId, b.SnapshotId) > 0;
        });
        // Cut only after sorting, so the newest items are the ones that stay. Without a limit the
        // whole group is kept.
        if (limit && *limit > 0 && list.size() > static_cast<std::size_t>(*limit)) {
            list.resize(static_cast<std::size_t>(*limit));
        }
        for (auto& item : list) {
            // Read before the item is moved from: a braced list is evaluated left to right, so
            // reading it there would touch a moved-from item. The index is the one the item
            // arrived with; rows are not renumbered.
            const std::int32_t index = item.Index;
            groups[g].Rows.push_back({std::move(item), index});
        }
        // The first row is the newest after the sort. It has no date only when no item of the
        // group has one.
        if (!groups[g].Rows.empty()) groups[g].NewestUtc = groups[g].Rows.front().Item.CreatedUtc;
    }
    // Groups without any date go last, and groups with equal dates are ordered by name, ascending
    // and without regard to letter case.
    std::stable_sort(groups.begin(), groups.end(), [](const GroupedSpace& a, const GroupedSpace& b) {
        if (a.NewestUtc.has_value() != b.NewestUtc.has_value()) return a.NewestUtc.has_value();
        if (a.NewestUtc && *a.NewestUtc != *b.NewestUtc) return *a.NewestUtc > *b.NewestUtc;
        return TextUtil::CompareOrdinalIgnoreCase(a.Space, b.Space) < 0;
    });
    return groups;
}

// The command observes no cancellation: it reads only, and a cancel request leaves its exit code
// standing. Not even the rename recovery it runs first gets the token.
int HistoryCommand::Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken&) {
    try {
        // Checked first, so that neither the recovery nor the service is started in a folder that
        // is not a workspace.
        if (!CommandConventions::RequireWorkspace(io.err)) return ExitCodes::kNotFound;
        const std::string root = posix::CurrentDirectory();
        // Has to finish before any subcommand reads the snapshots, since it deals with a space
        // rename that is still pending.
        CommandConventions::RecoverPendingSpaceRename(root, io.err, CancellationToken::None());
        // The whole || expression is the condition of the ?:. No words, or a first word that is an
        // option, mean list, so "kavel history --json" runs as "kavel history list --json". An
        // empty first word is not an option and ends up as an unknown subcommand.
        const std::string sub = args.empty() || (!args[0].empty() && args[0].front() == '-') ? "list" : args[0];
        if (sub == "list") return RunList(root, args, io);
        if (sub == "show") return RunShowOrResolve(root, args, io, true);
        if (sub == "resolve") return RunShowOrResolve(root, args, io, false);
        io.err << "unknown subcommand: " << TerminalText::Quote(sub) << "\n";
        io.out << "Use:\n" << Usage() << "\n";
        return ExitCodes::kUsage;
    } catch (const std::exception& error) {
        // Errors from the parsing helpers, the selector and the service all arrive here. The
        // classifier picks the exit code, with kFailure passed as its fallback.
        CommandConventions::WriteMessageLine(io.err, ResourceFailure::Describe(error, "reading the history"));
        return CliExitCodeClassifier::FromException(error, ExitCodes::kFailure);
    }
}

int HistoryCommand::RunList(const std::string& root, const std::vector<std::string>& words, CliStreams& io) {
    std::vector<std::string> rest = words;
    // The word "list" is absent when Run chose the subcommand by default, so it is removed only if
    // it is there.
    if (!rest.empty() && TextUtil::ToLowerAscii(rest[0]) == "list") rest.erase(rest.begin());
    // Parsed before the service is created, so a wrong option ends the command without reading any
    // history.
    const ListOptions options = ParseListOptions(rest, io.err);

    HistoryService service(root);
    const HistoryListResult result = service.List(options.Space, options.AllSpaces, options.Limit);
    // A result whose space is "*" is grouped as well, even when --all-spaces was not given.
    const bool grouped = options.AllSpaces || result.Space == "*";

    if (options.Json) {
        JsonWriter json;
        json.StartObject();
        if (grouped) {
            json.String("mode", "grouped-by-space");
            // Null tells the reader that no limit was applied.
            if (options.Limit) json.Int64("perSpaceLimit", *options.Limit);
            else json.Null("perSpaceLimit");
            json.StartArray("spaces");
            // The limit counts per group here: with a limit of 2 and three spaces, up to six items
            // are written. The ungrouped branch prints the service's items as they come.
            for (const auto& group : BuildGrouped(result.Items, options.Limit)) {
                json.StartObject();
                json.String("space", group.Space);
                json.StartArray("items");
                for (const auto& row : group.Rows) WriteItem(json, row.Item, row.Index);
                json.EndArray();
                json.EndObject();
            }
            json.EndArray();
        } else {
            json.String("space", result.Space);
            json.StartArray("items");
            for (const auto& item : result.Items) WriteItem(json, item, item.Index);
            json.EndArray();
        }
        json.EndObject();
        Flush(json, io.out);
        return ExitCodes::kSuccess;
    }

    // Text output only. The JSON branch has already returned by now, with an empty array for an
    // empty history, so its readers always get a document.
    if (result.Items.empty()) {
        io.out << "(no snapshots)\n";
        return ExitCodes::kSuccess;
    }
    if (!grouped) {
        for (const auto& item : result.Items) io.out << FormatItemLine(item, item.Index) << "\n";
        return ExitCodes::kSuccess;
    }
    for (const auto& group : BuildGrouped(result.Items, options.Limit)) {
        io.out << "[" << TerminalText::Quote(group.Space) << "]\n";
        for (const auto& row : group.Rows) io.out << FormatItemLine(row.Item, row.Index) << "\n";
        io.out << "\n";
    }
    return ExitCodes::kSuccess;
}

int HistoryCommand::RunShowOrResolve(const std::string& root, const std::vector<std::string>& words, CliStreams& io,
                                     bool show) {
    // words[0] is the subcommand itself, so a selector needs at least two words.
    if (words.size() < 2) {
        io.err << "snapshot selector is required.\n";
        io.out << "Use:\nkavel history " << (show ? "show" : "resolve")
               << " <'@n'|prefix|snapshotId> [--space <name>] [--json]\n";
        return ExitCodes::kUsage;
    }
    const std::string& selector = words[1];
    // The selector must directly follow the subcommand: "show --space dev @0" is refused at
    // "--space", while "show @0 --space dev" is accepted.
    if (!selector.empty() && selector.front() == '-') {
        io.err << "unknown option: " << TerminalText::Quote(selector) << "\n";
        return ExitCodes::kUsage;
    }
    // Starts after the subcommand and the selector; the size test above keeps this range valid.
    const ShowResolveOptions options =
        ParseShowResolveOptions(std::vector<std::string>(words.begin() + 2, words.end()), io.err);

    HistoryService service(root);
    // "@N" needs the newest N + 1 ids (fewer only when there are no more, which its error counts);
    // an "@" form that is not valid needs to know only whether there is one; an id text needs them all.
    std::optional<std::int32_t> needed;
    // Looked at here only to learn how many ids to fetch. The selector is resolved, and its errors
    // raised, by ResolveFromOrderedIds below.
    const auto at = SnapshotSelectorResolver::TryParseAtIndex(SnapshotSelectorResolver::NormalizeSelector(selector));
    if (at.isAtForm && at.error) {
        // For example "@2" needs three ids. The test against the largest 32-bit value keeps the
        // addition from overflowing; at that value needed stays empty and the ids are requested
        // without a bound.
        needed = 1;
    } else if (at.isAtForm && at.index < std::numeric_limits<std::int32_t>::max()) {
        needed = at.index + 1;
    }
    // The same optional space goes into this listing and into the lookup by id below, so the id is
    // looked up where it was found.
    const std::string id =
        SnapshotSelectorResolver::ResolveFromOrderedIds(selector, service.ListOrderedSnapshotIds(options.Space, needed));

    if (show) {
        const HistoryShowResult r = service.ShowById(id, options.Space);
        if (options.Json) {
            JsonWriter json;
            json.StartObject();
            json.String("space", r.Space);
            WriteItemFields(json, r.SnapshotId, r.CreatedUtc, r.Mode, r.Version, r.RootPath, r.ManifestPath, r.Files,
                            r.Bytes);
            json.EndObject();
            Flush(json, io.out);
            return ExitCodes::kSuccess;
        }
        // Each field has a word for a missing value, so the number of lines stays the same. The
        // root path is a plain string, and there it is emptiness that stands for unknown.
        io.out << "Space       : " << TerminalText::Quote(r.Space) << "\n"
               << "Snapshot    : " << TerminalText::Quote(r.SnapshotId) << "\n"
               << "CreatedUtc  : " << (r.CreatedUtc ? CommandRendering::FormatUtc(*r.CreatedUtc) : "unknown") << "\n"
               << "Mode        : " << TerminalText::Quote(r.Mode.value_or("unknown")) << "\n"
               << "Version     : " << TerminalText::Quote(r.Version.value_or("unknown")) << "\n"
               << "Root        : " << (r.RootPath.empty() ? "unknown" : TerminalText::Quote(r.RootPath)) << "\n"
               << "Manifest    : " << (r.ManifestPath ? TerminalText::Quote(*r.ManifestPath) : "missing") << "\n"
               << "Files       : " << (r.Files ? TextUtil::FormatGrouped(*r.Files) : "unknown") << "\n"
               << "Bytes       : " << (r.Bytes ? SizeFormatter::FormatBytes(*r.Bytes) : "unknown") << "\n";
        return ExitCodes::kSuccess;
    }

    // Prints nothing but the id, as one line or as a JSON object with one field, so a script can
    // take the output as it is.
    const HistoryResolveResult r = service.ResolveById(id, options.Space);
    if (options.Json) {
        JsonWriter json;
        json.StartObject();
        json.String("snapshotId", r.SnapshotId);
        json.EndObject();
        Flush(json, io.out);
        return ExitCodes::kSuccess;
    }
    io.out << TerminalText::Quote(r.SnapshotId) << "\n";
    return ExitCodes::kSuccess;
}

} // namespace kavel::cli
