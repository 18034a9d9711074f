// End-to-end: the power-loss sweep. Every command that changes a workspace runs once on a copy of
// the sweep's small workspace (tests/support/SweepWorkspace.h) under the recorder
// (tests/shim/FsCallRecorder.cpp), which logs every call that changes persistent state below it.
// The replayer (tests/support/CrashStateModel.h) then rebuilds, from a copy of the state before the
// command, the state a power loss leaves at the crash points (before and after every flush and
// every change of names, and after the command's exit 0) under three models: in order (what a kill
// -9 leaves), POSIX (only what an fsync made durable) and ext4 data=ordered with delayed allocation.
// Each distinct state is checked on a private copy, several at once:
//   - the workspace opens (history), and the next command's own repairs are allowed to run first
//     where the command has one (init again after an init, a second repair run);
//   - every snapshot that existed before is listed, unless the command removes it; every snapshot a
//     command made is listed once it has exited 0 (and one it removed stays removed); no other
//     snapshot appears; each one listed verifies, validates and extracts byte for byte as saved;
//   - 'config validate' passes; a command's probe ('space list', 'note show', ...) prints what it
//     printed before or after the command (after it, once it exited 0);
//   - a later save works, and its snapshot extracts byte for byte as the working folder it saved
//     (a store file a crash left named but short, which the save takes for present, shows there),
//     after which the working folder is wholly as before or as after the command (a restore rolled
//     back or finished; as after, once it exited 0);
//   - once the command exited 0, every file it left (but SQLite's, whose log replays) holds the
//     bytes it left, and nothing it removed below .kavel/snapshots (a deleted snapshot's folder) is
//     back: no command would list or remove it.
// A finding names the command, the model, the crash point (the call after which the power went)
// and what was wrong, and fails the test. There is no table of known faults.
// First, the recorder checks itself: the whole log replayed in order onto the state before gives,
// byte for byte, the state the command really left.
//
// KAVEL_POWER_LOSS_POINTS sets how many crash points each command gets (spread evenly over them,
// the last always among them; default 2: the bounded sample of the suite; 0: every one);
// scripts/power-loss-sweep runs the whole sweep. KAVEL_POWER_LOSS_JOBS bounds how many states are
// checked at once (default: the cores). KAVEL_POWER_LOSS_MODELS ("posix,ext4") sweeps those models
// only.
//
// A real cut too, where the machine allows it: the command runs on an ext4 image on a loop device
// (tests/support/Ext4Image.h), cut after its exit 0 and (in the whole sweep), through the shim's
// KAVEL_TEST_CUT_AT, in the middle of its run, then mounted again and checked the same way.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CrashStateModel.h"
#include "tests/support/Ext4Image.h"
#include "tests/support/FsCallLog.h"
#include "tests/support/SweepWorkspace.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

namespace fs = std::filesystem;

// A run that takes this long hangs (the states are checked many at once, on a machine whose every
// core may be busy).
constexpr int kRunTimeoutSeconds = 120;

// The state a command starts from.
enum class Before {
    Unmanaged,  // the workspace's files, no .kavel: for init
    Empty,      // a workspace just made by init: no snapshot
    Sweep,      // the sweep's workspace
    Damaged,    // the sweep's workspace with a chunk file of main's @1 gone
    Orphaned,   // the sweep's workspace with main's @1 deleted: its repair data is orphaned
};

struct PowerLossCommand {
    const char* name;
    std::vector<std::string> args;
    Before before = Before::Sweep;
    // A command that shows what this one changes: before the end it prints what it printed before
    // or after the command, and after the command's exit 0 what it printed then.
    std::vector<std::string> probe = {};
    // What a user runs next after a crash in the middle of the command, before anything else.
    std::vector<std::vector<std::string>> next = {};
};

const PowerLossCommand kCommands[] = {
    {"Init", {"init"}, Before::Unmanaged, {"config", "show"}, {{"init"}}},
    {"SaveFirst", {"save", "-m", "first"}, Before::Empty},
    {"Save", {"save", "-m", "swept"}},
    {"SaveFull", {"save", "--full"}},
    {"SaveDir", {"save", "--dir", "d"}},
    {"SaveFile", {"save", "--file", "a/f2.txt"}},
    {"Autosave", {"autosave"}},
    {"Restore", {"restore", "@1"}},
    {"RestorePath", {"restore", "--path", "a", "--path", "notes.txt", "@1"}},
    {"Delete", {"delete", "@1"}},
    {"DeleteKeep", {"delete", "--keep", "1"}},
    {"Note", {"note", "@0", "append", "more"}, Before::Sweep, {"note", "@0", "show"}},
    {"SpaceCreate", {"space", "create", "extra"}, Before::Sweep, {"space", "list"}},
    {"SpaceRename", {"space", "rename", "other", "renamed"}, Before::Sweep, {"space", "list"}},
    {"SpaceDelete", {"space", "delete", "empty"}, Before::Sweep, {"space", "list"}},
    {"Fuse", {"fuse", "@0", "@1", "-m", "fused"}},
    // A prepare cut short leaves its repair set building: the next prepare makes a complete one, and
    // prune removes the one left building.
    {"RepairPrepare", {"repair", "prepare", "@0"}, Before::Sweep, {"repair", "status"},
     {{"repair", "prepare", "@0"}, {"repair", "prune"}}},
    {"RepairRun", {"repair", "run", "@1"}, Before::Damaged, {}, {{"repair", "run", "@1"}}},
    {"RepairPrune", {"repair", "prune"}, Before::Orphaned, {"repair", "status"}},
    {"Gc", {"gc"}},
    {"ConfigSet", {"config", "set", "--zstd", "5"}, Before::Sweep, {"config", "show"}},
};

void PrintTo(const PowerLossCommand& command, std::ostream* out) { *out << command.name; }

long SettingOf(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtol(text, nullptr, 10);
}

std::vector<CrashModel> SweptModels() {
    const char* text = std::getenv("KAVEL_POWER_LOSS_MODELS");
    std::vector<CrashModel> models;
    for (const CrashModel model : {CrashModel::InOrder, CrashModel::Posix, CrashModel::Ext4}) {
        const std::string key = model == CrashModel::InOrder ? "inorder" : model == CrashModel::Posix ? "posix" : "ext4";
        if (text == nullptr || *text == '\0' || ("," + std::string(text) + ",").find("," + key + ",") != std::string::npos) {
            models.push_back(model);
        }
    }
    return models;
}

// Whether path (relative to the workspace) is one of SQLite's files, whose log replays: their bytes
// after a crash differ from those the command left without anything being lost.
bool IsDatabaseFile(const std::string& path) {
    for (const char* end : {".db", ".db-wal", ".db-shm", ".db-journal", ".sqlite", ".sqlite-wal", ".sqlite-shm",
                            ".sqlite-journal"}) {
        const std::string tail(end);
        if (path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

std::string Clip(const std::string& text, std::size_t size = 1500) {
    return text.size() <= size ? text : text.substr(0, size) + "...";
}

// text with each mention of folder written as "<workspace>", so that outputs of runs in other
// places compare.
std::string Named(std::string text, const std::string& folder) {
    for (auto at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
        text.replace(at, folder.size(), "<workspace>");
    }
    return text;
}

// A probe's output to compare: paths named, and the numbers and times of repair sets left out (a
// prepare cut short and completed by the next one makes its set anew).
std::string ProbeText(const RunResult& run, const std::string& folder) {
    static const std::regex kSetNumber("(RepairSet|RepairGroup) [0-9]+");
    static const std::regex kSetTime("(created|completed): [^\n]*");
    const std::string numbered = std::regex_replace(Named(run.out, folder), kSetNumber, "$1 <n>");
    return "exit " + std::to_string(run.exitCode) + "\n" + std::regex_replace(numbered, kSetTime, "$1: <time>");
}

std::string Said(const RunResult& run) {
    return "exit " + std::to_string(run.exitCode) + ": " + Clip(run.err + run.out);
}

// The states commands start from, made once per test program from the sweep's workspace.
class BeforeStates {
public:
    static BeforeStates& Shared() {
        static BeforeStates states;
        return states;
    }

    const SweepWorkspace& Workspace() const { return m_workspace; }

    // The folder holding the state (made the first time), or a failure.
    const std::string& FolderOf(Before before, std::string* failure) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_workspace.failure.empty()) {
            *failure = m_workspace.failure;
            return m_workspace.root;
        }
        if (before == Before::Sweep) return m_workspace.root;
        auto found = m_folders.find(before);
        if (found != m_folders.end()) return found->second;
        const std::string folder = m_workspace.base + "/before-" + std::to_string(static_cast<int>(before));
        CopyTree(m_workspace.root, folder);
        const auto must = [&](const std::string& line) {
            const auto run = RunShell(line, folder);
            if (run.exitCode != 0 && failure->empty()) *failure = line + ": " + run.err + run.out;
        };
        const std::string kavel = Quote(KavelBinary());
        switch (before) {
        case Before::Unmanaged: must("rm -rf .kavel"); break;
        case Before::Empty: must("rm -rf .kavel && " + kavel + " init >/dev/null && rm -f kavelignore.json"); break;
        case Before::Damaged:
            must("id=$(sqlite3 .kavel/store/manifests/manifest.db \"SELECT chunk_id FROM content_chunks JOIN contents "
                 "USING(content_hash) ORDER BY first_seen_seq, ord LIMIT 1;\") && f=$(find .kavel/store/cas -name "
                 "\"$id.zst\") && test -n \"$f\" && rm \"$f\"");
            break;
        case Before::Orphaned: must(kavel + " delete @1 >/dev/null"); break;
        case Before::Sweep: break;
        }
        return m_folders.emplace(before, folder).first->second;
    }

private:
    BeforeStates()
        : m_workspace(MakeSweepWorkspace(SweepWorkspaceShape{38, {1 << 20, 1 << 20, 1 << 20}, false})) {}

    std::mutex m_mutex;
    SweepWorkspace m_workspace;
    std::map<Before, std::string> m_folders;
};

// What the workspace holds before and after a clean run of a command, to check crash states by.
struct Reference {
    std::map<std::string, std::pair<std::string, Tree>> before;  // id to space and content
    std::map<std::string, std::pair<std::string, Tree>> after;
    Tree workingBefore;
    Tree workingAfter;
    std::optional<std::string> probeBefore;
    std::optional<std::string> probeAfter;
    CrashState finalState;  // every file the command left, as it left them
    // Where the workspace before or after the command lists no snapshot (no save yet), how the
    // listing fails.
    std::string unlisted;
    // A snapshot neither before's nor after's may appear with the content of one the command made
    // (a run of the same command other than the one after refers to).
    bool newByContent = false;
};

// The content of a snapshot of the sweep's workspace as it was saved; null for another.
const Tree* SavedContent(const std::string& id) {
    for (const SavedSnapshot& saved : BeforeStates::Shared().Workspace().snapshots) {
        if (saved.id == id) return &saved.content;
    }
    return nullptr;
}

// The (space, id) pairs listed in the workspace at folder (on a copy: a listing may write), with
// each one's content: as saved for the sweep workspace's own, as it extracts for another; a failure
// in failure.
std::map<std::string, std::pair<std::string, Tree>> SnapshotsIn(const std::string& folder, const std::string& scratch,
                                                               std::string* failure) {
    std::map<std::string, std::pair<std::string, Tree>> snapshots;
    const std::string copy = scratch + "/listed";
    CopyTree(folder, copy);
    std::string error;
    const auto listed = ListSnapshots(copy, &error);
    if (!listed) {
        *failure = Named(error, copy);
        RemoveTree(copy);
        return snapshots;
    }
    for (const auto& [space, id] : *listed) {
        if (const Tree* saved = SavedContent(id)) {
            snapshots[id] = {space, *saved};
            continue;
        }
        const std::string out = scratch + "/extracted";
        const auto run = RunIn(copy, {"extract", "--space", space, "--output", out, id}, {}, kRunTimeoutSeconds);
        if (run.exitCode != 0) *failure = "extract of " + id + " " + Said(run);
        snapshots[id] = {space, TreeOf(out, false)};
        RemoveTree(out);
    }
    RemoveTree(copy);
    return snapshots;
}

std::optional<std::string> ProbeIn(const std::string& folder, const std::vector<std::string>& probe,
                                   const std::string& scratch) {
    if (probe.empty()) return std::nullopt;
    const std::string copy = scratch + "/probed";
    CopyTree(folder, copy);
    const auto run = RunIn(copy, probe, {}, kRunTimeoutSeconds);
    RemoveTree(copy);
    return ProbeText(run, copy);
}

// One state to check, and where it came from.
struct CrashPoint {
    CrashModel model;
    std::size_t calls;  // the calls made before the power went
};

class PowerLossSweepEndToEndTest : public testing::TestWithParam<PowerLossCommand> {
protected:
    void SetUp() override {
        std::string failure;
        m_before = BeforeStates::Shared().FolderOf(GetParam().before, &failure);
        ASSERT_TRUE(failure.empty()) << failure;
        m_runs = BeforeStates::Shared().Workspace().base + "/" + GetParam().name + "-" + std::to_string(::getpid());
        fs::create_directories(m_runs);
    }

    void TearDown() override {
        if (!m_runs.empty()) RemoveTree(m_runs);
    }

    // Runs the command under the recorder on a copy of the state before it; the log's calls, and
    // in reference what the workspace holds before and after.
    std::vector<FsCall> RecordRun(Reference& reference) {
        const PowerLossCommand& command = GetParam();
        const std::string run = m_runs + "/recorded";
        CopyTree(m_before, run);
        RunOptions options;
        options.cwd = run;
        options.timeoutSeconds = kRunTimeoutSeconds;
        options.env["LD_PRELOAD"] = KAVEL_FS_CALL_RECORDER;
        options.env["KAVEL_TEST_RECORD_ROOT"] = fs::canonical(run).string();
        options.env["KAVEL_TEST_RECORD_LOG"] = m_runs + "/calls.log";
        const auto result = RunKavel(command.args, options);
        EXPECT_EQ(result.exitCode, 0) << command.name << ": " << Said(result);
        reference.finalState = ReadCrashState(run);
        const std::vector<FsCall> calls = ReadFsCallLog(m_runs + "/calls.log");

        // The recorder's own check: the whole log replayed gives what the command really left.
        CrashStateModel model(m_before);
        for (const FsCall& call : calls) model.Apply(call);
        const std::string escaped = DifferenceOf(reference.finalState, model.State(CrashModel::InOrder));
        EXPECT_TRUE(escaped.empty()) << command.name
                                     << ": the log replayed in order is not what the command left (a call escaped "
                                        "the recorder): "
                                     << Clip(escaped, 4000);

        ReferBefore(reference);
        ReferAfter(run, reference);
        RemoveTree(run);
        return calls;
    }

    // What the workspace holds before the command, in reference.
    void ReferBefore(Reference& reference) const {
        const PowerLossCommand& command = GetParam();
        std::string failure;
        reference.before = SnapshotsIn(m_before, m_runs, &failure);
        // Where the state before holds no workspace or no snapshot yet, it lists none (and a crash
        // state that lists as it does is wholly before); a damaged one does not extract.
        if (command.before == Before::Empty) reference.unlisted = failure;
        if (command.before == Before::Unmanaged || command.before == Before::Empty ||
            command.before == Before::Damaged) {
            failure.clear();
        }
        EXPECT_TRUE(failure.empty()) << command.name << ", the state before: " << failure;
        reference.workingBefore = TreeOf(m_before, true);
        reference.probeBefore = command.before == Before::Unmanaged ? std::nullopt : ProbeIn(m_before, command.probe, m_runs);
    }

    // What the workspace at run holds after the command's exit 0, in reference (read only: nothing
    // there is written or flushed).
    void ReferAfter(const std::string& run, Reference& reference) const {
        const PowerLossCommand& command = GetParam();
        std::string failure;
        reference.after = SnapshotsIn(run, m_runs, &failure);
        if (command.before == Before::Unmanaged) {
            reference.unlisted = failure;
            failure.clear();
        }
        EXPECT_TRUE(failure.empty()) << command.name << ", the state after: " << failure;
        reference.workingAfter = TreeOf(run, true);
        reference.probeAfter = ProbeIn(run, command.probe, m_runs);
    }

    // What is wrong with the workspace at folder, a crash state; finished where the command had
    // exited 0 before the power went.
    static std::vector<std::string> CheckState(const PowerLossCommand& command, const Reference& reference,
                                               const std::string& folder, bool finished, const CrashState* state) {
        std::vector<std::string> problems;
        const auto run = [&](const std::vector<std::string>& args) { return RunIn(folder, args, {}, kRunTimeoutSeconds); };
        // What the command left that a crash after its exit 0 lost (but SQLite's, checked through
        // the commands below).
        if (finished && state != nullptr) {
            for (const auto& [path, entry] : reference.finalState) {
                // The lock's bytes name the run that held it, nothing a later run reads.
                // A run's scratch files (.kavel/tmp) are nothing a later run relies on.
                if (entry.kind != 'f' || IsDatabaseFile(path) || entry.mapped || path == ".kavel/.lock" ||
                    path.rfind(".kavel/tmp/", 0) == 0) {
                    continue;
                }
                const auto found = state->find(path);
                if (found == state->end() || found->second.kind != 'f') {
                    problems.push_back(path + " is missing after the exit 0");
                } else if (*found->second.bytes != *entry.bytes) {
                    problems.push_back(path + " holds " + std::to_string(found->second.bytes->size()) + " bytes of " +
                                       std::to_string(entry.bytes->size()) + " after the exit 0" +
                                       (found->second.bytes->empty() ? " (empty)" : " (other bytes)"));
                }
            }
            for (const auto& [path, entry] : *state) {
                if (path.rfind(".kavel/snapshots/", 0) == 0 && reference.finalState.count(path) == 0) {
                    problems.push_back(path + ", removed with exit 0, is back");
                }
            }
        }
        for (const auto& args : finished ? std::vector<std::vector<std::string>>() : command.next) {
            const auto next = run(args);
            if (next.exitCode != 0) problems.push_back("the next '" + args[0] + " " + args.back() + "' " + Said(next));
        }
        std::string error;
        const auto listed = ListSnapshots(folder, &error);
        const bool unlisted = !listed && !reference.unlisted.empty() && Named(error, folder) == reference.unlisted;
        if (!listed && !unlisted) {
            problems.push_back("the workspace does not open: " + Clip(error));
            return problems;
        }
        std::map<std::string, std::string> spaces;
        if (listed) {
            for (const auto& [space, id] : *listed) spaces[id] = space;
        }
        for (const auto& [id, snapshot] : reference.before) {
            const bool kept = reference.after.count(id) != 0;
            if (spaces.count(id) == 0 && kept) problems.push_back("snapshot " + id + " of before is gone");
            if (spaces.count(id) != 0 && !kept && finished) problems.push_back("snapshot " + id + " deleted with exit 0 is back");
        }
        for (const auto& [id, snapshot] : reference.after) {
            if (spaces.count(id) == 0 && finished && reference.before.count(id) == 0) {
                problems.push_back("snapshot " + id + " made with exit 0 is gone");
            }
        }
        for (const auto& [id, space] : spaces) {
            const auto before = reference.before.find(id);
            const auto after = reference.after.find(id);
            std::vector<const Tree*> expected;
            if (after != reference.after.end()) {
                expected.push_back(&after->second.second);
            } else if (before != reference.before.end()) {
                expected.push_back(&before->second.second);
            } else if (reference.newByContent) {
                for (const auto& [made, snapshot] : reference.after) {
                    if (reference.before.count(made) == 0) expected.push_back(&snapshot.second);
                }
            }
            if (expected.empty()) {
                problems.push_back("a snapshot " + id + " appeared that is neither before's nor the command's");
                continue;
            }
            for (const char* check : {"verify", "validate"}) {
                const auto checked = run({check, "--space", space, id});
                if (checked.exitCode != 0) problems.push_back(std::string(check) + " of " + id + " " + Said(checked));
            }
            TempDir into;
            const auto extracted = run({"extract", "--space", space, "--output", into / "x", id});
            if (extracted.exitCode != 0) {
                problems.push_back("extract of " + id + " " + Said(extracted));
            } else if (const Tree content = TreeOf(into / "x", false);
                       std::none_of(expected.begin(), expected.end(), [&](const Tree* each) { return *each == content; })) {
                problems.push_back("snapshot " + id + " extracts other than it was saved");
            }
        }
        const auto validated = run({"config", "validate"});
        if (validated.exitCode != 0) problems.push_back("config validate " + Said(validated));
        if (reference.probeAfter) {
            const auto probe = run(command.probe);
            const std::string out = ProbeText(probe, folder);
            if (out != *reference.probeAfter && (finished || out != reference.probeBefore)) {
                problems.push_back("'" + command.probe[0] + " " + command.probe[1] + "' prints " + Clip(out) +
                                   (finished ? "" : ", neither what it printed before (" +
                                                        Clip(reference.probeBefore.value_or("")) + ") nor") +
                                   " what it printed after (" + Clip(*reference.probeAfter) + ")");
            }
        }
        const auto save = run({"save", "--space", "main", "-m", "after the crash"});
        if (save.exitCode != 0) problems.push_back("a later save " + Said(save));
        const Tree working = TreeOf(folder, true);
        if (save.exitCode == 0) {
            TempDir into;
            const auto saved = run({"extract", "--space", "main", "--output", into / "x", "@0"});
            if (saved.exitCode != 0) {
                problems.push_back("the later save's snapshot does not extract: " + Said(saved));
            } else if (TreeOf(into / "x", false) != working) {
                problems.push_back("the later save's snapshot extracts other than the working folder it saved");
            }
        }
        if (working != reference.workingAfter && (finished || working != reference.workingBefore)) {
            std::string changes;
            for (const auto& [path, entry] : working) {
                const auto was = reference.workingAfter.find(path);
                if (was == reference.workingAfter.end() || was->second != entry) {
                    changes += " " + path + " (" + Clip(entry, 24) + " for " +
                               (was == reference.workingAfter.end() ? "nothing" : Clip(was->second, 24)) + ")";
                }
            }
            for (const auto& [path, entry] : reference.workingAfter) {
                if (working.count(path) == 0) changes += " -" + path;
            }
            problems.push_back(std::string("the working folder is ") + (finished ? "not" : "neither as before nor") +
                               " as after the command; against after:" + Clip(changes, 600));
        }
        return problems;
    }

    // Runs check for each of count items, jobs at once.
    static void InParallel(std::size_t count, const std::function<void(std::size_t)>& check) {
        const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
        const auto jobs = static_cast<std::size_t>(std::max(1L, SettingOf("KAVEL_POWER_LOSS_JOBS", cores)));
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (std::size_t each = 0; each < std::min(jobs, count); ++each) {
            workers.emplace_back([&] {
                for (std::size_t item = next++; item < count; item = next++) check(item);
            });
        }
        for (std::thread& worker : workers) worker.join();
    }

    std::string m_before;
    std::string m_runs;
};

// The crash points of a run of calls calls: after every boundary call and just before it, and the
// end; sampled evenly (the end always among them) where points is above 0.
std::vector<std::size_t> CrashPointsOf(const std::vector<FsCall>& calls, long points) {
    std::set<std::size_t> all;
    for (std::size_t each = 0; each < calls.size(); ++each) {
        if (!calls[each].IsBoundary()) continue;
        if (each > 0) all.insert(each);
        all.insert(each + 1);
    }
    all.insert(calls.size());
    std::vector<std::size_t> every(all.begin(), all.end());
    if (points <= 0) return every;
    if (points == 1) return {every.back()};
    std::vector<std::size_t> sample;
    for (const long index : SampleOf(static_cast<long>(every.size()), points)) {
        sample.push_back(every[static_cast<std::size_t>(index - 1)]);
    }
    return sample;
}

TEST_P(PowerLossSweepEndToEndTest, EveryCrashPointLeavesASoundWorkspace) {
    const PowerLossCommand& command = GetParam();
    Reference reference;
    const std::vector<FsCall> calls = RecordRun(reference);
    ASSERT_FALSE(HasFailure());
    const std::vector<std::size_t> points = CrashPointsOf(calls, SettingOf("KAVEL_POWER_LOSS_POINTS", 2));
    const std::vector<CrashModel> models = SweptModels();

    // The states at the points, each distinct one once (with where it came from).
    struct Distinct {
        CrashState state;
        bool finished;
        std::vector<CrashPoint> points;
        std::vector<std::string> problems;
    };
    std::vector<Distinct> states;
    std::map<std::pair<std::size_t, bool>, std::size_t> index;
    {
        CrashStateModel model(m_before);
        std::size_t applied = 0;
        for (const std::size_t point : points) {
            for (; applied < point; ++applied) model.Apply(calls[applied]);
            for (const CrashModel each : models) {
                CrashState state = model.State(each);
                const bool finished = point == calls.size();
                const auto key = std::make_pair(DigestOf(state), finished);
                const auto found = index.find(key);
                if (found != index.end()) {
                    states[found->second].points.push_back({each, point});
                    continue;
                }
                index[key] = states.size();
                states.push_back({std::move(state), finished, {{each, point}}, {}});
            }
        }
    }
    InParallel(states.size(), [&](std::size_t item) {
        Distinct& distinct = states[item];
        const std::string folder = m_runs + "/state-" + std::to_string(item);
        try {
            WriteCrashState(distinct.state, folder);
            distinct.problems = CheckState(command, reference, folder, distinct.finished, &distinct.state);
        } catch (const std::exception& error) {
            distinct.problems.push_back(std::string("the state could not be checked: ") + error.what());
        }
        RemoveTree(folder);
    });

    // Each finding once per model and point; the counts per model.
    std::map<CrashModel, std::pair<int, int>> counts;  // points checked, points failing
    for (const Distinct& distinct : states) {
        for (const CrashPoint& point : distinct.points) {
            auto& [checked, failing] = counts[point.model];
            ++checked;
            if (distinct.problems.empty()) continue;
            ++failing;
            const std::string at = point.calls == calls.size()
                                       ? "after the exit 0"
                                       : "after call " + std::to_string(point.calls) + " of " +
                                             std::to_string(calls.size()) + " (" + calls[point.calls - 1].Describe() + ")";
            std::string said;
            for (const std::string& problem : distinct.problems) said += "\n    " + problem;
            ADD_FAILURE() << command.name << ", " << NameOf(point.model) << " model, power lost " << at << ":" << said;
        }
    }
    for (const CrashModel model : models) {
        std::cout << "power-loss sweep: " << command.name << ", " << NameOf(model) << " model: " << counts[model].first
                  << " crash points, " << counts[model].second << " failing (" << calls.size() << " calls, "
                  << states.size() << " distinct states checked)\n";
    }
}

// The replayer's models, on a log of a few calls: what each keeps of a file written and renamed
// onto a free name without a flush, of one renamed over another, and of flushed ones.
TEST(PowerLossReplayTest, EachModelKeepsWhatItGuarantees) {
    TempDir before;
    WriteFile(before / "old", "old bytes");
    WriteFile(before / "kept", "kept");
    const auto call = [](char op, std::vector<std::string> fields, std::string data = {}) {
        return FsCall{op, std::move(fields), std::move(data)};
    };
    const std::vector<FsCall> calls = {
        call('M', {"dir", "493"}),
        call('O', {"dir/new.tmp", std::to_string(O_CREAT | O_WRONLY), "420"}),
        call('W', {"dir/new.tmp", "0", "3"}, "new"),
        call('R', {"dir/new.tmp", "dir/new", "1"}),
        call('O', {"old.tmp", std::to_string(O_CREAT | O_WRONLY), "420"}),
        call('W', {"old.tmp", "0", "11"}, "replacement"),
        call('R', {"old.tmp", "old", "0"}),
        call('O', {"synced", std::to_string(O_CREAT | O_WRONLY), "420"}),
        call('W', {"synced", "0", "6"}, "synced"),
        call('Y', {"synced"}),
        call('Y', {""}),
        call('L', {"kept", "kept-too"}),
    };
    CrashStateModel model(before.Path());
    for (const FsCall& each : calls) model.Apply(each);
    const auto bytes = [](const CrashState& state, const std::string& path) -> std::string {
        const auto found = state.find(path);
        return found == state.end() ? "<none>" : found->second.kind == 'f' ? *found->second.bytes : "<folder>";
    };
    const CrashState inOrder = model.State(CrashModel::InOrder);
    EXPECT_EQ(bytes(inOrder, "dir/new"), "new");
    EXPECT_EQ(bytes(inOrder, "old"), "replacement");
    EXPECT_EQ(inOrder.at("kept-too").inode, inOrder.at("kept").inode);
    // ext4: names in order; the file renamed onto a free name is empty, the one renamed over a file
    // was flushed by the rename.
    const CrashState ext4 = model.State(CrashModel::Ext4);
    EXPECT_EQ(bytes(ext4, "dir/new"), "");
    EXPECT_EQ(bytes(ext4, "old"), "replacement");
    EXPECT_EQ(bytes(ext4, "synced"), "synced");
    EXPECT_EQ(bytes(ext4, "kept-too"), "kept");
    // POSIX: the root was flushed after the rename over old and synced's flush; dir never was.
    const CrashState posix = model.State(CrashModel::Posix);
    EXPECT_EQ(bytes(posix, "dir"), "<folder>");
    EXPECT_EQ(bytes(posix, "dir/new"), "<none>");
    EXPECT_EQ(bytes(posix, "old"), "");  // its name is durable, its bytes never were
    EXPECT_EQ(bytes(posix, "synced"), "synced");
    EXPECT_EQ(bytes(posix, "kept-too"), "<none>");
    EXPECT_EQ(bytes(posix, "kept"), "kept");
    // A call the recorder could not follow stops the replay.
    EXPECT_THROW(model.Apply(call('X', {"mknod", "fifo"})), std::runtime_error);
    EXPECT_THROW(model.Apply(call('W', {"missing", "0", "1"}, "x")), std::runtime_error);
}

// A real power cut: the command runs on an ext4 image, which is cut after its exit 0; and, in the
// whole sweep, again, cut in the middle of its run (right after half its flushes) through the shim.
TEST_P(PowerLossSweepEndToEndTest, ARealCutOnExt4LeavesASoundWorkspace) {
    if (const std::string reason = Ext4Image::Unavailable(); !reason.empty()) GTEST_SKIP() << reason;
    const PowerLossCommand& command = GetParam();
    Reference reference;
    ReferBefore(reference);
    ASSERT_FALSE(HasFailure());
    const auto report = [&](const std::string& when, const std::vector<std::string>& problems) {
        std::string said;
        for (const std::string& problem : problems) said += "\n    " + problem;
        if (!problems.empty()) ADD_FAILURE() << command.name << ", a real cut on ext4 " << when << ":" << said;
        std::cout << "power-loss sweep: " << command.name << ", a real cut on ext4 " << when << ": "
                  << (problems.empty() ? "sound" : "failing") << "\n";
    };
    // The state before on the image, flushed; the options of a run there under the shim.
    const auto prepare = [&](const Ext4Image& image) {
        const std::string ws = image / "ws";
        CopyTree(m_before, ws);
        EXPECT_EQ(RunShell("sync -f " + Quote(ws)).exitCode, 0);
        RunOptions options;
        options.cwd = ws;
        options.timeoutSeconds = kRunTimeoutSeconds;
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        return options;
    };
    long flushes = 0;
    {
        Ext4Image image;
        ASSERT_TRUE(image.Mounted()) << image.Failure();
        RunOptions options = prepare(image);
        const std::string ws = options.cwd;
        options.env["KAVEL_TEST_FAULT_COUNTS"] = m_runs + "/counts";
        const auto run = RunKavel(command.args, options);
        ASSERT_EQ(run.exitCode, 0) << Said(run);
        std::istringstream counts(ReadFile(m_runs + "/counts"));
        for (std::string kind; counts >> kind;) {
            long calls = 0;
            counts >> calls;
            if (kind == "fsync") flushes = calls;
        }
        reference.finalState = ReadCrashState(ws);
        ReferAfter(ws, reference);
        ASSERT_TRUE(image.Cut()) << image.Failure();
        ASSERT_TRUE(image.Remount()) << image.Failure();
        const CrashState state = ReadCrashState(ws);
        report("after the exit 0", CheckState(command, reference, ws, true, &state));
    }
    // The cut in the middle of the run: in the whole sweep only (the suite's sample keeps to the cut
    // after the exit 0, where most faults show; the shim's cut has its own test).
    if (flushes == 0 || SettingOf("KAVEL_POWER_LOSS_POINTS", 2) != 0) return;
    Ext4Image image;
    ASSERT_TRUE(image.Mounted()) << image.Failure();
    RunOptions options = prepare(image);
    const std::string ws = options.cwd;
    options.env.merge(CutAtEnvironment(image.Path(), "fsync:" + std::to_string((flushes + 1) / 2)));
    const auto run = RunKavel(command.args, options);
    EXPECT_TRUE(run.signal == SIGKILL) << "the cut at flush " << (flushes + 1) / 2 << " of " << flushes
                                       << " was not met: " << Said(run);
    ASSERT_TRUE(image.Remount()) << image.Failure();
    reference.newByContent = true;
    report("at flush " + std::to_string((flushes + 1) / 2) + " of " + std::to_string(flushes),
           CheckState(command, reference, ws, false, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerLossSweepEndToEndTest, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<PowerLossCommand>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
