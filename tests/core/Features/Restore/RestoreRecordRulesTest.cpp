// The rules by which a rollback accepts a journal's record: every form a restore writes is read back
// relative to its workspace (a workspace at "/" included), and a record naming anything else is
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Features/Restore/RestoreRecordRules.h"

namespace kavel::test {
namespace {

constexpr const char* kRun = "20261219T124456647Z_01a28e55-7bc7-7a0e-87ae-4238a88fe273";

TEST(RestoreRecordRulesTest, RecordsAreReadBelowTheRecordedRootOrRefused) {
    const std::string temp = RestoreRecordRules::TempFileName(kRun, 7);
    // The name takes the last 16 characters of the run id plus the record's number, which ties a
    // temporary file to its run.
    EXPECT_EQ(temp, ".kavel-restore-7ae-4238a88fe273-7.tmp");
    const std::string stash = std::string("/ws/.kavel/tmp/restore-stash/") + kRun + "/";
    // Spelled out separately because joining "/" and "/.kavel" would give a double slash.
    const std::string rootStash = std::string("/.kavel/tmp/restore-stash/") + kRun + "/";
    struct Case {
        std::string root;
        RestoreMovedItem item;
        RestoreRecordPaths expected;  // when problem is empty
        std::string problem;
    };
    // Accepted rows come back relative to the root. Only the top-level .kavel is off limits, so
    // sub/.kavel/x passes. Below .more a number is accepted and "x" is not. A temporary file must
    // lie in the target's own folder, carry this run's name and a number, and may not belong to a
    // folder record. The explicit length 7 keeps the zero byte, where a plain literal would be cut
    // off.
    const std::vector<Case> cases = {
        {"/ws", {"/ws/a/b.txt", stash + "a/b.txt", false, "/ws/a/" + temp}, {"a/b.txt", "a/b.txt", temp, false}, ""},
        {"/ws", {"/ws/dir", stash + ".more/12", true, ""}, {"dir", ".more/12", "", true}, ""},
        {"/ws", {"/ws/link", "", false, ""}, {"link", "", "", false}, ""},
        {"/ws", {"/ws/sub/.kavel/x", "", false, ""}, {"sub/.kavel/x", "", "", false}, ""},
        {"/", {"/a", rootStash + "a", false, "/" + temp}, {"a", "a", temp, false}, ""},
        {"/ws", {"/ws", "", true, ""}, {}, "target lies outside"},
        {"/ws", {"/ws/", "", true, ""}, {}, "target lies outside"},
        {"/ws", {"/ws//a", "", false, ""}, {}, "target lies outside"},
        {"/ws", {"/ws/./a", "", false, ""}, {}, "target lies outside"},
        {"/ws", {"/wsx/a", "", false, ""}, {}, "target lies outside"},
        {"/ws", {std::string("/ws/a\0b", 7), "", false, ""}, {}, "target lies outside"},
        {"/ws", {"/ws/.kavel/tmp/x", "", false, ""}, {}, "target lies in .kavel"},
        {"/ws", {"/ws/a", stash + ".more/x", false, ""}, {}, "stash lies outside"},
        {"/ws", {"/ws/a", stash, false, ""}, {}, "stash lies outside"},
        {"/ws", {"/ws/a", "", true, "/ws/" + temp}, {}, "temporary file"},
        {"/ws", {"/ws/a/b", "", false, "/ws/" + temp}, {}, "temporary file"},
        {"/ws", {"/ws/a", "", false, "/ws/" + RestoreRecordRules::TempFileName("another run", 7)}, {},
         "temporary file"},
        {"/ws", {"/ws/a", "", false, "/ws/.kavel-restore-7ae-4238a88fe273-.tmp"}, {}, "temporary file"},
    };
    for (const Case& c : cases) {
        const RestoreRecordRules rules(c.root, kRun);
        // Stops the test at once, since a reading under a refused root would say nothing about the
        // record.
        ASSERT_EQ(rules.RootProblem(), "") << c.root;
        const auto reading = rules.Read(c.item);
        if (c.problem.empty()) {
            EXPECT_EQ(reading.Problem, "") << c.item.TargetPath;
            EXPECT_EQ(reading.Paths, c.expected) << c.item.TargetPath;
        } else {
            // Looks for a fragment only, so the rest of the message may change freely.
            EXPECT_NE(reading.Problem.find(c.problem), std::string::npos)
                << c.item.TargetPath << ": " << reading.Problem;
        }
    }
    // A root must be absolute and without a trailing slash, dot parts, doubled slashes or a zero
    // byte; "/" alone is the exception accepted above.
    const std::vector<std::string> roots = {"", "ws", "/ws/", "/ws/../x", "/ws/.", "//ws", std::string("/w\0s", 4)};
    for (const std::string& root : roots) {
        EXPECT_NE(RestoreRecordRules(root, kRun).RootProblem(), "") << root;
    }
}

} // namespace
} // namespace kavel::test
