#pragma once
// Quiet checks of what stands at a path, for code that only needs a yes or a no.

#include <string>

namespace kavel {

class PathProbe {
public:
    // True when path names a folder itself (a link to a folder is not one); false when it does not
    // or cannot be examined.
    static bool IsDirectoryNoFollow(const std::string& path) noexcept;
};

} // namespace kavel
