#pragma once
// The answer of a single-file comparison: equal, different, missing on one or both sides, or error,
// with the two sides' sizes and hashes.

#include <cstdint>
#include <optional>
#include <string>

namespace kavel {

enum class DiffFileStatus : std::int32_t {
    Equal = 0,
    Different = 1,
    LeftMissing = 2,
    RightMissing = 3,
    BothMissing = 4,
    Error = 5,
};

struct DiffFileSide {
    std::string Ref;                          // "." for the working folder, else the token as given
    std::string LogicalPath;                  // the path on that side (as a snapshot stores it)
    bool Exists = false;
    std::int64_t Bytes = 0;                   // size (0 when missing)
    std::optional<std::string> HashAlgorithm; // "blake3" when the side exists
    std::optional<std::string> ContentHash;   // stored hash (snapshot) or computed one (working folder)

    bool operator==(const DiffFileSide&) const = default;
};

struct DiffFileResult {
    DiffFileStatus Status = DiffFileStatus::Error;
    std::string Message;
    std::string LogicalPath;             // the normalised path asked for
    std::optional<DiffFileSide> Left;
    std::optional<DiffFileSide> Right;

    bool IsSuccess() const noexcept { return static_cast<std::int32_t>(Status) < 2; }
    bool operator==(const DiffFileResult&) const = default;
};

} // namespace kavel
