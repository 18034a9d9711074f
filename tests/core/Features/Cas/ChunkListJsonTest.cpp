/*
 * Checks two text forms: the JSON array that holds a file's chunk references, and the timestamp
 * text built from a tick count. Writing is strict and compared character by character, while
 * reading accepts other spellings and falls back instead of failing. For chunk lists the fallback
 * is an empty list or a zero field, for times it is the Unix epoch. Values in the written form
 * must survive a round trip.
 */
#include "core/Features/Cas/ChunkListJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Features/Cas/FileMetaTimeText.h"

namespace kavel {
namespace {

TEST(ChunkListJsonTest, WritesTheCompactForm) {
    EXPECT_EQ(ChunkListJson::Serialize({}), "[]");
    // The first id needs no escaping; the second holds a quote, a backslash and a newline, which
    // must each come out escaped. 2147483647 is the largest 32-bit length.
    EXPECT_EQ(ChunkListJson::Serialize({{"AB12", 0, 3}, {"CD\"\\\n", 3, 2147483647}}),
              "[{\"ChunkId\":\"AB12\",\"Offset\":0,\"Length\":3},"
              "{\"ChunkId\":\"CD\\\"\\\\\\n\",\"Offset\":3,\"Length\":2147483647}]");
    std::vector<ChunkRef> chunks = {{"X1", 0, 10}, {"Y2", 10, 5}, {"weird \x01 id", 15, 0}};
    EXPECT_EQ(ChunkListJson::Deserialize(ChunkListJson::Serialize(chunks)), chunks);
}

// Broken JSON up to the end of the array, such as a trailing comma, a comment or invalid UTF-8,
// empties the whole list, even when good entries came before it. An entry that is well formed but
// unusable is dropped alone. The million-level cases also require that reading does not use call
// stack for each level.
TEST(ChunkListJsonTest, ReadsTolerantly) {
    using Chunks = std::vector<ChunkRef>;
    struct Case { const char* name; std::string json; Chunks expected; };
    // Missing or unusable numbers become 0. A length is clamped to 32 bits, so 5000000000 gives
    // 2147483647, but an offset too large for 64 bits is ignored, so twenty nines give 0. The
    // lowest length is written as -2147483647 - 1 because 2147483648 does not fit in an int before
    // the minus sign is applied.
    const std::vector<Case> cases = {
        {"blank", "  ", {}},
        {"empty array", "[]", {}},
        {"other names", R"([{"chunk_id":"A","offset":5,"size":7}])", {{"A", 5, 7}}},
        {"any case", R"([{"CHUNKID":"A","OFFSET":5,"LENGTH":7},{"Id":"B"},{"chunk":"C","Size":1}])",
         {{"A", 5, 7}, {"B", 0, 0}, {"C", 0, 1}}},
        {"no id", R"([{"Offset":1,"Length":2},{"ChunkId":"","Length":2}])", {}},
        {"id not a string", R"([{"ChunkId":5}])", {}},
        {"length clamped", R"([{"ChunkId":"A","Length":5000000000},{"ChunkId":"B","Length":-5000000000}])",
         {{"A", 0, 2147483647}, {"B", 0, -2147483647 - 1}}},
        {"wrong kinds skipped", R"([{"ChunkId":"A","Offset":"12","Length":1.5,"Extra":{"x":[1,2]}}])", {{"A", 0, 0}}},
        {"later usable value wins", R"([{"ChunkId":"A","ChunkId":"B","Offset":1,"Offset":"x"}])", {{"B", 1, 0}}},
        {"non-objects skipped", R"([1,"s",[{"ChunkId":"N"}],null,{"ChunkId":"A"}])", {{"A", 0, 0}}},
        {"escaped names", R"([{"Chunk\u0049d":"A"}])", {{"A", 0, 0}}},
        {"top-level object", R"({"ChunkId":"A"})", {}},
        {"truncated", R"([{"ChunkId":"A"},{"ChunkId":)", {}},
        {"trailing comma", R"([{"ChunkId":"A"},])", {}},
        {"comment", R"([/*x*/{"ChunkId":"A"}])", {}},
        {"invalid UTF-8", "[{\"ChunkId\":\"A\xff\"}]", {}},
        {"text after the array is not read", R"([{"ChunkId":"A"}] garbage {)", {{"A", 0, 0}}},
        // Close to the written form, but not it: each reads as the general rules say.
        {"written form", R"([{"ChunkId":"A1","Offset":-3,"Length":-2147483648},{"ChunkId":"b","Offset":0,"Length":0}])",
         {{"A1", -3, -2147483647 - 1}, {"b", 0, 0}}},
        {"written form, text after it", R"([{"ChunkId":"A","Offset":1,"Length":2}]x)", {{"A", 1, 2}}},
        {"leading zero", R"([{"ChunkId":"A","Offset":01,"Length":2}])", {}},
        {"length beyond 32 bits", R"([{"ChunkId":"A","Offset":1,"Length":2147483648}])", {{"A", 1, 2147483647}}},
        {"offset of 19 digits", R"([{"ChunkId":"A","Offset":1000000000000000000,"Length":2}])",
         {{"A", 1000000000000000000, 2}}},
        {"offset of 20 digits", R"([{"ChunkId":"A","Offset":99999999999999999999,"Length":2}])", {{"A", 0, 2}}},
        {"nested a million levels, skipped whole",
         R"([{"ChunkId":"A"},)" + std::string(1000000, '[') + std::string(1000000, ']') + R"(,{"ChunkId":"B"}])",
         {{"A", 0, 0}, {"B", 0, 0}}},
        {"nested a million levels, never closed", std::string(1000000, '['), {}},
        {"empty id in the written form", R"([{"ChunkId":"","Offset":1,"Length":2}])", {}},
        {"space inside", R"([{"ChunkId":"A","Offset":1,"Length":2} ])", {{"A", 1, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ChunkListJson::Deserialize(c.json), c.expected) << c.name;
}

TEST(FileMetaTimeTextTest, FormatsAndParses) {
    struct Format { std::int64_t ticks; const char* text; };
    // Ticks are 100 ns steps counted from the start of year 1, so the seventh fraction digit is
    // one tick. The list holds both ends of the range and a leap day, and each pair is checked in
    // both directions.
    for (Format f : {Format{0, "0001-01-01T00:00:00.0000000Z"},
                     Format{638501636961234567LL, "2024-05-01T12:34:56.1234567Z"},
                     Format{FileMetaTimeText::kUnixEpochTicks, "1970-01-01T00:00:00.0000000Z"},
                     Format{FileMetaTimeText::kMaxTicks, "9999-12-31T23:59:59.9999999Z"},
                     Format{630873792000000001LL, "2000-02-29T00:00:00.0000001Z"}}) {
        EXPECT_EQ(FileMetaTimeText::Format(f.ticks), f.text);
        EXPECT_EQ(FileMetaTimeText::ParseFallback(f.text), f.ticks) << f.text;
    }
    const std::int64_t epoch = FileMetaTimeText::kUnixEpochTicks;
    // 3600 seconds of 10,000,000 ticks each.
    const std::int64_t hour = 36000000000LL;
    struct Parse { const char* text; std::int64_t ticks; };
    // A zone offset is taken off to reach UTC: 14:34 at +02:00 is 12:34. Without a zone the text
    // counts as UTC, an eighth fraction digit is dropped, and a missing time means midnight. Text
    // that cannot be used gives the epoch, including dates that do not exist, such as 29 February
    // 2023, and the last case, which would lie one hour before tick 0.
    for (Parse p : {Parse{"2024-05-01T12:34:56.1234567", 638501636961234567LL},
                    Parse{"2024-05-01T14:34:56.1234567+02:00", 638501636961234567LL},
                    Parse{"2024-05-01T10:34:56.1234567-0200", 638501636961234567LL},
                    Parse{"2024-05-01 12:34:56.12345678Z", 638501636961234567LL},
                    Parse{"1970-01-02", epoch + 24 * hour},
                    Parse{"1970-01-01T01:00Z", epoch + hour},
                    Parse{"", epoch}, Parse{"   ", epoch}, Parse{"yesterday", epoch},
                    Parse{"2023-02-29T00:00:00Z", epoch}, Parse{"2024-13-01", epoch},
                    Parse{"2024-05-01T24:00:00Z", epoch}, Parse{"2024-05-01T12:34:56Zjunk", epoch},
                    Parse{"0001-01-01T00:00:00+01:00", epoch}}) {
        EXPECT_EQ(FileMetaTimeText::ParseFallback(p.text), p.ticks) << p.text;
    }
}

} // namespace
} // namespace kavel
