/*
 * Checks how a rollback scope ends: undo actions are registered while it is open, and then an
 * abort or a disposal runs them, or a commit keeps them from running. The actions write to local
 * variables, so their order and number can be read afterwards. Commit and abort are final, and
 * later calls either do nothing or are refused with a fixed message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/Common/Base/Errors.h"
#include "core/Features/Repair/RepairMutationRollbackScope.h"
#include "tests/core/Features/Repair/RepairTestSupport.h"

namespace kavel {
namespace {

// rethrow_if_nested returns quietly when the error carries no inner one, so the text at the end is
// reached only in that case.
std::string InnerMessage(const std::exception& error) {
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        return inner.what();
    }
    return "(no inner error)";
}

TEST(RepairMutationRollbackScopeTest, AbortRunsEveryUndoNewestFirstAndReportsFailures) {
    struct Case {
        std::string failing;   // actions that throw, by name
        std::string expected;  // the error after all ran
    };
    // One failure is thrown as an error with the cause nested in it, two as an AggregateError that
    // lists them in the order they ran: C, B, A, so B's message comes before A's.
    const Case cases[] = {
        {"", "(no error)"},
        {"B", "Repair rollback failed."},
        {"AB", "Repair rollback failed. (B failed) (A failed)"},
    };
    for (const auto& c : cases) {
        std::string ran;
        RepairMutationRollbackScope scope;
        for (char name : std::string("ABC")) {
            // The name is copied because the loop variable is gone when the action runs; the two
            // references stay valid, as both outlive the scope.
            scope.RegisterRollback([&ran, &c, name] {
                ran += name;
                // The name is noted before the throw, so the text shows failing actions as well.
                if (c.failing.find(name) != std::string::npos) throw IoError(std::string(1, name) + " failed");
            });
        }
        std::string message = "(no error)";
        try {
            scope.Abort();
        } catch (const AggregateError& error) {
            message = error.what();
            ASSERT_EQ(error.InnerErrors().size(), 2u);
            EXPECT_EQ(MessageOf(error.InnerErrors()[0]), "B failed");
        } catch (const InvalidOperationError& error) {
            message = error.what();
            EXPECT_EQ(InnerMessage(error), "B failed");
        }
        EXPECT_EQ(ran, "CBA") << c.failing;
        EXPECT_EQ(message, c.expected) << c.failing;
        EXPECT_TRUE(scope.IsAborted());
        // Every action ran once: a second abort and a disposal run nothing.
        scope.Abort();
        scope.Dispose();
        EXPECT_EQ(ran, "CBA");
    }
}

TEST(RepairMutationRollbackScopeTest, DisposalRollsBackOnlyAnOpenScope) {
    // Shared by the scopes below: it reaches 1 through the open scope and must stay there after
    // the committed one.
    int undone = 0;
    {
        RepairMutationRollbackScope open;
        open.RegisterRollback([&] { ++undone; });
    }
    EXPECT_EQ(undone, 1);

    RepairMutationRollbackScope committed;
    committed.RegisterRollback([&] { ++undone; });
    committed.Commit();
    // A second commit is allowed and changes nothing.
    committed.Commit();
    committed.Dispose();
    EXPECT_EQ(undone, 1);

    RepairMutationRollbackScope empty;
    empty.Abort();
    EXPECT_TRUE(empty.IsAborted());
}

TEST(RepairMutationRollbackScopeTest, RefusesMisuseWithExactMessages) {
    RepairMutationRollbackScope committed;
    committed.Commit();
    EXPECT_EQ(test::MessageOfCall([&] { committed.RegisterRollback([] {}); }),
              "Cannot register rollback action after commit.");
    committed.Abort();  // nothing after a commit
    EXPECT_FALSE(committed.IsAborted());

    RepairMutationRollbackScope aborted;
    aborted.Abort();
    EXPECT_EQ(test::MessageOfCall([&] { aborted.RegisterRollback([] {}); }),
              "Cannot register rollback action after abort.");
    EXPECT_EQ(test::MessageOfCall([&] { aborted.Commit(); }), "Cannot commit an aborted rollback scope.");

    RepairMutationRollbackScope open;
    // The scope is still open, so the refusal can come only from the empty action.
    EXPECT_EQ(test::MessageOfCall([&] { open.RegisterRollback({}); }), "Value cannot be null.");
}

} // namespace
} // namespace kavel
