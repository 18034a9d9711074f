/*
 * Pins down what the JSON parser tolerates, what it refuses and how members and integers are read
 * from its result. A failed parse comes back as a status with a message, so the tests check
 * success before they touch the document. Lookup and integer reading then work on the parsed
 * values and report absence with a null pointer or an empty optional.
 */
#include "core/Common/Json/JsonReader.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

TEST(JsonReaderTest, AcceptsCommentsTrailingCommasAndStopsAfterTheValue) {
    // The trailing comma adds no element, so "a" has size 2. The final "{" would be malformed if
    // parsing went on past the root value.
    const auto result = JsonReader::Parse("// note\n{ /* block */ \"a\": [1, 2,], \"b\": 3, } trailing junk {",
                                          JsonRootKind::ObjectOnly);
    ASSERT_TRUE(result.Ok()) << result.ErrorMessage;
    EXPECT_EQ(result.Document["a"].Size(), 2u);
    EXPECT_EQ(JsonReader::TryGetInt32(result.Document["b"]), 3);
}

TEST(JsonReaderTest, ReportsNotObjectAndMalformedText) {
    // The array is unclosed, yet the result is NotObject: the root kind is judged before the rest
    // of the text.
    EXPECT_EQ(JsonReader::Parse("[1, 2", JsonRootKind::ObjectOnly).Status, JsonParseStatus::NotObject);
    EXPECT_EQ(JsonReader::Parse("\"x\"", JsonRootKind::ObjectOnly).Status, JsonParseStatus::NotObject);
    EXPECT_EQ(JsonReader::Parse("[1, 2]").Status, JsonParseStatus::Ok);
    // Blank input counts as malformed, not as a wrong root kind. The byte 0xFF can't occur in
    // UTF-8.
    for (const char* bad : {"", "   ", "{", "{\"a\" 1}", "{\"a\": tru}", "{\"a\": NaN}", "{\"a\": \"\xFF\"}"}) {
        const auto r = JsonReader::Parse(bad, JsonRootKind::ObjectOnly);
        EXPECT_EQ(r.Status, JsonParseStatus::Malformed) << bad;
        EXPECT_NE(r.ErrorMessage.find("LineNumber: "), std::string::npos) << r.ErrorMessage;
    }
}

TEST(JsonReaderTest, DepthLimitIs64) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(JsonReader::Parse(nested(64)).Ok());
    const auto tooDeep = JsonReader::Parse(nested(65));
    EXPECT_EQ(tooDeep.Status, JsonParseStatus::Malformed);
    EXPECT_NE(tooDeep.ErrorMessage.find("maximum configured depth of 64"), std::string::npos);
    // Deep input must not exhaust the stack.
    EXPECT_EQ(JsonReader::Parse(nested(1000000)).Status, JsonParseStatus::Malformed);
}

TEST(JsonReaderTest, MemberLookupIgnoresCaseAndTakesTheLaterDuplicate) {
    const auto r = JsonReader::Parse(R"({"zstdLevel": 1, "ZSTDLEVEL": 7, "other": 2})");
    ASSERT_TRUE(r.Ok());
    const auto* value = JsonReader::FindMemberIgnoreCase(r.Document, "zstdlevel");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(JsonReader::TryGetInt32(*value), 7);
    EXPECT_EQ(JsonReader::FindMemberIgnoreCase(r.Document, "missing"), nullptr);
}

TEST(JsonReaderTest, Int32OnlyFromIntegerTokensInRange) {
    // The token's form decides, not its value: 4.0 and 1e2 are whole numbers but give nothing, as
    // does 2147483648, one above the int32 maximum.
    const auto r = JsonReader::Parse(R"([4, -0, 4.0, 4.5, 1e2, 2147483647, 2147483648, -2147483649, "4", true])");
    ASSERT_TRUE(r.Ok());
    const std::optional<std::int32_t> expected[] = {4, 0, {}, {}, {}, 2147483647, {}, {}, {}, {}};
    for (rapidjson::SizeType i = 0; i < r.Document.Size(); ++i) {
        EXPECT_EQ(JsonReader::TryGetInt32(r.Document[i]), expected[i]) << i;
    }
}

} // namespace
} // namespace kavel
