// A name (a file, a folder, the workspace's own path, a space, a selector, a typed argument) that
// holds a control character, a byte that is not UTF-8 or a backslash, or that begins with a double
// quote, reaches the terminal quoted: in double quotes with C escapes, so that ESC[31m never turns
// the terminal red, a newline in a name never forges a line of the output, and no two names print
// alike. Another name prints as it always did; --json keeps every name of a snapshot exactly, and
// 'note show' writes the note as the user wrote it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/Common/Text/TextUtil.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

const std::string kRed = "\x1B[31mred";           // an escape sequence that colours the terminal
const std::string kForged = "line1\nfake line";   // a newline: "fake line" would stand as a line
const std::string kCsi = "csi\xC2\x9B" "1m";      // the C1 control CSI, in UTF-8

// What each shows as.
const std::string kRedShown = "\"\\033[31mred\"";
const std::string kForgedShown = "\"line1\\nfake line\"";
const std::string kCsiShown = "\"csi\\302\\2331m\"";

// The first control character in text that would reach the terminal (any byte below 0x20 but the
// line break, DEL, a C1 control in UTF-8) or byte that is not UTF-8 (a lone 0x9B is CSI to an 8-bit
// terminal), described, or "" when there is none; and whether a line of text begins with
// "fake line", which only a newline in a name printed raw can make.
std::string TerminalFault(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) {
            return "control byte " + std::to_string(byte) + " at " + std::to_string(i);
        }
        if (byte >= 0x80) {
            std::size_t next = i;
            if (!TextUtil::TryDecodeNext(text, next)) {
                return "a byte that is not UTF-8 (" + std::to_string(byte) + ") at " + std::to_string(i);
            }
            i = next - 1;
        }
    }
    if (text.starts_with("fake line") || text.find("\nfake line") != std::string::npos) return "a forged line";
    return {};
}

// Both streams of a run are safe for a terminal.
void ExpectTerminalSafe(const RunResult& r, const std::string& what) {
    EXPECT_EQ(TerminalFault(r.out), "") << what << " (standard output):\n" << r.out;
    EXPECT_EQ(TerminalFault(r.err), "") << what << " (standard error):\n" << r.err;
}

class TerminalNamesEndToEndTest : public WorkspaceFixture {
protected:
    // A file for each kind of control character, and one plain file.
    void WriteNamedFiles(const std::string& content) const {
        for (const std::string& name : {kRed, kForged, kCsi, std::string("plain.txt")}) WriteFile(m_ws / name, content);
    }
};

TEST_F(TerminalNamesEndToEndTest, DiffListsNamesQuotedAndJsonKeepsThemExact) {
    WriteNamedFiles("one\n");
    SaveOk();
    WriteNamedFiles("two\n");

    auto r = Kavel({"diff", "@0", "."});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectTerminalSafe(r, "diff @0 .");
    for (const std::string& shown : {kRedShown, kForgedShown, kCsiShown, std::string("plain.txt")}) {
        EXPECT_NE(r.out.find("\n    * " + shown + "\n"), std::string::npos) << shown << "\n" << r.out;
    }

    // JSON escapes control characters its own way: the names exactly.
    r = Kavel({"diff", "@0", ".", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& json : {std::string("\"\\u001B[31mred\""), std::string("\"line1\\nfake line\""),
                                    std::string("\"csi\\u009B1m\""), std::string("\"plain.txt\"")}) {
        EXPECT_NE(r.out.find(json), std::string::npos) << json << "\n" << r.out;
    }
}

// Names that spell what another name shows as, beside that other name; and what each shows as.
struct LookAlike {
    std::string name;
    std::string shown;
};

const LookAlike kLookAlikes[] = {
    {"\"a\\nb\"", "\"\\\"a\\\\nb\\\"\""},
    {"a\nb", "\"a\\nb\""},
    {"\"r\\033[31m\"", "\"\\\"r\\\\033[31m\\\"\""},
    {"r\x1B[31m", "\"r\\033[31m\""},
    {"\"t\\tb\"", "\"\\\"t\\\\tb\\\"\""},
    {"t\tb", "\"t\\tb\""},
    {"\"\\302\\233c\"", "\"\\\"\\\\302\\\\233c\\\"\""},
    {"\xC2\x9B" "c", "\"\\302\\233c\""},
    {"\"q", "\"\\\"q\""},
    {"b\\s", "\"b\\\\s\""},
    {"say \"hi\"", "say \"hi\""},
};

// Two different names never print the same line: in diff's listing, in validate's findings.
TEST_F(TerminalNamesEndToEndTest, LookAlikeNamesPrintAsDifferentLines) {
    for (const auto& n : kLookAlikes) WriteFile(m_ws / n.name, "one " + n.name);
    SaveOk();
    for (const auto& n : kLookAlikes) WriteFile(m_ws / n.name, "two " + n.name);

    auto r = Kavel({"diff", "@0", "."});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectTerminalSafe(r, "diff @0 .");
    for (const auto& n : kLookAlikes) {
        EXPECT_NE(r.out.find("\n    * " + n.shown + "\n"), std::string::npos) << n.shown << "\n" << r.out;
    }

    // Every stored file fails validation once its content is gone: one finding per name.
    Shell("find .kavel/store/cas -name '*.zst' -delete");
    r = Kavel({"validate", "@0"});
    EXPECT_EQ(r.exitCode, 6) << r.err;
    ExpectTerminalSafe(r, "validate @0");
    for (const auto& n : kLookAlikes) {
        EXPECT_NE(r.out.find("\n    - " + n.shown + ": ReadError ("), std::string::npos) << n.shown << "\n" << r.out;
    }
}

// A typed argument is a name: 'history show' names the selector it did not find as it was typed.
TEST_F(TerminalNamesEndToEndTest, HistoryShowNamesTheSelectorItDidNotFind) {
    WriteFile(m_ws / "plain.txt", "one\n");
    SaveOk();
    const struct {
        std::string selector;
        std::string said;
    } cases[] = {
        {"a\x9B[2Jb", "Snapshot \"a\\233[2Jb\" was not found.\n"},
        {"a" + kRed, "Snapshot \"a\\033[31mred\" was not found.\n"},
        {"a\\b", "Snapshot \"a\\\\b\" was not found.\n"},
        {"nosuch", "Snapshot 'nosuch' was not found.\n"},
    };
    for (const auto& c : cases) {
        auto r = Kavel({"history", "show", c.selector});
        EXPECT_EQ(r.exitCode, 4) << r.err;
        ExpectTerminalSafe(r, "history show " + c.said);
        EXPECT_EQ(r.err, c.said);
    }
}

TEST_F(TerminalNamesEndToEndTest, AScopedSaveShowsThePathsItReadQuotedInItsListsAndItsProgress) {
    WriteFile(m_ws / "plain.txt", "base\n");
    SaveOk();
    WriteFile(m_ws / (kForged + "/a.txt"), "new\n");
    WriteFile(m_ws / kRed, "new\n");

    auto r = Save({"--dir", kForged, "--file", kRed});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectTerminalSafe(r, "save --dir --file");
    EXPECT_NE(r.out.find("SavedDirs   :\n  - " + kForgedShown + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SavedFiles  :\n  - " + kRedShown + "\n"), std::string::npos) << r.out;
    // The progress line (whole lines, standard error being redirected) names the file it reads.
    EXPECT_NE(r.err.find("  \"line1\\nfake line/a.txt\""), std::string::npos) << r.err;

    // Whatever the save says of a path below a file (that it deletes it, or that it is nowhere), the
    // path shows quoted.
    r = Save({"--file", kRed + "/x"});
    ExpectTerminalSafe(r, "save --file <file>/x");
    EXPECT_NE((r.out + r.err).find("\"\\033[31mred/x\""), std::string::npos) << r.out << r.err;

    // A path that is nowhere: the message names it in its quoted form, in place of its quotes.
    r = Save({"--file", "nothere\x1Bx"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ExpectTerminalSafe(r, "save --file <nowhere>");
    EXPECT_NE(r.err.find("\n\"nothere\\033x\" is neither in the working folder nor in the base snapshot.\n"),
              std::string::npos)
        << r.err;
}

TEST_F(TerminalNamesEndToEndTest, AnErrorThatQuotesAPathIsOneQuotedLineWithItsExitCode) {
    WriteFile(m_ws / kForged, "a file\n");
    WriteFile(m_ws / "plain.txt", "base\n");
    SaveOk();

    // The message as a whole is one quoted line; the exit code is still chosen by its words.
    auto r = Save({"--file", ".kavel/" + kRed});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    ExpectTerminalSafe(r, "save --file under .kavel");
    EXPECT_NE(r.err.find("\nError:\n\"Scoped path is under .kavel and is not allowed: '.kavel/\\033[31mred'\"\n"),
              std::string::npos)
        << r.err;

    r = Save({"--dir", kForged});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ExpectTerminalSafe(r, "save --dir <a file>");
    EXPECT_NE(r.err.find("\"Scoped directory path points to a file. Use --file instead: 'line1\\nfake line'\"\n"),
              std::string::npos)
        << r.err;

    // A selector, an unknown argument and an unknown command word, as typed.
    r = Kavel({"diff", "@0", "nosuch" + kRed});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    ExpectTerminalSafe(r, "diff @0 <selector>");
    EXPECT_NE(r.err.find("nosuch\\033[31mred"), std::string::npos) << r.err;
    r = Save({"--" + kForged});
    EXPECT_EQ(r.exitCode, 2);
    ExpectTerminalSafe(r, "save --<argument>");
    EXPECT_NE(r.err.find("Error: Unknown argument \"--line1\\nfake line\".\n"), std::string::npos) << r.err;
    r = Kavel({kRed});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Unknown command: " + kRedShown + "\n");

    // Without a control character the message is what it always was.
    r = Save({"--dir", "plain.txt"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("\nError:\nScoped directory path points to a file. Use --file instead: 'plain.txt'\n"),
              std::string::npos)
        << r.err;
}

TEST_F(TerminalNamesEndToEndTest, NotesAndHistoryShowNamesQuotedAndTheNoteAsWritten) {
    const std::string title = "\x1B[31mTitle\nfake line";
    WriteFile(m_ws / "plain.txt", "one\n");
    auto r = Save({"-m", title});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string id = TrimNewline(Kavel({"history", "resolve", "@0"}).out);
    // A folder of the space that holds a note is listed by its name, whatever made it.
    WriteFile(m_ws / (".kavel/snapshots/main/" + kRed + "/note.md"), "hand-made\n");

    r = Kavel({"note"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectTerminalSafe(r, "note");
    EXPECT_EQ(r.out, id + "\n" + kRedShown + "\n");
    r = Kavel({"history", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectTerminalSafe(r, "history list");

    // The note is the user's own text.
    r = Kavel({"note", "@0", "show"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "\x1B[31mTitle\r\nfake line\n");
}

TEST_F(TerminalNamesEndToEndTest, SpacesShowTheCurrentSpaceQuoted) {
    ASSERT_EQ(Kavel({"space", "create", "work"}).exitCode, 0);
    WriteFile(m_ws / ".kavel/snapshots/current", kRed);

    auto r = Kavel({"space", "current"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kRedShown + "\n");
    r = Kavel({"space", "list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "  main\n  work\n");
    r = Kavel({"space", kForged});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "unknown subcommand: " + kForgedShown + "\n");
    r = Save();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "Error: Invalid space name " + kRedShown + ".\n       Space name must match: [a-z][a-z0-9_-]{0,63}\n");
}

// A workspace folder: its name, what its path shows as after the folder above it, and what --json
// writes of it (JSON is UTF-8: a byte that is not UTF-8 becomes U+FFFD).
struct WorkspaceFolderCase {
    const char* label;
    std::string name;
    std::string shownAfterBase;
    std::string jsonAfterBase;
};

void PrintTo(const WorkspaceFolderCase& c, std::ostream* os) { *os << c.label; }

class TerminalNamesWorkspacePathEndToEndTest : public ::testing::TestWithParam<WorkspaceFolderCase> {};

// The workspace's own path is a name too: every line that shows it.
TEST_P(TerminalNamesWorkspacePathEndToEndTest, EveryCommandKeepsControlCharactersOffTheTerminal) {
    const WorkspaceFolderCase& c = GetParam();
    TempDir base;
    const std::string root = base / c.name;
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    RunOptions options;
    options.cwd = root;
    options.timeoutSeconds = 120;
    auto kavel = [&](const std::vector<std::string>& args) { return RunKavel(args, options); };
    const std::string rootShown = "\"" + base.Path() + c.shownAfterBase;

    auto r = kavel({"init"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Kavel workspace initialized.\nRoot : " + rootShown + "\n");
    WriteFile(root + "/.kavel/activity/settings.json", "{\"enabled\": true}");
    for (const std::string& name : {kRed, kForged, kCsi, std::string("plain.txt")}) WriteFile(root + "/" + name, "one\n");
    WriteFile(root + "/" + kRed + "dir/inner.txt", "one\n");
    ASSERT_EQ(kavel({"save", "-m", kRed}).exitCode, 0);
    ASSERT_EQ(kavel({"space", "create", "work"}).exitCode, 0);
    for (const std::string& name : {kRed, kForged}) WriteFile(root + "/" + name, "two\n");
    ASSERT_EQ(kavel({"save"}).exitCode, 0);
    const std::string output = base / ("out" + kForged);

    // Every command, in a success and in a failure, with names of each kind.
    const std::vector<std::vector<std::string>> runs = {
        {"init"},
        {"save"},
        {"save", "--dir", kRed + "dir", "--file", kForged, "--file", kCsi},
        {"save", "--space", kRed},
        {"save", "--file", "../" + kRed},
        {"autosave"},
        {"history"},
        {"history", "list", "--all-spaces"},
        {"history", "show", "@0"},
        {"history", "show", kRed},
        {"history", kRed},
        {"note"},
        {"note", kRed},
        {"note", kRed, "show"},
        {"note", "@0", "append", "more"},
        {"space", "list"},
        {"space", "current"},
        {"space", kRed},
        {"space", "create", kRed},
        {"config", "show"},
        {"config", "path"},
        {"config", "validate"},
        {"config", kForged},
        {"version", kRed},
        {"diff", "@1", "@0"},
        {"diff", "@1", "."},
        {"diff", "@0", ".", "--prefix", kRed},
        {"diff", "@0", kForged},
        {"diff-file", "@1", ".", kRed},
        {"diff-file", "@1", ".", "missing" + kRed},
        {"diff-text", "@1", ".", kRed},
        {"diff-text", "@1", ".", "missing" + kForged},
        {"verify", "@0"},
        {"verify", kRed},
        {"validate", "@0"},
        {"validate", "@0", "--path", kRed, "--path", "missing" + kCsi},
        {"extract", "--output", output, "@0"},
        {"extract", "--output", output + "2", "@0", "--file", kRed, "--file", "missing" + kForged},
        {"extract", "--output", output, "@0"},
        {"extract", "--output", root + "/.kavel/" + kRed, "@0"},
        {"restore", "@1"},
        {"restore", "@0", "--path", kRed, "--path", "missing" + kCsi},
        {"restore", kRed},
        {"fuse", "@0", "@1", "-m", kRed},
        {"fuse", kRed, "@0"},
        {"repair", "estimate", "@0"},
        {"repair", "prepare", "@0"},
        {"repair", "status"},
        {"repair", "verify", "@0"},
        {"repair", "run", "@0", "--dry-run"},
        {"repair", kRed},
        {"gc", "--dry-run"},
        {"gc", kRed},
        {"delete", "--keep", "2", "--dry-run"},
        {"delete", kRed},
        {"delete", "@0"},
        {"gc"},
        {"activity", "list"},
        {"activity", "show", "@1"},
        {"activity", "status"},
        {"activity", "show", kRed},
        {kForged},
    };
    for (const auto& args : runs) {
        std::string line;
        for (const auto& arg : args) line += " " + arg;
        r = kavel(args);
        EXPECT_NE(r.exitCode, 99) << line << "\n" << r.err;
        ExpectTerminalSafe(r, "kavel" + line);
    }

    // The lines of a save and of a deletion that show the workspace's path.
    r = kavel({"save"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nManifestDB  : " + rootShown.substr(0, rootShown.size() - 1) +
                         "/.kavel/store/manifests/manifest.db\"\n"),
              std::string::npos)
        << r.out;
    r = kavel({"history", "show", "@0", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\"rootPath\":\"" + base.Path() + c.jsonAfterBase + "/.kavel/snapshots/main/"),
              std::string::npos)
        << r.out;
    r = kavel({"delete", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\nSnapshotPath: " + rootShown.substr(0, rootShown.size() - 1) + "/.kavel/snapshots/main/"),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, TerminalNamesWorkspacePathEndToEndTest,
    ::testing::Values(WorkspaceFolderCase{"ControlCharacters", "ws" + kRed + "\n" + "fake line",
                                          "/ws\\033[31mred\\nfake line\"", "/ws\\u001B[31mred\\nfake line"},
                      // 0x9B alone is CSI to a terminal that reads 8-bit controls; 0xFF begins nothing.
                      WorkspaceFolderCase{"BytesThatAreNotUtf8", "ws\x9B[2Jq\xFF", "/ws\\233[2Jq\\377\"",
                                          "/ws\\uFFFD[2Jq\\uFFFD"}),
    [](const ::testing::TestParamInfo<WorkspaceFolderCase>& info) { return std::string(info.param.label); });

} // namespace
} // namespace kavel::test
