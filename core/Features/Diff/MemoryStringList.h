/*
 * Keeps result paths in a vector in the order they were added, duplicates included, so an index
 * stays valid as more paths are appended.
 */
#pragma once
// A result path list in memory.

#include <string>
#include <vector>

#include "core/Features/Diff/IPathSink.h"

namespace kavel {

class MemoryStringList final : public IPathSink {
public:
    std::size_t Count() const override { return m_items.size(); }
    std::string At(std::size_t index) const override;
    void ForEach(const std::function<bool(const std::string&)>& visit) const override;
    void AddItem(std::string_view text) override { m_items.emplace_back(text); }

private:
    std::vector<std::string> m_items;
};

} // namespace kavel
