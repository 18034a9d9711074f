/*
 * Runs kavel command lines in fresh temporary folders and compares exit codes, standard output and
 * standard error with fixed texts. The help and version forms need no workspace; the later tests
 * build one with init and then look at its lock file, its activity log and the folders inside it.
 * Where a run needs a lock holder, an open standard input or a removed folder around it, a shell
 * script sets that up and starts the binary. Runs of one test share its folder, so their order
 * matters wherever a later check reads what an earlier run left.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/Program.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// Compared byte for byte, so a new command, a changed summary or a new version number must be
// entered here too. The version is also spelled out in the version and lock tests below. Commands
// stand in alphabetical order.
const std::string kGlobalUsage =
    "Kavel CLI(0.9.7)\n"
    "\n"
    "Usage:\n"
    "  kavel <command> [options]\n"
    "  kavel help <command>\n"
    "\n"
    "Commands:\n"
    "  activity   Show and maintain the local operation activity history.\n"
    "  autonote   Write a generated comparison of two snapshots into a snapshot's note.\n"
    "  autosave   Create a snapshot only when the working folder changed since the latest one.\n"
    "  config     Show/Init/Set/Validate .kavel/config.json.\n"
    "  delete     Delete a snapshot and its manifest-db entry. This command does not delete CAS chunk files.\n"
    "  diff       Show diff between two snapshots, or snapshot vs working folder.\n"
    "  diff-file  Check one file by size and content hash.\n"
    "  diff-text  Show a unified text diff for one file.\n"
    "  extract    Extract a compact snapshot into an external output directory.\n"
    "  fuse       Fuse two CAS snapshots into a new snapshot.\n"
    "  gc         Garbage-collect unreachable CAS objects and maintain cache DBs.\n"
    "  history    List/Show/Resolve snapshot history under .kavel/snapshots/<space>/\n"
    "  init       Initialize a Kavel workspace in the current directory.\n"
    "  note       List/Show/Edit snapshot notes.\n"
    "  repair     Prepare, inspect, and run repair data for normal CAS objects.\n"
    "  restore    Restore files from a selected snapshot without deleting extra files.\n"
    "  save       Create a snapshot in the current workspace.\n"
    "  space      List/Create/Use/Rename/Current/Delete spaces under .kavel/snapshots/<space>/\n"
    "  validate   Validate snapshot content against manifest.db hashes.\n"
    "  verify     Verify snapshot integrity based on ManifestDB + CAS.\n"
    "  version    Show CLI version.\n"
    "\n"
    "Run 'kavel <command> --help' for command-specific usage.\n";

TEST(ProgramEndToEndTest, GlobalUsageForms) {
    TempDir dir;
    // The first element names its type because the element type of the braced list is deduced from
    // it; the bare braces after it could not supply one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"help"}, {"HELP"}, {"-h"}, {"--help"}}) {
        const auto result = RunKavel(args, {.cwd = dir.Path()});
        // The run without arguments has no args[0] to print, hence the check for empty.
        EXPECT_EQ(result.exitCode, 0) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(result.out, kGlobalUsage);
        EXPECT_EQ(result.err, "");
    }
}

TEST(ProgramEndToEndTest, UnknownCommandWords) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string word;
    };
    // Case counts for the dashed forms: "--HELP" and "-H" are unknown, although the bare word
    // "HELP" is accepted above. After "help" the word reported is the one asked about, so "help
    // nosuch x" names "nosuch" and not "x".
    const Case cases[] = {
        {{"--HELP"}, "--HELP"}, {{"-H"}, "-H"}, {{"autosaves"}, "autosaves"}, {{"help", "nosuch", "x"}, "nosuch"},
    };
    for (const auto& c : cases) {
        const auto result = RunKavel(c.args, {.cwd = dir.Path()});
        EXPECT_EQ(result.exitCode, 2) << c.word;
        EXPECT_EQ(result.err, "Unknown command: " + c.word + "\n");
        // The usage still goes to standard output; only the error line goes to standard error.
        EXPECT_EQ(result.out, kGlobalUsage);
    }
}

TEST(ProgramEndToEndTest, CommandHelpForms) {
    TempDir dir;
    const std::string versionHelp =
        "Show CLI version.\n"
        "\n"
        "Usage:\n"
        "    kavel version\n"
        "    kavel version --json\n"
        "\n"
        "Description:\n"
        "    Show the current Kavel CLI version.\n"
        "\n"
        "Options:\n"
        "    --json\n"
        "        Output machine-readable JSON.\n";
    // Help wins over whatever follows it: the extra words and the --json after "help" change
    // nothing, and the command's name matches in any case.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "version", "extra", "words"},
                                                 {"VERSION", "--help"},
                                                 {"version", "-h"},
                                                 {"Version", "help", "--json"}}) {
        const auto result = RunKavel(args, {.cwd = dir.Path()});
        EXPECT_EQ(result.exitCode, 0) << args[0];
        EXPECT_EQ(result.out, versionHelp);
        EXPECT_EQ(result.err, "");
    }
    // Command help never takes the lock.
    posix::MakeDirectories(dir / ".kavel");
    // flock creates a missing lock file but not its folder, which is why .kavel is made first.
    // With -n it fails at once instead of waiting, so "free" is printed only if nobody holds the
    // lock.
    auto holder = RunShell("flock -n .kavel/.lock true && echo free", dir.Path());
    EXPECT_EQ(holder.out, "free\n");
}

TEST(ProgramEndToEndTest, VersionTextAndJson) {
    TempDir dir;
    auto result = RunKavel({"version"}, {.cwd = dir.Path()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "Kavel CLI 0.9.7\n");
    for (const char* option : {"--json", "--JSON"}) {
        result = RunKavel({"version", option}, {.cwd = dir.Path()});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "{\n  \"version\": \"0.9.7\"\n}\n");
    }
    // The message joins the rejected words from --json on, so a valid option followed by a stray
    // word is reported as one unknown option.
    result = RunKavel({"version", "--json", "extra"}, {.cwd = dir.Path()});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "unknown option: --json extra\n");
    // Eleven characters are "Use:", the line break and "Usage:"; the rest of the usage text is
    // left open here.
    EXPECT_EQ(result.out.substr(0, 11), "Use:\nUsage:");
}

// A second process holding the lock: a locking command fails with the two lock lines and exit 3
// and changes nothing; commands without the lock still run.
TEST(ProgramEndToEndTest, LockHeldByAnotherProcess) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    posix::MakeDirectories(dir / "sub/deeper");
    // A known text in the lock file shows later whether the run that was refused wrote to it.
    test::WriteFile(dir / ".kavel/.lock", "held by the other process\n");

    // The path stands in double quotes inside the single-quoted word of sh -c, so it may hold
    // spaces, but a single quote in it would end that word early.
    const std::string kavel = KavelBinary();
    // The holder takes the lock, runs the commands and releases it by ending.
    const std::string script =
        "flock .kavel/.lock sh -c '"
        "cd sub/deeper; \"" + kavel + "\" config path >../../locked.out 2>../../locked.err; echo $? >../../locked.rc; "
        "\"" + kavel + "\" version >../../version.out; echo $? >../../version.rc'";
    // Both runs start in sub/deeper, two levels below the workspace, and still meet its lock.
    // Their outputs go to files in the workspace's root, since the script's own exit code is that
    // of its last echo and tells nothing about kavel.
    const auto holder = RunShell(script, dir.Path());
    ASSERT_EQ(holder.exitCode, 0) << holder.err;

    EXPECT_EQ(ReadFile(dir / "locked.rc"), "3\n");
    EXPECT_EQ(ReadFile(dir / "locked.err"),
              "Another Kavel process is already running for this repository.\nLock: " + dir.Path() + "/.kavel/.lock\n");
    EXPECT_EQ(ReadFile(dir / "locked.out"), "");
    EXPECT_EQ(ReadFile(dir / "version.rc"), "0\n");
    EXPECT_EQ(ReadFile(dir / "version.out"), "Kavel CLI 0.9.7\n");
    EXPECT_EQ(ReadFile(dir / ".kavel/.lock"), "held by the other process\n");

    // Released: the next run takes the lock and rewrites the file.
    const auto after = RunKavel({"config", "path"}, {.cwd = dir.Path()});
    // Only the lock conflict is ruled out; the command's other exit codes are not this test's
    // concern.
    EXPECT_NE(after.exitCode, 3);
    // Seven bytes: the three of the UTF-8 byte order mark and the four of "pid=". The escape \xBF
    // ends before the p because p is no hexadecimal digit.
    EXPECT_EQ(ReadFile(dir / ".kavel/.lock").substr(0, 7), "\xEF\xBB\xBFpid=");
}

// A workspace received from someone else may carry a link at .kavel/.lock: no command writes
// through it.
TEST(ProgramEndToEndTest, PlantedLockLinkIsRefused) {
    TempDir dir;
    test::WriteFile(dir / "outside/target.txt", "untouched");
    posix::MakeDirectories(dir / "ws");
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir / "ws"}).exitCode, 0);
    // A symbolic link cannot be created at a name that exists, so the lock file has to go first.
    posix::RemoveFile(dir / "ws/.kavel/.lock");
    posix::CreateSymlink(dir / "outside/target.txt", dir / "ws/.kavel/.lock");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "path"},
                                                 {"save"},
                                                 {"init"},
                                                 {"version"},
                                                 {"nosuch"},
                                                 {"help"}}) {
        const auto result = RunKavel(args, {.cwd = dir / "ws"});
        // Only these two are held to an exit code, 5. For the others the test asks just that the
        // link's target keeps its text, whether or not they look at the lock.
        if (args[0] == "config" || args[0] == "save") {
            EXPECT_EQ(result.exitCode, 5) << args[0];
            EXPECT_NE(result.err.find("blocked for safety"), std::string::npos) << result.err;
        }
        EXPECT_EQ(ReadFile(dir / "outside/target.txt"), "untouched") << args[0];
    }
}

// Every outcome of a run is handed to the enclosing workspace's activity log once it is enabled:
// a returned code without an error message, the lock conflict with its two-line message.
TEST(ProgramEndToEndTest, RunsAreRecordedInTheEnclosingWorkspace) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    const std::string settings = ReadFile(dir / ".kavel/activity/settings.json");
    const auto at = settings.find("\"enabled\": false");
    // Without this stop, a changed settings format would give npos to substr below and end in an
    // exception instead of a clear failure.
    ASSERT_NE(at, std::string::npos);
    // The text "enabled": false is 16 characters long with its quotes, so at + 16 is the first
    // character after it and the rest of the file is kept as it was.
    WriteFile(dir / ".kavel/activity/settings.json",
              settings.substr(0, at) + "\"enabled\": true" + settings.substr(at + 16));
    posix::MakeDirectories(dir / "sub");

    EXPECT_EQ(RunKavel({"version"}, {.cwd = dir.Path()}).exitCode, 0);
    EXPECT_EQ(RunKavel({"config", "show"}, {.cwd = dir / "sub"}).exitCode, 4);  // not a workspace itself
    EXPECT_EQ(RunKavel({"nosuch"}, {.cwd = dir.Path()}).exitCode, 2);
    // flock passes on the exit code of the command it runs, so the 3 is kavel's own, met while
    // flock holds the lock.
    const auto held = RunShell("flock .kavel/.lock \"" + KavelBinary() + "\" config path", dir.Path());
    EXPECT_EQ(held.exitCode, 3);

    const auto list = RunKavel({"activity", "list"}, {.cwd = dir.Path()});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // Newest first, the reverse of the order in which the runs were made above.
    const std::vector<std::string> expected = {"failed   exit=3   config path", "failed   exit=2   nosuch",
                                               "failed   exit=4   config show", "success  exit=0   version"};
    // Each search starts where the last text was found, so the texts must appear in this order and
    // not merely somewhere in the list.
    std::size_t position = 0;
    for (const auto& line : expected) {
        const auto found = list.out.find(line, position);
        ASSERT_NE(found, std::string::npos) << line << "\n" << list.out;
        position = found;
    }
    const auto conflict = RunKavel({"activity", "show", "@1"}, {.cwd = dir.Path()});  // @0 is the list run
    EXPECT_NE(conflict.out.find("Another Kavel process is already running for this repository."), std::string::npos);
    EXPECT_NE(conflict.out.find("exit code      : 3"), std::string::npos) << conflict.out;
    // The show run before this one was recorded as well and moved every entry on by one: @0 is
    // that show, @1 the list, @2 config path, @3 nosuch and @4 config show. Another run added
    // above shifts these numbers.
    const auto notAWorkspace = RunKavel({"activity", "show", "@4"}, {.cwd = dir.Path()});
    EXPECT_NE(notAWorkspace.out.find("config show"), std::string::npos) << notAWorkspace.out;
    EXPECT_EQ(notAWorkspace.out.find("This directory is not a Kavel workspace"), std::string::npos);
}

// Only the current folder is a workspace. In a folder inside one, every command that needs a
// workspace exits 4 and names the workspace to run kavel in (init would refuse there); outside any
// workspace the advice is init.
TEST(ProgramEndToEndTest, ACommandInAFolderInsideAWorkspaceNamesTheWorkspace) {
    TempDir dir;
    ASSERT_EQ(RunKavel({"init"}, {.cwd = dir.Path()}).exitCode, 0);
    WriteFile(dir / "sub/deeper/f.txt", "f");
    // Gives the commands below a real snapshot at @0, so that the folder they run in is what stops
    // them.
    ASSERT_EQ(RunKavel({"save"}, {.cwd = dir.Path()}).exitCode, 0);
    TempDir outside;
    // The message names the workspace by its resolved path, which differs from dir.Path() when the
    // temporary folder is reached through a link.
    const std::string root = posix::RealPath(dir.Path()).value();
    const std::vector<std::vector<std::string>> commands = {
        {"save"}, {"save", "--file", "f.txt"}, {"history", "list"}, {"delete", "@0"}, {"delete", "--keep", "1"},
        {"diff", "@0", "."}, {"extract", "@0", "--output", outside / "out"}, {"verify", "@0"},
        {"validate", "@0"}, {"gc"}, {"note", "show", "@0"}, {"space", "list"}, {"config", "show"},
        {"repair", "status"}, {"activity", "list"}, {"restore", "@0"}, {"fuse", "@0", "@0"},
    };
    const std::string inside = "Error: This directory is not a Kavel workspace.\n       '" + root +
                               "' is a Kavel workspace; run kavel in that folder.\n";
    for (const std::string& folder : {dir / "sub", dir / "sub/deeper"}) {
        for (const auto& args : commands) {
            SCOPED_TRACE(folder + ": " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
            const auto run = RunKavel(args, {.cwd = folder});
            EXPECT_EQ(run.exitCode, 4) << run.err;
            // Only the start is compared, so a command may add lines after these two; the next
            // check still forbids the advice to run init.
            EXPECT_EQ(run.err.substr(0, inside.size()), inside) << run.err;
            EXPECT_EQ(run.err.find("kavel init"), std::string::npos) << run.err;
        }
    }
    const auto alone = RunKavel({"history", "list"}, {.cwd = outside.Path()});
    EXPECT_EQ(alone.exitCode, 4);
    EXPECT_EQ(alone.err, "Error: This directory is not a Kavel workspace.\n       Please run 'kavel init' first.\n");
}

// The standard-input watcher never keeps the program alive: standard input that stays open
// without a line does not delay the end of a run.
TEST(ProgramEndToEndTest, OpenStandardInputDoesNotDelayExit) {
    TempDir dir;
    // The process substitution keeps the writing end of standard input open for five seconds and
    // sends nothing. Its own standard error goes to /dev/null, or the sleep would hold the
    // script's standard error open after the script has ended. The times are in nanoseconds, and
    // dividing by 1000000 gives milliseconds.
    const std::string script = "start=$(date +%s%N); \"" + KavelBinary() +
                               "\" version < <(exec 2>/dev/null; sleep 5) >/dev/null; rc=$?; end=$(date +%s%N); "
                               "echo $rc $(( (end - start) / 1000000 ))";
    const auto result = RunShell(script, dir.Path());
    int rc = -1;
    long long ms = -1;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %lld", &rc, &ms), 2) << result.out;
    EXPECT_EQ(rc, 0);
    // A run that waited for standard input to close would take about 5000 ms; 3000 leaves room for
    // a slow machine and still tells the two apart.
    EXPECT_LT(ms, 3000);
}

// A current folder that another process removed is met once, before any command looks at it: one
// error line and the not-found exit code, and no crash report. version, the help forms and the
// command words that alone print their usage (config, space) need no folder and still work.
TEST(ProgramEndToEndTest, ACurrentFolderThatWasRemovedIsNotFound) {
    TempDir dir;
    const std::string gone = dir / "gone";
    // Runs kavel with args in a folder removed after the shell entered it.
    const auto runInRemovedFolder = [&](const std::string& args) {
        // Made anew for each call, since the script removes it every time.
        posix::MakeDirectories(gone);
        // The && chain starts kavel only once the folder is really gone, and exec puts it in the
        // shell's place, inside the removed folder. args is left unquoted so that the shell splits
        // it into words. The data folder lies outside the removed one, where the last check looks
        // for crash reports.
        return RunShell("export XDG_DATA_HOME=" + Quote(dir / "data") + "; cd " + Quote(gone) + " && rmdir " +
                        Quote(gone) + " && exec " + Quote(KavelBinary()) + " " + args);
    };
    const std::vector<std::string> anyFolder = {"version", "config", "space"};
    std::vector<std::string> commandLines = {"diff @0", "restore @0", "extract -o out @0", "space list",
                                             "config show"};
    // Taken from the program's own list, so a new command is covered without a change here. One
    // that works without a folder when given alone must be added to anyFolder.
    for (const auto& command : cli::Program::CreateCommands()) {
        if (std::find(anyFolder.begin(), anyFolder.end(), command->Name()) == anyFolder.end()) {
            commandLines.push_back(command->Name());
        }
    }
    for (const std::string& args : commandLines) {
        const auto run = runInRemovedFolder(args);
        EXPECT_EQ(run.exitCode, 4) << args << ": " << run.err;
        EXPECT_EQ(run.err, "Error: The current folder no longer exists.\n") << args;
        EXPECT_EQ(run.out, "") << args;
    }
    // The empty string is kavel without arguments, which prints the global usage.
    for (const std::string args : {"version", "config", "space", "", "help", "help save", "save --help"}) {
        const auto run = runInRemovedFolder(args);
        EXPECT_EQ(run.exitCode, 0) << args << ": " << run.err;
        EXPECT_EQ(run.err, "") << args;
        EXPECT_NE(run.out, "") << args;
    }
    EXPECT_FALSE(AnyCrashReport(dir / "data"));
}

} // namespace
} // namespace kavel::test
