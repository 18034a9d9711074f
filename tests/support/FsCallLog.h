#pragma once
// The log of the recorder (tests/shim/FsCallRecorder.cpp): every call of a run that changed
// persistent state below its workspace, in the order the calls took effect.

#include <string>
#include <vector>

namespace kavel::test {

struct FsCall {
    // As the recorder writes it: 'O' an open that makes or empties a file (path, flags, mode); 'W' a
    // write (path, offset, length; the bytes in data); 'T' a truncation (path, length); 'F' a
    // fallocate (path, mode, offset, length); 'R' a rename (old path, new path, flags); 'L' a hard
    // link (old path, new path); 'S' a symbolic link (path, target); 'U' an unlink (path); 'D' a
    // folder removed (path); 'M' a folder made (path, mode); 'Y' fsync (path); 'Z' fdatasync (path);
    // 'H' sync_file_range (path); 'A' syncfs or sync; 'P' a writable shared mapping (path); 'X' a
    // call no replay can follow (what, path).
    char op = 0;
    std::vector<std::string> fields;  // paths are relative to the workspace ("" for the workspace)
    std::string data;

    // The call as a person would name it: "rename .kavel/a.tmp -> .kavel/a".
    std::string Describe() const;
    // Whether a crash just before or after it is a point worth rebuilding: a flush, or a change of
    // names (rename, link, removal).
    bool IsBoundary() const;
    long long Number(std::size_t field) const;
};

// Reads the log at path; throws std::runtime_error where it is not one.
std::vector<FsCall> ReadFsCallLog(const std::string& path);

} // namespace kavel::test
