#pragma once
// Cooperative cancellation: one CancellationSource per run, CancellationToken copies handed to work.
//
// A callback registered on a token runs once, on the thread that cancels (or at once, on the
// registering thread, when the token is already cancelled). Once its registration is reset or
// destroyed the callback is not running and never runs: a reset on another thread waits for a
// callback that is running, and a reset from inside the callback itself (on the cancelling
// thread) does not wait. So the owner of a registration may be destroyed as soon as the
// registration is; it must never reset a registration while holding a lock that its callback
// takes.
//
// A signal handler may not run callbacks (they take locks and wake waits): it only sets a flag
// (RequestInterrupt). The source an InterruptTarget names counts as cancelled from that moment on,
// for its tokens and those of the sources linked to it, and its callbacks run on the first thread
// that then waits in one of the run's blocking waits (WaitWakingOnInterrupt), each of which wakes
// every kInterruptPollInterval to look at the flag. So a run is cancelled by a signal without a
// thread of its own for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/Common/Base/Errors.h"

namespace kavel {

// How often a blocking wait of a run wakes to look for an interrupt that a signal requested.
inline constexpr std::chrono::milliseconds kInterruptPollInterval{50};

namespace detail {
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler's flag must be lock-free");
// Set by a signal handler (RequestInterrupt); cleared when the InterruptTarget ends.
inline std::atomic<bool> g_interruptRequested{false};

struct CancellationState {
    std::atomic<bool> canceled{false};
    // The InterruptTarget names this source: a requested interrupt cancels it.
    std::atomic<bool> receivesInterrupts{false};
    // The source this one is linked to (CreateLinked); set before the state is shared.
    std::shared_ptr<CancellationState> parent;
    std::mutex mutex;  // guards callbacks, nextId, runningId and runningThread
    std::map<std::uint64_t, std::function<void()>> callbacks;  // in registration order
    std::uint64_t nextId = 1;
    // The callback that the cancelling thread runs at this moment (0: none), and that thread.
    std::uint64_t runningId = 0;
    std::thread::id runningThread;
    std::condition_variable callbackEnded;  // signalled whenever runningId goes back to 0
    // A test seam (CancellationSource::CancelAtCheck): the checks left before the source cancels
    // itself (0: off), whether it may still do so (its source lives), and the thread that runs the
    // callbacks of the cancel it made. The last two are guarded by mutex.
    std::atomic<std::int64_t> checksLeft{0};
    bool seamArmed = false;
    std::thread seamCanceller;

    // Cancelled, by Cancel or by an interrupt, here or in a source this one is linked to.
    bool IsCanceled() const noexcept {
        for (const CancellationState* state = this; state != nullptr; state = state->parent.get()) {
            if (state->canceled.load(std::memory_order_acquire)) return true;
            if (state->receivesInterrupts.load(std::memory_order_relaxed) &&
                g_interruptRequested.load(std::memory_order_acquire)) {
                return true;
            }
        }
        return false;
    }

    // One check of the seam: true when it cancelled, or the source already was. The callbacks of
    // the cancel run on a thread of their own, as they would on the thread that cancels: the check
    // may come while its caller holds a lock that a callback takes.
    bool CountCheck() noexcept {
        if (checksLeft.load(std::memory_order_relaxed) <= 0 ||
            checksLeft.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return IsCanceled();
        }
        std::lock_guard lock(mutex);
        if (!seamArmed || canceled.exchange(true, std::memory_order_acq_rel)) return true;
        try {
            seamCanceller = std::thread([this] {
                try {
                    RunCallbacks();
                } catch (...) {
                    // a callback's error has no one to go to here
                }
            });
        } catch (...) {
            // without the thread the callbacks never run; the checks still see the cancel
        }
        return true;
    }

    // Ends the seam: no cancel from it after this, and the thread of one it made has ended.
    void EndSeam() noexcept {
        std::thread canceller;
        {
            std::lock_guard lock(mutex);
            seamArmed = false;
            checksLeft.store(0, std::memory_order_relaxed);
            canceller = std::move(seamCanceller);
        }
        if (canceller.joinable()) canceller.join();
    }

    // Runs the callbacks one at a time, each taken out under the lock just before it runs, so that
    // one unregistered before its turn is skipped. Every callback runs even when one throws; the
    // first error is rethrown at the end.
    void RunCallbacks() {
        std::exception_ptr firstError;
        std::unique_lock lock(mutex);
        while (!callbacks.empty()) {
            auto next = callbacks.begin();
            std::function<void()> callback = std::move(next->second);
            runningId = next->first;
            runningThread = std::this_thread::get_id();
            callbacks.erase(next);
            lock.unlock();
            try {
                callback();
            } catch (...) {
                if (!firstError) firstError = std::current_exception();
            }
            callback = nullptr;  // what it captured is released before a reset that waited returns
            lock.lock();
            runningId = 0;
            runningThread = {};
            callbackEnded.notify_all();
        }
        lock.unlock();
        if (firstError) std::rethrow_exception(firstError);
    }

    // Removes the callback, or waits until it has run when another thread runs it now.
    void Unregister(std::uint64_t id) {
        std::unique_lock lock(mutex);
        if (callbacks.erase(id) != 0) return;
        if (runningThread == std::this_thread::get_id()) return;  // from inside a callback
        callbackEnded.wait(lock, [&] { return runningId != id; });
    }
};
} // namespace detail

// Unregisters its callback when reset or destroyed (see the rule above). Move-only.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
        : m_state(std::move(state)), m_id(id) {}
    CancellationRegistration(CancellationRegistration&& other) noexcept
        : m_state(std::move(other.m_state)), m_id(other.m_id) { other.m_id = 0; }
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept {
        if (this != &other) {
            Reset();
            m_state = std::move(other.m_state);
            m_id = other.m_id;
            other.m_id = 0;
        }
        return *this;
    }
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration() { Reset(); }

    // After it returns the callback is not running (unless this is called from inside it) and
    // never runs. Waits while another thread runs the callback.
    void Reset() noexcept {
        if (m_state && m_id != 0) m_state->Unregister(m_id);
        m_state.reset();
        m_id = 0;
    }

private:
    std::shared_ptr<detail::CancellationState> m_state;
    std::uint64_t m_id = 0;
};

// A cheap, copyable view of a cancellation source. A default token is never cancelled.
class CancellationToken {
public:
    CancellationToken() = default;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : m_state(std::move(state)) {}

    static CancellationToken None() { return {}; }

    bool IsCancellationRequested() const noexcept {
        if (!m_state) return false;
        if (m_state->IsCanceled()) return true;
        return m_state->checksLeft.load(std::memory_order_relaxed) > 0 && m_state->CountCheck();
    }
    // Throws OperationCanceledError when cancellation was requested.
    void ThrowIfCancellationRequested() const {
        if (IsCancellationRequested()) throw OperationCanceledError();
    }
    // Runs callback once when cancellation is requested (at once, on this thread, if it already
    // was). The callback runs on the cancelling thread and must not block; it may reset its own
    // registration.
    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const {
        if (!m_state) return {};
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->canceled.load(std::memory_order_acquire)) {
                const std::uint64_t id = m_state->nextId++;
                m_state->callbacks.emplace(id, std::move(callback));
                return CancellationRegistration(m_state, id);
            }
        }
        callback();
        return {};
    }

private:
    friend class CancellationSource;
    std::shared_ptr<detail::CancellationState> m_state;
};

class CancellationSource {
public:
    CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}
    CancellationSource(CancellationSource&&) noexcept = default;
    CancellationSource& operator=(CancellationSource&& other) noexcept {
        if (this != &other) {
            if (m_state) m_state->EndSeam();
            m_state = std::move(other.m_state);
            m_parentRegistration = std::move(other.m_parentRegistration);
        }
        return *this;
    }
    ~CancellationSource() {
        if (m_state) m_state->EndSeam();
    }

    // A test seam: the n-th check of any of this source's tokens from now on (n >= 1; on any
    // thread; IsCancellationRequested and ThrowIfCancellationRequested alike) cancels the source,
    // and that check already sees it. So a run can be cancelled at each of its steps in turn.
    void CancelAtCheck(std::int64_t n) {
        std::lock_guard lock(m_state->mutex);
        m_state->seamArmed = n >= 1;
        m_state->checksLeft.store(n >= 1 ? n : 0, std::memory_order_relaxed);
    }

    CancellationToken Token() const { return CancellationToken(m_state); }
    bool IsCancellationRequested() const noexcept { return m_state->IsCanceled(); }

    // Requests cancellation and runs every registered callback once, on this thread. Only the
    // first call runs them; a later one returns at once, maybe while the first still runs them.
    // Safe from any thread; not async-signal-safe (a signal handler calls RequestInterrupt).
    void Cancel() {
        CancelState(m_state);  // a callback may end this source: the state is held by a copy
    }

    // A source cancelled when this one or the given token is.
    static std::shared_ptr<CancellationSource> CreateLinked(const CancellationToken& token) {
        auto linked = std::make_shared<CancellationSource>();
        linked->m_state->parent = token.m_state;  // its checks see the parent's cancel before its callbacks ran
        std::weak_ptr<CancellationSource> weak = linked;
        linked->m_parentRegistration = token.Register([weak] {
            if (auto strong = weak.lock()) strong->Cancel();
        });
        return linked;
    }

private:
    friend class InterruptTarget;

    static void CancelState(std::shared_ptr<detail::CancellationState> state) {
        {
            std::lock_guard lock(state->mutex);
            if (state->canceled.exchange(true, std::memory_order_acq_rel)) return;
        }
        state->RunCallbacks();
    }

    std::shared_ptr<detail::CancellationState> m_state;
    CancellationRegistration m_parentRegistration;
};

// Requests the interrupt: the InterruptTarget's source counts as cancelled from now on. Only sets a
// lock-free flag: async-signal-safe.
inline void RequestInterrupt() noexcept { detail::g_interruptRequested.store(true, std::memory_order_release); }
inline bool IsInterruptRequested() noexcept { return detail::g_interruptRequested.load(std::memory_order_acquire); }

// While it lives, RequestInterrupt cancels source (which must outlive it). One at a time.
class InterruptTarget {
public:
    explicit InterruptTarget(CancellationSource& source) : m_state(source.m_state) {
        std::lock_guard lock(Slot().mutex);
        Slot().target = m_state;
        Slot().delivered = false;
        m_state->receivesInterrupts.store(true, std::memory_order_relaxed);
    }
    InterruptTarget(const InterruptTarget&) = delete;
    InterruptTarget& operator=(const InterruptTarget&) = delete;
    // Forgets the interrupt: it cancelled the source already, or comes too late to.
    ~InterruptTarget() {
        std::lock_guard lock(Slot().mutex);
        Slot().target.reset();
        m_state->receivesInterrupts.store(false, std::memory_order_relaxed);
        detail::g_interruptRequested.store(false, std::memory_order_relaxed);
    }

    // When an interrupt was requested and its source's callbacks have not run yet: cancels it, so its
    // callbacks run now on this thread (the first caller only). Call it holding no lock that a
    // callback takes. Never throws: a callback's error has no one to go to here.
    static void Deliver() noexcept {
        if (!IsInterruptRequested()) return;
        std::shared_ptr<detail::CancellationState> target;
        {
            std::lock_guard lock(Slot().mutex);
            if (Slot().delivered) return;
            Slot().delivered = true;
            target = Slot().target.lock();
        }
        if (!target) return;
        try {
            CancellationSource::CancelState(std::move(target));
        } catch (...) {
            // the source counts as cancelled already; a callback's error has no one to go to here
        }
    }

private:
    struct TargetSlot {
        std::mutex mutex;  // guards target and delivered
        std::weak_ptr<detail::CancellationState> target;
        bool delivered = false;
    };
    static TargetSlot& Slot() noexcept {
        static TargetSlot slot;
        return slot;
    }

    std::shared_ptr<detail::CancellationState> m_state;
};

// Waits on condition with lock held until ready() is true, as condition.wait(lock, ready) does, but
// wakes every kInterruptPollInterval: once an interrupt was requested, it lets go of lock, runs the
// target's callbacks (InterruptTarget::Deliver) and takes lock again. Every blocking wait of a run
// that a cancellation's callback would end waits so.
template <typename Ready>
void WaitWakingOnInterrupt(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
        if (condition.wait_for(lock, kInterruptPollInterval) == std::cv_status::timeout && IsInterruptRequested()) {
            lock.unlock();
            InterruptTarget::Deliver();
            lock.lock();
        }
    }
}

} // namespace kavel
