#pragma once
// Paths the user types (the --file, --dir, --path and positional paths of the commands), read
// against one snapshot and, for a scoped save, against the working folder too. A typed '\' is a
// separator, except where the path read with '\' as a name character names an existing entry byte
// for byte: then that entry is meant (on Linux '\' is a name character, and a snapshot saved here may
// hold such names). Only snapshots with case-sensitive names (saved on Linux) can hold them; in
// others only the working folder's entries count.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Cancellation.h"
#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/ManifestDb/ManifestTreeNavigator.h"

namespace kavel {

class ManifestDbReader;

class TypedSnapshotPaths {
public:
    // The reader is borrowed for the object's life.
    TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive);
    // Entries of the working folder at workingFolderRoot name typed paths too. They are looked up
    // below that folder without following a symbolic link at any component (a link is an entry
    // itself; a path through one names nothing).
    TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive,
                       std::string workingFolderRoot);

    // The typed path with each '\' folded to '/', or, where the path with '\' kept names an entry,
    // unchanged. Nothing else changes: the caller normalises the result further, with '\' as a
    // name character (BackslashRule::NameCharacter).
    std::string Resolve(std::string_view typed, const CancellationToken& token = {});
    std::vector<std::string> Resolve(const std::vector<std::string>& typed, const CancellationToken& token = {});
    std::optional<std::vector<std::string>> Resolve(const std::optional<std::vector<std::string>>& typed,
                                                    const CancellationToken& token = {});

    // The typed path checked and normalised as ScopedLogicalPath::Normalize does, read as Resolve
    // reads it: ScopedLogicalPath::NormalizeUnfolded's reading where that names an entry, else
    // Normalize's (whose errors propagate, so what both readings refuse, a ':' for one, stays
    // refused). The result's '\' are name characters.
    std::string ResolveNormalized(std::string_view typed, bool allowEmpty, const CancellationToken& token = {});

private:
    // True when unfolded (a path with '\' as a name character) names an entry of the snapshot or
    // of the working folder.
    bool NamesEntry(const std::string& unfolded, const CancellationToken& token);
    bool NamesWorkingFolderEntry(const std::string& unfolded);

    ManifestTreeNavigator m_navigator;
    std::string m_rootTreeHash;
    bool m_caseSensitive;
    std::optional<std::string> m_workingFolderRoot;
    posix::UniqueFd m_workingFolder;  // opened at the first lookup there
};

} // namespace kavel
