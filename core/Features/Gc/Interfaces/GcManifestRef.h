#pragma once
// One manifest database that garbage collection marks from.

#include <string>

namespace kavel {

struct GcManifestRef {
    std::string ManifestPath;
    bool operator==(const GcManifestRef&) const = default;
};

} // namespace kavel
