// End-to-end: every command that takes a snapshot selector, run on the real kavel with the same odd
// selectors a user may type. Each command keeps its own rule (whether white space or quotes are
// taken off, what "@" alone and a bad number are), and every message names the selector as typed.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"

namespace kavel::test {
namespace {

class SnapshotSelectorRulesEndToEndTest : public SpaceWorkspaceFixture {};

// Whether a line of text, after an "Error: " or a continuation indent, is message.
bool HasMessageLine(const std::string& text, const std::string& message) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The rest of the line must equal message, so a longer line that merely contains it does
        // not count. The empty lead fits every line and covers a message printed without one.
        for (const std::string lead : {"Error: ", "       ", ""}) {
            if (line.starts_with(lead) && line.substr(lead.size()) == message) return true;
        }
    }
    return false;
}

// Runs ten commands with seven selectors each, 70 runs, every one on a fresh copy of the same two
// snapshots.
TEST_F(SnapshotSelectorRulesEndToEndTest, EachCommandReadsTypedSelectorsByItsRule) {
    // The order of the saves matters: the first becomes "@1", the second "@0".
    const std::string older = Save("the older note");
    const std::string newer = Save("the newer note");
    const std::string pristine = m_temp / "pristine";
    RunShell("cp -a " + Quote(Path(".kavel")) + " " + Quote(pristine));
    const std::string out = m_temp / "out";

    // The position here is the index into every outcomes list below, so a selector added or moved
    // needs the same change in each command. The quotes of the last one are part of the argument
    // itself.
    const std::vector<std::string> selectors = {" @1", "@1x", "@-1", "@", "@ 1", "@+1", "'@1'"};
    struct Outcome {
        int exitCode;         // 0: the command acted on the older snapshot, "@1"
        std::string message;  // else the error it names
    };
    const Outcome ok{0, ""};
    // Exit code 4 means that the text was looked up as an id instead of being refused as a
    // malformed "@N".
    const auto notFound = [](const std::string& typed) {
        return Outcome{4, "Snapshot '" + typed + "' not found in space 'main'."};
    };
    const Outcome extractBad{1, "Invalid selector. Use @N where N is >= 0."};
    // The code is a parameter because the same wording comes with different exit codes: 2 from
    // verify and repair prepare, 1 from diff.
    const auto useAtZero = [](int code, const std::string& typed) {
        return Outcome{code, "Invalid snapshot selector '" + typed + "'. Use '@0' for latest, '@1' for previous, etc."};
    };
    const auto mustBePositive = [](int code, const std::string& typed) {
        return Outcome{code, "Invalid snapshot selector '" + typed + "'. '@N' must be >= 0."};
    };
    const auto expectedN = [](const std::string& typed) {
        return Outcome{1, "Invalid snapshot selector '" + typed + "'. Expected @N (N >= 0)."};
    };
    // How a run shows that it acted on "@1": its id or its note, and never the newer one's note.
    const auto namesOlder = [&](const RunResult& r) {
        return (r.out.find(older) != std::string::npos || r.out.find("the older note") != std::string::npos) &&
               r.out.find("the newer note") == std::string::npos;
    };
    struct Command {
        // Builds the whole argument list, since the selector's place differs: it is last for
        // extract but stands before "show" for note.
        const char* name;
        std::function<std::vector<std::string>(const std::string&)> args;
        std::vector<Outcome> outcomes;  // one per selector, in order
        // Left empty where the output itself names the snapshot; namesOlder then judges the run.
        // extract is judged by the file it wrote, and diff by its count of changes, as "@0"
        // compared with itself would show none.
        std::function<bool(const RunResult&)> actedOnOlder;
    };
    // The first and last outcomes of a row show what is taken off. extract, restore, verify and
    // fuse strip neither outer white space nor quotes; validate and diff strip white space only;
    // note, delete, history show and repair prepare strip both. "@ 1" and "@+1" reach the older
    // snapshot in every row.
    const Command commands[] = {
        {"extract", [&](const std::string& s) { return std::vector<std::string>{"extract", "--output", out, s}; },
         {notFound(" @1"), extractBad, extractBad, notFound("@"), ok, ok, notFound("'@1'")},
         [&](const RunResult&) { return ReadFile(out + "/file.txt") == "content 1"; }},
        {"restore", [](const std::string& s) { return std::vector<std::string>{"restore", s}; },
         {notFound(" @1"), extractBad, extractBad, notFound("@"), ok, ok, notFound("'@1'")}},
        {"verify", [](const std::string& s) { return std::vector<std::string>{"verify", s}; },
         {notFound(" @1"), useAtZero(2, "@1x"), mustBePositive(2, "@-1"), useAtZero(2, "@"), ok, ok,
          notFound("'@1'")}},
        {"validate", [](const std::string& s) { return std::vector<std::string>{"validate", s}; },
         {ok, notFound("@1x"), notFound("@-1"), notFound("@"), ok, ok, notFound("'@1'")}},
        {"fuse", [](const std::string& s) { return std::vector<std::string>{"fuse", "@0", s}; },
         {notFound(" @1"), {1, "Invalid snapshot selector. Expected @<non-negative int>."},
          {1, "Invalid snapshot selector. Expected @<non-negative int>."},
          {1, "Invalid snapshot selector. Expected @<n>."}, ok, ok, notFound("'@1'")}},
        {"diff", [](const std::string& s) { return std::vector<std::string>{"diff", "@0", s}; },
         {ok, useAtZero(1, "@1x"), useAtZero(1, "@-1"), useAtZero(1, "@"), ok, ok, notFound("'@1'")},
         [](const RunResult& r) { return r.out.find("  Changed   : 1\n") != std::string::npos; }},
        {"note", [](const std::string& s) { return std::vector<std::string>{"note", s, "show"}; },
         {ok, expectedN("@1x"), expectedN("@-1"), expectedN("@"), ok, ok, ok}},
        {"delete", [](const std::string& s) { return std::vector<std::string>{"delete", s}; },
         {ok, expectedN("@1x"), expectedN("@-1"), expectedN("@"), ok, ok, ok}},
        {"history show", [](const std::string& s) { return std::vector<std::string>{"history", "show", s}; },
         {ok, {1, "Snapshot selector '@1x' is invalid. Use '@N' (e.g. @0, @1)."},
          {1, "Snapshot selector '@-1' is invalid. '@N' must be >= 0."},
          {1, "Snapshot selector '@' is invalid. Use '@N' (e.g. @0, @1)."}, ok, ok, ok}},
        {"repair prepare", [](const std::string& s) { return std::vector<std::string>{"repair", "prepare", s}; },
         {ok, useAtZero(2, "@1x"), mustBePositive(2, "@-1"), useAtZero(2, "@"), ok, ok, ok}},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.name);
        // An assertion that stops the test, because a shorter list would be read past its end at
        // outcomes[i] below.
        ASSERT_EQ(command.outcomes.size(), selectors.size());
        for (std::size_t i = 0; i < selectors.size(); ++i) {
            SCOPED_TRACE("[" + selectors[i] + "]");
            // Commands such as delete change what "@1" refers to, so .kavel is put back before
            // each run. The extract folder goes too, or a file left by an earlier selector could
            // pass for this run's result. The working files are not reset.
            RunShell("rm -rf " + Quote(Path(".kavel")) + " " + Quote(out) + " && cp -a " + Quote(pristine) + " " +
                     Quote(Path(".kavel")));
            const Outcome& want = command.outcomes[i];
            const auto r = Kavel(command.args(selectors[i]));
            EXPECT_EQ(r.exitCode, want.exitCode) << r.out << r.err;
            if (want.exitCode == 0) {
                // An empty actedOnOlder tests as false, which selects namesOlder.
                EXPECT_TRUE((command.actedOnOlder ? command.actedOnOlder : namesOlder)(r)) << r.out;
            } else {
                EXPECT_TRUE(HasMessageLine(r.err, want.message)) << r.err;
                // HasMessageLine is content with one fitting line, so this looks through the whole
                // error output.
                EXPECT_EQ(r.err.find("(Parameter"), std::string::npos) << r.err;
            }
        }
    }
    // With equal ids, finding the older one in the output would not show which snapshot was used.
    EXPECT_NE(newer, older);
}

} // namespace
} // namespace kavel::test
