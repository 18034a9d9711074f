/*
 * Holds the lists of a finished diff and makes sure that each can be read.
 */
#include "core/Features/Diff/DiffResult.h"

#include "core/Features/Diff/MemoryStringList.h"

namespace kavel {

namespace {

// The accessors dereference their pointers unchecked, so null must never be stored.
std::unique_ptr<IPathSink> OrEmpty(std::unique_ptr<IPathSink> list) {
    if (!list) return std::make_unique<MemoryStringList>();
    return list;
}

} // namespace

DiffResult::DiffResult()
    : m_rightOnly(std::make_unique<MemoryStringList>()), m_leftOnly(std::make_unique<MemoryStringList>()),
      m_changed(std::make_unique<MemoryStringList>()), m_mtimeChanged(std::make_unique<MemoryStringList>()) {}

void DiffResult::SetLists(std::unique_ptr<IPathSink> rightOnly, std::unique_ptr<IPathSink> leftOnly,
                          std::unique_ptr<IPathSink> changed, std::unique_ptr<IPathSink> mtimeChanged) {
    m_rightOnly = OrEmpty(std::move(rightOnly));
    m_leftOnly = OrEmpty(std::move(leftOnly));
    m_changed = OrEmpty(std::move(changed));
    m_mtimeChanged = OrEmpty(std::move(mtimeChanged));
    // Runs after all four lists are stored, so a failing close finds them already owned here.
    for (const IPathSink* list : {m_rightOnly.get(), m_leftOnly.get(), m_changed.get(), m_mtimeChanged.get()}) {
        list->EnsureWriteClosed();
    }
}

// Leaves the counts and Truncated as they were. A moved-from result, whose pointers are null,
// becomes readable again.
void DiffResult::Dispose() { SetLists(nullptr, nullptr, nullptr, nullptr); }

} // namespace kavel
