#pragma once
// The fast comparison of two stored snapshots of one manifest database over their tree payloads.
// Both trees are walked together from the roots; a pair of folders with equal tree hashes holds the
// same entries all the way down and is skipped unread, so the cost grows with the difference, not
// with the snapshots.
//
// Names are always matched exactly; the comparison rule only decides the merge order. Files are
// compared by content hash only (no last-write times, so no Detail), and the unchanged count is
// derived from the left snapshot's stored entry counts. A path whose kind differs on the two sides
// is changed, as in the general diff: a folder replaced by a file or a link (or the reverse) is
// changed, and the entries below the folder are only on the folder's side. A path prefix,
// Detail, unlimited lists and ignoring case on case-sensitive snapshots are refused.
//
// Runs synchronously on the caller's thread: one read-only connection, one prepared payload query,
// a first-in first-out cache of 512 inline payloads; external payloads are decoded from a stream.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffProgress.h"
#include "core/Features/Diff/DiffResult.h"

namespace kavel {

class DiffSnapshotFastComparer {
public:
    DiffSnapshotFastComparer() = delete;

    static constexpr std::int32_t kPayloadCacheCapacity = 512;
    static constexpr std::size_t kStreamBufferSize = 65536;

    // Right-only paths exist only in the right snapshot, left-only paths only in the left one.
    static DiffResult DiffSnapshotsFast(const std::string& manifestDbPath, std::int64_t leftSeq, std::int64_t rightSeq,
                                        const std::optional<DiffOptions>& options, const DiffProgressSink& progress,
                                        const CancellationToken& token);

    // Merge order of two names: ordinal (case-sensitive), or ignoring case with the ordinal order as
    // tie-break.
    static int CompareNamesStable(std::string_view a, std::string_view b, bool caseSensitive) noexcept;
    // Blank texts compare exactly; otherwise trimmed and ignoring case.
    static bool IsSameFileContent(std::string_view a, std::string_view b);
};

} // namespace kavel
