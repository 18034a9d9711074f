/*
 * Decides whether a thread may start, keeps the error that a group of workers reports, and spreads
 * numbered parts over threads. AdmitThreadStart throws ThreadStartError when the process-wide seam
 * picks this start or when the address space left cannot take a stack. The seam is set by
 * ScopedThreadStartRefusal or, in builds with test seams, from the environment at first use.
 * RunPartsOnThreads answers a refused start by running the remaining parts on the calling thread.
 */
#include "core/Common/Threads/WorkerThreads.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/KavelOsMemory.h"

namespace kavel {

namespace {

#ifdef KAVEL_TEST_SEAMS
constexpr const char* kRefuseVariable = "KAVEL_TEST_REFUSE_THREAD_START";
constexpr const char* kMarkVariable = "KAVEL_TEST_REFUSE_THREAD_START_MARK";
#endif

// The test seam. failAt 0: no start is refused (and starts are not counted).
struct RefusalSeam {
    std::atomic<std::uint64_t> failAt{0};
    std::atomic<bool> fromNth{false};
    std::atomic<std::uint64_t> starts{0};
    std::atomic<std::uint64_t> refused{0};
    std::string markPath;  // set once, before the first start reads it
};

RefusalSeam& Seam() {
    static RefusalSeam seam;
#ifdef KAVEL_TEST_SEAMS
    static std::once_flag fromEnvironment;
    std::call_once(fromEnvironment, [] {
        const auto value = posix::GetEnvironment(kRefuseVariable);
        if (!value || value->empty()) return;
        std::string_view text = *value;
        // "3" refuses the third start only, "3+" the third and every later one.
        const bool fromNth = text.back() == '+';
        if (fromNth) text.remove_suffix(1);
        std::uint64_t nth = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), nth);
        // Text that is not wholly a positive number, such as "3x", "0" or a lone "+", leaves the
        // seam off.
        if (error != std::errc() || end != text.data() + text.size() || nth == 0) return;
        seam.markPath = posix::GetEnvironment(kMarkVariable).value_or("");
        seam.fromNth.store(fromNth);
        // Stored last: a start that reads a nonzero failAt then also sees markPath and fromNth.
        seam.failAt.store(nth);
    });
#endif
    return seam;
}

void Mark(const std::string& path) noexcept {
    if (path.empty()) return;
    try {
        posix::OpenFile(path, posix::OpenMode::CreateOrOpen);
    } catch (...) {
        // the test then sees no mark and fails on its own
    }
}

} // namespace

// A cancellation recorded first still gives way to a real error recorded later, because Get
// prefers m_firstReal. Null is ignored, so it never counts as a failure.
void FirstError::Record(std::exception_ptr error) noexcept {
    if (!error) return;
    const bool cancellation = IsCancellation(error);
    std::lock_guard lock(m_mutex);
    if (!m_first) m_first = error;
    if (!m_firstReal && !cancellation) m_firstReal = std::move(error);
}

std::exception_ptr FirstError::Get() const noexcept {
    std::lock_guard lock(m_mutex);
    return m_firstReal ? m_firstReal : m_first;
}

bool FirstError::Failed() const noexcept {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_first);
}

void detail::AdmitThreadStart() {
    RefusalSeam& seam = Seam();
    const std::uint64_t failAt = seam.failAt.load(std::memory_order_acquire);
    if (failAt != 0) {
        // fetch_add returns the old count, so starts are numbered from 1 and concurrent starts get
        // different numbers.
        const std::uint64_t nth = seam.starts.fetch_add(1) + 1;
        if (nth == failAt || (nth > failAt && seam.fromNth.load())) {
            seam.refused.fetch_add(1);
            Mark(seam.markPath);
            throw ThreadStartError(EAGAIN);
        }
    }
    // As the system refuses a stack it has no room for.
    if (!KavelOsMemory::ThreadStackFits()) throw ThreadStartError(ENOMEM);
}

ScopedThreadStartRefusal::ScopedThreadStartRefusal(std::uint64_t nth, ThreadStartRefusal mode) {
    RefusalSeam& seam = Seam();
    seam.starts.store(0);
    seam.refused.store(0);
    seam.fromNth.store(mode == ThreadStartRefusal::FromNth);
    // The release store comes after the resets, so a start that sees the new failAt counts from
    // zero in the new mode.
    seam.failAt.store(nth, std::memory_order_release);
}

// Switches the seam off instead of restoring an earlier setting. The refused count stays until the
// next scope resets it.
ScopedThreadStartRefusal::~ScopedThreadStartRefusal() {
    RefusalSeam& seam = Seam();
    seam.failAt.store(0, std::memory_order_release);
    seam.starts.store(0);
}

std::uint64_t ScopedThreadStartRefusal::Refused() const noexcept { return Seam().refused.load(); }

// Part 0 is kept for the calling thread. With 4 parts and the second start refused, part 1 has its
// thread and the caller runs 2, 3 and then 0.
void RunPartsOnThreads(std::size_t parts, const std::function<void(std::size_t)>& part) {
    WorkerGroup threads;
    std::size_t started = 1;
    for (; started < parts; ++started) {
        try {
            // started is captured by value because the loop goes on changing it.
            threads.Start([&part, started] { part(started); });
        } catch (const ThreadStartError&) {
            break;
        }
    }
    for (std::size_t refused = started; refused < parts; ++refused) part(refused);  // no thread for them
    if (parts > 0) part(0);
}

} // namespace kavel
