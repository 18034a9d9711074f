/*
 * Replays recorded file system calls over an in-memory tree and derives what a crash leaves behind
 * under in-order, POSIX or ext4 rules. The constructor reads a folder into inodes, Apply changes
 * them one call at a time, and State walks them into a map from path to entry. Folders name their
 * children by index into m_inodes, so hard links share an inode. Live names and contents are kept
 * beside the durable ones, which a flush brings up to date. The free functions write such a map to
 * disk, read it back, digest it and compare two of them.
 */
#include "tests/support/CrashStateModel.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace kavel::test {

namespace fs = std::filesystem;

const char* NameOf(CrashModel model) {
    switch (model) {
    case CrashModel::InOrder: return "in order";
    case CrashModel::Posix: return "POSIX";
    case CrashModel::Ext4: return "ext4";
    }
    return "?";
}

CrashStateModel::CrashStateModel(const std::string& before) {
    // The root has to be the first inode: Find starts at index 0, and Parent gives 0 for a path
    // without a slash.
    Inode root;
    root.kind = 'd';
    root.mode = 0755;
    m_inodes.push_back(std::move(root));
    std::map<std::pair<unsigned long, unsigned long>, int> seen;
    Read(before, 0, seen);
}

// Fills the folder at inode from disk, depth first, and then takes its names as durable, since
// what stood there before the first replayed call counts as flushed. Throws on a socket, pipe or
// device.
void CrashStateModel::Read(const std::string& folder, int inode,
                           std::map<std::pair<unsigned long, unsigned long>, int>& seen) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        struct stat st {};
        // lstat describes a symbolic link itself; stat would describe its target, and the link
        // would be lost.
        if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read " + path);
        const auto key = std::make_pair(static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino));
        int child = -1;
        // A further name of a file already read gets the same index, so a write replayed through
        // one name shows under the other. Device and inode number together identify the file.
        if (S_ISREG(st.st_mode) && st.st_nlink > 1 && seen.count(key) != 0) {
            child = seen.at(key);
        } else {
            Inode made;
            made.mode = st.st_mode & 07777;
            if (S_ISDIR(st.st_mode)) {
                made.kind = 'd';
            } else if (S_ISLNK(st.st_mode)) {
                made.kind = 'l';
                *made.bytes = fs::read_symlink(path).string();
            } else if (S_ISREG(st.st_mode)) {
                *made.bytes = ReadFile(path);
            } else {
                throw std::runtime_error("not a file, folder or link: " + path);
            }
            child = Add(std::move(made));
            if (S_ISREG(st.st_mode)) seen[key] = child;
            if (S_ISDIR(st.st_mode)) Read(path, child, seen);
        }
        m_inodes[static_cast<std::size_t>(inode)].entries[entry.path().filename().string()] = child;
    }
    m_inodes[static_cast<std::size_t>(inode)].durableEntries = m_inodes[static_cast<std::size_t>(inode)].entries;
}

int CrashStateModel::Add(Inode inode) {
    m_inodes.push_back(std::move(inode));
    return static_cast<int>(m_inodes.size() - 1);
}

// Follows path from the root, one component at a time: "a/b" looks up "a" in inode 0, then "b" in
// the folder found. Gives -1 when a component is missing or one before the last is not a folder,
// and 0 for the empty path. Symbolic links are not followed.
int CrashStateModel::Find(const std::string& path) const {
    int at = 0;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? path.size() : slash + 1;
        const Inode& folder = m_inodes[static_cast<std::size_t>(at)];
        if (folder.kind != 'd') return -1;
        const auto found = folder.entries.find(name);
        if (found == folder.entries.end()) return -1;
        at = found->second;
    }
    return at;
}

// Splits path at its last slash: "a/b/c" gives the index of "a/b" and the name "c". The entry
// itself need not exist, so calls that make one can use this; its folder must, and the empty path
// is refused.
std::pair<int, std::string> CrashStateModel::Parent(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    const int folder = slash == std::string::npos ? 0 : Find(path.substr(0, slash));
    if (folder < 0 || m_inodes[static_cast<std::size_t>(folder)].kind != 'd' || path.empty()) {
        throw std::runtime_error("the folder of " + path + " is not in the replayed state");
    }
    return {folder, slash == std::string::npos ? path : path.substr(slash + 1)};
}

int CrashStateModel::Must(const std::string& path, const FsCall& call) const {
    const int inode = Find(path);
    if (inode < 0) throw std::runtime_error(call.Describe() + ": " + path + " is not in the replayed state");
    return inode;
}

// Gives a file's contents for changing. After a Flush the durable pointers share the live string,
// so it is copied first; changing it in place would alter what was flushed as well. Further
// changes before the next flush find a single owner and copy nothing.
std::string& CrashStateModel::Bytes(int inode) {
    Inode& node = m_inodes[static_cast<std::size_t>(inode)];
    if (node.bytes.use_count() > 1) node.bytes = std::make_shared<std::string>(*node.bytes);
    return *node.bytes;
}

// A folder's flush secures its names and a file's flush its bytes, neither doing the other's work:
// a new file that was flushed is still absent from the POSIX state until its folder is flushed.
void CrashStateModel::Flush(int inode) {
    Inode& node = m_inodes[static_cast<std::size_t>(inode)];
    if (node.kind == 'd') {
        node.durableEntries = node.entries;
    } else {
        node.durable = node.bytes;
        node.durableExt4 = node.bytes;
    }
}

void CrashStateModel::Apply(const FsCall& call) {
    const auto path = [&](std::size_t field) -> const std::string& {
        if (field >= call.fields.size()) throw std::runtime_error(call.Describe() + ": a field is missing");
        return call.fields[field];
    };
    switch (call.op) {
    case 'O': {
        const long long flags = call.Number(1);
        int inode = Find(path(0));
        if (inode < 0) {
            if ((flags & O_CREAT) == 0) throw std::runtime_error(call.Describe() + ": no such file");
            const auto [folder, name] = Parent(path(0));
            Inode made;
            // Modes are cut as under a umask of 022: 0666 becomes 0644.
            made.mode = static_cast<unsigned>(call.Number(2)) & 07777 & ~0022u;
            inode = Add(std::move(made));
            // The name enters the live entries alone; durableEntries learns of it when the folder
            // is flushed.
            m_inodes[static_cast<std::size_t>(folder)].entries[name] = inode;
        } else if ((flags & O_TRUNC) != 0 && m_inodes[static_cast<std::size_t>(inode)].kind == 'f') {
            Bytes(inode).clear();
        }
        return;
    }
    case 'W': {
        const int inode = Must(path(0), call);
        const auto offset = static_cast<std::size_t>(call.Number(1));
        std::string& bytes = Bytes(inode);
        // A write beyond the end fills the gap with zeros: 3 bytes at offset 5 of a 2-byte file
        // make it 8 long, with bytes 2 to 4 zero.
        if (bytes.size() < offset + call.data.size()) bytes.resize(offset + call.data.size(), '\0');
        bytes.replace(offset, call.data.size(), call.data);
        return;
    }
    case 'T': Bytes(Must(path(0), call)).resize(static_cast<std::size_t>(call.Number(1)), '\0'); return;
    case 'F': {
        const int inode = Must(path(0), call);
        const long long mode = call.Number(1);
        const auto offset = static_cast<std::size_t>(call.Number(2));
        const auto length = static_cast<std::size_t>(call.Number(3));
        std::string& bytes = Bytes(inode);
        const bool keepSize = (mode & FALLOC_FL_KEEP_SIZE) != 0;
        // Other modes, such as collapsing a range, move bytes about, so the replay stops instead
        // of going on with wrong contents.
        if ((mode & ~static_cast<long long>(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0) {
            throw std::runtime_error(call.Describe() + ": a mode the replay does not follow");
        }
        if (!keepSize && bytes.size() < offset + length) bytes.resize(offset + length, '\0');
        // Zeroing is clipped at the end of the file: with the size kept, offset 6 and length 10 in
        // an 8-byte file clear bytes 6 and 7.
        if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0 && offset < bytes.size()) {
            std::fill_n(bytes.begin() + static_cast<long>(offset), std::min(length, bytes.size() - offset), '\0');
        }
        return;
    }
    case 'R': {
        const int source = Must(path(0), call);
        const long long flags = call.Number(2);
        const auto [from, oldName] = Parent(path(0));
        const auto [to, newName] = Parent(path(1));
        auto& targetEntries = m_inodes[static_cast<std::size_t>(to)].entries;
        const auto existing = targetEntries.find(newName);
        // An exchange swaps the two indices and keeps both names, so it has to return before the
        // erase below.
        if ((flags & RENAME_EXCHANGE) != 0) {
            if (existing == targetEntries.end()) throw std::runtime_error(call.Describe() + ": nothing to exchange with");
            const int other = existing->second;
            existing->second = source;
            m_inodes[static_cast<std::size_t>(from)].entries[oldName] = other;
            return;
        }
        if (existing != targetEntries.end() && existing->second == source) return;  // the same file: nothing happens
        if (existing != targetEntries.end() && m_inodes[static_cast<std::size_t>(source)].kind == 'f') {
            // ext4's auto_da_alloc: a rename over an existing file flushes its source's bytes first.
            Inode& node = m_inodes[static_cast<std::size_t>(source)];
            // durable stays as it was: POSIX promises no such flush, so in that model the new name
            // can show older bytes.
            node.durableExt4 = node.bytes;
        }
        m_inodes[static_cast<std::size_t>(from)].entries.erase(oldName);
        m_inodes[static_cast<std::size_t>(to)].entries[newName] = source;
        return;
    }
    case 'L': {
        const int source = Must(path(0), call);
        const auto [to, newName] = Parent(path(1));
        m_inodes[static_cast<std::size_t>(to)].entries[newName] = source;
        return;
    }
    case 'S': {
        const auto [folder, name] = Parent(path(0));
        Inode made;
        made.kind = 'l';
        made.mode = 0777;
        *made.bytes = path(1);
        // A link's target is written with its inode: it is durable with its name.
        made.durable = made.bytes;
        made.durableExt4 = made.bytes;
        // The right side of an assignment is evaluated first since C++17, so Add has grown
        // m_inodes before the folder is indexed.
        m_inodes[static_cast<std::size_t>(folder)].entries[name] = Add(std::move(made));
        return;
    }
    case 'U':
    case 'D': {
        Must(path(0), call);
        const auto [folder, name] = Parent(path(0));
        // The inode stays in m_inodes even without a live name, because durableEntries may still
        // refer to it by index.
        m_inodes[static_cast<std::size_t>(folder)].entries.erase(name);
        return;
    }
    case 'M': {
        const auto [folder, name] = Parent(path(0));
        Inode made;
        made.kind = 'd';
        made.mode = static_cast<unsigned>(call.Number(1)) & 07777 & ~0022u;
        m_inodes[static_cast<std::size_t>(folder)].entries[name] = Add(std::move(made));
        return;
    }
    case 'Y':
    case 'Z': Flush(Must(path(0), call)); return;
    case 'A':
        for (std::size_t each = 0; each < m_inodes.size(); ++each) Flush(static_cast<int>(each));
        return;
    case 'H': return;  // starts a write-out, guarantees nothing
    // Stores through a mapping make no call to replay, so the contents are unknown from here on;
    // DigestOf and DifferenceOf leave them out.
    case 'P': m_inodes[static_cast<std::size_t>(Must(path(0), call))].mapped = true; return;
    case 'X': throw std::runtime_error("the recorder could not follow a call: " + call.Describe());
    default: throw std::runtime_error(call.Describe());
    }
}

// Adds what lies below folder to out. POSIX takes the durable names, the other two models the live
// ones. If f is created and "abc" written to it with nothing flushed, the in-order state has f
// with "abc", the ext4 state has f without those bytes, and the POSIX state has no f.
void CrashStateModel::Walk(int folder, const std::string& prefix, CrashModel model, std::set<int>& open,
                           CrashState& out) const {
    const Inode& node = m_inodes[static_cast<std::size_t>(folder)];
    // Folders flushed at different times can form a ring: move a/b to b, then a into b, and flush
    // b alone. The durable names then lead from a to b and back to a.
    if (!open.insert(folder).second) return;  // a folder durable inside itself: not followed again
    for (const auto& [name, child] : model == CrashModel::Posix ? node.durableEntries : node.entries) {
        const Inode& entry = m_inodes[static_cast<std::size_t>(child)];
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        CrashEntry& made = out[path];
        made.kind = entry.kind;
        made.mode = entry.mode;
        made.mapped = entry.mapped;
        made.inode = static_cast<std::size_t>(child);
        if (entry.kind == 'd') {
            Walk(child, path, model, open, out);
        } else if (entry.kind == 'l' || model == CrashModel::InOrder) {
            made.bytes = entry.bytes;
        } else {
            made.bytes = model == CrashModel::Posix ? entry.durable : entry.durableExt4;
        }
    }
    // Taken out on the way back, so open holds just the folders above the current one, and a
    // folder durable under two names is listed under both.
    open.erase(folder);
}

CrashState CrashStateModel::State(CrashModel model) const {
    CrashState state;
    std::set<int> open;
    Walk(0, "", model, open, state);
    return state;
}

// Builds state on disk below folder: the folders first, then files and links, with paths of the
// same inode joined as hard links. Throws at the first failure and leaves what was made so far.
void WriteCrashState(const CrashState& state, const std::string& folder) {
    fs::create_directories(folder);
    // In path order: a folder comes before what it holds.
    std::vector<std::pair<std::size_t, const std::pair<const std::string, CrashEntry>*>> others;
    for (const auto& each : state) {
        const std::string at = folder + "/" + each.first;
        if (each.second.kind != 'd') {
            others.emplace_back(each.second.inode, &each);
        } else if (::mkdir(at.c_str(), each.second.mode | 0700) != 0) {
            throw std::runtime_error("cannot make " + at);
        }
    }
    // Orders by inode, and the stable sort keeps path order within one: with m and z on inode 1
    // and a on inode 2, m is written, z linked to it, and a written last.
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::map<std::size_t, std::string> written;  // inode to its first path
    for (const auto& [inode, each] : others) {
        const auto& [path, entry] = *each;
        const std::string at = folder + "/" + path;
        if (const auto first = written.find(inode); first != written.end()) {
            if (::link(first->second.c_str(), at.c_str()) != 0) throw std::runtime_error("cannot link " + at);
            continue;
        }
        written[inode] = at;
        if (entry.kind == 'l') {
            fs::create_symlink(*entry.bytes, at);
            continue;
        }
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode | 0600);
        if (fd < 0) throw std::runtime_error("cannot make " + at);
        // write may take fewer bytes than asked, so the loop goes on from done; an empty file
        // skips it.
        for (std::size_t done = 0; done < entry.bytes->size();) {
            const ssize_t n = ::write(fd, entry.bytes->data() + done, entry.bytes->size() - done);
            if (n <= 0) {
                ::close(fd);
                throw std::runtime_error("cannot write " + at);
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
}

// Equal states give equal digests, while different ones may collide. Modes and inode indices are
// not mixed in, so states that differ only in those digest alike.
std::size_t DigestOf(const CrashState& state) {
    std::size_t digest = 0;
    // Shifting the earlier digest into the sum makes the order of the values count.
    const auto mix = [&](std::size_t value) { digest ^= value + 0x9e3779b97f4a7c15ULL + (digest << 6) + (digest >> 2); };
    for (const auto& [path, entry] : state) {
        mix(std::hash<std::string>()(path));
        mix(static_cast<std::size_t>(entry.kind));
        if (entry.bytes && !entry.mapped) mix(std::hash<std::string>()(*entry.bytes));
    }
    return digest;
}

// Names what is missing or different, then what was not expected; an empty result means no
// difference was found. Modes are not compared, which matters because WriteCrashState may widen
// them. A file mapped on either side is compared by kind alone.
std::string DifferenceOf(const CrashState& expected, const CrashState& found) {
    std::string difference;
    const auto describe = [](const CrashEntry& entry) {
        if (entry.kind == 'd') return std::string("a folder");
        if (entry.kind == 'l') return "a link to " + *entry.bytes;
        return "a file of " + std::to_string(entry.bytes->size()) + " bytes";
    };
    for (const auto& [path, entry] : expected) {
        const auto other = found.find(path);
        if (other == found.end()) {
            difference += "; " + path + " missing (" + describe(entry) + " expected)";
        } else if (other->second.kind != entry.kind ||
                   (entry.kind != 'd' && !entry.mapped && !other->second.mapped && *other->second.bytes != *entry.bytes)) {
            // The ending tells apart files of equal length: for "abd" in place of "abc" the text
            // reads "f is a file of 3 bytes, not a file of 3 bytes with the expected bytes".
            difference += "; " + path + " is " + describe(other->second) + ", not " + describe(entry) +
                          (other->second.kind == entry.kind ? " with the expected bytes" : "");
        }
    }
    for (const auto& [path, entry] : found) {
        if (expected.count(path) == 0) difference += "; " + path + " (" + describe(entry) + ") not expected";
    }
    // Findings start with "; ", so the first two characters are dropped.
    return difference.empty() ? difference : difference.substr(2);
}

// With no call applied, the in-order model gives back exactly the names and bytes that Read found.
CrashState ReadCrashState(const std::string& path) { return CrashStateModel(path).State(CrashModel::InOrder); }

} // namespace kavel::test
