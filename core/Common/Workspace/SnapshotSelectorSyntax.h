#pragma once
// How each command reads a snapshot selector: "@N" (the N-th newest completed snapshot of a space),
// else an id or id prefix. The commands read it differently on purpose; each difference is one
// field of SnapshotSelectorRule, and every command's rule is one of the named rules below, so that
// the differences stand side by side here:
//
//   rule            trim            "@" alone  "@x", "@-1"  used by
//   kExtract        none            id text    invalid      extract, restore
//   kFuse           none            invalid    invalid      fuse
//   kVerify         none            invalid    invalid      verify
//   kValidate       white space     id text    id text      validate
//   kDiff           white space     invalid    invalid      diff, diff-file, diff-text
//   kScopedSave     white space     id text    invalid      save --base
//   kRepair         space, quotes   invalid    invalid      repair
//   kInSpace        space, quotes   invalid    invalid      delete, note, autonote
//   kOrderedIds     none            invalid    invalid      history (over a normalised selector)
//
// N is read as a 32-bit integer with optional surrounding white space and an optional sign, so
// "@ 1" and "@+1" are "@1" for every rule. Pure text work: no I/O, never throws.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavel {

struct SnapshotSelectorRule {
    enum class Trim {
        None,                 // the selector as typed; " @1" is then no "@N" form
        WhiteSpace,           // surrounding white space ignored for the "@N" test
        WhiteSpaceAndQuotes,  // white space, then one pair of matching quotes (' or "), then white space
    };
    enum class Otherwise {
        IdText,   // the text is looked up as an id or id prefix
        Invalid,  // the selector is refused with the rule's message
    };

    Trim TrimmedAway;
    Otherwise LoneAt;       // "@" alone
    Otherwise BadNumber;    // "@" and no 32-bit integer, or a negative one
    // The messages of a refused selector; "{}" stands for the selector shown (as typed; normalised
    // by WhiteSpaceAndQuotes).
    const char* LoneAtMessage;
    const char* NotANumberMessage;
    const char* NegativeMessage;
};

struct ParsedSnapshotSelector {
    enum class Kind { Index, IdText, Invalid };

    Kind Form = Kind::IdText;
    std::int32_t Index = 0;  // Kind::Index: N >= 0
    // Kind::IdText: the text to look up (as typed, or normalised by WhiteSpaceAndQuotes; the id
    // lookup ignores surrounding white space itself). Kind::Invalid: the message.
    std::string Text;
};

class SnapshotSelectorSyntax {
public:
    SnapshotSelectorSyntax() = delete;

    static ParsedSnapshotSelector Parse(std::string_view selector, const SnapshotSelectorRule& rule);

    // White space, then one pair of matching quotes around a text of at least two characters, then
    // white space, taken off.
    static std::string NormalizeQuoted(std::string_view selector);

    static constexpr SnapshotSelectorRule kExtract{
        SnapshotSelectorRule::Trim::None, SnapshotSelectorRule::Otherwise::IdText,
        SnapshotSelectorRule::Otherwise::Invalid, "", "Invalid selector. Use @N where N is >= 0.",
        "Invalid selector. Use @N where N is >= 0."};
    static constexpr SnapshotSelectorRule kFuse{
        SnapshotSelectorRule::Trim::None, SnapshotSelectorRule::Otherwise::Invalid,
        SnapshotSelectorRule::Otherwise::Invalid, "Invalid snapshot selector. Expected @<n>.",
        "Invalid snapshot selector. Expected @<non-negative int>.",
        "Invalid snapshot selector. Expected @<non-negative int>."};
    static constexpr SnapshotSelectorRule kVerify{
        SnapshotSelectorRule::Trim::None, SnapshotSelectorRule::Otherwise::Invalid,
        SnapshotSelectorRule::Otherwise::Invalid,
        "Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc.",
        "Invalid snapshot selector '{}'. Use '@0' for latest, '@1' for previous, etc.",
        "Invalid snapshot selector '{}'. '@N' must be >= 0."};
    static constexpr SnapshotSelectorRule kValidate{
        SnapshotSelectorRule::Trim::WhiteSpace, SnapshotSelectorRule::Otherwise::IdText,
        SnapshotSelectorRule::Otherwise::IdText, "", "", ""};
    // verify's messages, a negative number included in the hint's.
    static constexpr SnapshotSelectorRule kDiff{
        SnapshotSelectorRule::Trim::WhiteSpace, SnapshotSelectorRule::Otherwise::Invalid,
        SnapshotSelectorRule::Otherwise::Invalid, kVerify.LoneAtMessage, kVerify.NotANumberMessage,
        kVerify.NotANumberMessage};
    static constexpr SnapshotSelectorRule kScopedSave{
        SnapshotSelectorRule::Trim::WhiteSpace, SnapshotSelectorRule::Otherwise::IdText,
        SnapshotSelectorRule::Otherwise::Invalid, "", "Invalid base selector '{}'. Expected @N where N >= 0.",
        "Invalid base selector '{}'. Expected @N where N >= 0."};
    // verify's messages.
    static constexpr SnapshotSelectorRule kRepair{
        SnapshotSelectorRule::Trim::WhiteSpaceAndQuotes, SnapshotSelectorRule::Otherwise::Invalid,
        SnapshotSelectorRule::Otherwise::Invalid, kVerify.LoneAtMessage, kVerify.NotANumberMessage,
        kVerify.NegativeMessage};
    static constexpr SnapshotSelectorRule kInSpace{
        SnapshotSelectorRule::Trim::WhiteSpaceAndQuotes, SnapshotSelectorRule::Otherwise::Invalid,
        SnapshotSelectorRule::Otherwise::Invalid, "Invalid snapshot selector '@'. Expected @N (N >= 0).",
        "Invalid snapshot selector '{}'. Expected @N (N >= 0).", "Invalid snapshot selector '{}'. Expected @N (N >= 0)."};
    static constexpr SnapshotSelectorRule kOrderedIds{
        SnapshotSelectorRule::Trim::None, SnapshotSelectorRule::Otherwise::Invalid,
        SnapshotSelectorRule::Otherwise::Invalid, "Snapshot selector '@' is invalid. Use '@N' (e.g. @0, @1).",
        "Snapshot selector '{}' is invalid. Use '@N' (e.g. @0, @1).",
        "Snapshot selector '{}' is invalid. '@N' must be >= 0."};
};

} // namespace kavel
