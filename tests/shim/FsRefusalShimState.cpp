// The refusal shim's settings, read from the environment by its constructors before the program
// runs and kept in plain values, the counted faults and power cuts they name, and the paths of
// descriptors and entries the wrappers judge (see FsRefusalShim.h).
#include "tests/shim/FsRefusalShim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavel::refusal_shim {

namespace {

// The counted faults (KAVEL_TEST_FAULT). The setting is read by the shim's constructor, before the
// program runs, and kept in plain values: an allocation must not wait on a guarded static while the
// setting is read.
constexpr const char* kFaultNames[kFaultKinds] = {"thread", "malloc", "open", "write", "fsync", "rename", "process"};

int g_faultKind = -1;       // the kind that fails, -1 for none
long g_faultNth = 0;        // the first call that fails (1-based)
bool g_faultSticky = false; // every call from g_faultNth on, not that one alone
std::atomic<long> g_faultCalls[kFaultKinds];
std::atomic<bool> g_faultMet{false};  // a call has been failed
const char* g_countsFile = nullptr;   // KAVEL_TEST_FAULT_COUNTS, or null

} // namespace

std::atomic<bool> g_countAllocations{false};
__attribute__((tls_model("initial-exec"))) thread_local bool t_inShim = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_inProgram = false;

namespace {

// Where a sanitizer's runtime lies in memory, when the program has one. Its own calls are not the
// program's, and are neither counted nor failed: its symbolizer opens the program's files to name
// the frames of a report, and with those opens refused, no suppression could match.
std::uintptr_t g_runtimeStart = 0;
std::uintptr_t g_runtimeEnd = 0;

__attribute__((constructor(101))) void FindSanitizerRuntime() {
    if (__interceptor_malloc == nullptr) return;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) -> int {
            std::uintptr_t start = UINTPTR_MAX;
            std::uintptr_t end = 0;
            for (int each = 0; each < info->dlpi_phnum; ++each) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[each];
                if (segment.p_type != PT_LOAD) continue;
                start = std::min<std::uintptr_t>(start, info->dlpi_addr + segment.p_vaddr);
                end = std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
            }
            const auto probe = reinterpret_cast<std::uintptr_t>(&__interceptor_malloc);
            if (probe < start || probe >= end) return 0;
            g_runtimeStart = start;
            g_runtimeEnd = end;
            return 1;
        },
        nullptr);
}

} // namespace

bool FromRuntime(const void* caller) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    return at >= g_runtimeStart && at < g_runtimeEnd;
}

namespace {

// The index of the kind named in text before colon among names (count of them), -1 for none.
int KindNamed(const char* text, const char* colon, const char* const* names, int count) {
    for (int each = 0; each < count; ++each) {
        const std::size_t length = std::strlen(names[each]);
        if (static_cast<std::size_t>(colon - text) == length && std::strncmp(text, names[each], length) == 0) {
            return each;
        }
    }
    return -1;
}

__attribute__((constructor(101))) void ReadFaultSetting() {
    g_countsFile = std::getenv("KAVEL_TEST_FAULT_COUNTS");
    if (g_countsFile != nullptr && *g_countsFile == '\0') g_countsFile = nullptr;
    const char* text = std::getenv("KAVEL_TEST_FAULT");
    if (text == nullptr) return;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return;
    const int kind = KindNamed(text, colon, kFaultNames, kFaultKinds);
    char* end = nullptr;
    const long nth = std::strtol(colon + 1, &end, 10);
    if (nth <= 0) return;
    g_faultNth = nth;
    g_faultSticky = end != nullptr && *end == '+';
    g_faultKind = kind;
}

// Appends text (length bytes) to the counts' file, with system calls only: no allocation, no lock.
void AppendToCounts(const char* text, std::size_t length) {
    if (g_countsFile == nullptr) return;
    const long fd = ::syscall(SYS_openat, AT_FDCWD, g_countsFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)::syscall(SYS_write, fd, text, length);
    (void)::syscall(SYS_close, fd);
}

// Writes "failed <call>" to the counts' file the first time a call is failed.
void NoteFaultMet(long call) {
    if (g_faultMet.exchange(true)) return;
    char digits[24];
    int at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + call % 10);
        call /= 10;
    } while (call > 0 && at > 0);
    char line[40] = "failed ";
    std::size_t length = 7;
    for (; at < static_cast<int>(sizeof digits); ++at) line[length++] = digits[at];
    line[length++] = '\n';
    const int saved = errno;
    AppendToCounts(line, length);
    errno = saved;
}

} // namespace

bool Faulted(FaultKind kind) {
    const long call = ++g_faultCalls[kind];
    if (g_faultKind != kind) return false;
    if (!(g_faultSticky ? call >= g_faultNth : call == g_faultNth)) return false;
    NoteFaultMet(call);
    return true;
}

namespace {

// The power cut, read by the shim's constructor.
constexpr const char* kCutNames[kCutKinds] = {"rename", "fsync", "write", "create", "unlink"};
int g_cutKind = -1;             // the kind whose call cuts, -1 for none
long g_cutNth = 0;              // the call after which the power goes (1-based)
const char* g_cutMount = nullptr;
std::atomic<long> g_cutCalls[kCutKinds];

__attribute__((constructor(101))) void ReadCutSetting() {
    const char* text = std::getenv("KAVEL_TEST_CUT_AT");
    g_cutMount = std::getenv("KAVEL_TEST_CUT_MOUNT");
    if (text == nullptr || g_cutMount == nullptr || *g_cutMount == '\0') return;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return;
    const int kind = KindNamed(text, colon, kCutNames, kCutKinds);
    if (kind < 0) return;
    g_cutNth = std::strtol(colon + 1, nullptr, 10);
    if (g_cutNth > 0) g_cutKind = kind;
}

// As the kernel's fs/ext4/ext4.h defines them (no installed header carries them).
constexpr unsigned long kExt4IocShutdown = _IOR('X', 125, __u32);
constexpr __u32 kExt4GoingFlagsNoLogFlush = 0x2;

} // namespace

long AfterCutCall(CutKind kind, long result) {
    if (result < 0 || g_cutKind != kind || ++g_cutCalls[kind] != g_cutNth) return result;
    const long root = ::syscall(SYS_openat, AT_FDCWD, g_cutMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (root >= 0) {
        __u32 flags = kExt4GoingFlagsNoLogFlush;
        (void)::syscall(SYS_ioctl, root, kExt4IocShutdown, &flags);
    }
    ::raise(SIGKILL);
    return result;
}

namespace {

// Appends the counts to KAVEL_TEST_FAULT_COUNTS at exit.
__attribute__((destructor)) void WriteFaultCounts() {
    if (g_countsFile == nullptr) return;
    t_inShim = true;
    char text[512];
    int length = 0;
    for (int kind = 0; kind < kFaultKinds; ++kind) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%s %ld\n",
                                kFaultNames[kind], g_faultCalls[kind].load());
    }
    AppendToCounts(text, static_cast<std::size_t>(length));
}

} // namespace

bool PathOf(int fd, char* path, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, path, size - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    return true;
}

bool PathStartsWith(int fd, const char* prefix) {
    char path[4096];
    return PathOf(fd, path, sizeof path) && std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

bool EntryPathOf(int dirFd, const char* name, char* path, std::size_t size) {
    if (name[0] == '/') {
        std::snprintf(path, size, "%s", name);
        return true;
    }
    char folder[4096];
    if (dirFd == AT_FDCWD) {
        if (::getcwd(folder, sizeof folder) == nullptr) return false;
    } else if (!PathOf(dirFd, folder, sizeof folder)) {
        return false;
    }
    std::snprintf(path, size, "%s/%s", folder, name);
    return true;
}

bool EntryStartsWith(int dirFd, const char* name, const char* prefix) {
    char path[8192];
    return EntryPathOf(dirFd, name, path, sizeof path) && std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

int Fail(int error) {
    errno = error;
    return -1;
}

bool Matches(const char* pattern, const char* path) {
    if (*pattern == '\0') return *path == '\0';
    if (*pattern == '*') {
        for (const char* rest = path;; ++rest) {
            if (Matches(pattern + 1, rest)) return true;
            if (*rest == '\0' || *rest == '/') return false;
        }
    }
    return *pattern == *path && Matches(pattern + 1, path + 1);
}

} // namespace kavel::refusal_shim
