/*
 * Makes a limited v1 memory cgroup below the one this process belongs to, and lets a program or
 * this process join it. The constructor combines two facts from /proc, the process's path in the
 * hierarchy and the place where that hierarchy is mounted; a failure leaves m_made false and its
 * cause in m_reason. Joining means writing a process id to cgroup.procs. The destructor moves this
 * process out first, since the kernel does not remove a cgroup that still holds tasks.
 */
#include "tests/support/MemoryCgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace kavel::test {

namespace {

bool HasWord(const std::string& list, const std::string& word) {
    std::istringstream words(list);
    std::string item;
    while (std::getline(words, item, ',')) {
        if (item == word) return true;
    }
    return false;
}

// This process's cgroup in the v1 memory hierarchy, from /proc/self/cgroup; "" when it has none.
std::string OwnMemoryCgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        // A line reads id:controllers:path. Only the first two colons split it, so the path may
        // hold colons itself.
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second != std::string::npos && HasWord(line.substr(first + 1, second - first - 1), "memory")) {
            return line.substr(second + 1);
        }
    }
    return {};
}

// Where the v1 memory hierarchy is mounted, and which of its cgroups is mounted there.
bool MemoryMount(std::string& root, std::string& mountPoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string field; fields >> field;) parts.push_back(field);
        // A varying number of optional fields precedes the "-", so it is searched for; the type,
        // the source and the options that name the controllers follow it.
        for (std::size_t i = 5; i + 3 < parts.size(); ++i) {
            if (parts[i] == "-" && parts[i + 1] == "cgroup" && HasWord(parts[i + 3], "memory")) {
                root = parts[3];
                mountPoint = parts[4];
                return true;
            }
        }
    }
    return false;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The kernel refuses a value at the write itself, so the text is flushed before the stream's
    // state is read.
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

MemoryCgroup::MemoryCgroup(std::int64_t limitBytes) {
    std::string own = OwnMemoryCgroup(), root, mountPoint;
    if (own.empty() || !MemoryMount(root, mountPoint)) {
        m_reason = "no cgroup v1 memory hierarchy here";
        return;
    }
    // The mount may show only part of the hierarchy: with root "/x" and own "/x/job", the folder
    // is mountPoint + "/job".
    if (root != "/") {
        if (own.compare(0, root.size(), root) != 0) {
            m_reason = "this process's memory cgroup is not under the mounted one";
            return;
        }
        own = own.substr(root.size());
    }
    if (own == "/") own.clear();
    m_parent = mountPoint + own;
    static std::atomic<int> made{0};
    const std::string name = "/kavel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "-" +
                             std::to_string(std::random_device{}());
    m_path = (root == "/" ? std::string() : root) + own + name;
    m_folder = m_parent + name;
    if (::mkdir(m_folder.c_str(), 0755) != 0) {
        m_reason = "cannot make a memory cgroup (" + m_folder + ")";
        return;
    }
    m_made = true;
    if (!WriteText(m_folder + "/memory.limit_in_bytes", std::to_string(limitBytes))) {
        m_made = false;
        ::rmdir(m_folder.c_str());
        m_reason = "cannot set memory.limit_in_bytes of " + m_folder;
    }
}

MemoryCgroup::~MemoryCgroup() {
    if (!m_made) return;
    if (m_movedIn) WriteText(m_parent + "/cgroup.procs", std::to_string(::getpid()));
    ::rmdir(m_folder.c_str());
}

RunResult MemoryCgroup::RunKavel(const std::vector<std::string>& args, const RunOptions& options) const {
    // After bash -c and its script, the next argument becomes $0 (cgroup.procs) and the rest "$@"
    // (kavel and its arguments). The shell writes its own process id, which exec keeps, so the
    // limit holds from kavel's first instruction.
    std::vector<std::string> line{"-c", "echo $$ 2>/dev/null > \"$0\" || exit " + std::to_string(kCannotJoin) + "; exec \"$@\"",
                                  m_folder + "/cgroup.procs", KavelBinary()};
    line.insert(line.end(), args.begin(), args.end());
    return RunProgram("/bin/bash", line, options);
}

bool MemoryCgroup::MoveThisProcessIn() {
    if (!m_made || !WriteText(m_folder + "/cgroup.procs", std::to_string(::getpid()))) return false;
    m_movedIn = true;
    return true;
}

int MemoryCgroup::OomKills() const {
    std::ifstream in(m_folder + "/memory.oom_control");
    std::string key;
    int value = 0;
    while (in >> key >> value) {
        if (key == "oom_kill") return value;
    }
    return 0;
}

} // namespace kavel::test
