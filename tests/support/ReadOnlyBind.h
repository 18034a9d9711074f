#pragma once
// A read-only view of a folder: a bind mount of it on a new temporary folder, remounted read-only,
// and unmounted at the end. What the folder holds stays writable through its own path. Mounted()
// is false where mounting is not permitted (the caller skips).

#include <string>

#include "tests/support/TestSupport.h"

namespace kavel::test {

class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const std::string& folder);
    ~ReadOnlyBind();
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_view.Path(); }
    std::string operator/(const std::string& relative) const { return m_view / relative; }

private:
    TempDir m_view;
    bool m_bound = false;
    bool m_mounted = false;
};

} // namespace kavel::test
