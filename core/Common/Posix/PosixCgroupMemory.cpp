// What the memory cgroups of this process leave it.
//
// 1. The process's cgroup list names, per hierarchy, the cgroup it runs in: "0::<path>" in the
//    unified (v2) hierarchy, "<id>:<controllers>:<path>" where v1's controllers include "memory".
// 2. The mount table tells where each hierarchy is mounted (v2: type cgroup2; v1: type cgroup with
//    the memory option), and which of its cgroups is the mount's root (a container sees its own
//    cgroup as "/"). The cgroup's folder is the mount point joined with its path below that root.
// 3. From that folder up to the mount point, each cgroup that sets a limit leaves the limit minus
//    what it uses, less the page cache the kernel reclaims first (inactive_file): its children's
//    usage included, and so is every other process in it. The least of them all is the answer.

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string_view>
#include <exception>
#include <system_error>

#include "core/Common/Posix/Posix.h"

namespace kavel::posix {

namespace {

// Limits at or above this are "no limit": v1 writes the largest page count it can hold
// (9223372036854771712 on 4 KiB pages) where nothing is set.
constexpr std::int64_t kNoLimit = LLONG_MAX / 2;

enum class Hierarchy { Unified, MemoryV1 };

struct CgroupOf {
    Hierarchy hierarchy;
    std::string path;  // below the hierarchy's root, starting with '/'
};

struct CgroupMount {
    Hierarchy hierarchy;
    std::string root;        // the cgroup mounted there, below the hierarchy's root
    std::string mountPoint;  // where it is mounted
};

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool Contains(const std::vector<std::string_view>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A mount table field with its octal escapes (\040 for a space, \134 for a backslash) undone.
std::string Unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
            IsOctal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<CgroupOf> ReadProcessCgroups(const std::string& path) {
    std::vector<CgroupOf> cgroups;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // "<id>:<controllers>:<path>"; the path itself may hold colons.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view id(line.data(), first);
        const std::string_view controllers(line.data() + first + 1, second - first - 1);
        std::string cgroup = line.substr(second + 1);
        if (cgroup.empty() || cgroup[0] != '/') continue;
        if (id == "0" && controllers.empty()) {
            cgroups.push_back(CgroupOf{Hierarchy::Unified, std::move(cgroup)});
        } else if (Contains(Split(controllers, ','), "memory")) {
            cgroups.push_back(CgroupOf{Hierarchy::MemoryV1, std::move(cgroup)});
        }
    }
    return cgroups;
}

std::vector<CgroupMount> ReadCgroupMounts(const std::string& path) {
    std::vector<CgroupMount> mounts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // "<id> <parent> <dev> <root> <mount point> <options> [optional fields...] - <type> <source> <super options>"
        std::vector<std::string_view> fields = Split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        Hierarchy hierarchy;
        if (type == "cgroup2") {
            hierarchy = Hierarchy::Unified;
        } else if (type == "cgroup" && Contains(Split(dash[3], ','), "memory")) {
            hierarchy = Hierarchy::MemoryV1;
        } else {
            continue;
        }
        mounts.push_back(CgroupMount{hierarchy, Unescape(fields[3]), Unescape(fields[4])});
    }
    return mounts;
}

// Where a cgroup's files are: the mount point of its hierarchy, and the cgroup's path below it.
struct CgroupFolder {
    std::string mountPoint;  // without a trailing '/'
    std::string below;       // "" for the mounted cgroup itself, else "/<name>..." without a trailing '/'
};

// The folder of cgroup under mount; nothing when the mount does not hold it.
std::optional<CgroupFolder> FolderUnder(const CgroupMount& mount, const std::string& cgroup) {
    std::string_view below = cgroup;
    if (mount.root != "/") {
        if (below.substr(0, mount.root.size()) != mount.root) return std::nullopt;
        below.remove_prefix(mount.root.size());
        if (!below.empty() && below[0] != '/') return std::nullopt;  // "/a" does not hold "/ab"
    }
    while (!below.empty() && below.back() == '/') below.remove_suffix(1);
    CgroupFolder folder{mount.mountPoint, std::string(below)};
    while (!folder.mountPoint.empty() && folder.mountPoint.back() == '/') folder.mountPoint.pop_back();
    try {
        const auto status = Stat(folder.mountPoint + folder.below);
        if (!status || status->kind != FileKind::Directory) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // not ours to see
    }
    return folder;
}

std::optional<std::int64_t> ParseCount(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// The first line of a cgroup file; nothing when it cannot be read.
std::optional<std::string> ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
}

// The value of key in a memory.stat file ("<key> <value>" lines); nothing when absent.
std::optional<std::int64_t> StatValue(const std::string& stat, std::string_view key) {
    std::istringstream lines(stat);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos && std::string_view(line).substr(0, space) == key) {
            return ParseCount(std::string_view(line).substr(space + 1));
        }
    }
    return std::nullopt;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the cgroup whose folder is given leaves; nothing when it sets no limit. The process's own
// cgroup is the lowest: in v1 its hierarchical limit covers every ancestor, so an ancestor counts
// only where it sets a limit of its own (its other children may use much of it). memory.stat is
// read only where a limit is set: in v1 its totals add up the whole subtree.
std::optional<std::int64_t> LeftIn(Hierarchy hierarchy, const std::string& folder, bool lowest) {
    std::optional<std::int64_t> limit, usage, inactive;
    if (hierarchy == Hierarchy::Unified) {
        const auto max = ReadLine(folder + "/memory.max");
        if (!max || *max == "max") return std::nullopt;
        limit = ParseCount(*max);
        if (!limit) return std::nullopt;
        if (const auto current = ReadLine(folder + "/memory.current")) usage = ParseCount(*current);
        inactive = StatValue(ReadWhole(folder + "/memory.stat"), "inactive_file");
    } else {
        if (const auto own = ReadLine(folder + "/memory.limit_in_bytes")) limit = ParseCount(*own);
        if (!lowest && (!limit || *limit >= kNoLimit)) return std::nullopt;
        const std::string stat = ReadWhole(folder + "/memory.stat");
        if (const auto hierarchical = StatValue(stat, "hierarchical_memory_limit")) limit = hierarchical;
        if (!limit || *limit >= kNoLimit) return std::nullopt;
        if (const auto current = ReadLine(folder + "/memory.usage_in_bytes")) usage = ParseCount(*current);
        inactive = StatValue(stat, "total_inactive_file");
        if (!inactive) inactive = StatValue(stat, "inactive_file");
    }
    if (*limit >= kNoLimit) return std::nullopt;
    const std::int64_t used = std::max<std::int64_t>(usage.value_or(0) - inactive.value_or(0), 0);
    return std::max<std::int64_t>(*limit - used, 0);
}

} // namespace

std::optional<std::int64_t> CgroupMemoryLeftBytes(const CgroupSources& sources) {
    try {
        const auto mounts = ReadCgroupMounts(sources.MountInfo);
        std::optional<std::int64_t> least;
        for (const CgroupOf& cgroup : ReadProcessCgroups(sources.ProcessCgroups)) {
            for (const CgroupMount& mount : mounts) {
                if (mount.hierarchy != cgroup.hierarchy) continue;
                const auto folder = FolderUnder(mount, cgroup.path);
                if (!folder) continue;
                // The cgroup, then each ancestor up to the one mounted there.
                std::string_view below = folder->below;
                for (;;) {
                    const bool lowest = below.size() == folder->below.size();
                    if (const auto left = LeftIn(cgroup.hierarchy, folder->mountPoint + std::string(below), lowest)) {
                        least = least ? std::min(*least, *left) : *left;
                    }
                    if (below.empty()) break;
                    below = below.substr(0, below.rfind('/'));
                }
                break;  // one mount of a hierarchy is enough
            }
        }
        return least;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace kavel::posix
