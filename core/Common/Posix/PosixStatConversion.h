/*
 * Maps the two encodings the system has for a file's type, the mode bits of a stat result and the
 * d_type byte of a directory entry, onto one enum, and copies a stat result into the layer's own
 * record. The stat path falls back to Other, a definite answer; the directory path falls back to
 * None, which leaves the type open.
 */
#pragma once
// Internal to the POSIX layer: turning struct stat and d_type values into FileStatus and FileKind.

#include <dirent.h>
#include <sys/stat.h>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix::detail {

inline FileKind FileKindFromMode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::Symlink;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    if (S_ISCHR(mode)) return FileKind::CharDevice;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    return FileKind::Other;
}

// FileKind::None when the file system did not say.
inline FileKind FileKindFromDirent(unsigned char type) {
    switch (type) {
    case DT_REG: return FileKind::Regular;
    case DT_DIR: return FileKind::Directory;
    case DT_LNK: return FileKind::Symlink;
    case DT_FIFO: return FileKind::Fifo;
    case DT_SOCK: return FileKind::Socket;
    case DT_CHR: return FileKind::CharDevice;
    case DT_BLK: return FileKind::BlockDevice;
    // DT_UNKNOWN ends here too, so None says nothing about whether the entry exists.
    default: return FileKind::None;
    }
}

inline FileStatus FileStatusFromStat(const struct stat& st) {
    FileStatus s;
    s.kind = FileKindFromMode(st.st_mode);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.lastWriteTicks = TicksFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    s.changeTicks = TicksFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    s.linkCount = st.st_nlink;
    s.mode = st.st_mode;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.ownerId = st.st_uid;
    return s;
}

} // namespace kavel::posix::detail
