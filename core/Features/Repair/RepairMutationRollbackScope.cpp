/*
 * Holds undo callbacks on a stack and ends in one of two final states, committed or aborted,
 * neither of which can turn into the other. Commit drops the callbacks unrun; Abort, called
 * directly or through Dispose and the destructor, pops and runs them.
 */
#include "core/Features/Repair/RepairMutationRollbackScope.h"

#include <exception>
#include <utility>

#include "core/Common/Base/Errors.h"

namespace kavel {

RepairMutationRollbackScope::~RepairMutationRollbackScope() {
    try {
        Dispose();
    } catch (...) {
        // A destructor must not throw; owners that need the error call Dispose themselves.
    }
}

void RepairMutationRollbackScope::RegisterRollback(RollbackAction action) {
    if (!action) throw ArgumentNullError("action");
    if (m_committed) throw InvalidOperationError("Cannot register rollback action after commit.");
    if (m_aborted) throw InvalidOperationError("Cannot register rollback action after abort.");
    m_actions.push_back(std::move(action));
}

void RepairMutationRollbackScope::Commit() {
    if (m_aborted) throw InvalidOperationError("Cannot commit an aborted rollback scope.");
    m_committed = true;
    m_actions.clear();
}

void RepairMutationRollbackScope::Abort() {
    if (m_committed || m_aborted) return;
    // Set before the undos run, so an undo that calls back into this scope finds it aborted: a
    // nested Abort returns at once and RegisterRollback throws.
    m_aborted = true;
    std::vector<std::exception_ptr> errors;
    while (!m_actions.empty()) {
        RollbackAction action = std::move(m_actions.back());
        m_actions.pop_back();
        try {
            action();
        } catch (...) {
            errors.push_back(std::current_exception());
        }
    }
    if (errors.size() == 1) {
        // Rethrowing makes the single failure the current exception, which throw_with_nested then
        // captures as the inner one.
        try {
            std::rethrow_exception(errors.front());
        } catch (...) {
            std::throw_with_nested(InvalidOperationError("Repair rollback failed."));
        }
    }
    if (errors.size() > 1) throw AggregateError("Repair rollback failed.", std::move(errors));
}

void RepairMutationRollbackScope::Dispose() {
    if (!m_committed && !m_aborted) Abort();
}

} // namespace kavel
