#include "cli/SnapshotSelectorResolver.h"

#include <algorithm>
#include <cstdint>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSnapshotIdGenerator.h"
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/ManifestSnapshotKeyLookup.h"

namespace kavel::cli {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return TextUtil::EqualsOrdinalIgnoreCase(a, b); }

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return TextUtil::StartsWithOrdinalIgnoreCase(text, prefix);
}

} // namespace

std::string SnapshotSelectorResolver::NormalizeSelector(std::string_view selector) {
    return SnapshotSelectorSyntax::NormalizeQuoted(selector);
}

SnapshotSelectorResolver::AtIndex SnapshotSelectorResolver::TryParseAtIndex(std::string_view selector) {
    AtIndex result;
    const auto parsed = SnapshotSelectorSyntax::Parse(selector, SnapshotSelectorSyntax::kOrderedIds);
    result.isAtForm = parsed.Form != ParsedSnapshotSelector::Kind::IdText;
    if (parsed.Form == ParsedSnapshotSelector::Kind::Invalid) result.error = parsed.Text;
    if (parsed.Form == ParsedSnapshotSelector::Kind::Index) result.index = parsed.Index;
    return result;
}

SnapshotSelectorResolver::Resolution SnapshotSelectorResolver::TryResolveFromOrderedIds(
    std::string_view selector, const std::vector<std::string>& ids) {
    const std::string normalized = NormalizeSelector(selector);
    Resolution result;
    if (ids.empty()) {
        result.error = "No snapshots found.";
        return result;
    }
    const AtIndex at = TryParseAtIndex(normalized);
    if (at.isAtForm) {
        if (at.error) {
            result.error = *at.error;
        } else if (static_cast<std::size_t>(at.index) >= ids.size()) {
            result.error = "Snapshot selector " + TerminalText::Cite(normalized) + " is out of range. Max is '@" +
                           std::to_string(ids.size() - 1) + "'.";
        } else {
            result.success = true;
            result.id = ids[static_cast<std::size_t>(at.index)];
        }
        return result;
    }
    for (const auto& id : ids) {
        if (EqualsIgnoreCase(id, normalized)) {
            result.success = true;
            result.id = id;
            return result;
        }
    }
    const std::string* match = nullptr;
    int matches = 0;
    for (const auto& id : ids) {
        if (StartsWithIgnoreCase(id, normalized)) {
            if (++matches == 1) match = &id;
            if (matches >= 2) break;
        }
    }
    if (matches == 1) {
        result.success = true;
        result.id = *match;
    } else if (matches == 0) {
        result.error = "Snapshot " + TerminalText::Cite(normalized) + " was not found.";
    } else {
        result.error = "Snapshot id prefix " + TerminalText::Cite(normalized) + " is ambiguous.";
    }
    return result;
}

std::string SnapshotSelectorResolver::ResolveFromOrderedIds(std::string_view selector,
                                                            const std::vector<std::string>& ids) {
    Resolution result = TryResolveFromOrderedIds(selector, ids);
    if (!result.success) throw InvalidOperationError(result.error);
    return result.id;
}

namespace {

bool IsFolder(const std::string& path) {
    auto status = posix::Lstat(path);
    return status && status->kind == posix::FileKind::Directory;
}

// The ids of the completed snapshots of space newest first, at most limit of them (all for 0), read
// from the end of the table (seq descending, its own key) until that many are found.
std::vector<std::string> ReadNewestIds(SqliteConnection& connection, const ManifestDbSchemaInfo& schema,
                                       const std::string& space, std::int64_t limit) {
    std::vector<std::string> ids;
    for (auto& ref : ManifestDbReader::ReadLatestSnapshots(connection, schema, space, limit)) {
        ids.push_back(std::move(ref.SnapshotId));
    }
    return ids;
}

// The selector as snapshot ids are written: the instant ("yyyyMMddTHHmmssfffZ") in upper case, the
// rest in lower case (ASCII letters only).
std::string InIdLetterCase(std::string_view selector) {
    std::string text(selector);
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = i < KavelSnapshotIdGenerator::kTimestampLength ? TextUtil::ToUpperAscii(text[i])
                                                                 : TextUtil::ToLowerAscii(text[i]);
    }
    return text;
}

// The completed snapshot whose id is the selector itself, a text of a made id's length (as typed, or
// in the letter case ids are made in), found through the (space, snapshot_id) key and checked
// against the table; nothing when the key does not answer that alone (no such entry, an entry the
// table does not back, a row not completed, a longer id of the space that begins with it in either
// letter case): the table then decides.
std::optional<std::string> FindFullId(SqliteConnection& connection, const std::string& space,
                                      const std::string& selector) {
    if (selector.size() != KavelSnapshotIdGenerator::kIdLength) return std::nullopt;
    const std::string forms[] = {selector, InIdLetterCase(selector)};
    std::optional<std::string> id;
    for (const std::string& form : forms) {
        const auto found = ManifestSnapshotKeyLookup::Find(connection, "snapshots", space, form);
        if (found.Outcome == ManifestSnapshotKeyLookup::Answer::Disagrees) return std::nullopt;
        if (found.Outcome != ManifestSnapshotKeyLookup::Answer::Found) continue;
        if (found.Status && !IsCompleteStatus(*found.Status)) return std::nullopt;
        if (!id) id = form;
    }
    for (const std::string& form : forms) {
        if (id && ManifestSnapshotKeyLookup::HasLongerKey(connection, "snapshots", space, form)) return std::nullopt;
    }
    return id;
}

// The completed snapshot ids of space that begin with selector (ignoring case), newest first, from a
// scan of the table itself.
std::vector<std::string> ScanPrefixMatches(SqliteConnection& connection, const ManifestDbSchemaInfo& schema,
                                           const std::string& space, std::string_view selector) {
    std::vector<std::string> matches = ReadNewestIds(connection, schema, space, 0);
    std::erase_if(matches, [&](const std::string& id) { return !StartsWithIgnoreCase(id, selector); });
    return matches;
}

std::vector<std::string> ListFolderNames(const std::string& spacePath) {
    std::vector<std::string> names;
    for (auto& entry : posix::ListDirectory(spacePath)) {
        if (TextUtil::IsBlank(entry.name)) continue;
        if (IsFolder(spacePath + "/" + entry.name)) names.push_back(std::move(entry.name));
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return TextUtil::CompareUtf16Ordinal(a, b) > 0; });
    return names;
}

} // namespace

std::string SnapshotSelectorResolver::ResolveInSpace(const std::string& root, const std::string& space,
                                                     std::string_view selector) {
    const auto parsed = SnapshotSelectorSyntax::Parse(selector, SnapshotSelectorSyntax::kInSpace);
    const std::string normalized = NormalizeSelector(selector);
    const std::string spacePath = KavelPaths::GetSnapshotsSpacePath(root, space);
    if (!IsFolder(spacePath)) {
        throw InvalidOperationError("No snapshots directory for space " + TerminalText::Cite(space) +
                                    ". Expected at: " + TerminalText::Quote(spacePath));
    }
    const bool atForm = parsed.Form != ParsedSnapshotSelector::Kind::IdText;
    const bool validIndex = parsed.Form == ParsedSnapshotSelector::Kind::Index;
    const std::int32_t index = parsed.Index;

    // The candidates "@N" counts (the newest N + 1), or the ids that begin with the selector, newest
    // first. With manifest.db these are its completed snapshots in the one "@N" numbering of every
    // command, whether a snapshot's folder exists or not; each is read from the table itself, or
    // found through its key and checked against the table (a full id), so that no damaged index
    // picks another.
    std::vector<std::string> candidates;
    bool any = false;
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    if (posix::Stat(manifestPath)) {
        ManifestDbReader reader(manifestPath);
        SqliteConnection connection = reader.OpenConnection();
        const auto schema = reader.EnsureSchema(connection);
        if (atForm) {
            // "@index" is the last of them when there are that many.
            candidates = ReadNewestIds(connection, schema, space, std::int64_t{index} + 1);
            any = !candidates.empty();
        } else if (auto id = FindFullId(connection, space, normalized)) {
            return *id;
        } else {
            candidates = ScanPrefixMatches(connection, schema, space, normalized);
            any = !candidates.empty() || !ReadNewestIds(connection, schema, space, 1).empty();
        }
    } else {
        candidates = ListFolderNames(spacePath);
        any = !candidates.empty();
        if (!atForm) {
            std::erase_if(candidates, [&](const std::string& id) { return !StartsWithIgnoreCase(id, normalized); });
        }
    }
    if (!any) throw InvalidOperationError("No snapshots found in space " + TerminalText::Cite(space) + ".");

    if (atForm) {
        if (!validIndex) throw ArgumentError(parsed.Text);
        if (static_cast<std::size_t>(index) >= candidates.size()) {
            throw ArgumentError("Snapshot index " + std::to_string(index) + " is out of range. Only " +
                                std::to_string(candidates.size()) + " snapshot(s) exist.");
        }
        return candidates[static_cast<std::size_t>(index)];
    }
    const auto& matches = candidates;
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) throw ArgumentError("No snapshot id matches selector " + TerminalText::Cite(normalized) + ".");
    std::string list;
    for (std::size_t i = 0; i < matches.size() && i < 5; ++i) {
        if (i > 0) list += ", ";
        list += matches[i];
    }
    if (matches.size() >= 6) list += ", ...";
    throw ArgumentError("Snapshot selector " + TerminalText::Cite(normalized) + " is ambiguous. Matches: " + list);
}

} // namespace kavel::cli
