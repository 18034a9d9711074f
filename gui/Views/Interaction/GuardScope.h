#pragma once
// Sets a window's guard flag (through its setter) for the life of a scope, and clears it again also
// when a step inside throws. An empty setter does nothing.

#include <functional>

namespace kavel::gui {

class GuardScope {
public:
    explicit GuardScope(const std::function<void(bool)>& set) : m_set(set) {
        if (m_set) m_set(true);
    }
    ~GuardScope() {
        if (m_set) m_set(false);
    }
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;

private:
    const std::function<void(bool)>& m_set;
};

} // namespace kavel::gui
