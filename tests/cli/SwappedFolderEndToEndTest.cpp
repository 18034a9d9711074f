// End-to-end tests of the removals below .kavel while another program (a sync tool, another process
// of the user) swaps a folder there for a symbolic link to a folder beside the workspace. Through
// the test shim the swap is made right after the first open of that folder in one run, then after
// the second in the next run, and so on until a run opens it no more: every moment at which a
// removal could have listed the folder and then named its entries again by a path through it. In
// each run nothing outside the workspace may change, and the command must end soundly.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// The most opens of one folder a sweep runs through; a command that opens it more often fails the
// sweep (it would no longer be a test of every moment).
constexpr int kMostOpens = 60;

// Four files and a folder tree, each holding word.
std::string WorkingFiles(const std::string& word) {
    return "mkdir -p sub/deep && for f in a b e; do echo " + word + "-$f > $f.txt; done && echo " + word +
           "-c > sub/c.txt && echo " + word + "-d > sub/deep/d.txt";
}

class SwappedFolderEndToEndTest : public ::testing::Test {
protected:
    // One run's workspace and the folder beside it that the link leads to.
    struct Run {
        std::string Workspace;
        std::string Outside;
    };

    // The output of the shell command line run in folder, which must succeed.
    static std::string Output(const std::string& command, const std::string& folder) {
        const auto r = RunShell(command, folder);
        EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
        return r.out;
    }
    // Every entry below folder with its kind (and a link's target), and the content of every file.
    static std::string Listing(const std::string& folder) {
        return Output("find . -mindepth 1 -printf '%y %p %l\\n' | sort && "
                      "find . -type f -print0 | sort -z | xargs -0 -r sha256sum",
                      folder);
    }
    // The working folder's entries, .kavel left out.
    static std::string WorkingListing(const std::string& workspace) {
        return Output("find . -path ./.kavel -prune -o -mindepth 1 -printf '%y %p %l\\n' | sort && "
                      "find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum",
                      workspace);
    }
    // The content hash of every file in the workspace, .kavel included (no link followed).
    static std::string ContentsHeld(const std::string& workspace) {
        return Output("find . -type f -print0 | xargs -0 -r sha256sum", workspace);
    }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }
    // The content hashes in a listing.
    static std::vector<std::string> ContentHashes(const std::string& listing) {
        std::vector<std::string> hashes;
        for (const std::string& line : Lines(listing)) {
            if (line.size() > 66 && line.compare(64, 2, "  ") == 0) hashes.push_back(line.substr(0, 64));
        }
        return hashes;
    }
    static void Sh(const std::string& command, const std::string& folder) {
        const auto r = RunShell(command, folder);
        ASSERT_EQ(r.exitCode, 0) << command << ": " << r.err;
    }
    static RunOptions In(const std::string& workspace) {
        RunOptions options;
        options.cwd = workspace;
        options.timeoutSeconds = 120;
        return options;
    }
    // Writes the working files, each holding word, and saves them.
    static void SaveWorkingFiles(const Run& run, const std::string& word) {
        Sh(WorkingFiles(word), run.Workspace);
        const auto save = RunKavel({"save"}, In(run.Workspace));
        ASSERT_EQ(save.exitCode, 0) << save.err;
    }
    // A judge for a command whose outcome is its own business: a run that fails says why.
    static void SaysWhyItFailed(const Run&, const RunResult& result) {
        if (result.exitCode != 0) {
            EXPECT_NE(result.err, "");
        }
    }

    // Where the swapped folder goes.
    enum class Outside {
        // The folder is moved aside in its parent, and the link leads to the folder beside the
        // workspace, which must be exactly as it was after the run.
        Unchanged,
        // The folder is moved to the place of the folder beside the workspace (prepare makes none
        // there), and the link leads to it there: the judge looks at what it holds.
        TakesTheFolder,
    };

    // A fresh workspace (kavel init, then prepare), then args run in it (with env added) with the
    // n-th open of a folder whose path below the workspace matches pattern (a '*' for one name)
    // swapped for a link to the folder beside it; judge then looks at the run's result. False,
    // judging nothing, where no swap happened (the folder was opened fewer than n times) or the
    // workspace could not be prepared.
    bool RunSwappedAtOpen(int n, const std::string& pattern, const std::function<void(const Run&)>& prepare,
                          const std::vector<std::string>& args,
                          const std::function<void(const Run&, const RunResult&)>& judge, Outside outside,
                          const std::map<std::string, std::string>& env) {
        SCOPED_TRACE("swapped at open " + std::to_string(n) + " of " + pattern);
        TempDir base;
        const std::string real = std::filesystem::canonical(base.Path()).string();
        const Run run{real + "/ws", real + "/outside"};
        Sh(outside == Outside::Unchanged ? "mkdir ws outside" : "mkdir ws", real);
        const auto init = RunKavel({"init"}, In(run.Workspace));
        EXPECT_EQ(init.exitCode, 0) << init.err;
        RemoveTree(run.Workspace + "/kavelignore.json");
        prepare(run);
        if (init.exitCode != 0 || HasFatalFailure()) return false;
        const std::string outsideBefore = outside == Outside::Unchanged ? Listing(run.Outside) : "";

        RunOptions options = In(run.Workspace);
        options.env = env;
        const std::string log = real + "/calls.log";
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SWAP_AT_OPEN"] = run.Workspace + "/" + pattern;
        options.env["KAVEL_TEST_SWAP_AT_OPEN_COUNT"] = std::to_string(n);
        options.env["KAVEL_TEST_SWAP_LINK_TO"] = run.Outside;
        options.env["KAVEL_TEST_SYNC_LOG"] = log;
        if (outside == Outside::TakesTheFolder) options.env["KAVEL_TEST_SWAP_MOVES_AWAY"] = "1";
        const RunResult result = RunKavel(args, options);
        if (!Exists(log) || ReadFile(log).find("swap ") == std::string::npos) return false;
        EXPECT_FALSE(result.signal.has_value()) << result.err;
        if (outside == Outside::Unchanged) {
            EXPECT_EQ(Listing(run.Outside), outsideBefore) << result.err;
        }
        judge(run, result);
        return true;
    }

    // RunSwappedAtOpen for n = 1, 2, ... up to the first run in which no swap happened; fails when
    // even the first made none.
    void SweepSwaps(const std::string& pattern, const std::function<void(const Run&)>& prepare,
                    const std::vector<std::string>& args,
                    const std::function<void(const Run&, const RunResult&)>& judge,
                    Outside outside = Outside::Unchanged, const std::map<std::string, std::string>& env = {}) {
        for (int n = 1; n <= kMostOpens; ++n) {
            if (!RunSwappedAtOpen(n, pattern, prepare, args, judge, outside, env)) {
                EXPECT_GT(n, 1) << "the folder " << pattern << " was never opened";
                return;
            }
        }
        ADD_FAILURE() << "the folder was opened more than " << kMostOpens << " times";
    }
};

// The restore of an older snapshot stashes every file it replaces; its stash (or a folder in it)
// swapped for a link to a folder that holds the same names: that folder keeps every entry, and the
// restore either completes or is rolled back.
TEST_F(SwappedFolderEndToEndTest, RestoreRemovesNothingThroughAStashSwappedForALink) {
    std::string restored;
    std::string changed;
    auto prepare = [&](const Run& run) {
        SaveWorkingFiles(run, "one");
        restored = WorkingListing(run.Workspace);
        Sh(WorkingFiles("two"), run.Workspace);
        changed = WorkingListing(run.Workspace);
        Sh(WorkingFiles("outside") + " && echo keep > keep.txt", run.Outside);
    };
    // A restore that fails either is rolled back, or (where the link stands on the way to what it
    // stashed) keeps the journal and the stash for the user, every item the stash took still in it.
    auto judge = [&](const Run& run, const RunResult& result) {
        if (result.exitCode == 0) {
            EXPECT_EQ(WorkingListing(run.Workspace), restored);
            return;
        }
        EXPECT_NE(result.err, "");
        if (WorkingListing(run.Workspace) == changed) return;
        const std::string held = ContentsHeld(run.Workspace);
        for (const std::string& hash : ContentHashes(changed)) {
            EXPECT_NE(held.find(hash), std::string::npos) << "lost: " << hash << "\n" << result.err;
        }
    };
    for (const std::string pattern : {".kavel/tmp/restore-stash/*", ".kavel/tmp/restore-stash/*/sub"}) {
        SweepSwaps(pattern, prepare, {"restore", "@0"}, judge);
    }
}

// gc empties .kavel/tmp but for what other commands still need: .kavel/tmp itself, or a space
// folder of the trash, swapped for a link to a folder that holds the same names keeps that folder
// whole.
TEST_F(SwappedFolderEndToEndTest, GcRemovesNothingThroughATemporaryFolderSwappedForALink) {
    auto prepare = [&](const Run& run) {
        SaveWorkingFiles(run, "one");
        const std::string leftovers =
            "mkdir -p leftover/inner restore-stash/empty trash/default/old-root/snapshot-dir gc/old-run && "
            "echo x > leftover/inner/f && echo y > trash/default/old-root/snapshot-dir/f && echo z > gc/old-run/f && "
            "echo w > stray";
        Sh(leftovers, run.Workspace + "/.kavel/tmp");
        Sh(leftovers + " && mkdir -p old-root/snapshot-dir && echo v > old-root/snapshot-dir/f && echo keep > keep.txt",
           run.Outside);
    };
    for (const std::string pattern : {".kavel/tmp", ".kavel/tmp/trash/*", ".kavel/tmp/trash/*/old-root"}) {
        SweepSwaps(pattern, prepare, {"gc"}, SaysWhyItFailed);
    }
}

// delete puts back what an interrupted delete left in .kavel/tmp/trash (a snapshot folder whose row
// is still there), removes that trash root, and moves the snapshot it deletes into the trash: the
// trash's space folder, or a trash root, swapped for a link to a folder that holds folders of the
// same names neither loses what it held nor gets a snapshot folder moved out of the workspace.
TEST_F(SwappedFolderEndToEndTest, DeleteMovesAndRemovesNothingThroughATrashFolderSwappedForALink) {
    std::string interrupted;  // the snapshot whose delete was interrupted
    std::string deleted;      // the snapshot the command deletes
    auto prepare = [&](const Run& run) {
        for (const char* word : {"one", "two"}) SaveWorkingFiles(run, word);
        const auto ids = Lines(RunShell("ls .kavel/snapshots/main", run.Workspace).out);
        ASSERT_EQ(ids.size(), 2u);
        interrupted = ids[0];
        deleted = ids[1];
        Sh("mkdir -p .kavel/tmp/trash/main/" + interrupted + " && mv .kavel/snapshots/main/" + interrupted +
               " .kavel/tmp/trash/main/" + interrupted + "/snapshot-dir",
           run.Workspace);
        // Folders of the names a space folder of the trash holds, and of those a trash root holds.
        Sh("for id in " + interrupted + " " + deleted + "; do mkdir -p $id/snapshot-dir && echo x > $id/kept; done && "
           "mkdir -p snapshot-dir && echo y > snapshot-dir/note.md && echo keep > keep.txt",
           run.Outside);
    };
    auto judge = [&](const Run& run, const RunResult& result) {
        const bool stillThere = Exists(run.Workspace + "/.kavel/snapshots/main/" + deleted + "/note.md");
        if (result.exitCode == 0) {
            EXPECT_FALSE(stillThere);
        } else {
            EXPECT_NE(result.err, "");
            EXPECT_TRUE(stillThere) << result.err;
        }
    };
    for (const std::string pattern : {".kavel/tmp/trash/*", ".kavel/tmp/trash/*/*"}) {
        SweepSwaps(pattern, prepare, {"delete", "@0"}, judge);
    }
    // The space folder that the interrupted delete's folder goes back to, moved aside: the folder
    // beside the workspace (holding a folder of that snapshot's name) takes nothing and loses nothing.
    SweepSwaps(".kavel/snapshots/*", prepare, {"delete", "@0"}, [](const Run&, const RunResult& result) {
        if (result.exitCode != 0) {
            EXPECT_NE(result.err, "");
        }
    });
}

// gc's run folder holds its spill files, written, read and removed by threads as the run goes on,
// and removed with the folder at its end: the gc folder, the run folder or one of its bucket
// folders swapped for a link to a folder that holds folders of the same names gets no file written
// there and loses none. A bucket folder swapped so leaves the run below the folder it opened, which
// completes; the gc folder or the run folder moved aside under another name is a leftover of
// .kavel/tmp that the run's clean-up of that folder may remove under it, and the run may then fail.
TEST_F(SwappedFolderEndToEndTest, GcWritesAndRemovesNoSpillFileThroughARunFolderSwappedForALink) {
    auto prepare = [&](const Run& run) {
        SaveWorkingFiles(run, "one");
        Sh("for d in reachable tree_reachable content cas garbage _shards; do mkdir $d && echo x > $d/f_$d.txt; done && "
           "echo keep > keep.txt",
           run.Outside);
    };
    // Either way every chunk of the snapshot is still there: a bucket file read through a link
    // would have made the reachable chunks of its bucket look like garbage.
    auto keepsTheSnapshot = [&](const Run& run) {
        Sh("if [ -L .kavel/tmp/gc ]; then rm .kavel/tmp/gc; fi", run.Workspace);  // the other program's link
        const auto validate = RunKavel({"validate", "@0"}, In(run.Workspace));
        EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    };
    auto completes = [&](const Run& run, const RunResult& result) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        keepsTheSnapshot(run);
    };
    auto failsSoundly = [&](const Run& run, const RunResult& result) {
        SaysWhyItFailed(run, result);
        keepsTheSnapshot(run);
    };
    for (const std::string pattern : {".kavel/tmp/gc", ".kavel/tmp/gc/*"}) {
        SweepSwaps(pattern, prepare, {"gc"}, failsSoundly);
    }
    for (const std::string pattern : {".kavel/tmp/gc/*/*", ".kavel/tmp/gc/*/*/_shards"}) {
        SweepSwaps(pattern, prepare, {"gc"}, completes);
    }
}

// A save or a fuse cancelled after it made its snapshot's folder removes that folder again, reached
// from the workspace root without following a link: where another program moved the space folder
// away as the command made that folder in it, and put a link to it in its place, the moved folder
// keeps every folder it holds, the new snapshot's folder included.
TEST_F(SwappedFolderEndToEndTest, SaveAndFuseRollBackNothingThroughASpaceFolderMovedAway) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {{"save", {"save"}}, {"fuse", {"fuse", "@0", "@1", "-m", "fused"}}};
    auto prepare = [&](const Run& run) {
        for (const char* word : {"one", "two"}) SaveWorkingFiles(run, word);
        Sh(WorkingFiles("three"), run.Workspace);
    };
    auto judge = [&](const Run& run, const RunResult& result) {
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.err.find("Canceled."), std::string::npos) << result.err;
        EXPECT_EQ(Lines(Output("ls", run.Outside)).size(), 3u) << result.err;  // the two saved and the new one
    };
    // The cancel comes as the new snapshot's note is written, once its folder is made: the space
    // folder's first open in the run is that of the note's writing.
    const std::map<std::string, std::string> cancel = {{"KAVEL_TEST_SIGNAL_AT_CREATE", "/.note.md."},
                                                       {"KAVEL_TEST_SIGNAL", std::to_string(SIGTERM)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(RunSwappedAtOpen(1, ".kavel/snapshots/main", prepare, c.args, judge, Outside::TakesTheFolder,
                                     cancel));
    }
}

// A save walks the working folder by paths: a folder on the way swapped for a link to a folder
// beside the workspace after it was listed would lead the walk of the folders below it out of the
// working folder. The save either fails, saying so, or its snapshot holds only the working files.
TEST_F(SwappedFolderEndToEndTest, SaveStoresNothingThroughAFolderSwappedForALink) {
    auto prepare = [&](const Run& run) {
        Sh(WorkingFiles("one"), run.Workspace);
        Sh("mkdir deep && echo outside-c > c.txt && echo outside-d > deep/d.txt", run.Outside);
    };
    auto judge = [&](const Run& run, const RunResult& result) {
        if (result.exitCode != 0) {
            EXPECT_EQ(result.exitCode, 5) << result.err;
            EXPECT_NE(result.err.find("blocked for safety"), std::string::npos) << result.err;
            return;
        }
        const std::string out = std::filesystem::path(run.Outside).parent_path() / "extracted";
        const auto extract = RunKavel({"extract", "--output", out, "@0"}, In(run.Workspace));
        ASSERT_EQ(extract.exitCode, 0) << extract.err;
        EXPECT_EQ(Output("grep -rl outside . || true", out), "");
    };
    SweepSwaps("sub", prepare, {"save"}, judge);
}

// An init that fails removes what it made: a folder of .kavel swapped for a link to a folder that
// holds folders of the same names as init goes on making its folders keeps what that folder holds,
// and the failed init leaves no .kavel behind.
TEST_F(SwappedFolderEndToEndTest, InitRemovesNothingThroughAFolderItMadeSwappedForALink) {
    auto prepare = [&](const Run& run) {
        Sh("rm -r .kavel", run.Workspace);
        Sh("for d in repair repair-run cas manifests; do mkdir -p $d/inner && echo x > $d/inner/f; done && "
           "echo keep > keep.txt",
           run.Outside);
    };
    auto judge = [&](const Run& run, const RunResult& result) {
        if (result.exitCode == 0) return;
        EXPECT_NE(result.err, "");
        EXPECT_FALSE(Exists(run.Workspace + "/.kavel")) << result.err;
    };
    for (const std::string pattern : {".kavel/tmp", ".kavel/store"}) {
        SweepSwaps(pattern, prepare, {"init"}, judge);
    }
}

} // namespace
} // namespace kavel::test
