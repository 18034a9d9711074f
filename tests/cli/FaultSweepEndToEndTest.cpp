// End-to-end: the fault sweep. Every command runs on a copy of one small workspace (three
// snapshots, one of them deleted so that the store holds garbage, a second space with a snapshot,
// an empty space, repair data, a note and unsaved changes) while the test shim makes the Nth call
// of one kind fail (an allocation, a thread start, an open, a write, a flush or a rename), once, or
// from N on as a limit that has been reached. N runs over every call a clean run makes where they
// are few, and over a fixed sample where they are many. After each run: the program ended with exit
// 0 or 1 (no signal, no hang, no other code on a sound store), and with 1 its error names what ran
// out; it wrote no crash report; the lock is free; validate and verify pass; every snapshot left
// extracts as it was saved, none but the one a command removes is gone, the working folder is as
// the command leaves it; and a later save works.
//
// Init, save, restore and delete, whose changes are promised to survive a power loss once they
// exit 0, have every one of their flushes failed in turn, in the suite too (they make a few dozen):
// an exit 0 over a failed flush must not lose what the run promised (FaultSweepFlushEndToEndTest,
// by the criterion of tests/support/FlushLog.h).
//
// KAVEL_FAULT_SWEEP_POINTS sets how many values of N each kind gets (default 4: the bounded sample
// of the suite); scripts/fault-sweep runs the whole sweep with many more. KAVEL_FAULT_SWEEP_KINDS,
// kinds separated by commas ("open,write"), limits the sweep to those kinds.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FlushLog.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SweepWorkspace.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

namespace fs = std::filesystem;

// A run that takes this long hangs.
constexpr int kRunTimeoutSeconds = 10;

struct FaultKind {
    const char* name;                  // as KAVEL_TEST_FAULT names it
    std::vector<const char*> causes;   // an error line of a run it failed holds one of these (in lower case)
};

const FaultKind kThread = {"thread", {"thread"}};
const FaultKind kSweptKinds[] = {
    {"malloc", {"memory"}},
    {"open", {"too many open files"}},
    {"write", {"no space left", "disk is full", "not enough space"}},
    {"fsync", {"input/output error", "i/o error"}},
    {"rename", {"input/output error", "i/o error"}},
};

// What a command may change.
enum class Effect {
    None,          // neither the snapshots nor the working folder
    Saves,         // may add a snapshot of the working folder to the current space
    Restores,      // may put snapshot @1 back into the working folder
    AddsSnapshot,  // may add a snapshot of another content (fuse)
    RemovesOlder,  // may remove snapshot @1 of the current space
    Extracts,      // writes snapshot @1 into <out>
    Initializes,   // makes the workspace, run on the working folder without its .kavel (init)
};

struct SweepCommand {
    const char* name;
    std::vector<std::string> args;  // "<out>" stands for a fresh folder outside the workspace
    Effect effect = Effect::None;
    // A command that shows what this one changes: after a run with exit 0 it prints what it prints
    // after a clean run.
    std::vector<std::string> probe = {};
};

const SweepCommand kCommands[] = {
    {"HistoryList", {"history", "list"}},
    {"HistoryShow", {"history", "show", "@0"}},
    {"Verify", {"verify", "@0"}},
    {"Validate", {"validate", "@0"}},
    {"Extract", {"extract", "--output", "<out>", "@1"}, Effect::Extracts},
    {"Restore", {"restore", "@1"}, Effect::Restores},
    {"Save", {"save", "-m", "swept"}, Effect::Saves},
    {"SaveFull", {"save", "--full"}, Effect::Saves},
    {"Autosave", {"autosave"}, Effect::Saves},
    {"Gc", {"gc"}},
    {"Diff", {"diff", "@1", "."}},
    {"DiffFile", {"diff-file", "@1", ".", "a/f1.txt"}},
    {"DiffText", {"diff-text", "@1", ".", "notes.txt"}},
    {"Fuse", {"fuse", "@0", "@1", "-m", "fused"}, Effect::AddsSnapshot},
    {"Delete", {"delete", "@1"}, Effect::RemovesOlder},
    {"NoteAppend", {"note", "@0", "append", "more"}, Effect::None, {"note", "@0", "show"}},
    {"NoteList", {"note"}},
    {"Autonote", {"autonote", "--primary", "@0", "--secondary", "@1", "--append"}, Effect::None, {"note", "@0", "show"}},
    {"SpaceCreate", {"space", "create", "extra"}, Effect::None, {"space", "list"}},
    {"SpaceRename", {"space", "rename", "other", "renamed"}, Effect::None, {"space", "list"}},
    {"SpaceDelete", {"space", "delete", "empty"}, Effect::None, {"space", "list"}},
    {"SpaceUse", {"space", "use", "other"}, Effect::None, {"space", "list"}},
    {"RepairPrepare", {"repair", "prepare", "@0"}, Effect::None, {"repair", "status"}},
    {"RepairVerify", {"repair", "verify", "@1"}},
    {"RepairRun", {"repair", "run", "@1"}, Effect::None, {"repair", "status"}},
    {"RepairStatus", {"repair", "status"}},
    {"ConfigShow", {"config", "show"}},
    {"ActivityList", {"activity", "list"}},
};

// The commands whose every flush is failed in turn (FaultSweepFlushEndToEndTest): init (on the
// working folder without its .kavel), and save, restore and delete of the sweep's workspace.
std::vector<SweepCommand> FlushedCommands() {
    std::vector<SweepCommand> commands = {{"Init", {"init"}, Effect::Initializes}};
    for (const SweepCommand& command : kCommands) {
        const std::string name = command.name;
        if (name == "Save" || name == "Restore" || name == "Delete") commands.push_back(command);
    }
    return commands;
}

// For gtest's names of the cases.
void PrintTo(const SweepCommand& command, std::ostream* out) { *out << command.name; }

// What went wrong in a run.
enum class Symptom { Signal, Hang, ExitCode, NoCause, Output, CrashReport, Unsound, LostFlush };

const char* NameOf(Symptom symptom) {
    switch (symptom) {
    case Symptom::Signal: return "signal";
    case Symptom::Hang: return "hang";
    case Symptom::ExitCode: return "exit code";
    case Symptom::NoCause: return "no cause named";
    case Symptom::Output: return "exit 0 with another output than a clean run's";
    case Symptom::CrashReport: return "crash report";
    case Symptom::Unsound: return "workspace unsound after the run";
    case Symptom::LostFlush: return "exit 0 over a failed flush of what it promises";
    }
    return "?";
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Whether the sweep fails calls of kind: KAVEL_FAULT_SWEEP_KINDS, a list of kinds separated by
// commas, names the only ones it does (every kind when it is unset or empty).
bool Swept(const char* kind) {
    const char* text = std::getenv("KAVEL_FAULT_SWEEP_KINDS");
    if (text == nullptr || *text == '\0') return true;
    std::istringstream list(text);
    std::string each;
    while (std::getline(list, each, ',')) {
        if (each == kind) return true;
    }
    return false;
}

long SweepPoints() {
    const char* text = std::getenv("KAVEL_FAULT_SWEEP_POINTS");
    const long points = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return points >= 2 ? points : 4;
}

using Template = SweepWorkspace;

const Template& SharedTemplate() {
    static const Template made = MakeSweepWorkspace();
    return made;
}

// One run of a command with a fault, and what its checks found.
struct Finding {
    Symptom symptom;
    std::string detail;
};

struct FaultRun {
    std::vector<Finding> findings;
    bool met = false;  // the shim failed a call: the run met its fault
};

// What a clean run of a command does.
struct CleanRun {
    std::map<std::string, long> counts;  // the calls of each kind
    std::optional<std::string> out;      // its standard output, where two clean runs print the same
    std::optional<std::string> probeOut; // the probe's after it, where it prints the same after both
};

// text with each of its mentions of the paths the run was given (its workspace, its output folder)
// written as the name the run gives it, so that runs in other places print the same.
std::string WithPathsNamed(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
    for (const auto& [path, name] : names) {
        for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size())) {
            text.replace(at, path.size(), name);
        }
    }
    return text;
}

// The lines of a command's output, sorted: some lists (diff's) come in the order their workers
// finish, which differs from run to run.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The core files (core_pattern "core", "core.<pid>") that crashed runs left in folder.
std::vector<fs::path> CoresIn(const std::string& folder) {
    std::vector<fs::path> cores;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name == "core" || name.rfind("core.", 0) == 0) cores.push_back(it->path());
    }
    return cores;
}

// Keeps a core file where KAVEL_FAULT_SWEEP_CORES names a folder (scripts/fault-sweep does, with
// core files allowed), as <name>.core; drops it otherwise.
void KeepCore(const fs::path& core, std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    std::error_code error;
    if (const char* keep = std::getenv("KAVEL_FAULT_SWEEP_CORES"); keep != nullptr && *keep != '\0') {
        fs::create_directories(keep, error);
        fs::copy_file(core, fs::path(keep) / (name + ".core"), fs::copy_options::overwrite_existing, error);
    }
    fs::remove(core, error);
}

class FaultSweepEndToEndTest : public testing::TestWithParam<SweepCommand> {
protected:
    void SetUp() override {
        const Template& made = SharedTemplate();
        ASSERT_TRUE(made.failure.empty()) << made.failure;
    }

    // A fresh copy of the workspace at copy, as command starts from it: without its .kavel for init.
    static void CopyFor(const SweepCommand& command, const std::string& copy) {
        CopyTree(SharedTemplate().root, copy);
        if (command.effect == Effect::Initializes) RemoveTree(copy + "/.kavel");
    }

    static std::vector<std::string> ArgsOf(const SweepCommand& command, const std::string& out) {
        std::vector<std::string> args = command.args;
        for (auto& arg : args) {
            if (arg == "<out>") arg = out;
        }
        return args;
    }

    // Two clean runs of the command on fresh copies: the calls of each kind, and the output.
    static CleanRun RunClean(const SweepCommand& command) {
        const Template& made = SharedTemplate();
        CleanRun clean;
        std::string outs[2];
        std::string probeOuts[2];
        for (int each = 0; each < 2; ++each) {
            std::string& out = outs[each];
            TempDir scratch;
            const std::string copy = made.base + "/clean-" + std::to_string(::getpid());
            CopyFor(command, copy);
            RunOptions options;
            options.cwd = copy;
            options.stdinText = std::string();  // a pipe, as the desktop program gives it (see RunWithFault)
            options.timeoutSeconds = kRunTimeoutSeconds;
            options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
            options.env["KAVEL_TEST_FAULT_COUNTS"] = scratch / "counts";
            const auto run = RunKavel(ArgsOf(command, scratch / "out"), options);
            EXPECT_EQ(run.exitCode, 0) << command.name << " clean: " << run.err;
            if (!command.probe.empty()) {
                const auto probe = RunIn(copy, command.probe);
                EXPECT_EQ(probe.exitCode, 0) << command.name << "'s probe: " << probe.err;
                probeOuts[each] = WithPathsNamed(probe.out, {{copy, "<workspace>"}});
            }
            RemoveTree(copy);
            out = WithPathsNamed(run.out, {{scratch / "out", "<out>"}, {copy, "<workspace>"}});
            if (!clean.counts.empty()) continue;
            std::istringstream lines(ReadFile(scratch / "counts"));
            std::string kind;
            long calls = 0;
            while (lines >> kind >> calls) clean.counts[kind] = calls;
        }
        if (SortedLines(outs[0]) == SortedLines(outs[1])) clean.out = outs[0];
        if (!command.probe.empty() && SortedLines(probeOuts[0]) == SortedLines(probeOuts[1])) {
            clean.probeOut = probeOuts[0];
        }
        return clean;
    }

    // What a caller checks besides: given the copy the run worked on (before it goes) and the run.
    using Inspect = std::function<void(const std::string& copy, const RunResult& run, std::vector<Finding>& findings)>;

    // Runs the command on a fresh copy with the fault fault ("<kind>:<N>" or "<kind>:<N>+") and
    // checks the run and the workspace after it. A run that ends with exit 0 must have done what
    // the command does and, where clean (when given) has one output, printed it (its lines in any order).
    static FaultRun RunWithFault(const SweepCommand& command, const FaultKind& kind, const std::string& fault,
                                 const CleanRun* clean, const std::map<std::string, std::string>& env = {},
                                 std::optional<int> expectedExit = std::nullopt, const Inspect& inspect = {}) {
        static int runs = 0;
        const Template& made = SharedTemplate();
        const std::string copy = made.base + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
        CopyFor(command, copy);
        TempDir dataHome;
        TempDir outParent;
        TempDir scratch;
        FaultRun result;
        auto& findings = result.findings;
        RunOptions options;
        options.cwd = copy;
        // Standard input a pipe, as the desktop program gives it: the standard-input watcher runs,
        // and its thread, its wake-up pipe and its reads are among the calls failed.
        options.stdinText = std::string();
        options.timeoutSeconds = kRunTimeoutSeconds;
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_FAULT"] = fault;
        options.env["KAVEL_TEST_FAULT_COUNTS"] = scratch / "counts";
        options.env["XDG_DATA_HOME"] = dataHome.Path();
        options.env["LIBC_FATAL_STDERR_"] = "1";  // the C library's fatal errors to standard error, not the terminal
        for (const auto& [name, value] : env) options.env[name] = value;
        const auto run = RunKavel(ArgsOf(command, outParent / "out"), options);
        // No counts where the run ended without its exit (a signal, _exit) and met no fault.
        result.met = fs::exists(scratch / "counts") && ReadFile(scratch / "counts").find("failed ") != std::string::npos;
        const std::string said = "exit " + std::to_string(run.exitCode) + ", stdout: " +
                                 run.out.substr(run.out.size() > 500 ? run.out.size() - 500 : 0) + ", stderr: " +
                                 run.err.substr(run.err.size() > 1500 ? run.err.size() - 1500 : 0);
        if (run.timedOut) {
            findings.push_back({Symptom::Hang, "no end after " + std::to_string(kRunTimeoutSeconds) + " s: " + said});
        } else if (run.signal) {
            findings.push_back({Symptom::Signal, "signal " + std::to_string(*run.signal) + ": " + said});
        } else if (expectedExit ? run.exitCode != *expectedExit : run.exitCode != 0 && run.exitCode != 1) {
            findings.push_back({Symptom::ExitCode, said});
        } else if (run.exitCode == 1 && !expectedExit) {
            const std::string err = Lower(run.err);
            const bool named = std::any_of(kind.causes.begin(), kind.causes.end(),
                                           [&](const char* cause) { return err.find(cause) != std::string::npos; });
            if (!named) findings.push_back({Symptom::NoCause, said});
        } else if (run.exitCode == 0 && clean != nullptr && clean->out &&
                   SortedLines(WithPathsNamed(run.out, {{outParent / "out", "<out>"}, {copy, "<workspace>"}})) !=
                       SortedLines(*clean->out)) {
            findings.push_back({Symptom::Output, "a clean run prints: " + clean->out->substr(0, 500) + "; this run: " + said});
        }
        if (run.exitCode == 0 && clean != nullptr && clean->probeOut) {
            const auto probe = RunIn(copy, command.probe, dataHome.Path());
            if (SortedLines(WithPathsNamed(probe.out, {{copy, "<workspace>"}})) != SortedLines(*clean->probeOut)) {
                findings.push_back({Symptom::Output, "after it '" + command.probe[0] + " " + command.probe[1] +
                                                         "' prints other than after a clean run: exit " +
                                                         std::to_string(probe.exitCode) + ", " +
                                                         probe.out.substr(0, 500) + "; expected: " +
                                                         clean->probeOut->substr(0, 500) + "; run: " + said});
            }
        }
        if (inspect) inspect(copy, run, findings);
        for (auto& problem : CheckWorkspace(command, copy, dataHome.Path(), run.exitCode, outParent / "out")) {
            findings.push_back({Symptom::Unsound, problem + "; run: " + said});
        }
        // The run's and the checks' own: a crash report, a core file.
        if (AnyCrashReport(dataHome.Path())) findings.push_back({Symptom::CrashReport, said});
        for (const fs::path& core : CoresIn(copy)) {
            findings.push_back({Symptom::Signal, "a core file was left (" + core.filename().string() + "): " + said});
            KeepCore(core, std::string(command.name) + "-" + fault + "-" + core.filename().string());
        }
        RemoveTree(copy);
        return result;
    }

    // What is wrong with the workspace at copy after the command ran on it and ended with exitCode
    // (its checks keep their per-user data in dataHome); out is where it was asked to extract to.
    static std::vector<std::string> CheckWorkspace(const SweepCommand& command, const std::string& copy,
                                                   const std::string& dataHome, int exitCode, const std::string& out) {
        if (command.effect == Effect::Initializes) return CheckInitialized(copy, dataHome);
        const Template& made = SharedTemplate();
        std::vector<std::string> problems;
        // The lock is free (else every command below exits 3).
        std::string error;
        const auto listed = ListSnapshots(copy, &error, dataHome);
        if (!listed) return {error};
        for (const char* check : {"validate", "verify"}) {
            const auto run = RunIn(copy, {check, "--space", "main", "@0"}, dataHome);
            if (run.exitCode != 0) {
                problems.push_back(std::string(check) + " exit " + std::to_string(run.exitCode) + ": " + run.err + run.out);
            }
        }
        std::set<std::string> left;
        for (const auto& [space, id] : *listed) left.insert(id);
        auto extracts = [&](const std::string& space, const std::string& id, const Tree& expected) {
            TempDir into;
            const auto run = RunIn(copy, {"extract", "--space", space, "--output", into / "x", id}, dataHome);
            if (run.exitCode != 0) {
                problems.push_back("extract of " + id + " exit " + std::to_string(run.exitCode) + ": " + run.err);
            } else if (TreeOf(into / "x", false) != expected) {
                problems.push_back("snapshot " + id + " extracts other than it was saved");
            }
        };
        bool olderLeft = false;
        for (const SavedSnapshot& saved : made.snapshots) {
            const auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& s) { return s.second == saved.id; });
            if (found == listed->end()) {
                if (!(command.effect == Effect::RemovesOlder && saved.id == made.olderId)) {
                    problems.push_back("snapshot " + saved.id + " is gone");
                }
                continue;
            }
            if (saved.id == made.olderId) olderLeft = true;
            extracts(found->first, saved.id, saved.content);
            left.erase(saved.id);
            if (command.effect == Effect::Extracts && saved.id == made.olderId && exitCode == 0 &&
                TreeOf(out, false) != saved.content) {
                problems.push_back("exit 0, but what it extracted is not snapshot " + saved.id);
            }
        }
        // A new snapshot: only from a command that makes one, and a save's holds the working folder.
        for (const auto& [space, id] : *listed) {
            if (left.count(id) == 0) continue;
            if (command.effect == Effect::Saves) extracts(space, id, made.working);
            else if (command.effect != Effect::AddsSnapshot) problems.push_back("a snapshot " + id + " appeared");
        }
        if (exitCode == 0 && left.empty() && (command.effect == Effect::Saves || command.effect == Effect::AddsSnapshot)) {
            problems.push_back("exit 0, but no snapshot was added");
        }
        if (exitCode == 0 && olderLeft && command.effect == Effect::RemovesOlder) {
            problems.push_back("exit 0, but snapshot " + made.olderId + " is still there");
        }
        const Tree working = TreeOf(copy, true);
        if (exitCode == 0 && command.effect == Effect::Restores && working != made.restored) {
            problems.push_back("exit 0, but the working folder is not what the restore makes");
        } else if (working != made.working && !(command.effect == Effect::Restores && working == made.restored)) {
            std::string changes;
            for (const auto& [path, entry] : working) {
                const auto was = made.working.find(path);
                if (was == made.working.end() || was->second != entry) {
                    changes += " " + path + " (" + entry.substr(0, 40) + " for " +
                               (was == made.working.end() ? "nothing" : was->second.substr(0, 40)) + ")";
                }
            }
            for (const auto& [path, entry] : made.working) {
                if (working.count(path) == 0) changes += " -" + path;
            }
            problems.push_back("the working folder changed:" + changes);
        }
        const auto save = RunIn(copy, {"save", "--space", "main"}, dataHome);
        if (save.exitCode != 0) problems.push_back("a later save exit " + std::to_string(save.exitCode) + ": " + save.err);
        return problems;
    }

    // What is wrong with the folder at copy after an init ran on it: another init completes what
    // one that failed left (and changes nothing after one that succeeded), and the workspace then
    // takes a save that extracts as the working folder is, and that validates.
    static std::vector<std::string> CheckInitialized(const std::string& copy, const std::string& dataHome) {
        std::vector<std::string> problems;
        const auto must = [&](const std::vector<std::string>& args) {
            const auto run = RunIn(copy, args, dataHome);
            if (run.exitCode != 0) problems.push_back(args[0] + " exit " + std::to_string(run.exitCode) + ": " + run.err);
            return run.exitCode == 0;
        };
        if (!must({"init"}) || !must({"config", "validate"}) || !must({"save", "-m", "after"})) return problems;
        must({"validate", "@0"});
        TempDir into;
        if (must({"extract", "--output", into / "x", "@0"}) && TreeOf(into / "x", false) != TreeOf(copy, true)) {
            problems.push_back("the save after the init extracts other than the working folder");
        }
        return problems;
    }

    // Fails the test for each finding.
    void Report(const SweepCommand& command, const std::string& fault, const std::vector<Finding>& findings) {
        for (const Finding& finding : findings) {
            ADD_FAILURE() << command.name << " with " << fault << " failing: " << NameOf(finding.symptom) << ": "
                          << finding.detail;
        }
    }

    // Runs the command with each fault of faults ("<kind>:<N>[+]") and reports what each found;
    // fails the test where no run met its fault (the shim failed nothing, so nothing was tested).
    void Sweep(const SweepCommand& command, const FaultKind& kind, const std::vector<std::string>& faults,
               const CleanRun& clean, std::optional<int> expectedExit) {
        int met = 0;
        std::string unmet;
        for (const std::string& fault : faults) {
            const FaultRun run = RunWithFault(command, kind, fault, &clean, {}, expectedExit);
            Report(command, fault, run.findings);
            if (run.met) ++met;
            else unmet += " " + fault;
        }
        std::cout << command.name << " " << kind.name << ": " << clean.counts.at(kind.name) << " calls, "
                  << faults.size() << " runs, the fault met in " << met << (unmet.empty() ? "" : "; not met:") << unmet
                  << "\n";
        if (!faults.empty()) {
            EXPECT_GT(met, 0) << command.name << ": no run met its " << kind.name << " fault";
        }
    }
};

// Each kind's calls failed in turn, at the sample's values of N, once and from N on.
TEST_P(FaultSweepEndToEndTest, EveryFailedCallEndsTheCommandCleanly) {
    const SweepCommand& command = GetParam();
    const CleanRun clean = RunClean(command);
    const long points = SweepPoints();
    for (const FaultKind& kind : kSweptKinds) {
        if (!Swept(kind.name)) continue;
        const auto found = clean.counts.find(kind.name);
        ASSERT_NE(found, clean.counts.end()) << "the shim counted no " << kind.name << " calls";
        std::vector<std::string> faults;
        for (const long n : SampleOf(found->second, points)) {
            for (const char* repeat : {"", "+"}) faults.push_back(std::string(kind.name) + ":" + std::to_string(n) + repeat);
        }
        Sweep(command, kind, faults, clean, std::nullopt);
    }
}

// Every thread start refused in turn, once and from it on: the command goes on without the thread
// and succeeds.
TEST_P(FaultSweepEndToEndTest, EveryRefusedThreadStartEndsTheCommandCleanly) {
    const SweepCommand& command = GetParam();
    if (!Swept(kThread.name)) GTEST_SKIP() << "thread starts are not swept (KAVEL_FAULT_SWEEP_KINDS)";
    const CleanRun clean = RunClean(command);
    const auto found = clean.counts.find(kThread.name);
    ASSERT_NE(found, clean.counts.end());
    EXPECT_GT(found->second, 0) << command.name << " started no thread";
    std::vector<std::string> faults;
    for (long n = 1; n <= found->second; ++n) {
        for (const char* repeat : {"", "+"}) faults.push_back(std::string(kThread.name) + ":" + std::to_string(n) + repeat);
    }
    Sweep(command, kThread, faults, clean, 0);
}

// The flushes of the commands that promise a change that survives a power loss (a snapshot saved or
// deleted, a working folder restored, a workspace made), each flush of a clean run failed in turn,
// once and from it on: besides the sweep's checks of every run, a run that exits 0 stands over no
// failed flush of what it promises, by the shim's log of the run's flushes, writes, moves and
// removals (the criterion: tests/support/FlushLog.h). What is best effort by design: the
// file-metadata cache and the per-run activity record.
class FaultSweepFlushEndToEndTest : public FaultSweepEndToEndTest {
protected:
    static inline const std::vector<std::string> kBestEffort = {".kavel/store/filemeta.db*",
                                                                ".kavel/activity/activity.db*"};
};

// Every flush (fsync, fdatasync, syncfs) of a clean run, not a sample: the values of N where a run
// fails each one and where every one from it on fails.
TEST_P(FaultSweepFlushEndToEndTest, NoCommandExitsZeroOverAFailedFlushOfItsPromise) {
    const SweepCommand& command = GetParam();
    const FaultKind& flush = kSweptKinds[3];
    if (!Swept(flush.name)) GTEST_SKIP() << "flushes are not swept (KAVEL_FAULT_SWEEP_KINDS)";
    const CleanRun clean = RunClean(command);
    const auto found = clean.counts.find(flush.name);
    ASSERT_NE(found, clean.counts.end());
    ASSERT_GT(found->second, 0) << command.name << " flushed nothing";
    int met = 0;
    for (long n = 1; n <= found->second; ++n) {
        for (const char* repeat : {"", "+"}) {
            const std::string fault = std::string(flush.name) + ":" + std::to_string(n) + repeat;
            TempDir logs;
            const std::string log = logs / "flushes";
            const Inspect judge = [&](const std::string& copy, const RunResult& run, std::vector<Finding>& findings) {
                if (run.exitCode != 0) return;
                std::error_code error;
                const std::string workspace = fs::canonical(copy, error).string();
                const auto kindAfter = [](const std::string& path) -> char {
                    const auto status = fs::symlink_status(path);
                    if (!fs::exists(status)) return 0;
                    return fs::is_directory(status) ? 'd' : 'f';
                };
                std::string lost;
                for (const std::string& line : FlushesAnExitZeroMayNotStandOver(ReadFlushLog(log), workspace,
                                                                               kBestEffort, kindAfter)) {
                    lost += (lost.empty() ? "" : "; ") + line;
                }
                if (!lost.empty()) findings.push_back({Symptom::LostFlush, lost + "; stderr: " + run.err});
            };
            const FaultRun run =
                RunWithFault(command, flush, fault, &clean, {{"KAVEL_TEST_FLUSH_LOG", log}}, std::nullopt, judge);
            Report(command, fault, run.findings);
            if (run.met) ++met;
        }
    }
    std::cout << command.name << " flushes: " << found->second << " in a clean run, each failed once and from it on; "
              << "the fault met in " << met << " runs\n";
    EXPECT_GT(met, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweepFlushEndToEndTest, testing::ValuesIn(FlushedCommands()),
                         [](const testing::TestParamInfo<SweepCommand>& info) { return std::string(info.param.name); });

// The criterion of an exit 0 over failed flushes, on logs of a few events: each case's log, what
// stands after the run, and whether an exit 0 may stand over its failed flush.
TEST(FaultSweepFlushCriterionTest, AnExitZeroStandsOnlyWhereTheFailedFlushLostNothing) {
    using Kind = FlushEvent::Kind;
    const std::string ws = "/w";
    struct Case {
        const char* what;
        std::vector<FlushEvent> log;
        std::set<std::string> files;    // standing after the run
        std::set<std::string> folders;  // the same
        bool stands;
    };
    const Case cases[] = {
        {"a file flushed after its last write, its next flush failing",
         {{Kind::Wrote, "/w/f"}, {Kind::Flushed, "/w/f"}, {Kind::Failed, "/w/f"}}, {"/w/f"}, {}, true},
        {"a file written, its flush failing",
         {{Kind::Wrote, "/w/f"}, {Kind::Failed, "/w/f"}}, {"/w/f"}, {}, false},
        {"a file written, its flush failing, a later flush succeeding",
         {{Kind::Wrote, "/w/f"}, {Kind::Failed, "/w/f"}, {Kind::Flushed, "/w/f"}}, {"/w/f"}, {}, false},
        {"a file flushed, its next flush failing, written, its flush failing again",
         {{Kind::Wrote, "/w/f"}, {Kind::Flushed, "/w/f"}, {Kind::Failed, "/w/f"}, {Kind::Wrote, "/w/f"},
          {Kind::Failed, "/w/f"}},
         {"/w/f"}, {}, false},
        {"a database's checkpoint failing, its flushed log kept",
         {{Kind::Wrote, "/w/m.db-wal"}, {Kind::Flushed, "/w/m.db-wal"}, {Kind::Wrote, "/w/m.db"}, {Kind::Failed, "/w/m.db"}},
         {"/w/m.db", "/w/m.db-wal"}, {}, true},
        {"a database's checkpoint failing, its log gone",
         {{Kind::Wrote, "/w/m.db-wal"}, {Kind::Flushed, "/w/m.db-wal"}, {Kind::Wrote, "/w/m.db"}, {Kind::Failed, "/w/m.db"},
          {Kind::Removed, "/w/m.db-wal"}},
         {"/w/m.db"}, {}, false},
        {"a database's checkpoint failing, its log unflushed",
         {{Kind::Wrote, "/w/m.db-wal"}, {Kind::Wrote, "/w/m.db"}, {Kind::Failed, "/w/m.db"}},
         {"/w/m.db", "/w/m.db-wal"}, {}, false},
        {"a file whose flush failed removed, the removal flushed",
         {{Kind::Wrote, "/w/d/f"}, {Kind::Failed, "/w/d/f"}, {Kind::Removed, "/w/d/f"}, {Kind::Flushed, "/w/d"}},
         {}, {"/w/d"}, true},
        {"a folder whose file's flush failed removed, the removal flushed",
         {{Kind::Wrote, "/w/d/f"}, {Kind::Failed, "/w/d/f"}, {Kind::Removed, "/w/d/f"}, {Kind::Removed, "/w/d"},
          {Kind::Flushed, "/w"}},
         {}, {}, true},
        {"a file whose flush failed removed, the removal's flush failing",
         {{Kind::Wrote, "/w/d/f"}, {Kind::Failed, "/w/d/f"}, {Kind::Removed, "/w/d/f"}, {Kind::Failed, "/w/d"}},
         {}, {"/w/d"}, false},
        {"a file whose flush failed moved away",
         {{Kind::Wrote, "/w/f.tmp"}, {Kind::Failed, "/w/f.tmp"}, {Kind::Moved, "/w/f.tmp", "/w/f"}, {Kind::Flushed, "/w"}},
         {"/w/f"}, {"/w"}, false},
        {"a folder whose flush failed, an entry made in it",
         {{Kind::Made, "/w/d/f"}, {Kind::Failed, "/w/d"}}, {"/w/d/f"}, {"/w/d"}, false},
        {"a folder whose flush failed, an entry moved out of it",
         {{Kind::Moved, "/w/d/f", "/w/e/f"}, {Kind::Failed, "/w/d"}}, {"/w/e/f"}, {"/w/d", "/w/e"}, false},
        {"a folder whose flush failed, its entries flushed before",
         {{Kind::Made, "/w/d/f"}, {Kind::Flushed, "/w/d"}, {Kind::Failed, "/w/d"}}, {"/w/d/f"}, {"/w/d"}, true},
        {"a folder whose flush failed, only a cache's entry made in it",
         {{Kind::Made, "/w/d/cache.db-wal"}, {Kind::Failed, "/w/d"}}, {"/w/d/cache.db-wal"}, {"/w/d"}, true},
        {"a cache whose flush failed", {{Kind::Wrote, "/w/d/cache.db"}, {Kind::Failed, "/w/d/cache.db"}},
         {"/w/d/cache.db"}, {"/w/d"}, true},
        {"a file outside the workspace", {{Kind::Wrote, "/x/f"}, {Kind::Failed, "/x/f"}}, {"/x/f"}, {}, true},
    };
    for (const Case& each : cases) {
        const auto kindAfter = [&](const std::string& path) -> char {
            return each.folders.count(path) != 0 ? 'd' : each.files.count(path) != 0 ? 'f' : 0;
        };
        const auto lost = FlushesAnExitZeroMayNotStandOver(each.log, ws, {"d/cache.db*"}, kindAfter);
        EXPECT_EQ(lost.empty(), each.stands) << each.what << (lost.empty() ? "" : ": " + lost.front());
    }
}

class FaultSweepCancelEndToEndTest : public FaultSweepEndToEndTest {};

// With the watcher's thread refused (the first start of a run), SIGTERM still cancels: sent as the
// command makes its lock file, it ends the run with exit 130, and the workspace is sound after.
TEST_P(FaultSweepCancelEndToEndTest, SigtermCancelsTheCommandWhoseWatcherWasRefused) {
    const SweepCommand& command = GetParam();
    const FaultKind cancel = {"cancel", {}};
    Report(command, "thread:1 and SIGTERM",
           RunWithFault(command, cancel, "thread:1", nullptr,
                        {{"KAVEL_TEST_SIGNAL_AT_CREATE", ".kavel/.lock"}, {"KAVEL_TEST_SIGNAL", std::to_string(SIGTERM)}},
                        130)
               .findings);
}

// The sweep's own checks, that no run passes falsely: a run that crashes (and leaves a core file,
// where core files can be made) or hangs is found, and a run that met its fault is told from one that
// did not.
class FaultSweepChecksEndToEndTest : public FaultSweepEndToEndTest {};

TEST_P(FaultSweepChecksEndToEndTest, ACrashACoreFileAndAHangAreFound) {
    const SweepCommand& command = GetParam();
    ::unsetenv("KAVEL_FAULT_SWEEP_CORES");  // this test's own core file is no finding to keep
    const FaultKind& open = kSweptKinds[1];
    const auto signalAtLock = [](int signal) {
        return std::map<std::string, std::string>{{"KAVEL_TEST_SIGNAL_AT_CREATE", ".kavel/.lock"},
                                                  {"KAVEL_TEST_SIGNAL", std::to_string(signal)}};
    };
    const auto found = [](const FaultRun& run, Symptom symptom, const std::string& text) {
        return std::any_of(run.findings.begin(), run.findings.end(), [&](const Finding& finding) {
            return finding.symptom == symptom && finding.detail.find(text) != std::string::npos;
        });
    };
    // Core files as large as the hard limit lets them be, for this run only.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &was), 0);
    rlimit allowed = was;
    allowed.rlim_cur = was.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
    const FaultRun crash = RunWithFault(command, open, "open:1000000", nullptr, signalAtLock(SIGSEGV));
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &was), 0);
    EXPECT_FALSE(crash.met);
    EXPECT_TRUE(found(crash, Symptom::Signal, "signal " + std::to_string(SIGSEGV) + ":"));
    if (allowed.rlim_cur != 0 && ReadFile("/proc/sys/kernel/core_pattern").rfind("core", 0) == 0) {
        EXPECT_TRUE(found(crash, Symptom::Signal, "a core file was left (core"));
    }

    const FaultRun hang = RunWithFault(command, open, "open:1000000", nullptr, signalAtLock(SIGSTOP));
    EXPECT_TRUE(found(hang, Symptom::Hang, "no end after"));

    EXPECT_TRUE(RunWithFault(command, open, "open:1", nullptr).met);
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweepChecksEndToEndTest, testing::Values(kCommands[6]),
                         [](const testing::TestParamInfo<SweepCommand>& info) { return std::string(info.param.name); });

// The commands that do enough after taking the lock to be cancelled.
std::vector<SweepCommand> CancelledCommands() {
    static const std::set<std::string> kNames = {"Save", "SaveFull", "Autosave", "Validate", "Verify", "Gc",
                                                 "Extract", "Restore", "Diff", "Fuse", "RepairPrepare"};
    std::vector<SweepCommand> commands;
    for (const SweepCommand& command : kCommands) {
        if (kNames.count(command.name) != 0) commands.push_back(command);
    }
    return commands;
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweepCancelEndToEndTest, testing::ValuesIn(CancelledCommands()),
                         [](const testing::TestParamInfo<SweepCommand>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Commands, FaultSweepEndToEndTest, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<SweepCommand>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavel::test
