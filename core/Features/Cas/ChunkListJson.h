#pragma once
// The chunk-list JSON of the file-metadata cache (stored on disk; garbage collection reads it too):
// a UTF-8 array without white space, one object per chunk with exactly "ChunkId" (string), "Offset"
// and "Length" (integers) in that order, in file order. An empty list is "[]".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Features/Cas/ChunkRef.h"

namespace kavel {

class ChunkListJson {
public:
    static std::string Serialize(const std::vector<ChunkRef>& chunks);

    // Tolerant reader. Blank input, input that does not start with an array, or malformed JSON
    // anywhere in that array (comments, trailing commas, truncation, invalid UTF-8) give an empty
    // list; anything after the array is not read. Elements that are not objects are skipped. Member
    // names compare ignoring case: "ChunkId", "chunk_id", "id" or "chunk" (a string) name the id;
    // "Offset" (an integer that fits 64 bits) the offset; "Length" or "Size" the length (clamped
    // to the 32-bit range when it fits 64 bits). Other members and values of the wrong kind are
    // skipped; a later usable value wins; an object without a non-empty id adds nothing.
    static std::vector<ChunkRef> Deserialize(std::string_view json);
};

} // namespace kavel
