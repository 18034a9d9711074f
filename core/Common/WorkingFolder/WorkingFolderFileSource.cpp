/*
 * Walks a folder tree depth-first and hands each kept entry to a visitor while the listing is
 * still being read, so nothing is collected first. EnumerateEntries builds a Walk, whose Run loop
 * pops folder frames from a stack; ListFolder opens the popped folder, and Classify turns its rows
 * into entries and pushes frames for sub-folders. A frame carries the device and inode seen at
 * listing time, which are compared with the folder actually opened later. ProbeSingleEntry sorts
 * one path into the same kinds without a filter or a stack.
 */
#include "core/Common/WorkingFolder/WorkingFolderFileSource.h"

#include <cstdint>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

const char* ToString(WorkingFolderEntryKind kind) noexcept {
    switch (kind) {
    case WorkingFolderEntryKind::RegularFile: return "RegularFile";
    case WorkingFolderEntryKind::RealDirectory: return "RealDirectory";
    case WorkingFolderEntryKind::SymlinkFile: return "SymlinkFile";
    case WorkingFolderEntryKind::SymlinkDirectory: return "SymlinkDirectory";
    case WorkingFolderEntryKind::SymlinkUnknown: return "SymlinkUnknown";
    case WorkingFolderEntryKind::SpecialFile: return "SpecialFile";
    case WorkingFolderEntryKind::Hardlink: return "Hardlink";
    }
    // Reached only by a value outside the enumeration, such as one cast from a stray integer.
    return "Unknown";
}

// Inode and ChangeTimeUtcTicks are left out of the text, so two entries can print alike and still
// compare unequal. An unset LinkTarget or SpecialKind prints as nothing.
std::string WorkingFolderEntry::ToString() const {
    return "WorkingFolderEntry { LogicalPath = " + LogicalPath + ", PhysicalPath = " + PhysicalPath +
           ", Kind = " + kavel::ToString(Kind) + ", Length = " + std::to_string(Length) +
           ", LastWriteTimeUtcTicks = " + std::to_string(LastWriteTimeUtcTicks) +
           ", LinkTarget = " + LinkTarget.value_or("") + ", SpecialKind = " + SpecialKind.value_or("") + " }";
}

namespace {

constexpr const char* kKavelFolder = ".kavel";

// The empty parent stands for the walked root: "" and "a" give "a", then "a" and "b" give "a/b".
// Without that case, names in the root would start with '/'.
std::string JoinLogical(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string out(parent);
    out.push_back('/');
    out.append(name);
    return out;
}

// Both callers handle links, folders and regular files before asking, so the default covers just
// the remaining kinds that have no text of their own.
const char* SpecialKindOf(posix::FileKind kind) {
    switch (kind) {
    case posix::FileKind::Fifo: return WorkingFolderEntry::kFifo;
    case posix::FileKind::Socket: return WorkingFolderEntry::kSocket;
    case posix::FileKind::CharDevice: return WorkingFolderEntry::kCharDevice;
    case posix::FileKind::BlockDevice: return WorkingFolderEntry::kBlockDevice;
    default: return WorkingFolderEntry::kSpecialOther;
    }
}

// The kind of a link by its target: folder, file, or unknown when the target is missing or cannot
// be examined (a loop, no permission).
WorkingFolderEntryKind LinkKindOf(const std::string& fullPath) {
    try {
        const auto target = posix::Stat(fullPath);
        if (!target) return WorkingFolderEntryKind::SymlinkUnknown;
        return target->kind == posix::FileKind::Directory ? WorkingFolderEntryKind::SymlinkDirectory
                                                          : WorkingFolderEntryKind::SymlinkFile;
    } catch (const IoError&) {
        // A link that cannot be followed is still an entry worth reporting, so the error becomes a
        // kind here instead of ending the walk.
        return WorkingFolderEntryKind::SymlinkUnknown;
    }
}

// Length, times and inode keep their 0 defaults and LinkTarget stays unset, even when the entry
// stands for a link whose target text was refused.
WorkingFolderEntry SpecialEntry(std::string logicalPath, std::string physicalPath, const char* specialKind) {
    WorkingFolderEntry e;
    e.LogicalPath = std::move(logicalPath);
    e.PhysicalPath = std::move(physicalPath);
    e.Kind = WorkingFolderEntryKind::SpecialFile;
    e.SpecialKind = specialKind;
    return e;
}

} // namespace

// m_filter is read from m_ownedFilter, so m_ownedFilter must stay declared ahead of it in the
// class: members are initialized in declaration order, not in the order written here. A null
// filter is replaced by the allow-all one, which keeps m_filter non-null.
WorkingFolderFileSource::WorkingFolderFileSource(std::string_view rootDirectory, PathIgnoreFilterPtr filter,
                                                 bool emitDirectoryBoundaries, WalkedFolder walked)
    : m_ownedFilter(filter ? std::move(filter) : AllowAllPathIgnoreFilter::Instance()),
      m_filter(m_ownedFilter.get()),
      m_emitDirectoryBoundaries(emitDirectoryBoundaries),
      m_walked(walked) {
    if (TextUtil::IsBlank(rootDirectory)) throw ArgumentNullError("rootDirectory");
    m_root = PathText::NormalizeRoot(rootDirectory);
}

// Delegates with no filter first, so a null pointer simply leaves the allow-all filter in place.
// The walked argument keeps its default, so a source built this way treats its root as a workspace
// root.
WorkingFolderFileSource::WorkingFolderFileSource(std::string_view rootDirectory, const IPathIgnoreFilter* filter,
                                                 bool emitDirectoryBoundaries)
    : WorkingFolderFileSource(rootDirectory, PathIgnoreFilterPtr(), emitDirectoryBoundaries) {
    if (filter) {
        m_ownedFilter.reset();
        m_filter = filter;
    }
}

// Compares text only and touches no disk, so fullPath must be spelled the way m_root is. With root
// "/w", "/w/a/b/" loses the prefix "/w/" and the closing '/' to become "a/b", while "/w2/a" does
// not start with "/w/" and throws.
std::string WorkingFolderFileSource::ToLogicalPathOrThrow(std::string_view fullPath) const {
    if (fullPath == m_root) return {};
    // The added '/' stops a sibling such as "/w2" from matching "/w". The root "/" already ends in
    // one, and "//" would match no ordinary path.
    const std::string prefix = m_root == "/" ? m_root : m_root + "/";
    if (fullPath.size() > prefix.size() && fullPath.starts_with(prefix)) {
        std::string rest(fullPath.substr(prefix.size()));
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        return rest;
    }
    throw IoError("Failed to compute relative path. Root='" + m_root + "', Path='" + std::string(fullPath) + "'");
}

// A marker shares its Kind with an ordinary folder entry; the set SpecialKind is what IsBoundary
// tells them apart by.
WorkingFolderEntry WorkingFolderFileSource::CreateDirectoryBoundaryEntry(std::string_view logicalPath,
                                                                         std::string_view physicalPath, bool exit) {
    WorkingFolderEntry e;
    e.LogicalPath = std::string(logicalPath);
    e.PhysicalPath = std::string(physicalPath);
    e.Kind = WorkingFolderEntryKind::RealDirectory;
    e.SpecialKind = exit ? WorkingFolderEntry::kDirExitMarker : WorkingFolderEntry::kDirEnterMarker;
    return e;
}

// Every standard exception ends as nothing, so a caller cannot tell a vanished link from an
// unreadable one and has to look again, as ProbeSingleEntry does.
std::optional<std::string> WorkingFolderFileSource::TryGetLinkTarget(const std::string& path) {
    try {
        std::string target = posix::ReadLink(path);
        if (target.empty()) return std::nullopt;
        return target;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// logicalPath is stored as given and never checked against physicalPath; keeping the two in step
// is the caller's task. Only physicalPath is made absolute.
std::optional<WorkingFolderEntry> WorkingFolderFileSource::ProbeSingleEntry(std::string_view logicalPath,
                                                                            std::string_view physicalPath) {
    if (logicalPath.empty()) throw ArgumentNullError("logicalPath");  // a name may be only white space
    if (TextUtil::IsBlank(physicalPath)) throw ArgumentNullError("physicalPath");
    const std::string full = PathText::GetFullPath(physicalPath);
    // Lstat examines the link itself. Following it here would report a link as its target's kind
    // and the Symlink case would not be reached.
    const auto status = posix::Lstat(full);
    if (!status) return std::nullopt;
    WorkingFolderEntry e;
    e.LogicalPath = std::string(logicalPath);
    e.PhysicalPath = full;
    switch (status->kind) {
    case posix::FileKind::Symlink: {
        e.Kind = LinkKindOf(full);
        e.LinkTarget = TryGetLinkTarget(full);
        // No target has two meanings: if a second Lstat finds nothing the path counts as absent,
        // otherwise the link exists but cannot be read, and that is an error.
        if (!e.LinkTarget) {
            if (!posix::Lstat(full)) return std::nullopt;  // vanished during the probe
            throw IoError("Failed to read symlink target. Path='" + full + "'");
        }
        if (!TextUtil::IsValidUtf8(*e.LinkTarget)) {
            return SpecialEntry(e.LogicalPath, full, WorkingFolderEntry::kInvalidUtf8LinkTarget);
        }
        return e;
    }
    case posix::FileKind::Directory:
        e.Kind = WorkingFolderEntryKind::RealDirectory;
        return e;
    case posix::FileKind::Regular:
        e.Kind = WorkingFolderEntryKind::RegularFile;
        e.Length = static_cast<std::int64_t>(status->size);
        e.LastWriteTimeUtcTicks = status->lastWriteTicks;
        e.Inode = status->inode;
        e.ChangeTimeUtcTicks = status->changeTicks;
        return e;
    default:
        return SpecialEntry(e.LogicalPath, full, SpecialKindOf(status->kind));
    }
}

// One enumeration: the stack of folder frames and the visitor.
class WorkingFolderFileSource::Walk {
public:
    // Keeps references to the source, visitor and token, so they must outlive the Walk. The cast
    // gives null for a filter that does not implement IPathTraversalHint, and ignored folders are
    // then not entered.
    Walk(const WorkingFolderFileSource& source, const WorkingFolderEntryVisitor& visitor, const CancellationToken& token)
        : m_source(source), m_visitor(visitor), m_token(token),
          m_hint(dynamic_cast<const IPathTraversalHint*>(source.m_filter)),
          m_allowAll(AllowAllPathIgnoreFilter::IsInstance(source.m_filter)) {}

    // The stack makes the last listed sub-folder come first. If the root lists folders a and b,
    // the markers run: enter root, enter b, exit b, enter a, exit a, exit root.
    void Run() {
        // The root has no parent listing, so both identities stay zero; ListFolder knows it by its
        // empty logicalDir and does not compare them.
        m_stack.push_back(Frame{m_source.m_root, std::string(), false, {}, {}});
        while (!m_stack.empty()) {
            m_token.ThrowIfCancellationRequested();
            // Moved out before the pop because the pushes below may reallocate the vector, which
            // would leave a reference to its last element dangling.
            Frame frame = std::move(m_stack.back());
            m_stack.pop_back();
            if (m_source.m_emitDirectoryBoundaries) {
                if (frame.isExit) {
                    m_visitor(CreateDirectoryBoundaryEntry(frame.logicalDir, frame.fullDir, true));
                    continue;
                }
                m_visitor(CreateDirectoryBoundaryEntry(frame.logicalDir, frame.fullDir, false));
                // Pushed before ListFolder adds the sub-folders, so they lie above it and are
                // finished before this folder's exit marker is sent.
                m_stack.push_back(Frame{frame.fullDir, frame.logicalDir, true, {}, {}});
            }
            ListFolder(frame);
        }
    }

private:
    // Inode numbers are unique only within one device, so both parts are needed to tell folders
    // apart.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const Identity&) const = default;
    };
    static Identity IdentityOf(const posix::FileStatus& status) { return Identity{status.device, status.inode}; }

    struct Frame {
        std::string fullDir;
        std::string logicalDir;
        bool isExit;
        Identity listed;  // what the parent's listing named (below the root)
        Identity parent;  // the folder that listed it, as opened
    };

    bool IsIgnored(const std::string& path, IgnorePathKind kind) const {
        return !m_allowAll && m_source.m_filter->IsIgnored(path, kind);
    }

    void ListFolder(const Frame& frame) {
        // The walked root may itself be reached through a link; folders below it never are.
        posix::DirectoryStream listing = posix::DirectoryStream::Open(
            frame.fullDir, frame.logicalDir.empty() ? posix::FollowLinks::Yes : posix::FollowLinks::No);
        // Taken from the open descriptor, not the path, so it describes the very folder whose rows
        // are read below even if the path is renamed meanwhile.
        const Identity opened = IdentityOf(posix::Fstat(listing.Fd(), frame.fullDir));
        // Checked before the first row is read, so no entry of a wrong folder reaches the visitor.
        // With boundaries on, the enter marker has already been sent when this throws.
        if (!frame.logicalDir.empty() && !IsListedFolder(listing.Fd(), frame, opened)) {
            throw IoError(posix::UnsafeLinkMessage(frame.fullDir));
        }
        const std::string dirPrefix = frame.fullDir == "/" ? frame.fullDir : frame.fullDir + "/";
        for (;;) {
            m_token.ThrowIfCancellationRequested();
            std::optional<posix::DirEntry> row = listing.Next();
            if (!row) break;
            const std::string& name = row->name;
            // Goes by name and position alone, before the filter and whatever the entry's type. A
            // ".kavel" deeper down passes on to Classify.
            if (m_source.m_walked == WalkedFolder::WorkspaceRoot && frame.logicalDir.empty() && name == kKavelFolder) {
                continue;
            }
            std::string logical = JoinLogical(frame.logicalDir, name);
            std::string full = dirPrefix + name;
            std::optional<WorkingFolderEntry> entry;
            try {
                entry = Classify(listing.Fd(), opened, *row, std::move(logical), std::move(full));
            } catch (const IoError&) {
                // IoError already carries its own message and a cancellation must stay
                // recognizable, so both handlers stand before the general one, which would turn
                // them into a classification error.
                throw;
            } catch (const OperationCanceledError&) {
                throw;
            } catch (const std::exception& error) {
                if (ResourceFailure::IsResourceFailure(error)) throw;  // said as what ran out
                // logical and full were moved into Classify, so the message builds both paths
                // anew.
                throw IoError("Failed to classify entry. LogicalPath='" + JoinLogical(frame.logicalDir, name) +
                              "', Path='" + dirPrefix + name + "'");
            }
            // Stands outside the try block, so an exception from the visitor reaches the caller
            // unchanged. A folder's own entry is sent here, ahead of its contents, which wait on
            // the stack.
            if (entry) m_visitor(*entry);
        }
    }

    // Whether the folder opened by frame's path is the one its parent listed: the open follows no
    // link at the last name only, so another program that swapped a folder on the way for a link
    // would lead it out of the working folder. The listing's inode number on the parent's device
    // says so at once; at a mount point (whose listed number is the covered folder's) the opened
    // folder's parent must be the folder that listed it.
    static bool IsListedFolder(int fd, const Frame& frame, const Identity& opened) {
        // For example, a row with inode 12 on device 1 that is a mount point opens as inode 2 on
        // device 2. The pairs differ, so ".." decides.
        if (opened == frame.listed) return true;
        // ".." is looked up from the open descriptor, so the answer does not depend on what the
        // path names by now.
        const auto up = posix::LstatAt(fd, "..", frame.fullDir);
        return up && IdentityOf(*up) == frame.parent;
    }

    // Judges one listed entry of the folder dirFd (folder); nothing when it is skipped. May schedule
    // a folder for walking.
    std::optional<WorkingFolderEntry> Classify(int dirFd, const Identity& folder, const posix::DirEntry& row,
                                               std::string logical, std::string full) {
        // Comes before the type is looked at, so a folder with such a name gets no frame. The
        // filter judges it as a file, by its raw bytes.
        if (!TextUtil::IsValidUtf8(row.name)) {
            if (IsIgnored(logical, IgnorePathKind::File)) return std::nullopt;
            return SpecialEntry(std::move(logical), std::move(full), WorkingFolderEntry::kInvalidUtf8Name);
        }
        posix::FileKind kind = row.kind;
        std::optional<posix::FileStatus> status;
        // A row already typed as a folder saves the lstat call. For other rows the fresh status
        // wins, so a name that has since become a folder is walked as one.
        if (kind != posix::FileKind::Directory) {
            status = posix::LstatAt(dirFd, row.name, full);
            if (!status) return std::nullopt;  // vanished since the listing
            kind = status->kind;
        }
        WorkingFolderEntry e;
        switch (kind) {
        case posix::FileKind::Symlink: {
            const WorkingFolderEntryKind linkKind = LinkKindOf(full);
            // A link to a folder is matched by the filter's folder rules, a broken one by its file
            // rules.
            const IgnorePathKind judgeAs =
                linkKind == WorkingFolderEntryKind::SymlinkDirectory ? IgnorePathKind::Directory : IgnorePathKind::File;
            // Asked before the target is read, so an ignored link that cannot be read does not
            // stop the walk.
            if (IsIgnored(logical, judgeAs)) return std::nullopt;
            std::string target;
            try {
                target = posix::ReadLinkAt(dirFd, row.name, full);
            } catch (const FileNotFoundError&) {
                return std::nullopt;  // vanished since the listing
            } catch (const IoError&) {
                throw IoError("Failed to read symlink target. Path='" + full + "'");
            }
            if (target.empty()) throw IoError("Failed to read symlink target. Path='" + full + "'");
            if (!TextUtil::IsValidUtf8(target)) {
                return SpecialEntry(std::move(logical), std::move(full), WorkingFolderEntry::kInvalidUtf8LinkTarget);
            }
            // No frame is pushed here, even for a link to a folder; that is what keeps the walk
            // out of link targets.
            e.Kind = linkKind;
            e.LinkTarget = std::move(target);
            break;
        }
        case posix::FileKind::Directory: {
            // Without an lstat only the row's inode is known, so the parent's device is assumed;
            // at a mount point that guess is wrong, and IsListedFolder allows for it.
            const Identity listed = status ? IdentityOf(*status) : Identity{folder.device, row.inode};
            // Another workspace's metadata is its own: never listed here.
            if (row.name == kKavelFolder && PathProbe::HoldsWorkspaceStore(PathText::GetDirectoryName(full))) {
                // Decided before the filter is asked, so a traversal hint cannot bring the folder
                // back in.
                return std::nullopt;
            }
            if (IsIgnored(logical, IgnorePathKind::Directory)) {
                // The folder is walked but gets no entry of its own, so a kept "a/b" can arrive
                // without an entry for "a". Boundary markers are still sent for it.
                if (m_hint && m_hint->ShouldTraverseIgnoredDirectory(logical)) {
                    m_stack.push_back(Frame{full, logical, false, listed, folder});
                }
                return std::nullopt;
            }
            // Copies the paths, since both strings are moved into the entry after the switch.
            m_stack.push_back(Frame{full, logical, false, listed, folder});
            e.Kind = WorkingFolderEntryKind::RealDirectory;
            break;
        }
        case posix::FileKind::Regular:
            if (IsIgnored(logical, IgnorePathKind::File)) return std::nullopt;
            e.Kind = WorkingFolderEntryKind::RegularFile;
            // status is set here: a row not listed as a folder has been through LstatAt, and no
            // other route leads to this case.
            e.Length = static_cast<std::int64_t>(status->size);
            e.LastWriteTimeUtcTicks = status->lastWriteTicks;
            e.Inode = status->inode;
            e.ChangeTimeUtcTicks = status->changeTicks;
            break;
        default:
            if (IsIgnored(logical, IgnorePathKind::File)) return std::nullopt;
            return SpecialEntry(std::move(logical), std::move(full), SpecialKindOf(kind));
        }
        e.LogicalPath = std::move(logical);
        e.PhysicalPath = std::move(full);
        return e;
    }

    const WorkingFolderFileSource& m_source;
    const WorkingFolderEntryVisitor& m_visitor;
    const CancellationToken& m_token;
    const IPathTraversalHint* m_hint;  // null when the filter offers none
    bool m_allowAll;
    // Holds paths and identities, not open folders: ListFolder returns before the next frame is
    // popped, so one folder is read at a time.
    std::vector<Frame> m_stack;
};

// Each call builds its own Walk and starts again from the root. If something throws, the entries
// sent so far have already reached the visitor.
void WorkingFolderFileSource::EnumerateEntries(const WorkingFolderEntryVisitor& visitor,
                                               const CancellationToken& token) const {
    Walk walk(*this, visitor, token);
    walk.Run();
}

} // namespace kavel
