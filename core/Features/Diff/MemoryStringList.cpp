/*
 * Reads an in-memory path list by checked index, or by a visit in insertion order that stops once
 * the callback returns false.
 */
#include "core/Features/Diff/MemoryStringList.h"

#include "core/Common/Base/Errors.h"

namespace kavel {

std::string MemoryStringList::At(std::size_t index) const {
    if (index >= m_items.size()) throw ArgumentOutOfRangeError("index");
    return m_items[index];
}

void MemoryStringList::ForEach(const std::function<bool(const std::string&)>& visit) const {
    for (const auto& item : m_items) {
        if (!visit(item)) return;
    }
}

} // namespace kavel
