// End-to-end tests of 'kavel validate' (and the cancellation of 'kavel verify') on saved workspaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/Commands/CheckedSnapshotWorkspace.h"

namespace kavel::test {
namespace {

class ValidateCommandTest : public CheckedSnapshotWorkspace {
protected:
    // Runs kavel with a cancel line on standard input as soon as marker stands on standard error.
    // Gives the exit code, standard output and standard error.
    RunResult RunAndCancelAfter(const std::string& args, const std::string& marker) const {
        const std::string script =
            "set -u; d=$(mktemp -d); mkfifo \"$d/in\"; "
            "XDG_DATA_HOME=\"$d\" " + Quote(KavelBinary()) + " " + args +
            " <\"$d/in\" >\"$d/out\" 2>\"$d/err\" & pid=$!; exec 3>\"$d/in\"; "
            "for i in $(seq 1 2000); do grep -q " + Quote(marker) + " \"$d/err\" && break; sleep 0.005; done; "
            "echo cancel >&3; exec 3>&-; wait $pid; rc=$?; "
            "echo \"$rc\"; echo @@OUT; cat \"$d/out\"; echo @@ERR; cat \"$d/err\"; rm -rf \"$d\"";
        auto r = RunShell(script, m_ws.Path());
        RunResult result;
        const std::size_t out = r.out.find("@@OUT\n");
        const std::size_t err = r.out.find("@@ERR\n", out);
        if (out == std::string::npos || err == std::string::npos) {
            ADD_FAILURE() << r.out << r.err;
            return result;
        }
        result.exitCode = std::stoi(r.out.substr(0, out));
        result.out = r.out.substr(out + 6, err - out - 6);
        result.err = r.out.substr(err + 6);
        return result;
    }
};

TEST_F(ValidateCommandTest, CleanSnapshotValidates) {
    auto r = Kavel({"validate", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(HasLines(r.out, {"Space       : main", "ManifestDB  : " + Manifest(), "Version     : cas:1",
                                 "PathKeyMode : posix", "Mode        : logical", "Logical     : OK",
                                 "  Files     : 3", "  Bytes     : 16/16"}))
        << r.out;
    EXPECT_EQ(r.out.find("Failures"), std::string::npos);
    EXPECT_TRUE(HasLines(r.err, {"Validating (logical)... completed  3/3 items  16.0/16.0 B"})) << r.err;
}

TEST_F(ValidateCommandTest, PathAndDirSelections) {
    struct Case {
        std::vector<std::string> options;
        std::string files;
    };
    const std::vector<Case> cases = {
        {{"--path", "a\\b\\f1.txt"}, "  Files     : 1"},
        {{"--dir", "a"}, "  Files     : 1"},
        {{"--dir", "a/b/", "--path", "f2.txt"}, "  Files     : 2"},
        {{"--path", "f2.txt "}, "  Files     : 0"},  // not trimmed: no such file
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"validate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("@0");
        auto r = Kavel(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(HasLines(r.out, {"Logical     : OK", c.files})) << testing::PrintToString(c.options);
    }
    // "." and "/" choose the whole snapshot, whatever else is chosen; any other spelling of the root
    // is refused.
    for (const char* root : {".", "/"}) {
        auto r = Kavel({"validate", "--dir", root, "--path", "f2.txt", "@0"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(HasLines(r.out, {"Logical     : OK", "  Files     : 3"})) << r.out;
    }
    for (const char* root : {"./", "//", "", "/./"}) {
        auto r = Kavel({"validate", "--dir", root, "--path", "f2.txt", "@0"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Error: Path must not be empty: '" + std::string(root) + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ValidateCommandTest, SnapshotVersionsAndStates) {
    auto copy = FreshCopy();
    const std::string id = copy->Sql("SELECT snapshot_id FROM snapshots;");
    copy->Sql("UPDATE snapshots SET version='CAS:1';");
    EXPECT_EQ(copy->Kavel({"validate", id}).exitCode, 0);

    copy->Sql("UPDATE snapshots SET version='legacy:1';");
    auto legacy = copy->Kavel({"validate", id});
    EXPECT_EQ(legacy.exitCode, 1);
    EXPECT_EQ(legacy.err, "Error: validate supports CAS snapshots only.\n       Version: legacy:1\n");
    EXPECT_TRUE(legacy.out.empty());

    // Not committed: resolvable by id only, and fatal in the service.
    copy->Sql("UPDATE snapshots SET version='cas:1', status=0;");
    auto pending = copy->Kavel({"validate", id});
    EXPECT_EQ(pending.exitCode, 6) << pending.err;
    EXPECT_TRUE(HasLines(pending.out, {"Logical     : FAILED", "  Error     : Snapshot seq=1 is not committed (status=0)."}));
    auto verify = copy->Kavel({"verify", id});
    EXPECT_EQ(verify.exitCode, 6);
    EXPECT_TRUE(HasLines(verify.out, {"Snapshot    : FAILED (status=0)", "  - Snapshot status is not complete (status=0)."}));
}

TEST_F(ValidateCommandTest, FrameDeclaringAGibibyteFailsThatFileWithoutTheMemory) {
    auto copy = FreshCopy();
    // A zstd frame whose header declares 1 GiB of content, holding one raw byte.
    copy->Shell("printf '\\x28\\xb5\\x2f\\xfd\\xe0\\x00\\x00\\x00\\x40\\x00\\x00\\x00\\x00\\x09\\x00\\x00x' > " +
                Quote(copy->ChunkFile(kNested)));
    auto r = RunShell("/usr/bin/time -f 'maxrss=%M' " + Quote(KavelBinary()) +
                          " validate --parallel 2 @0 2>&1; echo \"rc=$?\"",
                      copy->Root());
    EXPECT_NE(r.out.find("rc=6"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    - a/b/f1.txt: ReadError (Chunk file is corrupt: '"), std::string::npos) << r.out;
    const std::size_t at = r.out.find("maxrss=");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LT(std::stol(r.out.substr(at + 7)), 128 * 1024) << "KiB";
}

TEST_F(ValidateCommandTest, CancelLineDuringLargeRuns) {
    // A gibibyte of zeros: 128 chunks of one id to decompress and hash one after the other.
    Shell("truncate -s 1G zeros.bin");
    SaveOk();
    auto validate = RunAndCancelAfter("validate --parallel 1 @0", "Validating (logical)");
    EXPECT_EQ(validate.exitCode, 130) << validate.err;
    EXPECT_TRUE(validate.out.empty()) << validate.out;
    EXPECT_TRUE(validate.err.ends_with("\n\nValidate was canceled.\n")) << validate.err;

    // 300,000 more chunk rows of the zeros whose files do not exist keep one presence worker busy.
    const std::string zeros = Sql("SELECT content_hash FROM contents WHERE bytes=1073741824;");
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 300000) "
        "INSERT INTO content_chunks SELECT '" + zeros + "', 127+i, printf('%064X', i), 1 FROM n;");
    auto verify = RunAndCancelAfter("verify --parallel 1 @0", "Verifying (verify:refs)");
    EXPECT_EQ(verify.exitCode, 130) << verify.err;
    EXPECT_TRUE(verify.out.empty()) << verify.out;
    EXPECT_TRUE(verify.err.ends_with("\n\nVerify was canceled.\n")) << verify.err;
}

} // namespace
} // namespace kavel::test
