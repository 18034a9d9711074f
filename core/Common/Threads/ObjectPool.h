#pragma once
// Objects that cost much to make (codec contexts, large buffers), kept for reuse by whichever thread
// asks next. They are not kept per thread: a thread-local object with a destructor makes a new
// thread's first use register that destructor with the C library, and the C library ends the
// process where that registration finds no memory.
//
// Safe from any thread. A lease hands its object back when destroyed, as the last user left it
// (the next user resets what it relies on), and needs no memory to do so. The pool keeps as many
// objects as were ever leased at once, until it is destroyed; no lease may outlive it.

#include <mutex>
#include <utility>

namespace kavel {

template <typename T>
class ObjectPool {
    struct Node {
        T Value{};
        Node* Next = nullptr;
    };

public:
    // One object of the pool, for the lease's owner alone while the lease lives.
    class Lease {
    public:
        Lease(Lease&& other) noexcept
            : m_pool(other.m_pool), m_node(std::exchange(other.m_node, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (m_node) m_pool->Return(m_node);
        }

        T& operator*() const noexcept { return m_node->Value; }
        T* operator->() const noexcept { return &m_node->Value; }

    private:
        friend class ObjectPool;
        Lease(ObjectPool* pool, Node* node) noexcept : m_pool(pool), m_node(node) {}

        ObjectPool* m_pool;
        Node* m_node;
    };

    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool() {
        while (m_idle) delete std::exchange(m_idle, m_idle->Next);
    }

    // An object handed back earlier, else a new one (value-initialised). Throws what making one
    // throws (std::bad_alloc).
    Lease Acquire() {
        {
            std::lock_guard lock(m_mutex);
            if (m_idle) return Lease(this, std::exchange(m_idle, m_idle->Next));
        }
        return Lease(this, new Node);
    }

private:
    void Return(Node* node) noexcept {
        std::lock_guard lock(m_mutex);
        node->Next = m_idle;
        m_idle = node;
    }

    std::mutex m_mutex;       // guards m_idle
    Node* m_idle = nullptr;   // the objects no lease holds, linked through Next
};

} // namespace kavel
