#pragma once
// The replayer of the power-loss sweep: from the state of a folder before a command and the log of
// the calls the command made (tests/support/FsCallLog.h), the state a crash leaves after any prefix
// of the calls, under one of three models of what survives:
//   InOrder  every call up to the point (what a kill -9 leaves);
//   Posix    only what was made durable: a file's bytes as of its last fsync or fdatasync, a folder's
//            entries as of its last fsync (a name change is durable once its folder is), everything
//            at a syncfs;
//   Ext4     ext4 with data=ordered and delayed allocation: names in order up to the point, a file's
//            bytes as of its last fsync (a file renamed onto a free name without one comes back
//            empty), except that a rename over an existing file first flushes its source's bytes
//            (auto_da_alloc).
// It models inodes, not paths: a rename moves the inode, the bytes belong to it, hard links share it.
// The state before the command counts as durable.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/FsCallLog.h"

namespace kavel::test {

enum class CrashModel { InOrder, Posix, Ext4 };
const char* NameOf(CrashModel model);

// One entry of a rebuilt folder: a folder, a file (bytes, mode) or a symbolic link (its target).
struct CrashEntry {
    char kind = 'f';  // 'd', 'f' or 'l'
    std::shared_ptr<const std::string> bytes;  // a file's bytes, a link's target
    unsigned mode = 0644;
    bool mapped = false;  // a file mapped writable and shared: its bytes are not the file's
    std::size_t inode = 0;  // the model's inode: in the order the inodes were made
};
// Paths relative to the folder, every entry but the folder itself.
using CrashState = std::map<std::string, CrashEntry>;

class CrashStateModel {
public:
    // Reads the folder as it was before the command.
    explicit CrashStateModel(const std::string& before);

    // Applies the next call of the log; throws std::runtime_error where it cannot be followed (a call
    // the recorder marked as such, a path that names nothing where it must name something).
    void Apply(const FsCall& call);
    // The state a crash after the calls applied so far leaves under model.
    CrashState State(CrashModel model) const;

private:
    struct Inode {
        char kind = 'f';
        std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
        std::shared_ptr<std::string> durable = bytes;      // as of the last flush (Posix)
        std::shared_ptr<std::string> durableExt4 = bytes;  // the same, with auto_da_alloc's flushes
        std::map<std::string, int> entries;                 // a folder's
        std::map<std::string, int> durableEntries;          // a folder's, as of its last fsync (Posix)
        unsigned mode = 0644;
        bool mapped = false;
    };

    int Add(Inode inode);
    // The inode at path, -1 where there is none.
    int Find(const std::string& path) const;
    // The folder holding path and the path's last name; throws where the folder is missing.
    std::pair<int, std::string> Parent(const std::string& path) const;
    int Must(const std::string& path, const FsCall& call) const;
    std::string& Bytes(int inode);  // the inode's bytes, to change (shared copies are left alone)
    void Flush(int inode);
    void Walk(int folder, const std::string& prefix, CrashModel model, std::set<int>& open, CrashState& out) const;
    void Read(const std::string& folder, int inode, std::map<std::pair<unsigned long, unsigned long>, int>& seen);

    std::vector<Inode> m_inodes;  // m_inodes[0] is the folder itself; none is ever removed
};

// Writes state into folder (made; it must not exist): its folders first, then its files and links in
// the order their inodes were made (a file of the state before is older than one the command made,
// as a check of birth times expects), hard links as links.
void WriteCrashState(const CrashState& state, const std::string& folder);
// A digest of the state (mapped files' bytes left out): equal states have equal digests.
std::size_t DigestOf(const CrashState& state);
// What differs between two states, as a person would read it; empty where they are the same (the
// bytes of files mapped in either are not compared).
std::string DifferenceOf(const CrashState& expected, const CrashState& found);
// The folder at path as a state, to compare with a rebuilt one.
CrashState ReadCrashState(const std::string& path);

} // namespace kavel::test
