#pragma once
// The generated block of a snapshot's note: the lines from a begin marker line to the next end
// marker line (a marker line is a line that is the marker exactly). Append adds a block, replace
// replaces the last block (appending when there is none), overwrite makes the block the whole note.
// Names in a block are quoted by TerminalText's name rule, one name on one line that begins with
// its kind's marker, so that no name makes a marker line or a line of its own, and no name reaches
// a terminal raw through 'note show'.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Features/Notes/AutonoteComparison.h"

namespace kavel {

// Standard: the counts and up to kStandardPathsPerKind paths per kind; detail: every listed path
// with its sizes.
enum class AutonoteFormat { Standard, Detail };

enum class AutonoteWriteMode { Append, Replace, Overwrite };

class AutonoteBlock {
public:
    // Stored on disk: the marker lines around a generated block in note.md.
    static constexpr std::string_view kBeginMarker = "<!-- kavel autonote begin -->";
    static constexpr std::string_view kEndMarker = "<!-- kavel autonote end -->";
    // Paths listed per kind in the standard format.
    static constexpr std::size_t kStandardPathsPerKind = 20;

    // The generated block, marker lines included, LF line ends, ending with a line end.
    static std::string Format(const AutonoteComparison& comparison, AutonoteFormat format);
    // The note after writing block into existing (nothing counts as an empty note); existing's
    // bytes are kept as they are.
    static std::string Apply(const std::optional<std::string>& existing, const std::string& block,
                             AutonoteWriteMode mode);
    // The block with CR LF line ends when existing uses them, else unchanged.
    static std::string InLineEndsOf(const std::optional<std::string>& existing, const std::string& block);
};

} // namespace kavel
