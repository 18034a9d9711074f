#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/LayoutFolderGuard.h"
#include "core/Common/Posix/Posix.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

// What stands where (links point to a folder outside) and which path the guard names, or "" for
// a layout it accepts.
TEST(LayoutFolderGuardTest, NamesTheFirstLinkAndAcceptsMissingFolders) {
    struct Case {
        std::string linked;   // a link to an outside folder at this path ("" for none)
        std::string file;     // a regular file at this path ("" for none)
        std::string blocked;  // the path named by the error, "" when accepted
    };
    const std::vector<Case> cases = {
        {"", "", ""},                                                  // only .kavel exists
        {"", ".kavel/tmp/space-rename.journal", ""},                   // files in tmp are fine
        {"", ".kavel/snapshots/current", ""},
        {".kavel/store/cas", "", ".kavel/store/cas"},
        {".kavel/store", "", ".kavel/store"},                          // a parent blocks its children
        {".kavel/tmp/gc-run", "", ".kavel/tmp/gc-run"},                // any run folder in tmp
        {".kavel/snapshots/other", "", ".kavel/snapshots/other"},      // any space folder
        {".kavel/store/repair/cas", "", ".kavel/store/repair/cas"},
        {"", ".kavel/store/trees", ""},                                // a file: the command's own error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linked + c.file);
        TempDir root;
        TempDir outside;
        posix::MakeDirectories(root / ".kavel/snapshots");
        posix::MakeDirectories(root / ".kavel/tmp");
        if (c.linked != ".kavel/store") posix::MakeDirectories(root / ".kavel/store/repair");
        if (!c.linked.empty()) posix::CreateSymlink(outside.Path(), root / c.linked);
        if (!c.file.empty()) WriteFile(root / c.file, "x");
        try {
            LayoutFolderGuard::EnsureSafe(root.Path());
            EXPECT_EQ(c.blocked, "");
        } catch (const IoError& error) {
            EXPECT_EQ(std::string(error.what()), "The path '" + root / c.blocked +
                                                     "' is a symbolic link or not the expected kind of entry; it is "
                                                     "blocked for safety.");
        }
    }

    TempDir root;
    TempDir outside;
    posix::MakeDirectories(root / ".kavel/tmp");
    posix::CreateSymlink(outside.Path(), root / ".kavel/tmp/run");
    EXPECT_NO_THROW(LayoutFolderGuard::EnsureSafe(root.Path(), {LayoutFolder::Cas, LayoutFolder::Activity}));
    EXPECT_THROW(LayoutFolderGuard::EnsureSafe(root.Path(), {LayoutFolder::Temp}), IoError);
    EXPECT_THROW(LayoutFolderGuard::EnsureFolderSafe(root.Path(), ".kavel/tmp/run/inner"), IoError);
    EXPECT_NO_THROW(LayoutFolderGuard::EnsureFolderSafe(root.Path(), ".kavel/tmp/missing/inner"));
}

} // namespace
} // namespace kavel::test
