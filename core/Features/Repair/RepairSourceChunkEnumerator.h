#pragma once
// Lists a snapshot's unique chunks, each with the path of one file that holds it as a hint.
//
// Steps: walk the snapshot's files in the reader's order and give each distinct, non-empty content
// the hint of the first file that has it; then read the chunk rows of the contents in the order they
// were first met (ord order within each, 512 contents per query on one connection), keeping each
// chunk id once with its length and the hint of the content that listed it first; finally sort the
// chunks by id. Memory holds one entry per distinct content and per unique chunk.
//
// Progress (stage EnumeratingSourceChunks, never final): "enumerating source files" at the start
// and every 256 files; "source contents enumerated"; "enumerating source content chunks" every 256
// contents and after the last; "sorting unique source chunks"; "source chunks enumerated" with the
// byte totals.

#include <string>
#include <string_view>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Repair/RepairProgress.h"
#include "core/Features/Repair/RepairSource.h"

namespace kavel {

class RepairSourceChunkEnumerator {
public:
    struct FileHint {
        std::string PrimaryPathHint;
        std::string PathCategoryHint;
        std::string ExtensionHint;
        bool operator==(const FileHint&) const = default;
    };

    // Errors: a chunk id met with two lengths -> InvalidDataError "Manifest DB contains inconsistent
    // chunk length for '<id>': <first> vs <this>."; the reader's errors pass through; cancellation
    // is tested before each file, content and chunk row.
    static RepairSourceChunkSet Enumerate(ManifestDbReader& reader, const RepairSnapshotRef& snapshot,
                                          const RepairProgressSink& progress, const CancellationToken& token = {});

    // '\' becomes '/'; the category is the text before the first '/' (empty when there is none or it
    // comes first); the extension runs from the last '.' of the last component (empty when the dot
    // ends the name), trimmed and lower-cased.
    static FileHint BuildFileHint(std::string_view relativePath);
};

} // namespace kavel
