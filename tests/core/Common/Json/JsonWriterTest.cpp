/*
 * Fixes the exact text the JSON writer produces, byte for byte, and the calls it refuses. Strings
 * come out as pure ASCII, and one sequence of calls yields either compact or indented text. The
 * writer tracks its open containers and pending names, so a call that would break the structure
 * throws.
 */
#include "core/Common/Json/JsonWriter.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"

namespace kavel {
namespace {

TEST(JsonWriterTest, EscapesLikeTheDefaultEncoder) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Characters above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving D83D
    // and DE00. An invalid byte becomes U+FFFD. The explicit length 4 keeps the leading NUL, and
    // the split literal stops "b" from being read as a hex digit.
    const Case cases[] = {
        {"plain text/ok", "\"plain text/ok\""},
        {"a\"b\\c", "\"a\\u0022b\\\\c\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
        {"<>&'+`", "\"\\u003C\\u003E\\u0026\\u0027\\u002B\\u0060\""},
        {"\xC3\xA9", "\"\\u00E9\""},
        {"\xE2\x82\xAC", "\"\\u20AC\""},
        {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},
        {"a\xFF" "b", "\"a\\uFFFDb\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonWriter::Quote(c.input), c.expected) << c.input;
}

TEST(JsonWriterTest, CompactAndIndentedShapes) {
    // Both writers run this same sequence, so their outputs may differ only in whitespace. Empty
    // containers stay on one line even when indented.
    auto build = [](JsonWriter& w) {
        w.StartObject();
        w.String("name", "x");
        w.Int64("count", -3);
        w.Null("none");
        w.StartArray("list");
        w.UInt64(1);
        w.Bool(true);
        w.StartObject();
        w.EndObject();
        w.StartArray();
        w.EndArray();
        w.EndArray();
        w.StartObject("empty");
        w.EndObject();
        w.RawPropertyName(R"("r\u0061w")");  // tokens kept as they stood in a file
        w.RawValue("1e3");
        w.EndObject();
    };
    JsonWriter compact;
    build(compact);
    EXPECT_EQ(compact.Text(), R"({"name":"x","count":-3,"none":null,"list":[1,true,{},[]],"empty":{},"r\u0061w":1e3})");
    EXPECT_TRUE(compact.IsComplete());

    JsonWriter indented(JsonFormatting::Indented, "\r\n");
    build(indented);
    EXPECT_EQ(indented.Text(),
              "{\r\n  \"name\": \"x\",\r\n  \"count\": -3,\r\n  \"none\": null,\r\n  \"list\": [\r\n    1,\r\n"
              "    true,\r\n    {},\r\n    []\r\n  ],\r\n  \"empty\": {},\r\n  \"r\\u0061w\": 1e3\r\n}");
}

TEST(JsonWriterTest, RejectsMisuse) {
    JsonWriter w;
    w.StartObject();
    // A refused call leaves the writer's state intact: the object can still be closed after both
    // throws.
    EXPECT_THROW(w.Int64(1), InvalidOperationError);  // value without a name
    EXPECT_THROW(w.EndArray(), InvalidOperationError);
    w.EndObject();
    EXPECT_THROW(w.Null(), InvalidOperationError);  // second top-level value
    JsonWriter a;
    a.StartArray();
    EXPECT_THROW(a.PropertyName("x"), InvalidOperationError);
}

TEST(JsonWriterTest, DoublesUseDotNetRoundTripText) {
    // Fixed notation holds up to 1e14 and down to 0.0001. Beyond that an exponent appears, with a
    // sign and at least two digits, as in 1E-05.
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.5"}, {0.1, "0.1"}, {100, "100"}, {1e14, "100000000000000"}, {1e15, "1E+15"},
        {1.25e20, "1.25E+20"}, {0.0001, "0.0001"}, {1e-5, "1E-05"}, {-2.5, "-2.5"}, {0, "0"}, {123.456, "123.456"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(JsonWriter::FormatDouble(value), text) << value;
}

} // namespace
} // namespace kavel
