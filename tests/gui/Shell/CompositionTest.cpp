/*
 * Checks how the composition root wires the GUI: what separate compositions share, what each gets
 * for itself, and which constructor arguments may not be null. The first test compares object
 * identity through the compositions and their actions, so it runs no command. The last one does
 * run commands, to show that two windows with their own runners do not wait for each other.
 */
#include <gtest/gtest.h>

#include "gui/Commands/CommandService.h"
#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Views/Main/MainView.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

TEST(CompositionTest, MainCompositionsAreNewOverSharedServicesAndOneRunner) {
    const MainViewComposition first = GuiCompositionRoot::CreateMainViewComposition();
    const MainViewComposition second = GuiCompositionRoot::CreateMainViewComposition();
    // The compositions differ as wholes although State is common to both, because each call makes
    // its own Commands and IndexService.
    EXPECT_NE(first, second);
    EXPECT_EQ(first, first);
    EXPECT_EQ(first.Services.State, second.Services.State);
    EXPECT_EQ(first.Services.State, ServiceFactory::State());
    EXPECT_NE(first.Services.Commands, second.Services.Commands);
    EXPECT_NE(first.Services.IndexService, second.Services.IndexService);
    EXPECT_EQ(ServiceFactory::ManifestStore(), ServiceFactory::ManifestStore());

    const auto& a = first.Actions;
    // These are borrowed pointers; first keeps the actions alive. An action added to the
    // composition is covered only once it is listed here and the count below is raised.
    const CommandAction* runnerActions[] = {
        a.WorkspaceInit.get(),      a.WorkspaceSave.get(),    a.WorkspaceAutosave.get(),  a.WorkspaceAutonote.get(),
        a.WorkspaceExtract.get(),   a.WorkspaceFuse.get(),    a.WorkspaceRepair.get(),    a.WorkspaceVerify.get(),
        a.WorkspaceValidate.get(),  a.WorkspaceEditSpace.get(), a.WorkspaceDiff.get(),    a.WorkspaceRestore.get(),
        a.WorkspaceRestorePath.get(), a.WorkspaceDelete.get(), a.WorkspaceConfig.get(),   a.WorkspaceGc.get(),
        a.WorkspaceOpenExtracted.get()};
    EXPECT_EQ(std::size(runnerActions), 17u);
    for (const CommandAction* action : runnerActions) EXPECT_EQ(action->Commands(), first.Services.Commands);
    EXPECT_EQ(a.WorkspaceAutosave->Index(), first.Services.IndexService);
    EXPECT_EQ(a.WorkspaceAutosave->Log(), ServiceFactory::AutosaveLog());

    const auto compare = GuiCompositionRoot::CreateSnapshotCompareWindowComposition();
    EXPECT_EQ(compare.WorkspaceRestorePath->Commands(), compare.Commands);
    const auto activity = GuiCompositionRoot::CreateActivityWindowComposition();
    EXPECT_EQ(activity.Actions.WorkspaceActivity->Paths(), ServiceFactory::Paths());
}

TEST(CompositionTest, ArgumentChecks) {
    EXPECT_THROW(WorkspaceSaveAction(nullptr), ArgumentNullError);
    // The runner is valid here, so the null paths argument alone must cause the throw.
    EXPECT_THROW(WorkspaceActivityAction(GuiCompositionRoot::CreateRunner(), nullptr), ArgumentNullError);
    EXPECT_THROW(MainView(nullptr), ArgumentNullError);
    // EXPECT_THROW cannot look into the exception, so the parameter name is checked by hand; FAIL
    // is reached when nothing was thrown.
    try {
        WorkspaceOpenExtractedSnapshotItemAction action(nullptr);
        FAIL();
    } catch (const ArgumentNullError& error) {
        EXPECT_EQ(error.ParamName(), "commands");
    }
}

TEST(CompositionTest, TwoFuseWindowsRunAtOnce) {
    const auto first = GuiCompositionRoot::CreateFuseWindowComposition();
    const auto second = GuiCompositionRoot::CreateFuseWindowComposition();
    EXPECT_EQ(first.Services.State, second.Services.State);
    // With one common runner the rest would prove nothing, hence ASSERT.
    ASSERT_NE(first.Actions.WorkspaceFuse->Commands(), second.Actions.WorkspaceFuse->Commands());

    CommandLine cmd;
    cmd.FileName = QStringLiteral("kavel");
    cmd.ArgumentList = QStringList{QStringLiteral("fuse")};
    CommandLine waiting = cmd;
    // Only the copy gets the mode, so cmd can finish by itself while waiting stays open until it
    // is cancelled.
    waiting.Environment = QMap<QString, std::optional<QString>>{{QStringLiteral("FAKE_KAVEL_MODE"), QStringLiteral("wait-cancel")}};
    CancellationSource cancel;
    auto running = first.Actions.WorkspaceFuse->Commands()->RunAsync(waiting, {}, cancel.Token());
    auto other = second.Actions.WorkspaceFuse->Commands()->RunAsync(cmd, {}, CancellationToken());
    ASSERT_TRUE(test::WaitFinished(other));
    EXPECT_EQ(other.result().ExitCode, 0);
    // Cancelled only after the other command has finished, which proves that both were under way
    // together.
    cancel.Cancel();
    ASSERT_TRUE(test::WaitFinished(running));
    EXPECT_TRUE(running.result().WasCancelled);
}

} // namespace
} // namespace kavel::gui
