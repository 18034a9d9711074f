#pragma once
// One stored snapshot as a tree-diff side: a lazy stream of DiffFile rows, every folder first (hash
// "D"), then every file (its stored content hash, size and last-write time) and symbolic link
// ("L|<kind>|<target>"). Rows outside the options' path prefix are never produced; where it is safe
// the prefix also narrows the reader's walk so that subtrees outside it are not read.

#include <cstdint>
#include <optional>
#include <string>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Diff/DiffFileStream.h"
#include "core/Features/Diff/DiffOptions.h"
#include "core/Features/Diff/DiffPathUtil.h"

namespace kavel {

class DiffSnapshotLoader {
public:
    DiffSnapshotLoader() = delete;

    // The largest tick count a stored last-write time may have (the last tick of 9999-12-31).
    static constexpr std::int64_t kMaxTicks = 3155378975999999999LL;

    // caseSensitive: the snapshot's own flag. Only PathPrefix and PathComparison of the options are
    // used (Auto follows the snapshot's flag). Argument errors ("manifestDbPath", "snapshotSeq") and
    // every reader error surface at the first Next().
    static DiffFileStream LoadAsDiffFiles(std::string manifestDbPath, std::int64_t snapshotSeq, bool caseSensitive,
                                          DiffOptions options, CancellationToken token);

    // A selection narrowing the walk to the prefix, or nothing where narrowing could drop rows the
    // prefix filter accepts (an ignore-case prefix on a case-sensitive snapshot).
    static std::optional<ManifestDbSelection> TryCreateSafePrefixSelection(const std::optional<std::string>& prefix,
                                                                           const DiffPathUtil::PathComparer& comparer,
                                                                           bool caseSensitive);
    // Positive tick counts become a time; absent, 0 or negative give nothing; beyond kMaxTicks an
    // ArgumentOutOfRangeError.
    static std::optional<std::int64_t> ToUtcTicks(std::optional<std::int64_t> ticks);
};

} // namespace kavel
