#include "cli/SnapshotSelectorResolver.h"

#include <algorithm>
#include <cstdint>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

namespace kavel::cli {

namespace {

using TextUtil::TrimView;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return TextUtil::EqualsOrdinalIgnoreCase(a, b); }

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return TextUtil::StartsWithOrdinalIgnoreCase(text, prefix);
}

// Optional surrounding white space, an optional sign, then digits; 32-bit range.
std::optional<std::int32_t> ParseInt32(std::string_view text) { return TextUtil::TryParseInt32(text); }

} // namespace

std::string SnapshotSelectorResolver::NormalizeSelector(std::string_view selector) {
    std::string_view text = TrimView(selector);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        text = TrimView(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

SnapshotSelectorResolver::AtIndex SnapshotSelectorResolver::TryParseAtIndex(std::string_view selector) {
    AtIndex result;
    if (selector.empty() || selector.front() != '@') return result;
    result.isAtForm = true;
    if (selector.size() == 1) {
        result.error = "Snapshot selector '@' is invalid. Use '@N' (e.g. @0, @1).";
        return result;
    }
    const auto parsed = ParseInt32(selector.substr(1));
    if (!parsed) {
        result.error = "Snapshot selector '" + std::string(selector) + "' is invalid. Use '@N' (e.g. @0, @1).";
    } else if (*parsed < 0) {
        result.error = "Snapshot selector '" + std::string(selector) + "' is invalid. '@N' must be >= 0.";
    } else {
        result.index = *parsed;
    }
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
            result.error = "Snapshot selector '" + normalized + "' is out of range. Max is '@" +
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
        result.error = "Snapshot '" + normalized + "' was not found.";
    } else {
        result.error = "Snapshot id prefix '" + normalized + "' is ambiguous.";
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

} // namespace

std::string SnapshotSelectorResolver::ResolveInSpace(const std::string& root, const std::string& space,
                                                     std::string_view selector) {
    const std::string normalized = NormalizeSelector(selector);
    const std::string spacePath = KavelPaths::GetSnapshotsSpacePath(root, space);
    if (!IsFolder(spacePath)) {
        throw InvalidOperationError("No snapshots directory for space '" + space + "'. Expected at: " + spacePath);
    }

    std::vector<std::string> candidates;
    const std::string manifestPath = KavelPaths::GetManifestDbPath(root);
    if (posix::Stat(manifestPath)) {
        // The one "@N" numbering of every command, whether a snapshot's folder exists or not.
        ManifestDbReader reader(manifestPath);
        for (auto& ref : reader.ListLatestSnapshots(space)) candidates.push_back(std::move(ref.SnapshotId));
    } else {
        for (auto& entry : posix::ListDirectory(spacePath)) {
            if (TextUtil::IsBlank(entry.name)) continue;
            if (IsFolder(spacePath + "/" + entry.name)) candidates.push_back(std::move(entry.name));
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const std::string& a, const std::string& b) { return TextUtil::CompareUtf16Ordinal(a, b) > 0; });
    }
    if (candidates.empty()) throw InvalidOperationError("No snapshots found in space '" + space + "'.");

    if (!normalized.empty() && normalized.front() == '@') {
        const auto n = ParseInt32(std::string_view(normalized).substr(1));
        if (!n || *n < 0) {
            throw ArgumentError("Invalid snapshot selector '" + normalized + "'. Expected @N (N >= 0).");
        }
        if (static_cast<std::size_t>(*n) >= candidates.size()) {
            throw ArgumentError("Snapshot index " + std::to_string(*n) + " is out of range. Only " +
                                std::to_string(candidates.size()) + " snapshot(s) exist.");
        }
        return candidates[static_cast<std::size_t>(*n)];
    }

    std::vector<const std::string*> matches;
    for (const auto& id : candidates) {
        if (StartsWithIgnoreCase(id, normalized)) matches.push_back(&id);
    }
    if (matches.size() == 1) return *matches.front();
    if (matches.empty()) throw ArgumentError("No snapshot id matches selector '" + normalized + "'.");
    std::string list;
    for (std::size_t i = 0; i < matches.size() && i < 5; ++i) {
        if (i > 0) list += ", ";
        list += *matches[i];
    }
    if (matches.size() >= 6) list += ", ...";
    throw ArgumentError("Snapshot selector '" + normalized + "' is ambiguous. Matches: " + list);
}

} // namespace kavel::cli
