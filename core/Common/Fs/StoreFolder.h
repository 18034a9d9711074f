#pragma once
// A folder of the store whose object files live in fan-out folders below it (.kavel/store/cas,
// .kavel/store/trees, .kavel/store/repair/shards), reached without ever following a symbolic link:
// not at the folder itself, not at a fan-out folder, not at an object's name.
//
// Readers meet a link there as a damaged object ("The path '<object path>' is not a regular
// file."), so nothing outside the workspace is ever read. Writers refuse it, and any other entry
// standing where an object or a fan-out folder belongs, with IoError "The path '<path>' is a
// symbolic link or not the expected kind of entry; it is blocked for safety." before they write.
//
// Relative paths are the object's path below the folder ("8E/4C/8E4C....zst"), built from ids that
// were checked to be plain names. Holds no open descriptor between calls; thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"

namespace kavel {

class StoreFolder {
public:
    // root: the folder's path (trailing '/' removed, "/" kept).
    explicit StoreFolder(std::string root);

    const std::string& Root() const noexcept { return m_root; }
    // Root + "/" + relative (Root itself for an empty relative).
    std::string PathOf(std::string_view relative) const;
    // The part of path below Root; nothing when path does not lie below it.
    std::optional<std::string> RelativeOf(std::string_view path) const;

    // What stands at relative. A missing folder gives Missing; the folder itself being a link gives
    // Link with an empty offending path.
    posix::BeneathEntry Probe(std::string_view relative) const;
    // Opens the regular file at relative for reading; nothing when it is missing. A link on the way
    // or at it, or another kind of entry: IoError NotRegularFileMessage(PathOf(relative)).
    std::optional<posix::UniqueFd> TryOpenForRead(std::string_view relative) const;
    // As TryOpenForRead; a missing file is FileNotFoundError "Could not find file '<path>'.".
    posix::UniqueFd OpenForRead(std::string_view relative) const;

    // For writers: true when a regular file stands at relative, false when nothing does; a link on
    // the way or at it, or another kind of entry, throws the "blocked for safety" error.
    bool ObjectPresentForWrite(std::string_view relative) const;
    // For writers: opens the folder relativeFolder (the folder itself when empty), creating what is
    // missing (the folder itself included) when create is set; onCreated receives the path of each
    // folder that got a new entry. Nothing when create is not set and a folder is missing. A link or
    // another kind of entry on the way throws the "blocked for safety" error.
    std::optional<posix::UniqueFd> OpenFolderForWrite(std::string_view relativeFolder, bool create,
                                                      const std::function<void(const std::string&)>& onCreated = {}) const;
    // For writers: removes the file at relative (a link standing there is removed as a link); false
    // when nothing was there. A link on the way throws the "blocked for safety" error.
    bool RemoveObject(std::string_view relative) const;
    // Removes the file at path (below the folder), as RemoveObject; every error is ignored.
    void TryRemoveFile(std::string_view path) const noexcept;

    // The folder part and the name of a relative path ("8E/4C" and "8E4C....zst").
    static std::pair<std::string_view, std::string_view> SplitRelative(std::string_view relative);

private:
    // The folder opened as O_PATH without following a link at it; nothing when it does not exist. A
    // link (or a file) there: for writers the "blocked for safety" error, for readers linkMet is set.
    std::optional<posix::UniqueFd> OpenRoot(bool forWrite, bool* linkMet = nullptr) const;
    [[noreturn]] void ThrowBlocked(std::string_view relative) const;
    // Makes the folder at path and its missing parents, reporting each as OpenFolderForWrite does.
    static void MakeFolder(const std::string& path, const std::function<void(const std::string&)>& onCreated);

    std::string m_root;
};

} // namespace kavel
