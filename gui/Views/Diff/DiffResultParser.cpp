/*
 * Turns diff JSON into a DiffResultModel and, from that, into the request for the result window.
 * The rapidjson reader walks the bytes once and calls Collector, which keeps only the known keys
 * of the root and summary objects in fixed slots. After the walk the Read functions turn slots
 * into typed values, with a second key name as fallback for counts and lists. BuildWindowRequest
 * then works out the space of each side and moves the model into the request. Failures come back
 * as an error text without a model or request.
 */
#include "gui/Views/Diff/DiffResultParser.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Common/Json/JsonAllocator.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel::gui {

namespace {

// Counts open objects and arrays together: 64 may be open at once and the next one stops the
// reading.
constexpr int kMaxDepth = 64;
// Numbers arrive as their literal text, so 200, 200.0 and 1e3 stay apart (and no literal is too
// large to read).
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// Absent means the key never came, which is kept apart from an explicit Null.
enum class JsonKind { Absent, String, Number, True, False, Null, Object, Array };

// The last value of one key of interest.
struct Slot {
    // The readers below test this first, so a value of the wrong kind is treated like a missing
    // one.
    JsonKind Kind = JsonKind::Absent;
    std::string Text;  // a string's text or a number's literal
    DiffPathList::Builder Paths;  // a list key's non-blank string elements
};

// The keys read from the root object and from its "summary" object.
enum RootKey { kSpace, kLeftSpace, kRightSpace, kLeft, kRight, kPrefix, kSummary, kLeftOnly, kRemoved, kRightOnly,
               kAdded, kChanged, kModified, kTruncated, kLimit, kRootKeyCount };
// Name i belongs to RootKey i, because FindKey returns the position and it is used as the index
// into Root. A name left out at the end would become an empty view, which an empty key in the
// document would match.
constexpr std::array<std::string_view, kRootKeyCount> kRootKeys = {
    "space", "leftSpace", "rightSpace", "left", "right", "prefix", "summary", "leftOnly",
    "removed", "rightOnly", "added", "changed", "modified", "truncated", "limit"};
enum SummaryKey { kSumLeftOnly, kSumRemoved, kSumRightOnly, kSumAdded, kSumChanged, kSumModified, kSumUnchanged,
                  kSummaryKeyCount };
// Has to follow the order of SummaryKey in the same way.
constexpr std::array<std::string_view, kSummaryKeyCount> kSummaryKeys = {
    "leftOnly", "removed", "rightOnly", "added", "changed", "modified", "unchanged"};

// Relies on the six list keys standing next to each other in RootKey, from kLeftOnly to kModified.
bool IsListKey(int key) { return key >= kLeftOnly && key <= kModified; }

template <std::size_t N>
int FindKey(const std::array<std::string_view, N>& keys, std::string_view name) {
    // The comparison is exact, so "LeftOnly" does not find "leftOnly". The result -1 marks a key
    // whose value is ignored.
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == name) return static_cast<int>(i);
    }
    return -1;
}

// What the values at one nesting level mean.
enum class Level { Root, Summary, List, Skip };

// Collects the keys of interest while the reader walks the document.
class Collector {
public:
    // The document size serves as the upper bound when room for a list is reserved.
    explicit Collector(std::size_t documentBytes) : m_documentBytes(documentBytes) {}

    std::array<Slot, kRootKeyCount> Root;
    std::array<Slot, kSummaryKeyCount> Summary;
    // Stays false for a scalar root as well, since only Open sets it.
    bool RootIsObject = false;
    // Tells the depth stop apart from other errors, because the reader itself reports only that
    // the handler ended the parse.
    bool TooDeep = false;

    bool Null() { return Scalar(JsonKind::Null, {}); }
    bool Bool(bool b) { return Scalar(b ? JsonKind::True : JsonKind::False, {}); }
    // The reader's code refers to all of these number handlers, so they have to exist although
    // this number mode does not call them.
    bool Int(int) { return true; }  // numbers arrive through RawNumber
    bool Uint(unsigned) { return true; }
    bool Int64(std::int64_t) { return true; }
    bool Uint64(std::uint64_t) { return true; }
    bool Double(double) { return true; }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
        return Scalar(JsonKind::Number, std::string_view(s, length));
    }
    bool String(const char* s, rapidjson::SizeType length, bool) {
        const std::string_view text(s, length);
        // List elements go straight to the builder. Elements of other kinds find no Target and are
        // dropped without an error.
        if (!m_levels.empty() && m_levels.back() == Level::List) {
            if (!TextUtil::IsBlank(text)) m_list->Paths.Append(text);
            return true;
        }
        return Scalar(JsonKind::String, text);
    }
    bool Key(const char* s, rapidjson::SizeType length, bool) {
        const std::string_view name(s, length);
        // A key occurs only inside an open object, so m_levels is not empty here.
        switch (m_levels.back()) {
        case Level::Root: m_key = FindKey(kRootKeys, name); break;
        case Level::Summary: m_key = FindKey(kSummaryKeys, name); break;
        // In {"meta":{"left":"x"}} the inner object is at level Skip, so its "left" does not
        // overwrite the root's.
        default: m_key = -1; break;
        }
        return true;
    }
    bool StartObject() { return Open(JsonKind::Object); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(JsonKind::Array); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    // The slot the next value of the current level fills, or none.
    Slot* Target() {
        // m_key is negative after an unknown key and also for array elements, which have no key of
        // their own.
        if (m_levels.empty() || m_key < 0) return nullptr;
        if (m_levels.back() == Level::Root) return &Root[static_cast<std::size_t>(m_key)];
        if (m_levels.back() == Level::Summary) return &Summary[static_cast<std::size_t>(m_key)];
        return nullptr;
    }
    // A later value of a key replaces the earlier one.
    static void Reset(Slot& slot, JsonKind kind, std::string_view text) {
        slot.Kind = kind;
        // Copies the text, because the reader's buffer is reused after the callback returns.
        slot.Text.assign(text);
        // Without a fresh builder, a repeated list key would add its paths to those of the earlier
        // list.
        slot.Paths = DiffPathList::Builder();
    }
    bool Scalar(JsonKind kind, std::string_view text) {
        if (Slot* slot = Target()) Reset(*slot, kind, text);
        // The key is used up by its value, so nothing later can fill the same slot by mistake.
        m_key = -1;
        return true;
    }
    bool Open(JsonKind kind) {
        if (static_cast<int>(m_levels.size()) >= kMaxDepth) {
            TooDeep = true;
            // Returning false makes the reader stop with an error, which TryParseUtf8 turns into
            // the depth message.
            return false;
        }
        Level level = Level::Skip;
        if (m_levels.empty()) {
            RootIsObject = kind == JsonKind::Object;
            level = RootIsObject ? Level::Root : Level::Skip;
        } else if (Slot* slot = Target()) {
            // Done for every kind of container, so that a wrong one, such as an object under
            // "left", is recorded and also replaces an earlier value.
            Reset(*slot, kind, {});
            const bool root = m_levels.back() == Level::Root;
            if (root && kind == JsonKind::Object && m_key == kSummary) {
                // A repeated summary starts empty; otherwise counts from the first one would
                // survive where the second leaves them out.
                Summary = {};
                level = Level::Summary;
            } else if (root && kind == JsonKind::Array && IsListKey(m_key)) {
                // A list's paths are at most the document's bytes, each path at least 3 of them.
                slot->Paths.Reserve(m_documentBytes, m_documentBytes / 3);
                // Points into the fixed Root array, so it stays valid. It is read only at level
                // List, and containers inside a list get level Skip, so one pointer is enough.
                m_list = slot;
                level = Level::List;
            }
        }
        // Ignored containers are pushed too, so that each Close pops the level its own Open added.
        m_levels.push_back(level);
        m_key = -1;
        return true;
    }
    bool Close() {
        m_levels.pop_back();
        m_key = -1;
        return true;
    }

    std::size_t m_documentBytes;
    std::vector<Level> m_levels;
    int m_key = -1;
    Slot* m_list = nullptr;
};

QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// ---- the readers over the collected values

std::optional<QString> ReadString(const Slot& slot) {
    if (slot.Kind != JsonKind::String) return std::nullopt;
    return ToQString(slot.Text);
}

// JSON null and every kind but a string give none.
std::optional<QString> ReadNullableString(const Slot& slot) { return ReadString(slot); }

// Blank text counts as missing. A failure shows in error, which the caller has to test after each
// call; a good value is returned untrimmed.
QString ReadRequiredString(const Slot& slot, std::string_view key, QString& error) {
    const std::optional<QString> text = ReadString(slot);
    if (!text || text->trimmed().isEmpty()) {
        error = QStringLiteral("Diff JSON does not contain '%1'.").arg(QLatin1String(key.data(), key.size()));
        return QString();
    }
    return *text;
}

// Only the JSON literal true counts; the string "true", the number 1 and a missing key all give
// false.
bool ReadBool(const Slot& slot) { return slot.Kind == JsonKind::True; }

// An integer literal (no fraction, no exponent) within the signed 64-bit range.
std::optional<std::int64_t> IntegerLiteral(const Slot& slot) {
    if (slot.Kind != JsonKind::Number) return std::nullopt;
    // 200 passes, while 200.0 and 2e2 are refused although their values are whole.
    if (slot.Text.find_first_of(".eE") != std::string::npos) return std::nullopt;
    return TextUtil::TryParseInt64(slot.Text);
}

// The first slot, in order, that holds an integer literal; 0 when none does.
std::int64_t ReadInt64Any(std::initializer_list<const Slot*> candidates) {
    for (const Slot* slot : candidates) {
        // The first usable value wins, even 0. With "leftOnly": 1.5 and "removed": 4 the result is
        // 4, because 1.5 is not an integer literal.
        if (const auto value = IntegerLiteral(*slot)) return *value;
    }
    return 0;
}

std::int64_t ReadInt64(const Slot& slot) { return ReadInt64Any({&slot}); }

// The first slot, in order, that holds an array; an empty list when none does.
DiffPathList ReadStringArrayAny(std::initializer_list<Slot*> candidates) {
    for (Slot* slot : candidates) {
        // An empty array counts as present: with "leftOnly": [] the paths under "removed" are not
        // used.
        if (slot->Kind == JsonKind::Array) return slot->Paths.Build();
    }
    return DiffPathList();
}

// " LineNumber: n | BytePositionInLine: m." for a byte offset (lines counted from 0).
QString Position(QByteArrayView text, std::size_t offset) {
    // The clamp keeps the loop inside the text. For an offset of 4 in "{", a line break and "  x",
    // the line is 1 and the position 2.
    offset = std::min<std::size_t>(offset, static_cast<std::size_t>(text.size()));
    std::size_t line = 0, lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[static_cast<qsizetype>(i)] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return QStringLiteral(" LineNumber: %1 | BytePositionInLine: %2.").arg(line).arg(offset - lineStart);
}

} // namespace

DiffParseResult DiffResultParser::TryParse(const std::optional<QString>& json) {
    if (!json || json->trimmed().isEmpty()) return {std::nullopt, QStringLiteral("Diff JSON is empty.")};
    // Error positions therefore count UTF-8 bytes, not QString characters.
    const QByteArray utf8 = json->toUtf8();
    return TryParseUtf8(utf8);
}

DiffParseResult DiffResultParser::TryParseUtf8(QByteArrayView json) {
    if (TextUtil::IsBlank(std::string_view(json.data(), static_cast<std::size_t>(json.size())))) {
        return {std::nullopt, QStringLiteral("Diff JSON is empty.")};
    }
    Collector collector(static_cast<std::size_t>(json.size()));
    // The stream is given the length, so the view needs no NUL at its end.
    rapidjson::MemoryStream stream(json.data(), static_cast<std::size_t>(json.size()));
    kavel::JsonEventReader reader;
    const rapidjson::ParseResult parse = reader.Parse<kParseFlags>(stream, collector);
    if (parse.IsError()) {
        const QString what = collector.TooDeep
                                 ? QStringLiteral("The maximum configured depth of %1 has been exceeded.").arg(kMaxDepth)
                                 : QString::fromLatin1(rapidjson::GetParseError_En(parse.Code()));
        return {std::nullopt, what + Position(json, parse.Offset())};
    }
    // The reader takes a NUL byte for the end of the text; one before the real end is an error.
    if (stream.Tell() < static_cast<std::size_t>(json.size())) {
        return {std::nullopt, QString::fromLatin1(rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular)) +
                                  Position(json, stream.Tell())};
    }
    if (!collector.RootIsObject) return {std::nullopt, QStringLiteral("Diff JSON root is not an object.")};

    auto& root = collector.Root;
    auto& summary = collector.Summary;
    DiffResultModel model;
    // If a later "summary" is not an object, the slots of an earlier one are still filled; this
    // test keeps them out and leaves the counts at 0.
    if (root[kSummary].Kind == JsonKind::Object) {
        model.Summary.LeftOnly = ReadInt64Any({&summary[kSumLeftOnly], &summary[kSumRemoved]});
        model.Summary.RightOnly = ReadInt64Any({&summary[kSumRightOnly], &summary[kSumAdded]});
        model.Summary.Changed = ReadInt64Any({&summary[kSumChanged], &summary[kSumModified]});
        model.Summary.Unchanged = ReadInt64(summary[kSumUnchanged]);
    }
    // The spaces may be missing or blank here; BuildWindowRequest decides whether that matters.
    model.Space = ReadString(root[kSpace]);
    model.LeftSpace = ReadString(root[kLeftSpace]);
    model.RightSpace = ReadString(root[kRightSpace]);
    QString error;
    model.Left = ReadRequiredString(root[kLeft], kRootKeys[kLeft], error);
    // Left is checked before right, so when both are missing the message names 'left'.
    if (!error.isEmpty()) return {std::nullopt, error};
    model.Right = ReadRequiredString(root[kRight], kRootKeys[kRight], error);
    if (!error.isEmpty()) return {std::nullopt, error};
    model.Prefix = ReadNullableString(root[kPrefix]);
    model.LeftOnly = ReadStringArrayAny({&root[kLeftOnly], &root[kRemoved]});
    model.RightOnly = ReadStringArrayAny({&root[kRightOnly], &root[kAdded]});
    model.Changed = ReadStringArrayAny({&root[kChanged], &root[kModified]});
    model.Truncated = ReadBool(root[kTruncated]);
    // Outside the 32-bit range the low 32 bits are kept.
    model.Limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ReadInt64(root[kLimit]))));
    return {std::move(model), QString()};
}

// Surrounding white space is ignored, but the rest must match in full: " ./ " is a selector,
// "./src" and ".." are not, and neither is a missing text.
bool DiffResultParser::IsWorkspaceSelector(const std::optional<QString>& text) {
    const QString trimmed = text ? text->trimmed() : QString();
    return trimmed == QLatin1String(".") || trimmed == QLatin1String("./") || trimmed == QLatin1String(".\\");
}

DiffWindowRequestResult DiffResultParser::TryBuildWindowRequest(const QString& workspaceRoot,
                                                                const std::optional<QString>& commandText,
                                                                const std::optional<QString>& json) {
    // Tested before the JSON is parsed, so a missing root is reported even when the JSON is bad
    // too.
    if (workspaceRoot.trimmed().isEmpty()) return {std::nullopt, QStringLiteral("Workspace root is not set.")};
    return BuildWindowRequest(workspaceRoot, commandText, TryParse(json));
}

DiffWindowRequestResult DiffResultParser::TryBuildWindowRequestUtf8(const QString& workspaceRoot,
                                                                    const std::optional<QString>& commandText,
                                                                    QByteArrayView json) {
    if (workspaceRoot.trimmed().isEmpty()) return {std::nullopt, QStringLiteral("Workspace root is not set.")};
    return BuildWindowRequest(workspaceRoot, commandText, TryParseUtf8(json));
}

// Takes the parse result by value, so that its model, with the path lists, can be moved into the
// request.
DiffWindowRequestResult DiffResultParser::BuildWindowRequest(const QString& workspaceRoot,
                                                             const std::optional<QString>& commandText,
                                                             DiffParseResult parsed) {
    if (!parsed.Ok()) return {std::nullopt, parsed.Error};
    DiffResultModel& model = *parsed.Model;
    const QString space = model.Space.value_or(QString());
    const auto orSpace = [&space](const std::optional<QString>& side) {
        // A missing or blank side space falls back to the common one: with "space" main, a blank
        // "leftSpace" and "rightSpace" dev, the sides are main and dev.
        return side && !side->trimmed().isEmpty() ? *side : space;
    };
    const QString leftSpace = orSpace(model.LeftSpace);
    const QString rightSpace = orSpace(model.RightSpace);
    if (leftSpace.trimmed().isEmpty()) {
        return {std::nullopt, QStringLiteral("Left snapshot space could not be resolved from diff JSON.")};
    }
    const bool rightIsWorkspace = IsWorkspaceSelector(model.Right);
    // The working folder has no space, so a missing right space is an error only for a snapshot.
    if (!rightIsWorkspace && rightSpace.trimmed().isEmpty()) {
        return {std::nullopt, QStringLiteral("Right snapshot space could not be resolved from diff JSON.")};
    }
    DiffResultWindowRequest request;
    request.WorkspaceRoot = workspaceRoot;
    request.CommandText = commandText.value_or(QString());
    request.Left = {DiffLaunchSideKind::Snapshot, leftSpace, model.Left};
    request.Right = rightIsWorkspace ? DiffLaunchSide{DiffLaunchSideKind::Workspace, std::nullopt, std::nullopt}
                                     : DiffLaunchSide{DiffLaunchSideKind::Snapshot, rightSpace, model.Right};
    // Has to come after both sides are filled, since they copy their tokens from the model that is
    // moved away here.
    request.Result = std::move(model);
    return {std::move(request), QString()};
}

} // namespace kavel::gui
