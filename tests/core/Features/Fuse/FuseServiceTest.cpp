// FuseService's refusals before anything is written that no end-to-end run reaches: which of the
// three spaces, in order, or a missing manifest.db stops a fuse, and two snapshots whose path keys
// follow different rules (is_windows).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Fuse/FuseService.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

class FuseServiceTest : public ::testing::Test {
protected:
    FuseServiceTest() {
        for (const char* space : {"main", "other"}) {
            std::filesystem::create_directories(m_root / (std::string(".kavel/snapshots/") + space));
        }
    }

    FuseRequest Request(const std::string& output, const std::string& left, const std::string& right) const {
        FuseRequest request;
        request.Root = m_root.Path();
        request.OutputSpace = output;
        request.LeftSpace = left;
        request.RightSpace = right;
        request.LeftSelector = "@0";
        request.RightSelector = "@0";
        return request;
    }
    std::string ManifestPath() const { return m_root / ".kavel/store/manifests/manifest.db"; }

    TempDir m_root;
};

TEST_F(FuseServiceTest, CheckNamesTheFirstSpaceThatCannotTakePartThenTheManifest) {
    struct Case {
        std::string output, left, right;
        bool manifest;
        FuseRefusal refusal;
        FuseSpaceRole role;
        std::string space;
    };
    const Case cases[] = {
        {"Bad", "nope", "Bad", true, FuseRefusal::InvalidSpaceName, FuseSpaceRole::Output, "Bad"},
        {"nope", "Bad", "main", true, FuseRefusal::MissingSpace, FuseSpaceRole::Output, "nope"},
        {"main", "Bad", "nope", true, FuseRefusal::InvalidSpaceName, FuseSpaceRole::Left, "Bad"},
        {"main", "other", "nope", false, FuseRefusal::MissingSpace, FuseSpaceRole::Right, "nope"},
        {"main", "other", "main", false, FuseRefusal::MissingManifest, FuseSpaceRole::Output, ""},
        {"main", "other", "main", true, FuseRefusal::None, FuseSpaceRole::Output, ""},
    };
    for (const auto& c : cases) {
        if (c.manifest) ManifestDb::Open(ManifestPath()).Dispose();
        const FuseCheck check = FuseService::Check(Request(c.output, c.left, c.right));
        const std::string label = c.output + " " + c.left + " " + c.right;
        EXPECT_EQ(check.Refusal, c.refusal) << label;
        EXPECT_EQ(check.Role, c.role) << label;
        EXPECT_EQ(check.Space, c.space) << label;
        // The manifest is named once the spaces pass, whether it is there or not.
        EXPECT_EQ(check.ManifestPath, c.space.empty() ? ManifestPath() : "") << label;
        RemoveTree(m_root / ".kavel/store");
    }
}

TEST_F(FuseServiceTest, SnapshotsWhosePathKeysFollowDifferentRulesCannotBeFused) {
    {
        ManifestDb manifest = ManifestDb::Open(ManifestPath());
        for (const auto& [space, id, isWindows] :
             {std::tuple{"main", "L", false}, std::tuple{"other", "R", true}, std::tuple{"other", "S", false}}) {
            const auto seq = ManifestDb::InsertPendingSnapshotRow(manifest.Connection(), space, id, "cas:1", "x",
                                                                  isWindows, true, 1);
            manifest.Connection().Execute("UPDATE snapshots SET status=1 WHERE seq=" + std::to_string(seq) + ";");
        }
    }
    FuseRequest request = Request("main", "main", "other");
    request.RightSelector = "R";
    FuseInputs inputs = FuseService(request).ResolveInputs({});
    EXPECT_EQ(inputs.Left.SnapshotId, "L");
    EXPECT_EQ(inputs.Right.SnapshotId, "R");
    EXPECT_FALSE(inputs.SamePathKeys());

    request.RightSelector = "S";
    inputs = FuseService(request).ResolveInputs({});
    EXPECT_EQ(inputs.Right.SnapshotId, "S");
    EXPECT_TRUE(inputs.SamePathKeys());
}

} // namespace
} // namespace kavel::test
