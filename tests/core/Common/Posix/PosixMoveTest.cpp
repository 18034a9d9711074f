#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/MoveWarnings.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "tests/support/AppendOnlyFolder.h"
#include "tests/support/OverlayMount.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkspaceFixture.h"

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

// A POSIX access ACL as the kernel stores it: the owner rw-, user 1234 r--, the group r--, the
// mask r--, others nothing.
std::string AccessAcl() {
    std::string value;
    auto put = [&value](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i) value += static_cast<char>((number >> (8 * i)) & 0xff);
    };
    put(2, 4);  // version
    const std::uint32_t entries[][3] = {{0x01, 6, 0xffffffff}, {0x02, 4, 1234}, {0x04, 4, 0xffffffff},
                                        {0x10, 4, 0xffffffff}, {0x20, 0, 0xffffffff}};
    for (const auto& entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    return value;
}

// Kind, mode, times, size, target, allocated size in KiB and attributes of every entry below
// folder: what a move must keep.
std::string Tree(const std::string& folder) {
    std::string text = test::RunShell("cd " + test::Quote(folder) +
                                      " && find . -mindepth 1 -printf '%y %m %T@ %s %k %p %l\\n' | sort")
                           .out;
    const std::string names = test::RunShell("cd " + test::Quote(folder) + " && find . -mindepth 1 | sort").out;
    std::size_t start = 0;
    while (start < names.size()) {
        const std::size_t end = names.find('\n', start);
        const std::string name = names.substr(start, end - start);
        for (const auto& [key, value] : test::ExtendedAttributes(folder + "/" + name)) {
            text += name + " " + key + "=" + value + "\n";
        }
        start = end + 1;
    }
    return text;
}

// A move across file systems whose source cannot be removed (its folder is append-only): a
// replacing move keeps the copy that replaced its target and says that the source stayed; a
// no-replace move takes its copy back (its target did not exist). The target is never left empty.
TEST(PosixMoveTest, ASourceThatCannotBeRemovedNeverLeavesTheTargetEmpty) {
    test::TempDir here;
    test::SmallDisk there("4m");
    if (!there.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string source = here / "src/item";
    const std::string target = there / "item";
    test::WriteFile(source, "new bytes");
    test::AppendOnlyFolder appendOnly(here / "src");
    if (!appendOnly.Set()) GTEST_SKIP() << "no append-only folders here";

    struct Case {
        std::string name;
        bool replace;
        bool targetBefore;
    };
    const std::vector<Case> cases = {
        {"a replacing move over a target", true, true},
        {"a replacing move", true, false},
        {"a no-replace move", false, false},
    };
    const std::string denied = "Access to the path '" + source + "' is denied.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RemoveTree(target);
        if (c.targetBefore) test::WriteFile(target, "old bytes");
        std::string message;
        try {
            if (c.replace) {
                posix::RenameReplace(source, target);
            } else {
                posix::RenameNoReplace(source, target);
            }
        } catch (const IoError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.replace ? "'" + target + "' holds a copy of '" + source +
                                           "', which could not be removed: " + denied
                                     : denied);
        EXPECT_EQ(test::Exists(target) ? test::ReadFile(target) : "-", c.replace ? "new bytes" : "-");
        EXPECT_EQ(test::ReadFile(source), "new bytes");
        EXPECT_EQ(test::RunShell("ls -A " + there.Path() + " | grep kavel-move").out, "");
    }
}

// A copy keeps every extended attribute, a POSIX ACL among them, and the holes of a sparse file:
// 200 MiB holding 4 KiB of data moves onto a 64 MiB tmpfs and back, and stays sparse.
TEST(PosixMoveTest, ACopyKeepsExtendedAttributesAclsAndHoles) {
    test::TempDir here;
    test::SmallDisk there("64m");
    if (!there.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string file = here / "sparse.bin";
    const std::string data = test::RandomBytes(4096, 7);
    {
        const posix::UniqueFd fd = posix::OpenFile(file, posix::OpenMode::CreateNew, 0640);
        posix::PwriteAll(fd.Get(), data.data(), data.size(), 100u << 20, file);
        posix::Truncate(fd.Get(), 200u << 20, file);
    }
    ASSERT_TRUE(test::SetExtendedAttribute(file, "user.origin", "disk"));
    if (!test::SetExtendedAttribute(file, "system.posix_acl_access", AccessAcl())) GTEST_SKIP() << "no POSIX ACLs here";
    posix::SetLastWriteTicks(file, posix::TicksFromUnix(981173106, 5000));
    const auto attributes = test::ExtendedAttributes(file);
    ASSERT_EQ(attributes.size(), 2u);
    const std::string before = Tree(here.Path());

    posix::MoveWarnings warnings;
    ASSERT_EQ(posix::RenameNoReplace(file, there / "sparse.bin", warnings), posix::RenameResult::Moved);
    EXPECT_EQ(test::ExtendedAttributes(there / "sparse.bin"), attributes);
    struct stat status {};
    ASSERT_EQ(::stat((there / "sparse.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 200 << 20);
    EXPECT_LE(status.st_blocks * 512, 1 << 20);
    posix::RenameReplace(there / "sparse.bin", file, warnings);
    EXPECT_EQ(Tree(here.Path()), before);
    EXPECT_EQ(test::ReadFile(file).substr(100u << 20, 4096), data);
    EXPECT_EQ(warnings.Take(), std::vector<std::string>{});
}

// What the target refuses is passed over and named, in one line for the file, and the move is
// made: ext4 keeps no attribute value larger than a block, which tmpfs keeps.
TEST(PosixMoveTest, ACopyNamesWhatTheTargetRefused) {
    test::TempDir here;
    test::SmallDisk there("4m");
    if (!there.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string big(8000, 'a');
    test::WriteFile(here / "probe", "");
    if (test::SetExtendedAttribute(here / "probe", "user.big", big)) {
        GTEST_SKIP() << "this file system keeps large attributes";
    }
    test::WriteFile(there / "f", "bytes");
    ASSERT_TRUE(test::SetExtendedAttribute(there / "f", "user.big", big));
    ASSERT_TRUE(test::SetExtendedAttribute(there / "f", "user.small", "kept"));

    posix::MoveWarnings warnings;
    EXPECT_EQ(posix::RenameNoReplace(there / "f", here / "f", warnings), posix::RenameResult::Moved);
    EXPECT_EQ(test::ReadFile(here / "f"), "bytes");
    EXPECT_FALSE(test::Exists(there / "f"));
    EXPECT_EQ(test::ExtendedAttributes(here / "f"), (std::map<std::string, std::string>{{"user.small", "kept"}}));
    EXPECT_EQ(warnings.Take(), std::vector<std::string>{"Warning: Moving '" + there / "f" + "' to '" + here / "f" +
                                                        "' could not keep the extended attribute 'user.big' (the "
                                                        "disk is full)."});

    // A move that takes its copy back (its source could not be removed) kept nothing short.
    test::WriteFile(there / "src/g", "bytes");
    ASSERT_TRUE(test::SetExtendedAttribute(there / "src/g", "user.big", big));
    test::AppendOnlyFolder appendOnly(there / "src");
    if (!appendOnly.Set()) GTEST_SKIP() << "no append-only folders on tmpfs here";
    EXPECT_THROW(posix::RenameNoReplace(there / "src/g", here / "g", warnings), IoError);
    EXPECT_FALSE(test::Exists(here / "g"));
    EXPECT_EQ(warnings.Take(), std::vector<std::string>{});
}

// On overlayfs a folder of the lower layer cannot be renamed, although it lies in the one mount:
// it is copied as a tree, each entry with its metadata (a file with attributes and holes, a link,
// a FIFO, folders with their modes and times), into place, and the original is removed. A taken
// target leaves everything as it was.
TEST(PosixMoveTest, AFolderTheKernelWillNotRenameIsCopied) {
    test::TempDir lower;
    test::TempDir scratch;
    test::WriteFile(lower / "d/f", "file bytes");
    ASSERT_TRUE(test::SetExtendedAttribute(lower / "d/f", "user.origin", "lower"));
    {
        const std::string sparse = lower / "d/sub/sparse";
        test::WriteFile(sparse, "");
        const posix::UniqueFd fd = posix::OpenFile(sparse, posix::OpenMode::ReadWrite);
        posix::PwriteAll(fd.Get(), "x", 1, 8u << 20, sparse);
    }
    posix::CreateSymlink("f", lower / "d/l");
    posix::CreateFifo(lower / "d/p", 0600);
    test::RunShell("cd " + test::Quote(lower.Path()) + " && chmod 640 d/f && chmod 700 d/sub && chmod 750 d && "
                   "touch -h -d '2001-02-03 04:05:06' d/f d/l d/p d/sub/sparse d/sub d");
    test::WriteFile(lower / "taken/x", "x");
    const std::string before = Tree(lower / "d");
    test::OverlayMount overlay(lower.Path(), scratch.Path());
    if (!overlay.Mounted()) GTEST_SKIP() << "cannot mount an overlay file system here";

    EXPECT_EQ(posix::RenameNoReplace(overlay / "d", overlay / "taken"), posix::RenameResult::TargetExists);
    EXPECT_EQ(Tree(overlay / "d"), before);
    posix::MoveWarnings warnings;
    EXPECT_EQ(posix::RenameNoReplace(overlay / "d", overlay / "e", warnings), posix::RenameResult::Moved);
    EXPECT_EQ(Tree(overlay / "e"), before);
    EXPECT_FALSE(test::Exists(overlay / "d"));
    EXPECT_EQ(warnings.Take(), std::vector<std::string>{});
    EXPECT_EQ(test::RunShell("find " + test::Quote(overlay.Path()) + " -name '.kavel-mov*'").out, "");
}

// A mount inside such a folder would have moved along with a rename; a copy does not take its files
// away from it: the move is refused, naming the mount, before anything is removed.
TEST(PosixMoveTest, AFolderCopyNeverEntersAMountInside) {
    test::TempDir lower;
    test::TempDir scratch;
    test::WriteFile(lower / "d/note", "note");
    test::WriteFile(lower / "d/mnt/hidden", "hidden");
    test::OverlayMount overlay(lower.Path(), scratch.Path());
    if (!overlay.Mounted()) GTEST_SKIP() << "cannot mount an overlay file system here";
    test::SmallDisk inner("1m", overlay / "d/mnt");
    if (!inner.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    test::WriteFile(inner / "kept", "kept");
    const std::string before = Tree(overlay / "d");

    std::string message;
    try {
        posix::RenameNoReplace(overlay / "d", overlay / "e");
    } catch (const IoError& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "'" + overlay / "d/mnt" + "' is on another file system than '" + overlay / "e/mnt" +
                           "'; it cannot be moved there.");
    EXPECT_EQ(Tree(overlay / "d"), before);
    EXPECT_FALSE(test::Exists(overlay / "e"));
    EXPECT_EQ(test::RunShell("find " + test::Quote(overlay.Path()) + " -name '.kavel-mov*'").out, "");
}

// What a folder move that copied leaves when it is cut short once its copy is whole: the source,
// not yet marked, is its rest only while it holds exactly what the copy holds; a marked one always
// is, and so is an empty one (its mark went last before the folder itself). A rest is removed (a
// link in it as a link); anything else is left as it was.
TEST(PosixMoveTest, ASourceGivesWayToItsCopyOnlyWhenMarkedOrTheSame) {
    test::TempDir here;
    const std::string copy = here / "copy";
    const std::string source = here / "source";
    const auto fill = [](const std::string& folder) {
        test::WriteFile(folder + "/note.md", "note");
        test::WriteFile(folder + "/sub/data", test::RandomBytes(200000, 3));
        posix::CreateSymlink("../outside", folder + "/sub/l");
    };
    struct Case {
        std::string name;
        std::function<void(const std::string&)> change;
        bool rest;
    };
    const std::vector<Case> cases = {
        {"the same", [](const std::string&) {}, true},
        {"marked, part removed", [](const std::string& folder) {
             test::WriteFile(folder + "/.kavel-moved", "");
             test::RemoveTree(folder + "/sub");
         }, true},
        {"emptied, the mark gone too", [](const std::string& folder) {
             test::RemoveTree(folder);
             posix::MakeDirectories(folder);
         }, true},
        {"one byte differs", [](const std::string& folder) {
             test::WriteFile(folder + "/sub/data", test::RandomBytes(200000, 3).replace(150000, 1, "?"));
         }, false},
        {"a file more", [](const std::string& folder) { test::WriteFile(folder + "/sub/extra", ""); }, false},
        {"a file less", [](const std::string& folder) { test::RemoveTree(folder + "/note.md"); }, false},
        {"another link target", [](const std::string& folder) {
             test::RemoveTree(folder + "/sub/l");
             posix::CreateSymlink("../elsewhere", folder + "/sub/l");
         }, false},
        {"a folder for a file", [](const std::string& folder) {
             test::RemoveTree(folder + "/note.md");
             test::WriteFile(folder + "/note.md/x", "");
         }, false},
    };
    test::WriteFile(here / "outside", "kept");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RemoveTree(copy);
        test::RemoveTree(source);
        fill(copy);
        fill(source);
        c.change(source);
        const std::string before = test::RunShell("cd " + test::Quote(source) + " && find . | sort").out;
        EXPECT_EQ(posix::IsMoveRemainder(source, copy), c.rest);
        EXPECT_EQ(posix::RemoveMoveRemainder(source, copy), c.rest);
        EXPECT_EQ(test::Exists(source), !c.rest);
        if (!c.rest) {
            EXPECT_EQ(test::RunShell("cd " + test::Quote(source) + " && find . | sort").out, before);
        }
        EXPECT_EQ(test::ReadFile(copy + "/note.md"), "note");
        EXPECT_EQ(test::ReadFile(here / "outside"), "kept");
    }
    // Without its copy, even a marked folder is no rest.
    test::WriteFile(source + "/.kavel-moved", "");
    EXPECT_FALSE(posix::IsMoveRemainder(source, here / "none"));
    EXPECT_FALSE(posix::RemoveMoveRemainder(source, here / "none"));
    EXPECT_TRUE(test::Exists(source + "/note.md"));
}

} // namespace
} // namespace kavel
