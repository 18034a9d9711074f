#pragma once
// Sets a window's guard flag for the life of the scope (cleared also when a step throws), so that
// its own change handlers ignore the changes it makes meanwhile.

namespace kavel::gui {

class FlagScope {
public:
    explicit FlagScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~FlagScope() { m_flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
};

} // namespace kavel::gui
