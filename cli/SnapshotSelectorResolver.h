#pragma once
// Resolves a snapshot selector ("@N", a full id, or an id prefix matching one id, ignoring case)
// over the snapshot ids of one space ordered newest first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::cli {

class SnapshotSelectorResolver {
public:
    struct AtIndex {
        bool isAtForm = false;             // the selector begins with '@'
        int index = 0;                     // N, when isAtForm and no error
        std::optional<std::string> error;  // why an '@' form is invalid
    };

    struct Resolution {
        bool success = false;
        std::string id;     // the selected id when success
        std::string error;  // the error text otherwise
    };

    // Trims white space; then removes one pair of matching quotes (' or ") around a selector of
    // at least two characters and trims again.
    static std::string NormalizeSelector(std::string_view selector);

    // Parses the "@N" form of an already normalised selector.
    static AtIndex TryParseAtIndex(std::string_view selector);

    // Selects from ids ordered newest first. Never throws.
    static Resolution TryResolveFromOrderedIds(std::string_view selector, const std::vector<std::string>& ids);
    // As TryResolveFromOrderedIds; an InvalidOperationError carrying the error text on failure.
    static std::string ResolveFromOrderedIds(std::string_view selector, const std::vector<std::string>& ids);

    // Selects a snapshot of one space of the workspace at root. Candidates are the completed
    // manifest snapshots in the numbering every command gives "@N" (ManifestDbReader::
    // ListLatestSnapshots) or, without manifest.db, the space's sub-folder names (highest first).
    // What it reads grows with what the selector needs, not with the history: "@N" reads the newest
    // N + 1 rows of the space, a full id its row through the (space, snapshot_id) key (checked
    // against the table); only a prefix, or a full id the key does not answer alone, scans the
    // space's rows. InvalidOperationError for a missing space folder or no candidates,
    // ArgumentError for an index out of range, an invalid "@" form, no match or an ambiguous
    // prefix. The space must be a plain folder name (ArgumentError otherwise).
    static std::string ResolveInSpace(const std::string& root, const std::string& space, std::string_view selector);
};

} // namespace kavel::cli
