/*
 * Checks the text and path rules behind the compare views: byte counts as words, prefixes as
 * typed, relative paths for display and for the command line, and the resolving of a relative path
 * against a workspace root. Most checks are tables run in a loop, with the input printed on
 * failure. They work on text alone; only the file size test reads real files, from a TempDir. A
 * thread through them is the backslash, which is an ordinary name character in stored paths but
 * still separates segments when a path is searched for "..".
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <optional>

#include "gui/Views/Compare/ComparePathRules.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui {
namespace {

// Decodes UTF-8. An empty literal compares equal to a null QString, so the tables can write ""
// where the code returns QString().
QString Q(const char* text) { return QString::fromUtf8(text); }

// Numbers are rounded to two decimals: 1234567 / 1048576 is 1.177, shown as "1.18 MB". The unit is
// chosen before rounding, so 1048575 stays "1024 KB". Only plain bytes get a thousands separator,
// TB is the last unit however large the number, and a negative count is printed bare, without unit
// or separator.
TEST(ComparePathRulesTest, FormatBytes) {
    const struct {
        std::int64_t Bytes;
        const char* Text;
    } cases[] = {{0, "0 B"},
                 {1, "1 B"},
                 {1023, "1,023 B"},
                 {1024, "1 KB"},
                 {1536, "1.5 KB"},
                 {1234567, "1.18 MB"},
                 {1048575, "1024 KB"},
                 {1048576, "1 MB"},
                 {1073741824, "1 GB"},
                 {1099511627776, "1 TB"},
                 {5 * 1099511627776 * 1024, "5120 TB"},
                 {-5, "-5"},
                 {-12345, "-12345"}};
    for (const auto& c : cases) EXPECT_EQ(ComparePathRules::FormatBytes(c.Bytes), Q(c.Text)) << c.Bytes;
}

// A typed prefix loses its leading slashes or one leading "./" or ".\", and nothing more: "./.\a"
// keeps its second dot segment. Blanks around a name stay, since they may belong to it, but a
// prefix of blanks alone counts as empty.
TEST(ComparePathRulesTest, TypedPrefixesKeepTheirBackslashesAndDataPathsStayAsWritten) {
    const struct {
        const char* Text;
        const char* Prefix;
    } prefixes[] = {{"./src\\lib\\", "src\\lib\\"}, {"/src", "src"}, {"//src/", "src/"}, {".", ""}, {"./", ""},
                    {".\\", ""}, {"./.\\a", ".\\a"}, {"dir\\sub", "dir\\sub"}, {"src", "src"}, {" src ", " src "},
                    {"", ""}, {"   ", ""}};
    for (const auto& c : prefixes) EXPECT_EQ(ComparePathRules::NormalizePrefixForCli(Q(c.Text)), Q(c.Prefix)) << c.Text;
    EXPECT_EQ(ComparePathRules::NormalizePrefixForCli(std::nullopt), QString());

    // Here both separators split the path, so "..\x" is caught as well as "a/../b".
    for (const char* text : {"a/../b", "..\\x", "..", "a/..", "x\\..\\y"}) {
        EXPECT_TRUE(ComparePathRules::ContainsDotDotSegment(Q(text))) << text;
    }
    // A segment must be exactly two dots. Three dots, dots inside a name, or a blank beside them
    // make it an ordinary name.
    for (const char* text : {"a/.../b", " ..", ".. ", "a..b", "", "./a"}) {
        EXPECT_FALSE(ComparePathRules::ContainsDotDotSegment(Q(text))) << text;
    }

    // Paths from a snapshot or from kavel: only leading '/' go; '\' is a name character.
    EXPECT_EQ(ComparePathRules::NormalizeRelForDisplay(Q("//src/a.txt")), Q("src/a.txt"));
    EXPECT_EQ(ComparePathRules::NormalizeRelForDisplay(Q(" a\\b.txt")), Q(" a\\b.txt"));
    EXPECT_EQ(ComparePathRules::NormalizeRelPathForCli(Q("  ")), QString());
    EXPECT_EQ(ComparePathRules::GetDisplayFileName(Q("src/a.txt")), Q("a.txt"));
    // The name is what follows the last '/', so a path that ends in one has no name.
    EXPECT_EQ(ComparePathRules::GetDisplayFileName(Q("src/")), QString());
    EXPECT_EQ(ComparePathRules::GetDisplayFileName(Q("a\\b")), Q("a\\b"));
    EXPECT_EQ(ComparePathRules::GetDisplayFileName(std::nullopt), QString());
    EXPECT_EQ(ComparePathRules::EnsureTrailingSlash(Q("src/ui")), Q("src/ui/"));
    EXPECT_EQ(ComparePathRules::EnsureTrailingSlash(Q("src/ui/")), Q("src/ui/"));
}

// The result is worked out from the text: the root is never created on disk here. Segments are
// resolved one by one, so "a/../b.txt" ends at "/b.txt", while "a/../../outside.txt" climbs above
// the root and gives nullopt. A leading '/' does not make the path absolute; "/etc/passwd" lands
// below the root.
TEST(ComparePathRulesTest, ResolvesOnlyPathsInsideTheWorkspace) {
    kavel::test::TempDir dir;
    const QString base = QString::fromStdString(dir.Path());
    // The capital letter matters: the cases with "../work" and "../WORK" differ from this name
    // only in case and must still count as outside.
    const QString root = base + Q("/Work");
    const struct {
        const char* Relative;
        const char* Full;  // below root; null: outside
    } cases[] = {
        {"", ""},
        {"a.txt", "/a.txt"},
        {"a/../b.txt", "/b.txt"},
        {"/etc/passwd", "/etc/passwd"},
        {"./d/./x", "/d/x"},
        {"d/", "/d"},
        {"a\\..\\..\\x", "/a\\..\\..\\x"},  // one name
        {"..", nullptr},
        {"../outside.txt", nullptr},
        {"a/../../outside.txt", nullptr},
        {"../Workshop/a.txt", nullptr},  // a sibling that starts like the root
        {"../work/a.txt", nullptr},      // a sibling that differs only in case
        {"../WORK", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<QString> full = ComparePathRules::TryResolveWorkspacePathSafe(root, Q(c.Relative));
        if (c.Full == nullptr) {
            EXPECT_EQ(full, std::nullopt) << c.Relative;
        } else {
            // An empty relative path gives the root itself, without a trailing slash.
            EXPECT_EQ(full, root + Q(c.Full)) << c.Relative;
        }
    }
    // A root that already ends in '/' must not lead to a doubled slash.
    EXPECT_EQ(ComparePathRules::TryResolveWorkspacePathSafe(root + Q("/"), Q("a")), root + Q("/a"));
    EXPECT_EQ(ComparePathRules::TryResolveWorkspacePathSafe(root, std::nullopt), root);
    EXPECT_EQ(ComparePathRules::TryResolveWorkspacePathSafe(Q(" "), Q("a")), std::nullopt);
    // The file system root is its own separator, so the inside check cannot simply look for the
    // root followed by another '/'.
    EXPECT_EQ(ComparePathRules::TryResolveWorkspacePathSafe(Q("/"), Q("a/b")), Q("/a/b"));
}

// An empty file has size 0, which must stay distinct from nullopt, the answer for a folder, a
// missing file or an empty path.
TEST(ComparePathRulesTest, FileSizes) {
    kavel::test::TempDir dir;
    kavel::test::WriteFile(dir / "a.txt", "hello");
    kavel::test::WriteFile(dir / "d/x", "");
    const QString base = QString::fromStdString(dir.Path());
    EXPECT_EQ(ComparePathRules::TryGetFileSizeBytes(base + Q("/a.txt")), 5);
    EXPECT_EQ(ComparePathRules::TryGetFileSizeBytes(base + Q("/d/x")), 0);
    EXPECT_EQ(ComparePathRules::TryGetFileSizeBytes(base + Q("/d")), std::nullopt);
    EXPECT_EQ(ComparePathRules::TryGetFileSizeBytes(base + Q("/missing")), std::nullopt);
    EXPECT_EQ(ComparePathRules::TryGetFileSizeBytes(QString()), std::nullopt);
}

} // namespace
} // namespace kavel::gui
