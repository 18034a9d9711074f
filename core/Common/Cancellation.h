#pragma once
// Cooperative cancellation: one CancellationSource per run, CancellationToken copies handed to work.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/Common/Errors.h"

namespace kavel {

namespace detail {
struct CancellationState {
    std::atomic<bool> canceled{false};
    std::mutex mutex;                                   // guards callbacks and nextId
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t nextId = 1;
};
} // namespace detail

// Unregisters its callback when destroyed. Move-only.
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

    void Reset() {
        if (m_state && m_id != 0) {
            std::lock_guard lock(m_state->mutex);
            m_state->callbacks.erase(m_id);
        }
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
        return m_state && m_state->canceled.load(std::memory_order_acquire);
    }
    // Throws OperationCanceledError when cancellation was requested.
    void ThrowIfCancellationRequested() const {
        if (IsCancellationRequested()) throw OperationCanceledError();
    }
    // Runs callback once when cancellation is requested (at once if it already was). The callback
    // may run on the cancelling thread and must not block.
    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const {
        if (!m_state) return {};
        std::uint64_t id;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->canceled.load(std::memory_order_acquire)) {
                id = m_state->nextId++;
                m_state->callbacks.emplace(id, std::move(callback));
                return CancellationRegistration(m_state, id);
            }
        }
        callback();
        return {};
    }

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

class CancellationSource {
public:
    CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}

    CancellationToken Token() const { return CancellationToken(m_state); }
    bool IsCancellationRequested() const noexcept { return m_state->canceled.load(std::memory_order_acquire); }

    // Requests cancellation and runs every registered callback once. Safe from any thread;
    // not async-signal-safe (signal handlers set a flag that a watcher thread forwards here).
    void Cancel() {
        std::map<std::uint64_t, std::function<void()>> callbacks;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->canceled.exchange(true, std::memory_order_acq_rel)) return;
            callbacks.swap(m_state->callbacks);
        }
        for (auto& [id, callback] : callbacks) callback();
    }

    // A source cancelled when this one or the given token is.
    static std::shared_ptr<CancellationSource> CreateLinked(const CancellationToken& token) {
        auto linked = std::make_shared<CancellationSource>();
        std::weak_ptr<CancellationSource> weak = linked;
        linked->m_parentRegistration = token.Register([weak] {
            if (auto strong = weak.lock()) strong->Cancel();
        });
        return linked;
    }

private:
    std::shared_ptr<detail::CancellationState> m_state;
    CancellationRegistration m_parentRegistration;
};

} // namespace kavel
