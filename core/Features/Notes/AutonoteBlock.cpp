#include "core/Features/Notes/AutonoteBlock.h"

#include <utility>
#include <vector>

#include "core/Common/Text/TerminalText.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Notes/NoteService.h"

namespace kavel {

namespace {

void AppendKind(std::string& text, const char* heading, const char* marker,
                const std::vector<AutonoteComparison::ListedPath>& paths, std::int64_t count, bool detail) {
    if (count == 0) return;
    text += "\n";
    text += heading;
    text += "\n";
    std::size_t shown = 0;
    for (const auto& item : paths) {
        if (!detail && shown == AutonoteBlock::kStandardPathsPerKind) break;
        text += "  ";
        text += marker;
        text += " ";
        text += TerminalText::Quote(item.Path);
        if (detail && (item.OldSize || item.NewSize)) {
            text += " (";
            if (item.OldSize && item.NewSize) {
                text += TextUtil::FormatGrouped(*item.OldSize) + " -> " + TextUtil::FormatGrouped(*item.NewSize);
            } else {
                text += TextUtil::FormatGrouped(item.NewSize ? *item.NewSize : *item.OldSize);
            }
            text += " bytes)";
        }
        text += "\n";
        ++shown;
    }
    if (static_cast<std::int64_t>(shown) < count) {
        text += "  ... and " + TextUtil::FormatGrouped(count - static_cast<std::int64_t>(shown)) + " more\n";
    }
}

// The end of the marker line that starts at at (after its line end), or nothing when no line
// starts there that is marker exactly.
std::optional<std::size_t> MarkerLineEnd(const std::string& note, std::size_t at, std::string_view marker) {
    if (at != 0 && note[at - 1] != '\n') return std::nullopt;
    if (note.compare(at, marker.size(), marker) != 0) return std::nullopt;
    std::size_t after = at + marker.size();
    if (after < note.size() && note[after] == '\r') ++after;
    if (after == note.size()) return after;
    if (note[after] == '\n') return after + 1;
    return std::nullopt;
}

// The start of the last marker line that starts before limit, or nothing.
std::optional<std::size_t> LastMarkerLine(const std::string& note, std::string_view marker, std::size_t limit) {
    if (limit == 0) return std::nullopt;
    for (std::size_t at = note.rfind(marker, limit - 1); at != std::string::npos; at = note.rfind(marker, at - 1)) {
        if (MarkerLineEnd(note, at, marker)) return at;
        if (at == 0) break;
    }
    return std::nullopt;
}

// The start of the last begin marker line that an end marker line follows, and the end of the
// first end marker line after it (after its line end); nothing when the note holds no whole block.
// A marker line is a line that is the marker exactly; a name in a block is quoted on a line of its
// own that begins with its kind's marker, so no name makes one.
std::optional<std::pair<std::size_t, std::size_t>> FindLastBlock(const std::string& note) {
    const auto lastEnd = LastMarkerLine(note, AutonoteBlock::kEndMarker, note.size());
    if (!lastEnd) return std::nullopt;
    const auto begin = LastMarkerLine(note, AutonoteBlock::kBeginMarker, *lastEnd);
    if (!begin) return std::nullopt;
    const std::size_t afterBegin = *MarkerLineEnd(note, *begin, AutonoteBlock::kBeginMarker);
    for (std::size_t end = note.find(AutonoteBlock::kEndMarker, afterBegin); end != std::string::npos;
         end = note.find(AutonoteBlock::kEndMarker, end + 1)) {
        if (const auto afterEnd = MarkerLineEnd(note, end, AutonoteBlock::kEndMarker)) {
            return std::make_pair(*begin, *afterEnd);
        }
    }
    return std::nullopt;  // not reached: the last end marker line follows the begin
}

} // namespace

std::string AutonoteBlock::Format(const AutonoteComparison& c, AutonoteFormat format) {
    const bool detail = format == AutonoteFormat::Detail;
    std::string text;
    text += kBeginMarker;
    text += "\n## AutoNote\n";
    text += "Compared  : " + TerminalText::Quote(c.SecondaryId) + " -> " + TerminalText::Quote(c.PrimaryId) +
            "\n";
    text += "Space     : " + TerminalText::Quote(c.Space) + "\n";
    text += "Added     : " + TextUtil::FormatGrouped(c.Added) + "\n";
    text += "Removed   : " + TextUtil::FormatGrouped(c.Removed) + "\n";
    text += "Changed   : " + TextUtil::FormatGrouped(c.Changed) + "\n";
    text += "Unchanged : " + TextUtil::FormatGrouped(c.Unchanged) + "\n";
    AppendKind(text, "Added", "+", c.AddedPaths, c.Added, detail);
    AppendKind(text, "Removed", "-", c.RemovedPaths, c.Removed, detail);
    AppendKind(text, "Changed", "*", c.ChangedPaths, c.Changed, detail);
    if (c.Truncated) {
        text += "\n(paths listed up to the limit of " + TextUtil::FormatGrouped(c.ListLimit) + ")\n";
    }
    text += kEndMarker;
    text += "\n";
    return text;
}

std::string AutonoteBlock::Apply(const std::optional<std::string>& existing, const std::string& block,
                                 AutonoteWriteMode mode) {
    if (mode == AutonoteWriteMode::Overwrite) return block;
    if (mode == AutonoteWriteMode::Replace && existing) {
        if (const auto found = FindLastBlock(*existing)) {
            return existing->substr(0, found->first) + block + existing->substr(found->second);
        }
    }
    // The note's last line ended, in the block's own line-end style, before the block.
    const std::string note = existing.value_or("");
    if (note.empty() || note.back() == '\n' || note.back() == '\r') return note + block;
    return note + (block.find("\r\n") != std::string::npos ? "\r\n" : "\n") + block;
}

std::string AutonoteBlock::InLineEndsOf(const std::optional<std::string>& existing, const std::string& block) {
    if (!existing || existing->find("\r\n") == std::string::npos) return block;
    return NoteService::NormalizeToCrLf(block);
}

} // namespace kavel
