#pragma once
// The one reading of a path the user types, for every command that takes one (the --file, --dir,
// --path and positional paths, the path of diff-file and diff-text, diff's --prefix): read against
// one or more snapshots and, for a scoped save or a comparison with the working folder, against the
// working folder too.
//
//   1. The typed text names an existing entry exactly when, read with '\' as a name character (on
//      Linux it is one, and a snapshot saved here may hold such names), it names one: then that
//      entry is meant, whatever it holds (only white space, a leading or trailing space, a '\').
//   2. Otherwise each '\' separates folders, as on Windows.
//   3. A reading that names nothing but the root once normalised ("", "/", "./", "//", "\" and the
//      like: no segment but empty ones and ".") is refused: "Path must not be empty: '<typed>'". A
//      typed path never selects everything, or nothing, for lack of a name.
// Nothing is ever trimmed. Only snapshots with case-sensitive names (saved on Linux) can hold a
// name with '\'; in others only the working folder's entries count.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Base/Cancellation.h"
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
    // The sides of a comparison: the snapshots of caseSensitiveSeqs in the manifest.db at
    // manifestDbPath (opened, and each snapshot's tree read, only when a lookup needs them; the
    // path may be absent when there are none) and, when given, the working folder.
    TypedSnapshotPaths(std::optional<std::string> manifestDbPath, std::vector<std::int64_t> caseSensitiveSeqs,
                       std::optional<std::string> workingFolderRoot);
    ~TypedSnapshotPaths();

    // The typed path with each '\' folded to '/', or, where the path with '\' kept names an entry,
    // unchanged (steps 1 and 2 above). Nothing else changes: the caller normalises the result
    // further, with '\' as a name character (BackslashRule::NameCharacter). InvalidOperationError
    // ScopedLogicalPath::EmptyPathMessage(typed) for a reading that names only the root (step 3).
    std::string Resolve(std::string_view typed, const CancellationToken& token = {});
    std::vector<std::string> Resolve(const std::vector<std::string>& typed, const CancellationToken& token = {});
    std::optional<std::vector<std::string>> Resolve(const std::optional<std::vector<std::string>>& typed,
                                                    const CancellationToken& token = {});

    // The typed path checked and normalised as ScopedLogicalPath::Normalize does, read as Resolve
    // reads it: ScopedLogicalPath::NormalizeUnfolded's reading where that names an entry, else
    // Normalize's (whose errors propagate, so what both readings refuse, a ':' for one, stays
    // refused; an empty result is refused with its EmptyPathMessage unless allowEmpty). The result's
    // '\' are name characters.
    std::string ResolveNormalized(std::string_view typed, bool allowEmpty, const CancellationToken& token = {});

private:
    // True when unfolded (a path with '\' as a name character) names an entry of a snapshot or
    // of the working folder.
    bool NamesEntry(const std::string& unfolded, const CancellationToken& token);
    bool NamesWorkingFolderEntry(const std::string& unfolded);
    bool NamesSnapshotEntry(const std::string& unfolded, const CancellationToken& token);

    std::optional<std::string> m_manifestDbPath;
    std::unique_ptr<ManifestDbReader> m_ownReader;  // opened at the first lookup of a snapshot seq
    ManifestDbReader* m_reader = nullptr;
    std::unique_ptr<ManifestTreeNavigator> m_navigator;  // case-sensitive names only
    std::vector<std::string> m_rootTreeHashes;           // of snapshots with case-sensitive names
    std::vector<std::int64_t> m_pendingSeqs;             // their trees not read yet
    std::optional<std::string> m_workingFolderRoot;
    posix::UniqueFd m_workingFolder;  // opened at the first lookup there
};

} // namespace kavel
