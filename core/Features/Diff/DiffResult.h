#pragma once
// The result of a tree diff or of the fast snapshot comparison: four path lists (in memory, or in
// spool files for unlimited lists) and the complete counts. The result owns its lists; destroying
// it (or Dispose()) releases them, which deletes any spool file.

#include <cstdint>
#include <memory>

#include "core/Features/Diff/IPathSink.h"

namespace kavel {

class DiffResult {
public:
    // Four empty lists and zero counts.
    DiffResult();
    DiffResult(DiffResult&&) noexcept = default;
    DiffResult& operator=(DiffResult&&) noexcept = default;

    const IPathSink& RightOnlyPaths() const { return *m_rightOnly; }
    const IPathSink& LeftOnlyPaths() const { return *m_leftOnly; }
    const IPathSink& ChangedPaths() const { return *m_changed; }
    const IPathSink& MtimeChangedPaths() const { return *m_mtimeChanged; }

    // A null list becomes an empty in-memory list. Ends appending to every list: what a spool file
    // still buffers is written here, so that a full disk fails the diff that made the lists and never
    // a reader halfway through them. On such a failure the result holds the lists (and deletes them).
    void SetLists(std::unique_ptr<IPathSink> rightOnly, std::unique_ptr<IPathSink> leftOnly,
                  std::unique_ptr<IPathSink> changed, std::unique_ptr<IPathSink> mtimeChanged);
    // Releases the lists (spool files are deleted) and leaves empty ones.
    void Dispose();

    std::int32_t RightOnlyCount = 0;
    std::int32_t LeftOnlyCount = 0;
    std::int32_t ChangedCount = 0;
    std::int32_t UnchangedCount = 0;
    std::int32_t MtimeChangedCount = 0;
    bool Truncated = false;

private:
    std::unique_ptr<IPathSink> m_rightOnly;
    std::unique_ptr<IPathSink> m_leftOnly;
    std::unique_ptr<IPathSink> m_changed;
    std::unique_ptr<IPathSink> m_mtimeChanged;
};

} // namespace kavel
