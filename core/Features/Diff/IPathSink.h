#pragma once
// A list of result paths of a diff: appended to while the diff runs, read afterwards. Kept in
// memory (MemoryStringList) or in a spool file (DiskBackedStringList) for unlimited lists.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel {

class IPathSink {
public:
    virtual ~IPathSink() = default;
    virtual std::size_t Count() const = 0;
    // The item at index (0 .. Count() - 1); ArgumentOutOfRangeError ("index") outside.
    virtual std::string At(std::size_t index) const = 0;
    // Every item in the order added, until visit returns false (a reader that went away stops a
    // long list at once).
    virtual void ForEach(const std::function<bool(const std::string&)>& visit) const = 0;
    virtual void AddItem(std::string_view text) = 0;
    // Ends appending for good; a list kept in a file writes what it still buffers (and throws what
    // that write meets). Nothing to do for a list in memory.
    virtual void EnsureWriteClosed() const {}

    std::vector<std::string> ToVector() const {
        std::vector<std::string> items;
        items.reserve(Count());
        ForEach([&](const std::string& item) {
            items.push_back(item);
            return true;
        });
        return items;
    }
};

} // namespace kavel
