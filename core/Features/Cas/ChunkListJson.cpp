/*
 * Turns chunk lists into stored JSON text and back, with a fast path for text in the writer's own
 * shape. Reading tries a strict cursor over the raw characters first, and only when that refuses
 * does RapidJSON parse the whole text into a document. The two paths must agree on any text the
 * strict one accepts, so a change to the written form needs the same change in the strict reader,
 * or every row takes the slow path.
 */
#include "core/Features/Cas/ChunkListJson.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <rapidjson/error/en.h>

#include "core/Common/Json/JsonAllocator.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// Bytes from 0x20 up, including those of multi-byte UTF-8, are copied unchanged and unchecked. The
// text must therefore be valid UTF-8, or Deserialize later rejects the whole list.
void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes are negative and would pass the control-character test
        // below without this cast.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X", c);
                out += escape;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// The explicit length keeps a name containing an escaped NUL from being cut short and matching by
// its first part.
bool NameIs(const JsonValue& name, std::string_view expected) {
    return TextUtil::EqualsOrdinalIgnoreCase(std::string_view(name.GetString(), name.GetStringLength()), expected);
}

// Reads the exact form Serialize writes (ids of letters and digits, plain integers) without
// building a document: the form of nearly every stored row, read once per cached file by every
// save. Nothing when the text differs from that form in any way; the general reader takes it then.
class CanonicalReader {
public:
    explicit CanonicalReader(std::string_view json) : m_text(json) {}

    std::optional<std::vector<ChunkRef>> Read() {
        std::vector<ChunkRef> chunks;
        if (!Take('[')) return std::nullopt;
        if (Take(']')) return AtEnd() ? std::optional(std::move(chunks)) : std::nullopt;
        // A comma must lead to another whole object, so "[{...},]" fails on the next round.
        do {
            ChunkRef chunk;
            std::int64_t length = 0;
            if (!Take("{\"ChunkId\":\"") || !ReadId(chunk.ChunkId) || !Take("\",\"Offset\":") ||
                !ReadInteger(chunk.Offset) || !Take(",\"Length\":") || !ReadInteger(length) || !Take('}')) {
                return std::nullopt;
            }
            // A length such as 3000000000 is left to the general reader, which clamps it.
            if (length < INT32_MIN || length > INT32_MAX) return std::nullopt;
            chunk.Length = static_cast<std::int32_t>(length);
            chunks.push_back(std::move(chunk));
        } while (Take(','));
        if (!Take(']') || !AtEnd()) return std::nullopt;
        return chunks;
    }

private:
    bool AtEnd() const { return m_at == m_text.size(); }
    bool Take(char expected) {
        if (m_at >= m_text.size() || m_text[m_at] != expected) return false;
        ++m_at;
        return true;
    }
    // Near the end substr yields a shorter view, which cannot match. The position moves only on a
    // full match, so it never passes the end of the text.
    bool Take(std::string_view expected) {
        if (m_text.substr(m_at, expected.size()) != expected) return false;
        m_at += expected.size();
        return true;
    }
    bool ReadId(std::string& id) {
        const std::size_t start = m_at;
        while (m_at < m_text.size() && std::isalnum(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
        // An escape or other punctuation ends the run early, and the literal expected next then
        // fails to match.
        if (m_at == start) return false;
        id.assign(m_text.substr(start, m_at - start));
        return true;
    }
    // An integer as JSON writes it (no leading zeros), of at most 18 digits, so it never overflows.
    bool ReadInteger(std::int64_t& value) {
        constexpr std::size_t kMaxDigits = 18;
        const bool negative = Take('-');
        const std::size_t start = m_at;
        std::int64_t result = 0;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            // A 19-digit number may still fit 64 bits; refusing it here only sends the text to the
            // general reader.
            if (m_at - start == kMaxDigits) return false;
            result = result * 10 + (m_text[m_at] - '0');
            ++m_at;
        }
        const std::size_t digits = m_at - start;
        // "0" passes, while "007" and a lone "-" do not.
        if (digits == 0 || (digits > 1 && m_text[start] == '0')) return false;
        value = negative ? -result : result;
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

std::string ChunkListJson::Serialize(const std::vector<ChunkRef>& chunks) {
    if (chunks.empty()) return "[]";
    std::string json;
    // With a 64-character id, an object and its comma take 99 characters besides the digits,
    // leaving 11 for both numbers. Longer entries just make the string grow.
    json.reserve(chunks.size() * 110 + 2);
    json += '[';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) json += ',';
        json += "{\"ChunkId\":";
        AppendJsonString(json, chunks[i].ChunkId);
        json += ",\"Offset\":";
        json += std::to_string(chunks[i].Offset);
        json += ",\"Length\":";
        json += std::to_string(chunks[i].Length);
        json += '}';
    }
    json += ']';
    return json;
}

std::vector<ChunkRef> ChunkListJson::Deserialize(std::string_view json) {
    std::vector<ChunkRef> chunks;
    if (TextUtil::IsBlank(json)) return chunks;
    if (auto canonical = CanonicalReader(json).Read()) return std::move(*canonical);
    // The iterative parser keeps its own stack on the heap: a row nested a million levels deep is read
    // (and skipped) like any other, never overflowing the thread's stack.
    JsonDocument document;
    // Stopping when done lets text after the array pass without a parse error.
    document.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag |
                   rapidjson::kParseIterativeFlag>(json.data(), json.size());
    // A parse error discards everything, so the caller gets the full list or none of it, not the
    // part before the error.
    if (document.HasParseError() || !document.IsArray()) return chunks;
    chunks.reserve(document.Size());
    for (const auto& element : document.GetArray()) {
        if (!element.IsObject()) continue;
        ChunkRef chunk;
        // Unusable values leave the field as it was: {"id":"A","chunk":5} keeps "A", and an offset
        // of 1.5 leaves the default 0.
        for (const auto& member : element.GetObject()) {
            const auto& value = member.value;
            if (NameIs(member.name, "ChunkId") || NameIs(member.name, "chunk_id") || NameIs(member.name, "id") ||
                NameIs(member.name, "chunk")) {
                if (value.IsString()) chunk.ChunkId.assign(value.GetString(), value.GetStringLength());
            } else if (NameIs(member.name, "Offset")) {
                if (value.IsInt64()) chunk.Offset = value.GetInt64();
            } else if (NameIs(member.name, "Length") || NameIs(member.name, "Size")) {
                if (value.IsInt()) {
                    chunk.Length = value.GetInt();
                } else if (value.IsInt64()) {
                    // The value has already failed the 32-bit test, so it lies outside that range
                    // and its side decides: 3000000000 becomes 2147483647 and -3000000000 becomes
                    // -2147483648.
                    std::int64_t v = value.GetInt64();
                    chunk.Length = v > INT32_MAX ? INT32_MAX : INT32_MIN;
                }
            }
        }
        if (!chunk.ChunkId.empty()) chunks.push_back(std::move(chunk));
    }
    return chunks;
}

} // namespace kavel
