/*
 * Gives tests temporary folders, file helpers, repeatable data and child processes. RunProgram is
 * the core: it forks, connects the standard streams, then collects output until both streams end
 * or the deadline passes, and asks the caller's callbacks in between whether to send a signal or a
 * cancel line. RunKavel and RunShell only prepare arguments and options for it. The child leads a
 * process group of its own, so a timeout can end its descendants too. Writing input sets SIGPIPE
 * to ignored for the whole test process, and it stays so.
 */
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/Features/Save/CompactExecutor.h"

extern char** environ;

namespace kavel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kavel-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with a terminating
    // null.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so that tests which removed permissions still clean up.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are passed over because fs::permissions follows them and could change a target
        // outside this folder.
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The walk covers only what is below m_path. The folder itself needs its permissions back as
    // well, or its entries could not be removed.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the link itself, so a dangling link exists too.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Runs body on a thread of its own, because a thread's stack size is set when it is created. The
// caller waits for the end, so body may use the caller's locals, and call may live on this stack.
void RunOnStackOf(std::size_t stackBytes, const std::function<void()>& body) {
    struct Call {
        const std::function<void()>* body;
        std::exception_ptr error;
    } call{&body, nullptr};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) throw std::runtime_error("pthread_attr_init failed");
    const int sized = pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    // pthread functions return their error number instead of setting errno. A refused stack size
    // skips the creation, and its number is the one reported below.
    const int started = sized != 0 ? sized : pthread_create(&thread, &attributes, [](void* argument) -> void* {
        auto* running = static_cast<Call*>(argument);
        try {
            (*running->body)();
        } catch (...) {
            // An exception leaving the thread's start function would end the process, so it is
            // kept here and thrown again in the caller after the join.
            running->error = std::current_exception();
        }
        return nullptr;
    }, &call);
    pthread_attr_destroy(&attributes);
    if (started != 0) throw std::runtime_error(std::string("starting a thread failed: ") + std::strerror(started));
    pthread_join(thread, nullptr);
    if (call.error) std::rethrow_exception(call.error);
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    // Each generator value gives four bytes, the lowest first, and the last may be used in part: 6
    // bytes take two values. The standard fixes the sequence of std::mt19937, so a seed gives the
    // same bytes everywhere.
    for (std::size_t i = 0; i < size; i += 4) {
        std::uint32_t v = rng();
        for (std::size_t k = 0; k < 4 && i + k < size; ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
    }
    return bytes;
}

std::string MakeFolderOfLength(const std::string& base, std::size_t bytes) {
    std::string folder = base;
    while (folder.size() < bytes) {
        const std::size_t left = bytes - folder.size();
        // Names stay at 100 characters or fewer. With 102 bytes left, a slash and 99 letters leave
        // 2, enough for another slash and a letter; with 101 left, a slash and 100 letters finish
        // the path.
        folder += "/" + std::string(left > 101 ? 99 : left - 1, 'd');
    }
    if (folder.size() != bytes) throw std::invalid_argument("base is longer than the folder asked for");
    fs::create_directories(folder);
    return folder;
}

std::map<std::string, std::string> ExtendedAttributes(const std::string& path) {
    std::map<std::string, std::string> attributes;
    std::string names(65536, '\0');
    const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size <= 0) return attributes;
    // The list holds names that each end in a null byte: for "user.a" and "user.b", at goes 0, 7,
    // 14 and the loop stops at size 14.
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value(65536, '\0');
        const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // An attribute whose value cannot be read is left out, while an empty value has length 0
        // and is kept.
        if (length >= 0) attributes[name] = value.substr(0, static_cast<std::size_t>(length));
    }
    return attributes;
}

bool SetExtendedAttribute(const std::string& path, const std::string& name, const std::string& value) {
    // The flags 0 let the call create the attribute or replace it. Like the reading above, it acts
    // on a link itself, not on its target.
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

bool AnyCrashReport(const std::string& dataHome) {
    const fs::path folder = fs::path(dataHome) / "kavel/crash";
    std::error_code error;
    return fs::is_directory(folder, error) && !fs::is_empty(folder, error);
}

int CurrentThreadId() { return static_cast<int>(::gettid()); }

bool ThreadSleeps(int tid) {
    // The state is the field after the name, which is in parentheses and may hold any byte.
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The last parenthesis ends the name even where the name holds one: in "12 (a) b) S 1" the
    // state is two bytes behind it. 'S' is the interruptible sleep alone; a thread in state 'D'
    // gives false.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

std::string KavelBinary() {
    if (const char* overridePath = std::getenv("KAVEL_TEST_BIN"); overridePath && *overridePath) return overridePath;
    return KAVEL_BIN;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends themselves out of the program, while the copies dup2 makes in
    // the child stay open across execve. Without it the program would hold the write end of its
    // own input and never see that input end.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const StdoutTarget target = options.stdoutTarget;
    // Closed before the child exists, so that no reader is left when the program writes.
    if (target == StdoutTarget::ClosedPipe) ::close(outPipe[0]);

    // The environment and the arguments are built before the fork. In a process with several
    // threads the child may make only async-signal-safe calls until execve, and allocating memory
    // is not one.
    std::vector<std::string> envStrings;
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The options win over the inherited environment, and the map leaves one value for each name.
    for (const auto& [k, v] : options.env) merged[k] = v;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer refuses to start a program that loads a library before its runtime, and the
    // shim (LD_PRELOAD) must come first for its allocator to stand in front of the runtime's.
    if (merged.count("LD_PRELOAD") != 0) merged["ASAN_OPTIONS"] += " verify_asan_link_order=0";
#endif
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into these strings, so envStrings must not change from here to execve; the same
    // goes for argv and argStrings.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        if (options.stdinText || options.cancelLineWhen) {
            ::dup2(inPipe[0], 0);
        } else {
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
        }
        ::dup2(errPipe[1], 2);
        if (target == StdoutTarget::Closed) {
            ::close(1);
        } else if (target == StdoutTarget::DiskFull) {
            // Each write to /dev/full fails with ENOSPC, as on a full disk.
            int full = ::open("/dev/full", O_WRONLY);
            if (full < 0 || ::dup2(full, 1) < 0) ::_exit(127);
        } else {
            ::dup2(outPipe[1], 1);
        }
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. The folder change comes afterwards, so cwd must be reachable for the
        // unprivileged user.
        if (options.unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(126);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
        // The test process may ignore SIGPIPE (it writes standard input), and SIGINT or SIGHUP when
        // it was started in the background or under nohup: a program starts as a terminal's shell
        // would start it, whatever started the tests.
        for (const int signal : {SIGPIPE, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (target != StdoutTarget::Pipe && target != StdoutTarget::ClosedPipe) ::close(outPipe[0]);
    const auto writeInput = [&](const std::string& text) {
        ::signal(SIGPIPE, SIG_IGN);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(inPipe[1], text.data() + done, text.size() - done);
            // A program may stop reading its input early. With SIGPIPE ignored that shows as a
            // failed write, which ends the input and not the test process.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    };
    if (options.stdinText) writeInput(*options.stdinText);
    int inputFd = inPipe[1];
    // Closing the write end gives the program its end of input. It stays open only while a cancel
    // line may still follow.
    if (!options.cancelLineWhen) {
        ::close(inputFd);
        inputFd = -1;
    }

    RunResult result;
    pollfd fds[2] = {{target == StdoutTarget::Pipe ? outPipe[0] : -1, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts the streams still being read. The loop waits for their ends, not for the program's
    // exit, so a descendant that keeps one open holds the loop until the deadline.
    int open = target == StdoutTarget::Pipe ? 2 : 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    std::optional<std::chrono::steady_clock::time_point> signalled;
    char buffer[65536];
    while (open > 0) {
        // signalled makes this happen once. The signal goes to the program alone, whereas the
        // timeout below uses -pid to reach its whole group.
        if (options.terminateWhen && !signalled && options.terminateWhen(result.err, pid)) {
            ::kill(pid, options.terminateSignal);
            signalled = std::chrono::steady_clock::now();
        }
        if (inputFd >= 0 && options.cancelLineWhen(result.err, pid)) {
            writeInput("cancel\n");
            ::close(inputFd);
            inputFd = -1;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // The callbacks may watch for things poll cannot report, so while one is pending they are
        // asked again at least about every 10 ms.
        if ((options.terminateWhen && !signalled) || inputFd >= 0) left = std::min(left, 10);
        int rc = ::poll(fds, 2, left);
        if (rc < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // poll passes over negative descriptors, which is how a finished stream drops out.
            // POLLHUP leads to a read as well, since output may still be waiting in the pipe; a
            // read of 0 bytes then marks the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (inputFd >= 0) ::close(inputFd);
    int status = 0;
    rusage usage{};
    // Also reached after a timeout, so the killed program is reaped too. wait4 reports the
    // resource use together with the status.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto ended = std::chrono::steady_clock::now();
    result.seconds = std::chrono::duration<double>(ended - started).count();
    if (signalled) result.secondsAfterSignal = std::chrono::duration<double>(ended - *signalled).count();
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.peakResidentKb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // As a shell reports it: a program ended by SIGKILL, signal 9, gives 137.
        result.exitCode = 128 + WTERMSIG(status);
        result.signal = WTERMSIG(status);
    }
    return result;
}

RunResult RunKavel(const std::vector<std::string>& args, const RunOptions& options) {
    RunOptions effective = options;
    static const TempDir dataHome;  // one private per-user data folder for the whole test process, removed at exit
    // Only a value in options is respected; an XDG_DATA_HOME in the test process's own environment
    // is overridden, which keeps runs out of the user's real data.
    if (!effective.env.count("XDG_DATA_HOME")) effective.env["XDG_DATA_HOME"] = dataHome.Path();
    // A test makes a file the save may cache by moving its last write back (touch -d); its change
    // time, which only the kernel sets, then counts as an hour older too.
    effective.env.emplace(CompactExecutor::kChangeTimeAgeVariable, "3600");
    return RunProgram(KavelBinary(), args, effective);
}

RunResult RunShell(const std::string& commandLine, const std::string& cwd) {
    RunOptions options;
    options.cwd = cwd;
    // Does not pass through RunKavel, so a kavel started by the command line gets this process's
    // environment without the private data folder.
    return RunProgram("/bin/bash", {"-c", commandLine}, options);
}

} // namespace kavel::test
