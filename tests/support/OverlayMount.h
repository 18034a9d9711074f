#pragma once
// An overlay file system over a lower folder, mounted on <scratch>/merged with its upper and work
// folders beside it, and unmounted at the end. Folder renames are not redirected (redirect_dir=off),
// so the kernel refuses to rename a folder of the lower layer (EXDEV) as a container's image layers
// do. Mounted() is false where it cannot be mounted (the caller skips).

#include <string>

namespace kavel::test {

class OverlayMount {
public:
    OverlayMount(const std::string& lower, const std::string& scratch);
    ~OverlayMount();
    OverlayMount(const OverlayMount&) = delete;
    OverlayMount& operator=(const OverlayMount&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
    bool m_mounted = false;
};

} // namespace kavel::test
