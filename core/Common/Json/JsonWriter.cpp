/*
 * Builds JSON text by appending to one string, with a stack of frames that decides what may come
 * next. Values go through BeforeValue, which judges the innermost frame and writes the comma and
 * indentation due in an array; in an object BeforeName has already written them with the name.
 * Starting a container pushes a frame and ending it pops one. A call out of order throws before
 * anything is appended. Escaping and the text of doubles come from static functions that need no
 * writer state.
 */
#include "core/Common/Json/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// unit is one UTF-16 code unit, written as four hex digits from the high end: 0xE9 gives 00E9
// after the prefix.
void AppendUnicodeEscape(std::string& out, unsigned unit) {
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 0xF]);
    out.push_back(kHex[(unit >> 8) & 0xF]);
    out.push_back(kHex[(unit >> 4) & 0xF]);
    out.push_back(kHex[unit & 0xF]);
}

bool NeedsEscape(unsigned char c) noexcept {
    // The test c >= 0x7F catches DEL and every byte of a multi-byte UTF-8 character, so what is
    // copied unescaped is printable ASCII.
    return c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'' ||
           c == '+' || c == '`';
}

} // namespace

JsonWriter::JsonWriter(JsonFormatting formatting, std::string_view newLine)
    : m_formatting(formatting), m_newLine(newLine) {}

void JsonWriter::NewLineAndIndent(std::size_t depth) {
    m_out += m_newLine;
    m_out.append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
    if (m_stack.empty()) {
        if (m_wroteRoot) throw InvalidOperationError("JSON writer: only one top-level value may be written.");
        // Set when the root begins, not when it ends, which is why IsComplete also asks for an
        // empty stack.
        m_wroteRoot = true;
        return;
    }
    Frame& top = m_stack.back();
    if (top.isObject) {
        if (!top.nameWritten) throw InvalidOperationError("JSON writer: a property name must precede a value in an object.");
        top.nameWritten = false;
        return;  // separator and indentation were written with the name
    }
    if (top.hasItems) m_out.push_back(',');
    if (m_formatting == JsonFormatting::Indented) NewLineAndIndent(m_stack.size());
    top.hasItems = true;
}

void JsonWriter::PropertyName(std::string_view name) {
    BeforeName();
    AppendQuoted(m_out, name);
    AfterName();
}

void JsonWriter::RawPropertyName(std::string_view quotedName) {
    BeforeName();
    m_out += quotedName;
    AfterName();
}

void JsonWriter::BeforeName() {
    if (m_stack.empty() || !m_stack.back().isObject || m_stack.back().nameWritten) {
        throw InvalidOperationError("JSON writer: a property name is only valid inside an object, before its value.");
    }
    if (m_stack.back().hasItems) m_out.push_back(',');
    if (m_formatting == JsonFormatting::Indented) NewLineAndIndent(m_stack.size());
}

void JsonWriter::AfterName() {
    m_out += m_formatting == JsonFormatting::Indented ? ": " : ":";
    // Marked at the name, so the next name knows it owes a comma; nameWritten stays set until
    // BeforeValue clears it.
    m_stack.back().hasItems = true;
    m_stack.back().nameWritten = true;
}

void JsonWriter::StartObject() {
    // Must run before the push: it judges the frame that will hold this object, not the new one.
    BeforeValue();
    m_out.push_back('{');
    m_stack.push_back(Frame{true});
}

void JsonWriter::StartArray() {
    BeforeValue();
    m_out.push_back('[');
    m_stack.push_back(Frame{false});
}

void JsonWriter::EndContainer(bool isObject) {
    if (m_stack.empty() || m_stack.back().isObject != isObject || m_stack.back().nameWritten) {
        throw InvalidOperationError(isObject ? "JSON writer: no open object to end." : "JSON writer: no open array to end.");
    }
    const bool hadItems = m_stack.back().hasItems;
    m_stack.pop_back();
    // After the pop the size is the parent's depth, so the bracket lines up with the line that
    // opened it. An empty container skips this and stays "{}" or "[]".
    if (hadItems && m_formatting == JsonFormatting::Indented) NewLineAndIndent(m_stack.size());
    m_out.push_back(isObject ? '}' : ']');
}

void JsonWriter::EndObject() { EndContainer(true); }
void JsonWriter::EndArray() { EndContainer(false); }

void JsonWriter::String(std::string_view value) {
    BeforeValue();
    AppendQuoted(m_out, value);
}

void JsonWriter::Int64(std::int64_t value) {
    BeforeValue();
    m_out += std::to_string(value);
}

void JsonWriter::UInt64(std::uint64_t value) {
    BeforeValue();
    m_out += std::to_string(value);
}

void JsonWriter::Double(double value) {
    // Tested before BeforeValue, so that a refused number leaves no stray comma and does not use
    // up the pending name.
    if (!std::isfinite(value)) throw ArgumentError(".NET number values such as positive and negative infinity cannot be written as valid JSON.", "value");
    BeforeValue();
    m_out += FormatDouble(value);
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    m_out += value ? "true" : "false";
}

void JsonWriter::Null() {
    BeforeValue();
    m_out += "null";
}

void JsonWriter::RawValue(std::string_view token) {
    BeforeValue();
    m_out += token;
}

std::string JsonWriter::TakeText() {
    std::string text = std::move(m_out);
    // A moved-from string has unspecified content, hence the clear. With the frames and the root
    // mark reset too, the writer can start another document.
    m_out.clear();
    m_stack.clear();
    m_wroteRoot = false;
    return text;
}

void JsonWriter::AppendQuoted(std::string& out, std::string_view value) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < value.size()) {
        // Copy the run of characters that need no escape in one go.
        std::size_t run = pos;
        while (run < value.size() && !NeedsEscape(static_cast<unsigned char>(value[run]))) ++run;
        out.append(value.substr(pos, run - pos));
        pos = run;
        if (pos >= value.size()) break;
        const auto c = static_cast<unsigned char>(value[pos]);
        if (c < 0x80) {
            ++pos;
            switch (c) {
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: AppendUnicodeEscape(out, c); break;
            }
            continue;
        }
        // DecodeNext has to move pos past the character: nothing else on this path does, and the
        // loop would not end.
        const char32_t cp = TextUtil::DecodeNext(value, pos);
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves v = 0xF600, whose upper bits give
            // 0xD83D and lower ten bits 0xDE00.
            const char32_t v = cp - 0x10000;
            AppendUnicodeEscape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            AppendUnicodeEscape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
            AppendUnicodeEscape(out, static_cast<unsigned>(cp));
        }
    }
    out.push_back('"');
}

std::string JsonWriter::Quote(std::string_view value) {
    std::string out;
    AppendQuoted(out, value);
    return out;
}

std::string JsonWriter::FormatDouble(double value) {
    if (!std::isfinite(value)) throw ArgumentError("The value must be a finite number.", "value");
    // -0.0 compares equal to 0, so only the sign bit tells the two apart.
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    // to_chars writes no terminator, so the length comes from result.ptr. The buffer is ample:
    // sign, 17 digits, point and exponent take at most 24 characters.
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos)) {
        if (c != '.') digits.push_back(c);
    }
    // atoi accepts the leading plus sign and zeros: "+20" gives 20, "-05" gives -5. It needs a
    // terminated copy, which a view does not offer.
    const int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
    std::string out = sign;
    // .NET switches to exponent notation when the decimal exponent is below -4 or at least 15.
    if (exponent >= -4 && exponent < 15) {
        if (exponent < 0) {
            out += "0.";
            // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            out += digits;
            // A whole number is padded up to its units place: 1500 has digits "15" and exponent 3,
            // so two zeros are added.
            out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
        } else {
            // The point goes after exponent + 1 digits: 123.45 has digits "12345" and exponent 2,
            // so "123" stands before it.
            out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits: 0.00001 becomes "1E-05".
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
    return out;
}

} // namespace kavel
