/*
 * Builds the sweeps' starting workspace by running kavel through a fixed series of commands, and
 * keeps the folder tree that belongs to each snapshot. A tree maps relative paths to tagged
 * contents, so two states can be compared as plain maps. MakeSweepWorkspace takes a tree right
 * after each save, later gets the ids from ListSnapshots and pairs the two by their order. A
 * failed command is noted in failure, which has to be empty before the snapshots are used.
 */
#include "tests/support/SweepWorkspace.h"

#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {

namespace fs = std::filesystem;

// Adds one entry for each path below root, without following links to folders. A root that cannot
// be opened gives an empty tree.
Tree TreeOf(const std::string& root, bool skipMetadata) {
    Tree tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Lexically: fs::relative resolves links, and would file a link under its target's path.
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (skipMetadata && (relative == ".kavel" || relative.rfind(".kavel/", 0) == 0)) {
            // Keeps the walk from descending into the metadata folder.
            if (relative == ".kavel") it.disable_recursion_pending();
            continue;
        }
        // The status is the link's own, so a dangling link gets an entry too and a link to a
        // folder is not taken for a folder.
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) tree[relative] = "l:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status)) tree[relative] = "d";
        else tree[relative] = "f:" + ReadFile(it->path().string());
    }
    return tree;
}

// Where calls is larger than points, points must be at least 2, because the spacing divides by
// points - 1.
std::vector<long> SampleOf(long calls, long points) {
    std::vector<long> sample;
    if (calls <= points) {
        for (long n = 1; n <= calls; ++n) sample.push_back(n);
        return sample;
    }
    std::set<long> chosen;
    // Multiplying before dividing makes the last value exactly calls. With calls 10 and points 3
    // the values are 1, 1 + 9 / 2 = 5 and 1 + 18 / 2 = 10.
    for (long i = 0; i < points; ++i) chosen.insert(1 + i * (calls - 1) / (points - 1));
    return {chosen.begin(), chosen.end()};
}

RunResult RunIn(const std::string& cwd, const std::vector<std::string>& args, const std::string& dataHome,
                int timeoutSeconds) {
    RunOptions options;
    options.cwd = cwd;
    options.timeoutSeconds = timeoutSeconds;
    // With an empty dataHome the variable is left out here, and RunKavel fills in its own private
    // folder.
    if (!dataHome.empty()) options.env["XDG_DATA_HOME"] = dataHome;
    return RunKavel(args, options);
}

void CopyTree(const std::string& from, const std::string& to) {
    const auto copy = RunShell("cp -a " + Quote(from) + " " + Quote(to));
    if (copy.exitCode != 0) throw std::runtime_error("cp -a " + from + ": " + copy.err);
}

std::optional<std::vector<std::pair<std::string, std::string>>> ListSnapshots(const std::string& cwd,
                                                                              std::string* error,
                                                                              const std::string& dataHome) {
    const auto run = RunIn(cwd, {"history", "list", "--all-spaces", "--json"}, dataHome);
    // error is written only on this path, and must then point to a string.
    if (run.exitCode != 0) {
        *error = "history list exit " + std::to_string(run.exitCode) + ": " + run.err;
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> snapshots;
    // The output is matched as text, not parsed as JSON: a group counts only where "items"
    // directly follows its "space".
    static const std::regex kSpace(R"re("space":"([^"]*)","items":\[)re");
    static const std::regex kId(R"re("snapshotId":"([^"]*)")re");
    // Each group: its space, then its items up to the next group.
    std::vector<std::pair<std::size_t, std::string>> groups;
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), kSpace), end; it != end; ++it) {
        groups.emplace_back(static_cast<std::size_t>(it->position(0)), (*it)[1].str());
    }
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), kId), end; it != end; ++it) {
        const auto at = static_cast<std::size_t>(it->position(0));
        std::string space;
        // The groups are in order of position, so the last one that starts before the id is its
        // own. With groups at 10 and 200, an id at 150 belongs to the first and one at 250 to the
        // second.
        for (const auto& [start, name] : groups) {
            if (start < at) space = name;
        }
        snapshots.emplace_back(space, (*it)[1].str());
    }
    return snapshots;
}

SweepWorkspace MakeSweepWorkspace(const SweepWorkspaceShape& shape) {
    SweepWorkspace made;
    made.disk = std::make_unique<SmallDisk>("512m");
    // Either disk or folder is set from here on, never both, and top is taken from the one that
    // is.
    if (!made.disk->Mounted()) {
        made.disk.reset();
        made.folder = std::make_unique<TempDir>();
    }
    const std::string top = made.disk ? made.disk->Path() : made.folder->Path();
    made.root = top + "/ws";
    made.base = top + "/runs";
    fs::create_directories(made.root);
    fs::create_directories(made.base);
    auto must = [&](const std::vector<std::string>& args) {
        const auto run = RunIn(made.root, args);
        // Only the first failure is kept, since later ones may merely follow from it; the
        // remaining commands still run.
        if (run.exitCode != 0 && made.failure.empty()) {
            made.failure = args[0] + " exit " + std::to_string(run.exitCode) + ": " + run.err;
        }
        return run;
    };
    must({"init"});
    RemoveTree(made.root + "/kavelignore.json");
    for (const char* folder : {"a", "b"}) {
        for (int i = 0; i < shape.filesPerFolder; ++i) {
            WriteFile(made.root + "/" + folder + "/f" + std::to_string(i) + ".txt",
                      std::string(folder) + " file " + std::to_string(i) + "\n");
        }
    }
    std::string notes;
    for (int i = 0; i < 200; ++i) notes += "line " + std::to_string(i) + "\n";
    WriteFile(made.root + "/notes.txt", notes);
    // big.bin, big2.bin, ...
    const auto bigName = [](std::size_t each) {
        return each == 0 ? std::string("/big.bin") : "/big" + std::to_string(each + 1) + ".bin";
    };
    for (std::size_t each = 0; each < shape.bigFiles.size(); ++each) {
        // The seeds are 71, 81, 91 and so on, which gives each big file its own bytes. The rewrite
        // of the first one below uses 72, so its content changes while its size stays.
        WriteFile(made.root + bigName(each), RandomBytes(shape.bigFiles[each], static_cast<std::uint32_t>(71 + 10 * each)));
    }
    fs::create_symlink("a/f0.txt", made.root + "/link");
    fs::create_directories(made.root + "/empty-folder");
    std::vector<Tree> saved;
    must({"save", "-m", "first"});
    // Has to be taken before the next change to the folder, so that it equals what the snapshot
    // holds.
    saved.push_back(TreeOf(made.root, true));
    WriteFile(made.root + "/a/f1.txt", "changed once\n");
    WriteFile(made.root + "/notes.txt", "line 0\nchanged\n" + notes);
    WriteFile(made.root + "/b/new.txt", "new\n");
    must({"save"});
    saved.push_back(TreeOf(made.root, true));
    WriteFile(made.root + "/a/f1.txt", "changed twice\n");
    if (!shape.bigFiles.empty()) WriteFile(made.root + bigName(0), RandomBytes(shape.bigFiles[0], 72));
    RemoveTree(made.root + "/b/f3.txt");
    must({"save", "-m", "third"});
    saved.push_back(TreeOf(made.root, true));
    // The middle one goes: its objects are garbage.
    must({"delete", "@1"});
    // Follows the deletion: @1 counts from the newest, and the middle of three has index 1 from
    // either end. What remains is the first save at 0 and the third at 1.
    saved.erase(saved.begin() + 1);
    WriteFile(made.root + "/c/other.txt", "in the other space\n");
    must({"space", "create", "other"});
    must({"save", "--space", "other"});
    const Tree other = TreeOf(made.root, true);
    must({"space", "create", "empty"});
    must({"repair", "prepare", "@1"});
    must({"note", "@0", "append", "a note"});
    // Unsaved changes.
    WriteFile(made.root + "/a/f2.txt", "not saved\n");
    WriteFile(made.root + "/d/unsaved.txt", "not saved either\n");
    made.working = TreeOf(made.root, true);
    // After a failed command the number and order of the snapshots would mean nothing, so the ids
    // are not looked up.
    if (!made.failure.empty()) return made;

    std::string error;
    const auto listed = ListSnapshots(made.root, &error);
    if (!listed) {
        made.failure = error;
        return made;
    }
    std::vector<std::string> mainIds;
    for (const auto& [space, id] : *listed) {
        if (space == "main") mainIds.push_back(id);
    }
    // Main keeps the first and third saves, and other has one snapshot. Any other count would pair
    // ids with the wrong trees below.
    if (listed->size() != 3 || mainIds.size() != 2) {
        made.failure = "expected three snapshots, two in main";
        return made;
    }
    // Newest first.
    for (const auto& [space, id] : *listed) {
        if (space == "other") made.snapshots.push_back({space, id, other});
    }
    // mainIds runs from newest to oldest and saved from oldest to newest, so the indexes cross.
    made.snapshots.push_back({"main", mainIds[0], saved[1]});
    made.snapshots.push_back({"main", mainIds[1], saved[0]});
    made.olderId = mainIds[1];

    if (!shape.restored) return made;
    const std::string copy = made.base + "/restored";
    // The restore works on a copy, which leaves root with its unsaved changes for the runs that
    // start from it.
    CopyTree(made.root, copy);
    const auto restore = RunIn(copy, {"restore", "@1"});
    if (restore.exitCode != 0) made.failure = "restore exit " + std::to_string(restore.exitCode) + ": " + restore.err;
    made.restored = TreeOf(copy, true);
    RemoveTree(copy);
    return made;
}

} // namespace kavel::test
