#pragma once
// The line index of one file: where every line starts, how long it is and the FNV-1a 64-bit hash
// of its bytes. No text is held; lines are compared through their hashes and read back by offset.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavel {

// One line of a file. The terminator (LF, CR or CR LF) belongs to no line.
struct LineInfo {
    std::int64_t Offset = 0;   // offset of the line's first byte from the start of the file
    std::int64_t Length = 0;   // bytes of the line without its terminator (64-bit: a line may exceed 2 GiB)
    std::uint64_t Hash = 0;    // FNV-1a 64-bit of exactly those bytes

    bool operator==(const LineInfo&) const = default;
    std::string ToString() const;
};

struct LineIndex {
    std::string FilePath;            // the file the index was built from, read again for line text
    std::vector<LineInfo> Lines;     // one per line, in file order

    std::int64_t Count() const noexcept { return static_cast<std::int64_t>(Lines.size()); }
    bool operator==(const LineIndex&) const = default;
};

struct LineIndexBuildResult {
    std::optional<LineIndex> Index;  // present exactly when the file was read to its end without refusal
    bool IsBinary = false;           // a NUL byte was found
    bool TooManyLines = false;       // more lines than the limit
    // Success: number of lines; binary: complete lines before the NUL byte; too many: the limit plus one.
    std::int64_t LineCount = 0;

    bool operator==(const LineIndexBuildResult&) const = default;
};

// FNV-1a 64-bit constants.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

} // namespace kavel
