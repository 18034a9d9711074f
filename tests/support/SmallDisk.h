#pragma once
// A small disk for runs that fill one: a tmpfs of the given size (as mount takes it: "8m") mounted
// on a new temporary folder and unmounted at the end. Mounted() is false where mounting is not
// permitted (the caller skips).

#include <string>

#include "tests/support/TestSupport.h"

namespace kavel::test {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_folder.Path(); }
    std::string operator/(const std::string& relative) const { return m_folder / relative; }

private:
    TempDir m_folder;
    bool m_mounted = false;
};

} // namespace kavel::test
