// The compact rows of a listed folder: rows built from payload offsets, and the search over stored
// names, which must follow the presenter's text rule exactly.
#include <gtest/gtest.h>

#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "gui/Views/Interaction/FilesTabPresenter.h"
#include "gui/Views/Interaction/ListedFolder.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {
namespace {

using Entry = TreePayloadCodec::TreeEntry;

QByteArray Payload(const std::vector<Entry>& entries) {
    const auto bytes = TreePayloadCodec::EncodePayload(entries, true);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The offset of every entry, in payload order.
std::vector<std::int64_t> Offsets(const ListedFolder& folder) {
    std::vector<std::int64_t> offsets;
    TreePayloadCodec::TreeEntryEnumerator entries(folder.Bytes());
    TreePayloadCodec::TreeEntryRef entry;
    for (std::size_t offset = entries.Offset(); entries.MoveNext(entry); offset = entries.Offset()) {
        offsets.push_back(static_cast<std::int64_t>(offset));
    }
    return offsets;
}

TEST(ListedFolderTest, RowsAreBuiltFromTheirEntryOffsets) {
    const std::string hash(64, 'A');
    const ListedFolder folder(Payload({Entry::File("a.c", hash, 1536, 1), Entry::Symlink("lnk", "file", "a.c"),
                                       Entry::Directory("sub", hash)}),
                              "src/lib");
    const auto offsets = Offsets(folder);
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(folder.EntryAt(offsets[0]), FileListEntryView::FromFile("src/lib/a.c", 1536));
    EXPECT_EQ(folder.EntryAt(offsets[0]).SizeText(), "1.5 KB");
    EXPECT_EQ(folder.EntryAt(offsets[1]), FileListEntryView::FromSymlink("src/lib/lnk"));
    EXPECT_EQ(folder.NameAt(offsets[1]), "lnk");
    // A folder entry, an offset inside an entry or outside the payload gives an empty row.
    for (const std::int64_t offset : {offsets[2], offsets[0] + 1, std::int64_t{-1}, std::int64_t{1} << 40}) {
        EXPECT_EQ(folder.EntryAt(offset), FileListEntryView()) << offset;
    }
    // At the root the path is the name alone.
    const ListedFolder root(Payload({Entry::File("a.c", hash, 1, 1)}), QString());
    EXPECT_EQ(root.EntryAt(Offsets(root)[0]).RelativePath(), "a.c");
}

TEST(ListedFolderTest, StoredNameSearchFollowsTheTextRule) {
    // Names as stored (UTF-8, one ill-formed), searched with ASCII and non-ASCII texts.
    const std::vector<std::string> names = {"annual_Report.pdf", "notes.txt", "", "\xC3\x84rger.txt",
                                            "\xE2\x84\xAA" "elvin.txt", "caf\xC3\xA9", "bad\xFF" "name"};
    const QStringList searches = {"", "  ", "REPORT", "report.", "t", " .TXT ", "ä", "Ä", "k", "KELVIN",
                                  "\u212A", "É", "\uFFFD", "bad", "x"};
    for (const QString& search : searches) {
        const NameSearch needle(search);
        for (const std::string& name : names) {
            const bool expected = FilesTabPresenter::MatchesSearch(ListedFolder::NameText(name), search);
            EXPECT_EQ(needle.Matches(name), expected) << search.toStdString() << " in " << name;
        }
        EXPECT_EQ(needle.MatchesAll(), search.trimmed().isEmpty());
    }
    EXPECT_EQ(ListedFolder::NameText("bad\xFF" "name"), QString::fromUtf8("bad\xEF\xBF\xBDname"));
}

} // namespace
} // namespace kavel::gui::test
