#pragma once
// A small streaming JSON writer producing the same text as System.Text.Json's Utf8JsonWriter with
// the default encoder: compact, or indented by two spaces with ": " after names.
//
// String escaping (the default encoder): '\' -> \\; control characters as \b \f \n \r \t, the
// others (and DEL) as \u00XX; every non-ASCII character as upper-case \uXXXX per UTF-16 code unit
// (a supplementary character becomes two escapes); and the quotation mark and the HTML-sensitive
// characters " < > & ' + ` as \u0022 \u003C \u003E \u0026 \u0027 \u002B \u0060. Ill-formed UTF-8
// is written as \uFFFD.
//
// Usage errors (a value where a name is due, unbalanced ends) throw InvalidOperationError.
// Not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavel {

enum class JsonFormatting { Compact, Indented };

class JsonWriter {
public:
    // newLine is used between lines of indented output ("\n" for console output, "\r\n" where a
    // file format asks for CR LF).
    explicit JsonWriter(JsonFormatting formatting = JsonFormatting::Compact, std::string_view newLine = "\n");

    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();
    // The name of the next member of the current object.
    void PropertyName(std::string_view name);
    // The same with the name given as its quoted token text, written as it is.
    void RawPropertyName(std::string_view quotedName);

    void String(std::string_view value);
    void Int64(std::int64_t value);
    void UInt64(std::uint64_t value);
    // Shortest round-trip form as .NET writes doubles ("1.5", "1E+20"); NaN and infinities throw.
    void Double(double value);
    void Bool(bool value);
    void Null();
    // One complete value token (a number, string or literal) written exactly as given, such as
    // a number kept as it stood in a file ("18.0", "1e3").
    void RawValue(std::string_view token);

    // Name-and-value shorthands.
    void String(std::string_view name, std::string_view value) { PropertyName(name); String(value); }
    void Int64(std::string_view name, std::int64_t value) { PropertyName(name); Int64(value); }
    void UInt64(std::string_view name, std::uint64_t value) { PropertyName(name); UInt64(value); }
    void Double(std::string_view name, double value) { PropertyName(name); Double(value); }
    void Bool(std::string_view name, bool value) { PropertyName(name); Bool(value); }
    void Null(std::string_view name) { PropertyName(name); Null(); }
    void StartObject(std::string_view name) { PropertyName(name); StartObject(); }
    void StartArray(std::string_view name) { PropertyName(name); StartArray(); }

    // True once one complete top-level value has been written.
    bool IsComplete() const noexcept { return m_stack.empty() && m_wroteRoot; }
    // The text so far.
    const std::string& Text() const noexcept { return m_out; }
    // Moves the text out; the writer is empty afterwards.
    std::string TakeText();

    // Appends value as a quoted, escaped JSON string to out.
    static void AppendQuoted(std::string& out, std::string_view value);
    // value as a quoted, escaped JSON string.
    static std::string Quote(std::string_view value);
    // .NET's shortest round-trip text of a finite double ("R" format).
    static std::string FormatDouble(double value);

private:
    struct Frame {
        bool isObject;
        bool hasItems = false;
        bool nameWritten = false;
    };

    void BeforeValue();
    void BeforeName();
    void AfterName();
    void NewLineAndIndent(std::size_t depth);
    void EndContainer(bool isObject);

    JsonFormatting m_formatting;
    std::string m_newLine;
    std::string m_out;
    std::vector<Frame> m_stack;
    bool m_wroteRoot = false;
};

} // namespace kavel
