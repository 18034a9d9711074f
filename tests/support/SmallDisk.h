#pragma once
// A small disk for runs that fill one: a tmpfs of the given size (as mount takes it: "8m") mounted
// on a new temporary folder, or on an existing folder (whose entries it hides while mounted), and
// unmounted at the end. Mounted() is false where mounting is not permitted (the caller skips).

#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace kavel::test {

class SmallDisk {
public:
    explicit SmallDisk(const std::string& size);
    SmallDisk(const std::string& size, const std::string& folder);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::optional<TempDir> m_folder;  // the temporary mount point, when no folder was given
    std::string m_path;
    bool m_mounted = false;
};

} // namespace kavel::test
