#pragma once
// The undo log of a repair change that touches files and repair.db together (run, prune, clear).
// Each file step registers its undo right after it succeeds; when the whole change (database
// transaction included) has succeeded, the owner commits and the undos are dropped. A scope that
// is neither committed nor aborted when it is destroyed runs its undos, newest first.
//
// Used by one thread at a time; nothing here is synchronised.

#include <functional>
#include <vector>

namespace kavel {

class RepairMutationRollbackScope {
public:
    using RollbackAction = std::function<void()>;

    RepairMutationRollbackScope() = default;
    RepairMutationRollbackScope(const RepairMutationRollbackScope&) = delete;
    RepairMutationRollbackScope& operator=(const RepairMutationRollbackScope&) = delete;
    // Aborts an open scope; an error of the undos is swallowed here (call Dispose to see it).
    ~RepairMutationRollbackScope();

    // Pushes an undo. An empty action: ArgumentNullError naming action; after Commit:
    // InvalidOperationError "Cannot register rollback action after commit."; after an abort:
    // "Cannot register rollback action after abort." (the commit is tested first).
    void RegisterRollback(RollbackAction action);
    // Drops every undo. After an abort: InvalidOperationError "Cannot commit an aborted rollback
    // scope."; committing twice is allowed.
    void Commit();
    // Runs every undo once, newest first, even when some fail; nothing when committed or aborted.
    // One failure: InvalidOperationError "Repair rollback failed." (RollbackFailedError, whose inner
    // error is that failure); more: AggregateError "Repair rollback failed." holding them in the
    // order they happened.
    void Abort();
    // Aborts when the scope is still open; otherwise nothing.
    void Dispose();

    bool IsCommitted() const noexcept { return m_committed; }
    bool IsAborted() const noexcept { return m_aborted; }

private:
    std::vector<RollbackAction> m_actions;  // a stack: the newest at the back
    bool m_committed = false;
    bool m_aborted = false;
};

} // namespace kavel
