#include "core/Common/Posix/Posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <new>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/Common/Base/Errors.h"

namespace kavel::posix {

namespace {

// MemAvailable from /proc/meminfo in bytes; nothing when it cannot be read.
std::optional<std::int64_t> HostAvailableMemoryBytes() {
    try {
        std::ifstream in("/proc/meminfo");
        std::string key;
        while (in >> key) {
            std::int64_t value = 0;
            std::string unit;
            if (key == "MemAvailable:") {
                in >> value >> unit;
                if (!in || value < 0) return std::nullopt;
                if (value > LLONG_MAX / 1024) return LLONG_MAX;
                return value * 1024;
            }
            std::getline(in, unit);
        }
    } catch (...) {
        // an unreadable /proc/meminfo gives no figure, as the callers expect
    }
    return std::nullopt;
}

// The soft address-space limit in bytes; nothing when there is none.
std::optional<std::int64_t> AddressSpaceLimitBytes() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur > static_cast<rlim_t>(LLONG_MAX) ? LLONG_MAX : static_cast<std::int64_t>(limit.rlim_cur);
}

// What the process has mapped (VmSize), in bytes: the first field of /proc/self/statm, in pages.
// Read without allocating: under an address-space limit that is used up a stream's buffer may not
// be had, and the limit would then read as none.
std::optional<std::int64_t> MappedBytes() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[32];
    ssize_t length = 0;
    do {
        length = ::read(fd, text, sizeof text);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    std::int64_t pages = 0;
    ssize_t at = 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (pages > (LLONG_MAX - 9) / 10) return std::nullopt;
        pages = pages * 10 + (text[at] - '0');
    }
    if (at == 0 || (at < length && text[at] != ' ' && text[at] != '\n')) return std::nullopt;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0 || pages > LLONG_MAX / pageSize) return std::nullopt;
    return pages * pageSize;
}

// What one allocator arena of glibc reserves of the address space (its HEAP_MAX_SIZE on 64-bit).
constexpr std::int64_t kArenaReserveBytes = 64LL * 1024 * 1024;
// The share of the address space left that the arenas may reserve.
constexpr std::int64_t kArenaShareDivisor = 4;

} // namespace

std::string SignalDescription(int signal) {
    // sigdescr_np, unlike strsignal, keeps no buffer of its own: safe on any thread.
    if (const char* words = ::sigdescr_np(signal)) return words;
    return "Unknown signal " + std::to_string(signal);
}

std::int64_t AvailableMemoryBytes() {
    const auto host = HostAvailableMemoryBytes();
    const auto cgroup = CgroupMemoryLeftBytes();
    const auto addressSpace = AddressSpaceLeftBytes();
    if (!cgroup && !addressSpace) return host.value_or(0);
    // 0 means "unknown" to the callers: a limit used up leaves them the least they can plan with.
    const std::int64_t left =
        std::min({host.value_or(LLONG_MAX), cgroup.value_or(LLONG_MAX), addressSpace.value_or(LLONG_MAX)});
    return std::max<std::int64_t>(left, 1);
}

std::optional<std::int64_t> AddressSpaceLeftBytes() {
    const auto limit = AddressSpaceLimitBytes();
    if (!limit) return std::nullopt;
    const auto mapped = MappedBytes();
    if (!mapped) return std::nullopt;
    return std::max<std::int64_t>(*limit - *mapped, 0);
}

std::int64_t ThreadStackBytes() noexcept {
    constexpr std::int64_t kCommonDefault = 8LL * 1024 * 1024;
    std::int64_t stack = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        std::size_t guard = 0;
        if (::pthread_attr_getstacksize(&attr, &size) == 0) stack = static_cast<std::int64_t>(size);
        if (stack > 0 && ::pthread_attr_getguardsize(&attr, &guard) == 0) stack += static_cast<std::int64_t>(guard);
        ::pthread_attr_destroy(&attr);
    }
    return stack > 0 ? stack : kCommonDefault;
}

void BoundAllocatorArenasToAddressSpace() noexcept {
    const auto left = AddressSpaceLeftBytes();
    if (!left) return;
    // The main arena (the program break) reserves nothing ahead; each further one reserves 64 MiB.
    const std::int64_t further = *left / kArenaShareDivisor / kArenaReserveBytes;
    const std::int64_t arenas = std::min<std::int64_t>(1 + further, 8LL * ProcessorCount());
    ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
}

void ReturnFreedBlocksAbove(std::int64_t thresholdBytes) noexcept {
    if (thresholdBytes <= 0 || thresholdBytes > INT_MAX) return;
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(thresholdBytes));
}

int ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// statvfs(3) of the file system holding path; nothing when it cannot be asked.
std::optional<struct statvfs> FileSystemStatus(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool IsReadOnly(const struct statvfs& st) { return (st.f_flag & ST_RDONLY) != 0; }

// 0 when this process may make a new entry in folder (write and search permission for its
// effective ids, on a file system that is not read-only), else the errno that says why not.
int CreateRefusal(const std::string& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

} // namespace

void RaiseOpenFilesLimit() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the limit as it was
}

std::optional<std::size_t> SpareDescriptors() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::size_t open = 0;
    try {
        // The listing names its own descriptor too, which is closed again once it is done.
        const std::size_t listed = ListDirectory("/proc/self/fd").size();
        open = listed > 0 ? listed - 1 : 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur) - open : 0;
}

std::optional<std::uint64_t> FreeSpaceBytes(const std::string& path) {
    const auto st = FileSystemStatus(path);
    if (!st) return std::nullopt;
    return static_cast<std::uint64_t>(st->f_bavail) * st->f_frsize;
}

bool IsOnReadOnlyFileSystem(const std::string& path) {
    const auto st = FileSystemStatus(path);
    return st && IsReadOnly(*st);
}

bool CanCreateIn(const std::string& folder) { return CreateRefusal(folder) == 0; }

bool CanWriteFile(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

int ProbeWriteRefusal(const std::string& path) {
    const auto st = FileSystemStatus(path);
    if (!st) return 0;
    if (IsReadOnly(*st)) return EROFS;
    if (st->f_bavail == 0 || (st->f_files != 0 && st->f_favail == 0)) return ENOSPC;
    const int refused = CreateRefusal(path);
    return refused == EACCES || refused == EPERM ? EACCES : 0;
}

bool NearsFileSizeLimit(const std::string& path, std::uint64_t largestWrite) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    try {
        const auto status = Lstat(path);
        return status && status->size + largestWrite >= limit.rlim_cur;
    } catch (const IoError&) {
        return false;
    }
}

std::optional<std::string> GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string UserDataDirectory() {
    auto xdg = GetEnvironment("XDG_DATA_HOME");
    if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg + "/kavel";
    auto home = GetEnvironment("HOME");
    std::string homeDir;
    if (home && !home->empty()) {
        homeDir = *home;
    } else {
        errno = 0;
        const passwd* pw = ::getpwuid(::getuid());
        if (pw == nullptr && (errno == ENOMEM || errno == EMFILE || errno == ENFILE)) {
            // The user's entry could not be read: no other folder stands in for the home folder.
            ThrowErrno(errno, "/etc/passwd");
        }
        homeDir = pw != nullptr && pw->pw_dir != nullptr ? std::string(pw->pw_dir) : TempDirectory();
    }
    return homeDir + "/.local/share/kavel";
}

std::string TempDirectory() {
    auto tmp = GetEnvironment("TMPDIR");
    if (tmp && !tmp->empty()) {
        std::string value = *tmp;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        return value;
    }
    return "/tmp";
}

std::string CurrentDirectory() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) ThrowErrno(errno, ".", true);
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> RealPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return std::nullopt;
    }
    const std::unique_ptr<char, decltype(&std::free)> owned(resolved, &std::free);
    return std::string(resolved);
}

std::string HostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "unknown";
    return buffer;
}

std::string OsDescription() {
    struct utsname u {};
    if (::uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release + " " + u.version;
}

void RandomBytes(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, "getrandom");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::int64_t UtcNowTicks() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return TicksFromUnix(ts.tv_sec, ts.tv_nsec);
}

std::array<std::uint8_t, 16> NewUuidV7(std::int64_t ms) {
    std::array<std::uint8_t, 16> bytes{};
    RandomBytes(bytes.data(), bytes.size());
    auto t = static_cast<std::uint64_t>(ms);
    for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t >> (8 * (5 - i)));
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x70);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::array<std::uint8_t, 16> NewUuidV7() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    return NewUuidV7(ms);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> TerminalWidth(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return static_cast<int>(ws.ws_col);
}

int ProcessId() { return static_cast<int>(::getpid()); }

} // namespace kavel::posix
