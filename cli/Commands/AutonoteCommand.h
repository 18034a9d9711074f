#pragma once
// The 'autonote' command: compares two snapshots of a space (secondary -> primary) and writes the
// comparison as one generated block into the primary snapshot's note. A block is the lines from a
// begin marker line to the next end marker line (a marker line is a line that is the marker
// exactly); append adds a block, replace replaces the last block (appending when there is none),
// overwrite makes the block the whole note. Names in a block are quoted by TerminalText's name rule,
// one name on one line that begins with its kind's marker, so that no name makes a marker line or a
// line of its own, and no name reaches a terminal raw through 'note show'.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ICliCommand.h"

namespace kavel::cli {

class AutonoteCommand final : public ICliCommand {
public:
    static constexpr std::string_view kBeginMarker = "<!-- kavel autonote begin -->";
    static constexpr std::string_view kEndMarker = "<!-- kavel autonote end -->";
    // Paths listed per kind in the standard format.
    static constexpr std::size_t kStandardPathsPerKind = 20;

    enum class WriteMode { Append, Replace, Overwrite };

    struct Options {
        std::string Primary;
        std::string Secondary;
        std::optional<std::string> Space;
        bool Detail = false;
        WriteMode Mode = WriteMode::Append;
    };

    // One listed path of a kind; sizes only in the detail format (nothing for folders and links).
    struct ListedPath {
        std::string Path;
        std::optional<std::int64_t> OldSize;
        std::optional<std::int64_t> NewSize;
    };

    // What a block says.
    struct Comparison {
        std::string Space;
        std::string PrimaryId;
        std::string SecondaryId;
        std::int64_t Added = 0;
        std::int64_t Removed = 0;
        std::int64_t Changed = 0;
        std::int64_t Unchanged = 0;
        std::vector<ListedPath> AddedPaths;
        std::vector<ListedPath> RemovedPaths;
        std::vector<ListedPath> ChangedPaths;
        bool Truncated = false;  // the diff stopped listing at its list limit
        std::int32_t ListLimit = 0;
    };

    std::string Name() const override;
    std::string Summary() const override;
    std::string Usage() const override;
    int Run(const std::vector<std::string>& args, CliStreams& io, const CancellationToken& token) override;

    // On the first problem returns nothing and sets error to the message line.
    static std::optional<Options> Parse(const std::vector<std::string>& args, std::string& error);
    // The generated block, marker lines included, LF line ends, ending with a line end.
    static std::string FormatBlock(const Comparison& comparison, bool detail);
    // The note after writing block into existing (nothing counts as an empty note); existing's
    // bytes are kept as they are.
    static std::string ApplyBlock(const std::optional<std::string>& existing, const std::string& block, WriteMode mode);
    // The block with CR LF line ends when existing uses them, else unchanged.
    static std::string InLineEndsOf(const std::optional<std::string>& existing, const std::string& block);
};

} // namespace kavel::cli
