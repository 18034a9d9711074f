#pragma once
// Ends the statements of one connection soon after a cancellation token is cancelled: while the
// scope lives, a progress handler polls the token, and the cancellation interrupts a running
// statement (sqlite3_interrupt), which also ends the long single steps of "PRAGMA quick_check"
// and "PRAGMA integrity_check" that no progress handler sees. An interrupted statement throws
// SqliteError (interrupted); Rethrow turns that into OperationCanceledError.
//
// One scope per connection at a time; the connection must outlive the scope.

#include <memory>

#include "core/Common/Base/Cancellation.h"
#include "core/Common/Sqlite/Sqlite.h"

namespace kavel {

class SqliteCancelScope {
public:
    // Throws OperationCanceledError when the token is already cancelled.
    SqliteCancelScope(SqliteConnection& connection, const CancellationToken& token);
    ~SqliteCancelScope();
    SqliteCancelScope(const SqliteCancelScope&) = delete;
    SqliteCancelScope& operator=(const SqliteCancelScope&) = delete;

    // Runs step; an error it throws after the token was cancelled comes out as
    // OperationCanceledError.
    template <typename Step>
    auto Run(Step&& step) -> decltype(step()) {
        try {
            return step();
        } catch (const SqliteError&) {
            m_token.ThrowIfCancellationRequested();
            throw;
        }
    }

private:
    struct Shared;

    // Removes the handler and the callback's way to the connection.
    void Release() noexcept;

    sqlite3* m_db;
    CancellationToken m_token;
    std::shared_ptr<Shared> m_shared;
    CancellationRegistration m_registration;
};

} // namespace kavel
