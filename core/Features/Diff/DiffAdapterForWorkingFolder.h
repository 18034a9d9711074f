#pragma once
// A working folder as a tree-diff side: a lazy stream of DiffFile rows with every regular file's
// content hashed (BLAKE3) by N workers in parallel.
//
// Pipeline, started at the first Next(): one producer walks the folder and queues work items (at
// most 32 x N waiting), N workers hash files and turn every entry into a row (at most 4 x N rows
// waiting for the reader), the stream hands rows to its reader in the order workers finish them.
// Entries outside the options' path prefix are dropped before any hashing. The first error of any
// task is kept, cancels the rest, and ends the stream after the rows already queued. Destroying
// the stream early cancels the pipeline and waits for every thread to end.
//
// Kinds: files (and hard links) -> regular-file rows; folders -> "D"; links -> "L|<kind>|<target>"
// with kind "file", "directory" or "unknown"; special files -> no row.

#include <memory>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/WorkingFolder/IWorkingFolderFileSource.h"
#include "core/Common/WorkingFolder/WorkingFolderEntry.h"
#include "core/Features/Cas/IHashCalculator.h"
#include "core/Features/Diff/DiffFileStream.h"
#include "core/Features/Diff/DiffOptions.h"

namespace kavel {

class DiffAdapterForWorkingFolder {
public:
    DiffAdapterForWorkingFolder() = delete;

    static constexpr const char* kHashAlgorithm = "blake3";

    // Only PathPrefix and PathComparison of the options are used. Argument errors ("source",
    // "hashCalculator", "maxDegreeOfParallelism must be > 0.") surface at the first Next().
    static DiffFileStream ToDiffFiles(std::shared_ptr<const IWorkingFolderFileSource> source,
                                      std::shared_ptr<const IHashCalculator> hashCalculator,
                                      int maxDegreeOfParallelism, DiffOptions options, CancellationToken token);

    // The row of one entry (files are hashed); nothing for kinds that give no row.
    static std::optional<DiffFile> CreateRow(const WorkingFolderEntry& entry, const std::string& normalizedPath,
                                             const IHashCalculator& hashCalculator, const CancellationToken& token);
};

} // namespace kavel
