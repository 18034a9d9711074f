#pragma once
// A read-only view of a folder: a bind mount of it on a new temporary folder, remounted read-only,
// and unmounted at the end. Mounted() is false where mounting is not permitted (the caller skips).

#include <string>

#include "tests/support/TestSupport.h"

namespace kavel::test {

class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const std::string& source);
    ~ReadOnlyBind();
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    bool Mounted() const { return m_mounted; }
    // The mount point: the source's entries, read-only.
    const std::string& Path() const { return m_point.Path(); }
    std::string operator/(const std::string& relative) const { return m_point / relative; }

private:
    TempDir m_point;
    bool m_mounted = false;
};

} // namespace kavel::test
