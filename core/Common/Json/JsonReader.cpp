/*
 * Parses JSON text into a document, with a handler between RapidJSON's reader and the document
 * that can break off the parse. Parse runs the reader inside the generator that Populate calls,
 * and LimitingHandler checks the first token and the nesting before it hands events on. A failed
 * check returns false, which RapidJSON reports only as a termination, so the handler's StopReason
 * tells the cases apart afterwards. The lookup helpers return pointers and views into the
 * document, which must not outlive it.
 */
#include "core/Common/Json/JsonReader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// The iterative flag keeps the parser's state on a heap stack instead of the call stack, so deep
// nesting costs no recursion. Stop-when-done ends at the first value: "{} x" parses as an empty
// object.
constexpr unsigned kParseFlags = rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag |
                                 rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag;

enum class StopReason { None, NotObject, TooDeep };

// Forwards the reader's events to the document while enforcing the depth limit and, optionally,
// an object at the top.
class LimitingHandler {
public:
    LimitingHandler(JsonDocument& document, JsonRootKind rootKind) : m_document(document), m_rootKind(rootKind) {}

    bool Null() { return Scalar() && m_document.Null(); }
    bool Bool(bool b) { return Scalar() && m_document.Bool(b); }
    bool Int(int i) { return Scalar() && m_document.Int(i); }
    bool Uint(unsigned u) { return Scalar() && m_document.Uint(u); }
    bool Int64(std::int64_t i) { return Scalar() && m_document.Int64(i); }
    bool Uint64(std::uint64_t u) { return Scalar() && m_document.Uint64(u); }
    bool Double(double d) { return Scalar() && m_document.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool copy) {
        return Scalar() && m_document.RawNumber(s, length, copy);
    }
    bool String(const char* s, rapidjson::SizeType length, bool copy) {
        return Scalar() && m_document.String(s, length, copy);
    }
    bool StartObject() { return Open(true) && m_document.StartObject(); }
    // No Scalar() here: a name comes only inside an object, so the root check has already run, and
    // a name opens no level.
    bool Key(const char* s, rapidjson::SizeType length, bool copy) { return m_document.Key(s, length, copy); }
    bool EndObject(rapidjson::SizeType count) {
        --m_depth;
        return m_document.EndObject(count);
    }
    bool StartArray() { return Open(false) && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        --m_depth;
        return m_document.EndArray(count);
    }

    StopReason Reason() const noexcept { return m_reason; }

private:
    // Only the first event is the root, so m_started lets the later ones through. With ObjectOnly,
    // "[1]" stops at its bracket and "5" at the number, before the document sees either.
    bool First(bool isObject) {
        if (m_started) return true;
        m_started = true;
        if (m_rootKind == JsonRootKind::ObjectOnly && !isObject) {
            m_reason = StopReason::NotObject;
            return false;
        }
        return true;
    }
    bool Scalar() { return First(false); }
    bool Open(bool isObject) {
        if (!First(isObject)) return false;
        // Counted before the test: the 64th open container passes, the 65th stops the parse. End
        // events lower the count, so siblings do not add up: "[[],[]]" peaks at 2.
        if (++m_depth > JsonReader::kMaxDepth) {
            m_reason = StopReason::TooDeep;
            return false;
        }
        return true;
    }

    JsonDocument& m_document;
    JsonRootKind m_rootKind;
    bool m_started = false;
    int m_depth = 0;
    StopReason m_reason = StopReason::None;
};

// Line (0-based, as .NET reports it) and byte position within the line of a byte offset.
std::string Position(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 0, lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return " LineNumber: " + std::to_string(line) + " | BytePositionInLine: " + std::to_string(offset - lineStart) + ".";
}

} // namespace

JsonParseResult JsonReader::Parse(std::string_view text, JsonRootKind rootKind) {
    JsonParseResult result;
    rapidjson::ParseResult parse;
    StopReason reason = StopReason::None;
    // Populate returns the document, not the generator's outcome, so parse and reason are captured
    // by reference to carry the results out.
    auto generator = [&](JsonDocument& document) {
        LimitingHandler handler(document, rootKind);
        rapidjson::MemoryStream stream(text.data(), text.size());
        JsonEventReader reader;
        parse = reader.Parse<kParseFlags>(stream, handler);
        reason = handler.Reason();
        // False keeps Populate from taking a root value off the document's stack, which a
        // broken-off parse leaves incomplete.
        return !parse.IsError();
    };
    result.Document.Populate(generator);
    if (!parse.IsError()) {
        result.Status = JsonParseStatus::Ok;
        return result;
    }
    result.Document.SetNull();
    if (reason == StopReason::NotObject) {
        result.Status = JsonParseStatus::NotObject;
        return result;
    }
    result.Status = JsonParseStatus::Malformed;
    if (reason == StopReason::TooDeep) {
        result.ErrorMessage = "The maximum configured depth of " + std::to_string(kMaxDepth) +
                              " has been exceeded. Cannot read next JSON object." + Position(text, parse.Offset());
    } else {
        result.ErrorMessage = std::string(rapidjson::GetParseError_En(parse.Code())) + Position(text, parse.Offset());
    }
    return result;
}

const JsonValue* JsonReader::FindMemberIgnoreCase(const JsonValue& object, std::string_view name) {
    if (!object.IsObject()) return nullptr;
    const JsonValue* found = nullptr;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        // No break on a match, so a later duplicate replaces an earlier one: "Id" followed by "ID"
        // yields the value of "ID".
        if (TextUtil::EqualsOrdinalIgnoreCase(StringView(it->name), name)) found = &it->value;
    }
    return found;
}

std::string_view JsonReader::StringView(const JsonValue& value) {
    if (!value.IsString()) return {};
    return std::string_view(value.GetString(), value.GetStringLength());
}

std::optional<std::int32_t> JsonReader::TryGetInt32(const JsonValue& value) {
    // RapidJSON keeps numbers with a fraction or an exponent as doubles, so IsInt means an integer token.
    if (value.IsInt()) return value.GetInt();
    return std::nullopt;
}

std::optional<std::int64_t> JsonReader::TryGetInt64(const JsonValue& value) {
    // Also true for values that fit 32 bits. 9223372036854775808, one above the signed maximum, is
    // held as unsigned and gives nothing.
    if (value.IsInt64()) return value.GetInt64();
    return std::nullopt;
}

} // namespace kavel
