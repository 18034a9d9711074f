#pragma once
// The folder of one operation's scratch files (gc's spill files, the text diff's copies of snapshot
// files): <temp root>/<area>/<name>, made new. The temp root is the workspace's .kavel/tmp. Where the
// workspace refuses that write (a read-only mount, a user who may only read it), where its disk is
// full, or where it has less room than the caller says it needs, so that a command still runs, the
// temp root is a private folder made for this operation alone in the system temporary folder
// ($TMPDIR, else /tmp): "kavel-tmp-<32 hex digits>", mode 0700, with the same layout below it. A
// caller whose writes under .kavel/tmp meet a full disk may start again there (Place::System).
//
// Below the workspace root (or the private temp root) the folders are made and opened without
// following a link at any name, and this object keeps its folder and the two above it open: what is
// reached through Fd() and removed by Remove() stays below the folder made, even where a folder on
// its path is swapped for a link meanwhile.
//
// The caller removes what it put in the folder, and the folder, when the operation ends, as under
// .kavel/tmp (Remove). A private temp root then goes with this object, with whatever is left in it
// (never following a link). While it lives it holds the lock of its file ".owner": one left by a
// killed run has no holder, and RemoveAbandoned removes it. One owner; not thread-safe.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/Common/Posix/Posix.h"

namespace kavel {

class ScratchFolder {
public:
    enum class Place {
        Workspace,  // .kavel/tmp, unless the workspace refuses the write, is full or has too little room
        System,     // a private temp root in the system temporary folder
    };

    // Makes the folder, and its area folder when missing (both with permissions; a private temp
    // root with 0700), asking newName for another name when one is taken, at most 8 times.
    // roomNeeded: the bytes the caller means to write; a workspace whose file system has less free
    // goes to the system temporary folder (0: no such check). Throws:
    //  - IoError "Temporary folder is not a directory: '<path>'." when anything but a folder (a
    //    symbolic link, say) stands at .kavel/tmp or at its area folder; nothing is made then;
    //  - when the system temporary folder refuses the write too, IoError (with that errno) in one
    //    line: the workspace's refusal and the temporary folder's (WriteRefusal.h), then "Set TMPDIR
    //    to a folder that kavel can write to.";
    //  - a missing system temporary folder: IoError MissingTemporaryFolderMessage;
    //  - any other error of making the folder as it comes.
    ScratchFolder(const std::string& workspaceRoot, std::string_view area, const std::function<std::string()>& newName,
                  unsigned permissions = 0755, std::uint64_t roomNeeded = 0, Place place = Place::Workspace);
    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Removes a private temp root with all it holds; a folder under .kavel/tmp is the caller's.
    ~ScratchFolder();

    // The folder made: <temp root>/<area>/<name>.
    const std::string& Path() const noexcept { return m_path; }
    // Whether it lies in the workspace's .kavel/tmp.
    bool InWorkspace() const noexcept { return m_privateRoot.empty(); }
    // The folder's descriptor, open while this object lives: entries below it are reached through
    // it (*at calls), never by a path through the folders above.
    int Fd() const noexcept { return m_folderFd.Get(); }
    // Removes the folder with everything in it through its descriptor, then its area folder when
    // that is left empty; a link met anywhere goes as a link. Best effort, never throws; Path()
    // names nothing afterwards.
    void Remove() noexcept;

    // "The temporary folder '<folder>' is missing or not a folder; set TMPDIR to a folder that kavel
    // can write to."
    static std::string MissingTemporaryFolderMessage(const std::string& folder);

    // Removes the private temp roots of the system temporary folder that this user owns and whose
    // ".owner" lock no living operation holds: what killed runs left. Never fails, never follows a
    // link; a root being made (no ".owner" yet) stays.
    static void RemoveAbandoned() noexcept;

private:
    void MakePrivate(const std::string& workspaceRoot, std::string_view area, const std::function<std::string()>& newName,
                     unsigned permissions, int refused, const std::string& refusedPath);
    // Makes the area folder (where missing) and a new folder in it below the temp root open at
    // m_tempFd (named tempRoot), each folder that got an entry flushed; opens both.
    void MakeBelowTempRoot(const std::string& tempRoot, std::string_view area,
                           const std::function<std::string()>& newName, unsigned permissions);

    std::string m_path;
    std::string m_privateRoot;  // empty when the folder lies in .kavel/tmp
    posix::UniqueFd m_owner;    // the lock of a private temp root's ".owner"
    posix::UniqueFd m_tempFd;   // the temp root (.kavel/tmp, or the private temp root)
    posix::UniqueFd m_areaFd;   // <temp root>/<area>
    posix::UniqueFd m_folderFd; // <temp root>/<area>/<name>
    std::string m_area;
    std::string m_name;
};

} // namespace kavel
