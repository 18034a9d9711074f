#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"

namespace kavel {
namespace {

// What stands at path: kind, mode, modification time, link target or bytes ("-" when nothing).
std::string Describe(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "-";
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + " ";
    if (S_ISLNK(st.st_mode)) return text + "-> " + posix::ReadLink(path);
    if (S_ISDIR(st.st_mode)) return text + "folder";
    return text + test::ReadFile(path);
}

// Moves between two file systems (the test folder and a tmpfs): a file or link is copied with its
// mode and time and then removed; a taken target is never replaced; a folder is refused with
// nothing changed. Each move function goes the same way.
TEST(PosixMoveTest, MovesAcrossFileSystems) {
    test::TempDir here;
    test::SmallDisk there("4m");
    if (!there.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";

    using MoveFn = std::function<posix::RenameResult(const std::string&, const std::string&)>;
    auto byFolder = [](bool replace) -> MoveFn {
        return [replace](const std::string& from, const std::string& to) {
            const auto split = [](const std::string& path) {
                return std::make_pair(path.substr(0, path.find_last_of('/')), path.substr(path.find_last_of('/') + 1));
            };
            const auto [fromFolder, fromName] = split(from);
            const auto [toFolder, toName] = split(to);
            const posix::UniqueFd a = posix::OpenDirectory(fromFolder);
            const posix::UniqueFd b = posix::OpenDirectory(toFolder);
            if (!replace) return posix::RenameNoReplaceAt(a.Get(), fromName, b.Get(), toName, to, from);
            posix::RenameReplaceAt(a.Get(), fromName, b.Get(), toName, to, from);
            return posix::RenameResult::Moved;
        };
    };
    struct Way {
        std::string name;
        MoveFn move;
        bool replaces;
    };
    const MoveFn replace = [](const std::string& from, const std::string& to) {
        posix::RenameReplace(from, to);
        return posix::RenameResult::Moved;
    };
    const std::vector<Way> ways = {
        {"RenameNoReplace", [](const std::string& from, const std::string& to) { return posix::RenameNoReplace(from, to); },
         false},
        {"RenameNoReplaceAt", byFolder(false), false},
        {"RenameReplace", replace, true},
        {"RenameReplaceAt", byFolder(true), true},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        for (const auto& [from, to] : {std::pair(here.Path(), there.Path()), std::pair(there.Path(), here.Path())}) {
            test::RemoveTree(from + "/f");
            test::RemoveTree(to + "/f");
            test::RemoveTree(from + "/l");
            test::RemoveTree(to + "/l");
            test::WriteFile(from + "/f", "file bytes");
            posix::ChangeMode(from + "/f", 0640);
            posix::SetLastWriteTicks(from + "/f", posix::TicksFromUnix(981173106, 0));
            posix::CreateSymlink("f", from + "/l");
            const std::string file = Describe(from + "/f");
            const std::string link = Describe(from + "/l");

            EXPECT_EQ(way.move(from + "/f", to + "/f"), posix::RenameResult::Moved);
            EXPECT_EQ(way.move(from + "/l", to + "/l"), posix::RenameResult::Moved);
            EXPECT_EQ(Describe(to + "/f"), file);
            EXPECT_EQ(Describe(to + "/l"), link);
            EXPECT_EQ(Describe(from + "/f"), "-");
            EXPECT_EQ(Describe(from + "/l"), "-");

            // A taken target: kept unless the move replaces.
            test::WriteFile(from + "/f", "newer");
            const std::string newer = Describe(from + "/f");
            const auto result = way.move(from + "/f", to + "/f");
            EXPECT_EQ(result, way.replaces ? posix::RenameResult::Moved : posix::RenameResult::TargetExists);
            EXPECT_EQ(Describe(to + "/f"), way.replaces ? newer : file);
            EXPECT_EQ(Describe(from + "/f"), way.replaces ? "-" : newer);
        }
        // No leftover under a temporary name on either side.
        EXPECT_EQ(test::RunShell("ls -A " + here.Path() + " " + there.Path() + " | grep kavel-move").out, "");
    }

    // A folder stays where it is, whichever way is asked.
    test::WriteFile(here / "d/inner", "x");
    const std::string folder = Describe(here / "d");
    const std::string inner = Describe(here / "d/inner");
    for (const auto& way : ways) {
        try {
            way.move(here / "d", there / "d");
            ADD_FAILURE() << way.name << " moved a folder across file systems";
        } catch (const IoError& error) {
            EXPECT_EQ(std::string(error.what()), "'" + here / "d" + "' is on another file system than '" + there / "d" +
                                                     "'; it cannot be moved there.")
                << way.name;
        }
        EXPECT_EQ(Describe(here / "d"), folder) << way.name;
        EXPECT_EQ(Describe(here / "d/inner"), inner) << way.name;
        EXPECT_EQ(Describe(there / "d"), "-") << way.name;
    }
    EXPECT_THROW(posix::ThrowIfOnOtherFileSystem(here / "d", there / "d"), IoError);
    EXPECT_NO_THROW(posix::ThrowIfOnOtherFileSystem(here / "d", here / "e"));
}

} // namespace
} // namespace kavel
