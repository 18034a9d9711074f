#pragma once
// Paths the user types (the --file, --dir, --path and positional paths of the commands), read
// against one snapshot. A typed '\' is a separator, except where the path read with '\' as a name
// character names an existing entry of the snapshot byte for byte: then that entry is meant (a
// snapshot saved on Linux may hold names with '\'). Only snapshots with case-sensitive names (saved
// on Linux) can hold such names; in others every '\' folds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeNavigator.h"

namespace kavel {

class ManifestDbReader;

class TypedSnapshotPaths {
public:
    // The reader is borrowed for the object's life.
    TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive);

    // The typed path with each '\' folded to '/', or, where the path with '\' kept names an entry,
    // unchanged. Nothing else changes: the caller normalises the result further, with '\' as a
    // name character (BackslashRule::NameCharacter).
    std::string Resolve(std::string_view typed, const CancellationToken& token = {});
    std::vector<std::string> Resolve(const std::vector<std::string>& typed, const CancellationToken& token = {});
    std::optional<std::vector<std::string>> Resolve(const std::optional<std::vector<std::string>>& typed,
                                                    const CancellationToken& token = {});

private:
    ManifestTreeNavigator m_navigator;
    std::string m_rootTreeHash;
    bool m_caseSensitive;
};

} // namespace kavel
