/*
 * Checks the KTREE payload format from both sides: trees are encoded, compared with literal bytes,
 * and read back through the whole-payload decoder, the in-memory enumerator and the stream
 * enumerator, which must agree on entries and on damage. Two small streams drive the stream
 * enumerator, one handing out short reads and one watching for the read that finds the end. The
 * last tests feed the spillable writer, which hashes while it writes and moves from memory to a
 * file past a threshold, and compare its bytes and hash with the encoder's. Entries must reach
 * that writer already sorted, whereas the encoder sorts them itself.
 */
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/Blake3HashCalculator.h"
#include "core/Features/Cas/ManifestDb/SpillableTreePayloadWriter.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

using Entry = TreePayloadCodec::TreeEntry;
using Bytes = std::vector<std::uint8_t>;

// Hands out at most `step` bytes per read, to cross every buffer boundary.
class TrickleStream final : public IReadStream {
public:
    // The step must be above zero, since a read that returns 0 bytes stands for the end of the
    // stream.
    TrickleStream(const Bytes& data, std::size_t step) : m_data(data), m_step(step) {}
    std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken&) override {
        // With step 3 a payload of 7 bytes arrives as 3, 3, 1 and then 0 bytes. The position never
        // passes the size, so the unsigned subtraction cannot wrap.
        const std::size_t n = std::min({buffer.size(), m_step, m_data.size() - m_pos});
        std::memcpy(buffer.data(), m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }

private:
    // Held by reference, so the bytes must outlive the stream.
    const Bytes& m_data;
    std::size_t m_step;
    std::size_t m_pos = 0;
};

// One entry for each awkward case: an empty link target, a backslash in a name, a size that needs
// more than 32 bits, a negative I2, and a name with two-byte and four-byte UTF-8 characters. The
// names are all different, so the sorted order has no ties.
std::vector<Entry> SampleEntries() {
    return {
        Entry::File("readme.txt", std::string(64, 'A'), 1234, 638000000000000000LL),
        Entry::Directory("src", std::string(64, 'B')),
        Entry::Symlink("link", "file", "readme.txt"),
        Entry::Symlink("dangling", "unknown", ""),
        Entry::File("a\\b", std::string(64, 'C'), 0, -1),
        Entry::File("caf\xC3\xA9 \xF0\x9F\x98\x80", std::string(64, 'D'), (1LL << 40) + 7, 1),
    };
}

// A failed decode marks the test as failed but still returns the entries read so far, so callers
// check the size before they index.
std::vector<Entry> DecodeAll(const Bytes& payload) {
    std::vector<Entry> out;
    EXPECT_TRUE(TreePayloadCodec::TryEnumerateEntries(payload, out));
    return out;
}

// Shows the encoder's sort order by encoding the names as directories and reading them back. The
// decoder keeps the stored order, so what comes out is what the encoder wrote.
std::vector<std::string> NamesInPayloadOrder(std::vector<std::string> names, bool caseSensitive) {
    std::vector<Entry> entries;
    for (auto& name : names) entries.push_back(Entry::Directory(name, "H"));
    std::vector<std::string> out;
    for (const auto& e : DecodeAll(TreePayloadCodec::EncodePayload(entries, caseSensitive))) out.push_back(e.Name);
    return out;
}

// The seven bytes are the five letters KTREE, the version 1 and an entry count of 0. Without
// entries there is nothing to sort, so the case flag cannot change the payload or its hash.
TEST(TreePayloadCodecTest, EmptyFolderIsSevenBytesAndItsHashMatchesB3sum) {
    const Bytes payload = TreePayloadCodec::EncodePayload({}, true);
    EXPECT_EQ(payload, (Bytes{0x4B, 0x54, 0x52, 0x45, 0x45, 0x01, 0x00}));
    EXPECT_EQ(TreePayloadCodec::EncodePayload({}, false), payload);

    test::TempDir dir;
    test::WriteFile(dir / "empty.ktree", std::string(payload.begin(), payload.end()));
    // Needs the b3sum tool on the machine. It prints lower-case hex and a line end, hence the
    // trimming and upper-casing before the comparison with HashHex.
    const auto b3 = test::RunShell("b3sum --no-names empty.ktree", dir.Path());
    ASSERT_EQ(b3.exitCode, 0) << b3.err;
    EXPECT_EQ(Blake3HashCalculator::HashHex(payload), TextUtil::ToUpperAscii(TextUtil::Trim(b3.out)));
}

TEST(TreePayloadCodecTest, RoundTripsEveryKindAndIgnoresInputOrder) {
    auto entries = SampleEntries();
    for (bool caseSensitive : {true, false}) {
        const Bytes payload = TreePayloadCodec::EncodePayload(entries, caseSensitive);
        auto reversed = entries;
        std::reverse(reversed.begin(), reversed.end());
        // Equal bytes for reversed input mean that a folder's hash depends on its contents and not
        // on the order in which they were collected.
        EXPECT_EQ(TreePayloadCodec::EncodePayload(reversed, caseSensitive), payload);

        auto decoded = DecodeAll(payload);
        ASSERT_EQ(decoded.size(), entries.size());
        for (const auto& e : entries) EXPECT_NE(std::find(decoded.begin(), decoded.end(), e), decoded.end()) << e.Name;
        for (std::size_t i = 1; i < decoded.size(); ++i) {
            // Strictly below zero, so neighbours are neither out of order nor equal under the
            // comparison in use.
            EXPECT_LT(TreePayloadCodec::CompareNames(decoded[i - 1].Name, decoded[i].Name, caseSensitive), 0);
        }

        // Both enumerators agree with the whole-payload decoder, across buffer boundaries too.
        TreePayloadCodec::TreeEntryEnumerator memory(payload);
        // Three bytes at a time splits even the five-letter mark, and each 64-character hash spans
        // many reads.
        TrickleStream trickle(payload, 3);
        TreePayloadCodec::TreeEntryStreamEnumerator stream(trickle, 0);
        EXPECT_TRUE(memory.HeaderValid());
        EXPECT_TRUE(stream.HeaderValid());
        Entry a, b;
        for (const auto& expected : decoded) {
            ASSERT_TRUE(memory.MoveNext(a));
            ASSERT_TRUE(stream.MoveNext(b));
            EXPECT_EQ(a, expected);
            EXPECT_EQ(b, expected);
        }
        EXPECT_FALSE(memory.MoveNext(a));
        EXPECT_FALSE(stream.MoveNext(b));
        // MoveNext returns false both at the end and on damage, and Failed tells the two apart.
        EXPECT_FALSE(memory.Failed());
        EXPECT_FALSE(stream.Failed());
    }
}

TEST(TreePayloadCodecTest, EntryViewsMatchTheDecodedEntriesAndCanBeReadAgainAtTheirOffset) {
    const Bytes payload = TreePayloadCodec::EncodePayload(SampleEntries(), true);
    const auto decoded = DecodeAll(payload);
    TreePayloadCodec::TreeEntryEnumerator views(payload);
    std::vector<std::size_t> offsets;
    TreePayloadCodec::TreeEntryRef ref;
    for (const auto& expected : decoded) {
        // Taken before MoveNext, which moves the offset on to the next entry. After the last entry
        // it equals the payload size.
        offsets.push_back(views.Offset());
        ASSERT_TRUE(views.MoveNext(ref));
        EXPECT_EQ(ref.Kind, expected.Kind);
        EXPECT_EQ(TreePayloadCodec::Text(ref.Name), expected.Name);
        EXPECT_EQ(TreePayloadCodec::Text(ref.A), expected.A);
        EXPECT_EQ(TreePayloadCodec::Text(ref.B), expected.B);
        EXPECT_EQ(std::make_pair(ref.I1, ref.I2), std::make_pair(expected.I1, expected.I2));
    }
    EXPECT_FALSE(views.MoveNext(ref));
    EXPECT_FALSE(views.Failed());
    EXPECT_EQ(views.Offset(), payload.size());

    // Read again, out of order, from the offsets the walk gave.
    for (std::size_t i = decoded.size(); i-- > 0;) {
        // Going backwards shows that a read at an offset does not depend on the entries before it.
        ASSERT_TRUE(TreePayloadCodec::TryReadEntryAt(payload, offsets[i], ref));
        EXPECT_EQ(TreePayloadCodec::Text(ref.Name), decoded[i].Name);
        EXPECT_EQ(ref.I1, decoded[i].I1);
    }
    // Past the end, or inside an entry's bytes: malformed, and the view is emptied.
    EXPECT_FALSE(TreePayloadCodec::TryReadEntryAt(payload, payload.size() + 1, ref));
    // Three bytes before the end lies inside the last entry. The view still held the first entry
    // from the loop above, so the empty name afterwards shows that a failed read clears it.
    EXPECT_FALSE(TreePayloadCodec::TryReadEntryAt(payload, payload.size() - 3, ref));
    EXPECT_TRUE(ref.Name.empty());

    // Views keep the stored bytes; Text gives what the decoder gives.
    const Bytes damaged = {'K', 'T', 'R', 'E', 'E', 1, 1, 2, 3, 'a', 0xFF, 'b', 1, 'H'};
    TreePayloadCodec::TreeEntryEnumerator raw(damaged);
    ASSERT_TRUE(raw.MoveNext(ref));
    // The literal is split because b is a hex digit and would otherwise be taken into the \xFF
    // escape.
    EXPECT_EQ(ref.Name, "a\xFF" "b");
    EXPECT_EQ(TreePayloadCodec::Text(ref.Name), DecodeAll(damaged)[0].Name);
}

// A backslash does not separate folders here: the file "a\b" and the directory "a" stay two
// entries of one tree, the shorter name first because it is a prefix of the longer.
TEST(TreePayloadCodecTest, BackslashIsPartOfOneName) {
    const Bytes payload = TreePayloadCodec::EncodePayload(
        std::vector<Entry>{Entry::File("a\\b", "H", 1, 2), Entry::Directory("a", "T")}, true);
    const auto decoded = DecodeAll(payload);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].Name, "a");
    EXPECT_EQ(decoded[1].Name, "a\\b");
    EXPECT_EQ(decoded[1].Kind, TreeEntryKind::File);
}

// Without case, names compare by their upper-case form: "_" (0x5F) comes after "B" (0x42), while
// lower-casing would put it before "a" (0x61). Names that differ only in case then fall back to
// the exact order, "A" before "a". Digits are compared as characters, so "file10" precedes
// "file9".
TEST(TreePayloadCodecTest, NameOrderFollowsTheCaseFlag) {
    // These two tell UTF-16 order from UTF-8 byte order. The surrogate 0xD83D sorts before 0xE000,
    // but the byte 0xF0 sorts after 0xEE, so a plain byte comparison would give the opposite
    // result.
    const std::string smile = "\xF0\x9F\x98\x80";   // U+1F600, a surrogate pair in UTF-16
    const std::string privateUse = "\xEE\x80\x80";  // U+E000
    struct Case {
        std::vector<std::string> input;
        bool caseSensitive;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"b", "_", "B", "a", "A"}, false, {"A", "a", "B", "b", "_"}},
        {{"b", "_", "B", "a", "A"}, true, {"A", "B", "_", "a", "b"}},
        {{"file9", "file10"}, false, {"file10", "file9"}},
        {{"file9", "file10"}, true, {"file10", "file9"}},
        {{"Docs", "docs", "DOCS"}, false, {"DOCS", "Docs", "docs"}},
        {{"ab", "a"}, true, {"a", "ab"}},
        {{privateUse, smile}, true, {smile, privateUse}},
        {{privateUse, smile}, false, {smile, privateUse}},
        {{"\xC3\xA9", "\xC3\x89", "f"}, false, {"f", "\xC3\x89", "\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NamesInPayloadOrder(c.input, c.caseSensitive), c.expected)
            << "caseSensitive=" << c.caseSensitive << " first=" << c.input.front();
    }
}

TEST(TreePayloadCodecTest, EncodesVarintsAndStringsAsLaidOut) {
    std::vector<Entry> many;
    // 128 is the first count that needs two varint bytes. Its low seven bits are 0, written as
    // 0x80 with the continuation bit, and then comes 0x01. They sit at offsets 6 and 7, after the
    // mark and the version.
    for (int i = 0; i < 128; ++i) many.push_back(Entry::Directory("d" + std::to_string(1000 + i), "H"));
    const Bytes payload = TreePayloadCodec::EncodePayload(many, true);
    EXPECT_EQ(payload[6], 0x80);
    EXPECT_EQ(payload[7], 0x01);
    EXPECT_EQ(TreePayloadCodec::TryGetEntryCount(payload), 128u);

    Bytes v;
    // 300 is 2 * 128 + 44: first 44 with the continuation bit, 0xAC, then 2. The function appends,
    // so the vector is cleared before the next value.
    TreePayloadCodec::AppendVarint32(v, 300);
    EXPECT_EQ(v, (Bytes{0xAC, 0x02}));
    v.clear();
    TreePayloadCodec::AppendVarint32(v, 0xFFFFFFFFu);
    // The largest 32-bit value takes four full groups of seven bits and a fifth byte with the
    // remaining four bits, 0x0F.
    EXPECT_EQ(v, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));

    const Bytes link = TreePayloadCodec::EncodePayload(std::vector<Entry>{Entry::Symlink("l", "unknown", "")}, true);
    // After the header and the count 1 come the kind 3 and three strings, each led by its length.
    // An empty target still writes its length byte 0, so the reader always finds three strings.
    const Bytes expected = {'K', 'T', 'R', 'E', 'E', 1, 1, 3, 1, 'l', 7, 'u', 'n', 'k', 'n', 'o', 'w', 'n', 0};
    EXPECT_EQ(link, expected);
}

TEST(TreePayloadCodecTest, DamagedPayloadsAreRefusedWithoutThrowing) {
    const Bytes good = TreePayloadCodec::EncodePayload(
        std::vector<Entry>{Entry::File("a", "H1", 1, 1), Entry::File("b", "H2", 2, 2), Entry::File("c", "H3", 3, 3)},
        true);

    // Cut inside the third entry: two entries come out, then the failure.
    Bytes cut(good.begin(), good.end() - 4);
    std::vector<Entry> out;
    // Entries decoded before the damage stay in the list, so a caller must go by the return value
    // and not by what the list holds.
    EXPECT_FALSE(TreePayloadCodec::TryEnumerateEntries(cut, out));
    EXPECT_EQ(out.size(), 2u);
    TreePayloadCodec::TreeEntryEnumerator memory(cut);
    TrickleStream trickle(cut, 1);
    TreePayloadCodec::TreeEntryStreamEnumerator stream(trickle, 4096);
    Entry e;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(memory.MoveNext(e));
        EXPECT_TRUE(stream.MoveNext(e));
    }
    EXPECT_FALSE(memory.MoveNext(e));
    EXPECT_TRUE(memory.Failed());
    // HeaderValid turns false on damage found later too, although this header was readable and two
    // entries had already come out.
    EXPECT_FALSE(memory.HeaderValid());
    // A failed MoveNext resets the caller's entry, so the second entry's values do not linger in
    // it.
    EXPECT_EQ(e, Entry{});
    EXPECT_FALSE(stream.MoveNext(e));
    EXPECT_TRUE(stream.Failed());

    // Version 2: every decoder refuses it, the count can still be read.
    Bytes v2 = good;
    // Offset 5 is the version byte, right after the five letters.
    v2[5] = 2;
    EXPECT_EQ(TreePayloadCodec::TryGetEntryCount(v2), 3u);
    out.clear();
    EXPECT_FALSE(TreePayloadCodec::TryEnumerateEntries(v2, out));
    TreePayloadCodec::TreeEntryEnumerator memoryV2(v2);
    EXPECT_FALSE(memoryV2.HeaderValid());
    EXPECT_TRUE(memoryV2.Failed());
    TrickleStream trickleV2(v2, 64);
    TreePayloadCodec::TreeEntryStreamEnumerator streamV2(trickleV2, 0);
    EXPECT_FALSE(streamV2.HeaderValid());
    EXPECT_FALSE(streamV2.MoveNext(e));

    // Unknown kind, impossible string length, short or foreign header.
    Bytes badKind = good;
    // The count 3 fits in one byte at offset 6, so offset 7 is the kind of the first entry. Damage
    // there means that no entry at all comes out.
    badKind[7] = 9;
    out.clear();
    EXPECT_FALSE(TreePayloadCodec::TryEnumerateEntries(badKind, out));
    EXPECT_TRUE(out.empty());
    // The length bytes decode to 0x7FFFFFFF, about two billion, with a single byte behind them.
    // The stream decoder has to refuse it as well, though it cannot see the total size in advance.
    const Bytes hugeString = {'K', 'T', 'R', 'E', 'E', 1, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'x'};
    EXPECT_FALSE(TreePayloadCodec::TryEnumerateEntries(hugeString, out));
    TrickleStream trickleHuge(hugeString, 5);
    TreePayloadCodec::TreeEntryStreamEnumerator streamHuge(trickleHuge, 0);
    EXPECT_FALSE(streamHuge.MoveNext(e));
    EXPECT_TRUE(streamHuge.Failed());
    EXPECT_FALSE(TreePayloadCodec::TryReadHeader(Bytes{'K', 'T', 'R', 'E', 'E'}));
    EXPECT_FALSE(TreePayloadCodec::TryReadHeader(Bytes{'K', 'T', 'R', 'E', 'X', 1, 0}));
    // Five varint bytes that each announce another one: a 32-bit count must have ended by the
    // fifth.
    EXPECT_FALSE(TreePayloadCodec::TryReadHeader(Bytes{'K', 'T', 'R', 'E', 'E', 1, 0x80, 0x80, 0x80, 0x80, 0x80}));
}

// A stream that notes when its end has been read, and can fail there, as the stream of a tree object
// whose payload is not its tree's does.
class EndCheckingStream final : public IReadStream {
public:
    EndCheckingStream(const Bytes& data, bool failAtEnd) : m_data(data), m_failAtEnd(failAtEnd) {}
    std::size_t Read(std::span<std::uint8_t> buffer, const CancellationToken&) override {
        const std::size_t n = std::min(buffer.size(), m_data.size() - m_pos);
        std::memcpy(buffer.data(), m_data.data() + m_pos, n);
        m_pos += n;
        // A zero-byte read counts as the end only if the caller offered room. Handing out the last
        // bytes does not set the flag; one more read is needed, and that read is where the failure
        // is thrown.
        if (n == 0 && !buffer.empty()) {
            EndRead = true;
            if (m_failAtEnd) throw IoError("the end check failed");
        }
        return n;
    }
    bool EndRead = false;

private:
    const Bytes& m_data;
    bool m_failAtEnd;
    std::size_t m_pos = 0;
};

// The stream decoder reads its stream to the end before it hands out the last entry (before the
// constructor returns, for a tree without entries), so a check that a stream makes at its end
// cannot be skipped by a reader that stops after the last entry; a byte after the last entry makes
// the payload malformed there. The decoder in memory still ignores such bytes.
TEST(TreePayloadCodecTest, TheStreamDecoderReadsToTheEndBeforeTheLastEntry) {
    // No entries, a single entry that is also the last, and several: the end is reached at a
    // different call in each case.
    for (std::size_t count : {0u, 1u, 3u}) {
        SCOPED_TRACE(count);
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < count; ++i) entries.push_back(Entry::File("f" + std::to_string(i), "H", 1, 1));
        const Bytes payload = TreePayloadCodec::EncodePayload(entries, true);
        Entry e;
        {
            EndCheckingStream stream(payload, false);
            TreePayloadCodec::TreeEntryStreamEnumerator decoder(stream, 0);
            for (std::size_t i = 0; i < count; ++i) {
                // Still false just before the call for the last entry, so the end read happens
                // inside that call. With no entries the loop is skipped and the constructor alone
                // must have reached the end.
                EXPECT_FALSE(stream.EndRead);
                EXPECT_TRUE(decoder.MoveNext(e));
            }
            EXPECT_TRUE(stream.EndRead);
            EXPECT_FALSE(decoder.MoveNext(e));
            EXPECT_FALSE(decoder.Failed());
        }
        {
            EndCheckingStream stream(payload, true);
            // The decoder is built inside the lambda because with no entries it is the constructor
            // that throws. That happens outside the inner try, so the count below is compared only
            // for 1 and 3 entries; for 3, two were handed out.
            auto decode = [&] {
                TreePayloadCodec::TreeEntryStreamEnumerator decoder(stream, 0);
                std::size_t handedOut = 0;
                try {
                    while (decoder.MoveNext(e)) ++handedOut;
                } catch (const IoError&) {
                    EXPECT_EQ(handedOut + 1, count);  // every entry but the last
                    throw;
                }
            };
            EXPECT_THROW(decode(), IoError);
        }
        {
            Bytes trailing = payload;
            trailing.push_back(0);
            EndCheckingStream stream(trailing, false);
            TreePayloadCodec::TreeEntryStreamEnumerator decoder(stream, 0);
            // Written as i + 1 < count because count - 1 would wrap around for an unsigned 0. With
            // 3 entries two are accepted, and the third is refused because of the byte behind it.
            for (std::size_t i = 0; i + 1 < count; ++i) EXPECT_TRUE(decoder.MoveNext(e));
            EXPECT_FALSE(decoder.MoveNext(e));
            EXPECT_TRUE(decoder.Failed());
            std::vector<Entry> out;
            EXPECT_TRUE(TreePayloadCodec::TryEnumerateEntries(trailing, out));
            EXPECT_EQ(out.size(), count);
        }
    }
}

// The one invalid byte 0xFF becomes one U+FFFD, three bytes in UTF-8, and the letters on either
// side survive. Decoding goes on instead of refusing the payload.
TEST(TreePayloadCodecTest, InvalidUtf8DecodesToReplacementCharacter) {
    const Bytes payload = {'K', 'T', 'R', 'E', 'E', 1, 1, 2, 3, 'a', 0xFF, 'b', 1, 'H'};
    const auto decoded = DecodeAll(payload);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].Name, "a\xEF\xBF\xBD" "b");
}

TEST(TreePayloadCodecTest, UnknownKindCannotBeEncoded) {
    Entry bad = Entry::Directory("x", "H");
    // A cast is needed to get a value outside the named kinds. The encoder throws on it, in
    // contrast to the decoders, which return false for an unknown kind.
    bad.Kind = static_cast<TreeEntryKind>(7);
    try {
        TreePayloadCodec::EncodePayload(std::vector<Entry>{bad}, true);
        FAIL() << "expected an error";
    } catch (const InvalidOperationError& ex) {
        EXPECT_STREQ(ex.what(), "Unknown tree entry kind '7'.");
    }
}

TEST(SpillableTreePayloadWriterTest, SpillsWhenTheThresholdIsPassedAndKeepsBytesAndHash) {
    test::TempDir dir;
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    // The hasher belongs to the caller and is only pointed to, so it must outlive the writer. The
    // threshold is 10 bytes.
    SpillableTreePayloadWriter writer(&hasher, dir / "spool", 10);
    writer.WriteAscii("KTREE\x01\x00");  // 6 bytes: the string_view stops at the NUL
    writer.WriteByte(0);
    EXPECT_FALSE(writer.HasSpilled());
    ASSERT_TRUE(writer.GetInlinePayload().has_value());
    writer.WriteInt64LE(0x0102030405060708LL);  // 7 + 8 > 10: spills
    EXPECT_TRUE(writer.HasSpilled());
    EXPECT_FALSE(writer.GetInlinePayload().has_value());
    // The file is read after Dispose, so disposing must leave it in place; removing it is up to
    // the caller. Only the prefix and the length of its name are checked: 36 characters follow
    // "ktree_".
    const std::string path = writer.SpoolFilePath();
    writer.Dispose();
    EXPECT_EQ(path.rfind(dir / "spool/ktree_", 0), 0u) << path;
    EXPECT_EQ(path.size(), (dir / "spool/ktree_").size() + 32 + 4);

    // The explicit lengths keep the NUL byte in the string. The integer is stored with its lowest
    // byte first, so 0x08 leads.
    const std::string expected = std::string("KTREE\x01\x00", 7) + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    EXPECT_EQ(test::ReadFile(path), expected);
    EXPECT_EQ(writer.BytesWritten(), 15);
    // The hash and the count cover the 7 bytes written before the spill as well as the 8 that
    // caused it.
    EXPECT_EQ(hasher.FinalizeHexAndReset(), Blake3HashCalculator::HashHex(expected));
}

TEST(SpillableTreePayloadWriterTest, WritesTheSamePayloadAsTheEncoderOnEitherSideOfTheThreshold) {
    test::TempDir dir;
    std::vector<Entry> entries;
    for (int i = 0; i < 3000; ++i) {
        // Starting at 100000 gives each number six digits, so counting up is also name order. The
        // writer needs that, as it writes entries in the order they come.
        entries.push_back(Entry::File("file-" + std::to_string(100000 + i), std::string(64, 'E'), i, i * 7));
    }
    const Bytes encoded = TreePayloadCodec::EncodePayload(entries, true);
    // The threshold is inclusive: a payload of exactly that size stays in memory, and one byte
    // less of room sends it to a file. Bytes and hash must be the same either way.
    for (std::int64_t threshold : {static_cast<std::int64_t>(encoded.size()), static_cast<std::int64_t>(encoded.size()) - 1}) {
        Blake3HashCalculator::Blake3IncrementalHasher hasher;
        SpillableTreePayloadWriter writer(&hasher, dir / "spool", threshold);
        // The entry count comes before the entries in the format, so it has to be known before the
        // first one is written.
        writer.WriteHeader(static_cast<std::uint32_t>(entries.size()));
        for (const auto& e : entries) writer.WriteEntry(e);  // already in name order
        EXPECT_EQ(hasher.FinalizeHexAndReset(), Blake3HashCalculator::HashHex(encoded));
        if (threshold == static_cast<std::int64_t>(encoded.size())) {
            ASSERT_FALSE(writer.HasSpilled());
            EXPECT_EQ(writer.TakeInlinePayload(), encoded);
        } else {
            ASSERT_TRUE(writer.HasSpilled());
            const std::string spooled = test::ReadFile(writer.SpoolFilePath());
            EXPECT_EQ(spooled, std::string(encoded.begin(), encoded.end()));
        }
    }
}

TEST(SpillableTreePayloadWriterTest, RefusesMissingArguments) {
    Blake3HashCalculator::Blake3IncrementalHasher hasher;
    EXPECT_THROW(SpillableTreePayloadWriter(nullptr, "/tmp/x", 10), ArgumentNullError);
    // A path of blanks counts as missing, just like a null hasher.
    EXPECT_THROW(SpillableTreePayloadWriter(&hasher, " ", 10), ArgumentNullError);
}

} // namespace
} // namespace kavel
