/*
 * Tests the GUI's reader of binary tree payloads against the core's writer. Encode produces real
 * payloads, and Decode walks one to the end and gathers the entries with both status flags. The
 * malformed cases are made by patching or cutting a real payload or by spelling out header bytes,
 * and show that bad data ends the walk through a flag, not an exception.
 */
#include "gui/Services/KTreeCodec.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

QByteArray Encode(const std::vector<TreePayloadCodec::TreeEntry>& entries) {
    const auto bytes = TreePayloadCodec::EncodePayload(entries, true);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Valid tells whether the header was accepted, Failed whether reading stopped on bad data. Both
// can be true: a good header may be followed by a broken entry.
struct Walk {
    QList<KTreeCodec::TreeEntry> Entries;
    bool Valid = false;
    bool Failed = false;
};

Walk Decode(const QByteArray& payload) {
    KTreeCodec::TreeEntryEnumerator enumerator(payload);
    Walk walk{{}, enumerator.IsValid(), false};
    KTreeCodec::TreeEntry entry;
    while (enumerator.MoveNext(entry)) walk.Entries.append(entry);
    // Has a meaning only after the loop, since MoveNext returns false both at the proper end and
    // on an error.
    walk.Failed = enumerator.HasFailed();
    return walk;
}

TEST(KTreeCodecTest, DecodesWhatTheWriterWrites) {
    const QString hash(64, QLatin1Char('A'));
    const auto payload = Encode({TreePayloadCodec::TreeEntry::File("b.txt", hash.toStdString(), 12, 638000000000000000),
                                 TreePayloadCodec::TreeEntry::Directory("", hash.toStdString()),
                                 TreePayloadCodec::TreeEntry::Symlink("link", "file", "")});
    // Reading stops after the counted entries, so bytes behind them are no failure.
    const auto walk = Decode(payload + QByteArray("trailing bytes"));
    EXPECT_TRUE(walk.Valid);
    EXPECT_FALSE(walk.Failed);
    ASSERT_EQ(walk.Entries.size(), 3);
    // The entries were handed over with b.txt first, but come back with the empty path ahead of
    // it. The kinds are 1 for a file, 2 for a directory and 3 for a symlink.
    EXPECT_EQ(walk.Entries[0], (KTreeCodec::TreeEntry{2, "", hash, std::nullopt, 0, 0}));
    EXPECT_EQ(walk.Entries[1], (KTreeCodec::TreeEntry{1, "b.txt", hash, std::nullopt, 12, 638000000000000000}));
    EXPECT_EQ(walk.Entries[2], (KTreeCodec::TreeEntry{3, "link", "file", QString(""), 0, 0}));
}

TEST(KTreeCodecTest, MalformedPayloadsStopWithoutThrowing) {
    const QByteArray file = Encode({TreePayloadCodec::TreeEntry::File("a", "H", 1, 2)});
    // The header is seven bytes here: five of magic, one of version and one of count. Replacing it
    // keeps the single entry but announces two, so the second read runs out of data.
    const QByteArray oneEntryCountTwo = QByteArray("KTREE\x01\x02", 7) + file.mid(7);
    QByteArray unknownKind = file;
    // Index 7 is the first byte after the header, the kind of the first entry.
    unknownKind[7] = 4;
    const struct {
        const char* name;
        QByteArray payload;
        bool valid;
        int entries;
        bool failed;
    } cases[] = {
        {"empty", QByteArray(), false, 0, true},
        {"five bytes", QByteArray("KTREE"), false, 0, true},
        {"other magic", QByteArray("KTREX\x01\x00", 7), false, 0, true},
        {"version 2", QByteArray("KTREE\x02\x00", 7), false, 0, true},
        {"count 0", QByteArray("KTREE\x01\x00", 7), true, 0, false},
        {"negative count", QByteArray("KTREE\x01\x80\x80\x80\x80\x08", 11), true, 0, false},
        {"count overlong", QByteArray("KTREE\x01\xff\xff\xff\xff\xff", 11), false, 0, true},
        {"count 2, one entry", oneEntryCountTwo, true, 1, true},
        {"kind 4", unknownKind, true, 0, true},
        {"cut in the ticks", file.left(file.size() - 3), true, 0, true},
    };
    // The count holds seven bits per byte, with the high bit meaning that more follows. 80 80 80
    // 80 08 is 8 shifted by 28, the lowest 32-bit int, and a negative count simply gives no
    // entries. Five ff bytes do not end within the five a 32-bit value may take, so the header
    // itself is refused. An entry cut short is not returned in part.
    for (const auto& c : cases) {
        const auto walk = Decode(c.payload);
        EXPECT_EQ(walk.Valid, c.valid) << c.name;  // after the header check
        EXPECT_EQ(walk.Entries.size(), c.entries) << c.name;
        EXPECT_EQ(walk.Failed, c.failed) << c.name;
    }
}

} // namespace
} // namespace kavel::gui::test
