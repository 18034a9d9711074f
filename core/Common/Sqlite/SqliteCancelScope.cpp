#include "core/Common/Sqlite/SqliteCancelScope.h"

#include <sqlite3.h>

#include <mutex>

namespace kavel {

namespace {

// Virtual machine steps between two looks at the token.
constexpr int kProgressSteps = 1000;

int PollToken(void* token) {
    return static_cast<const CancellationToken*>(token)->IsCancellationRequested() ? 1 : 0;
}

} // namespace

// The cancellation callback may run on another thread, also after the scope ended: it reaches the
// connection only through this, which the scope clears before it returns.
struct SqliteCancelScope::Shared {
    std::mutex Mutex;  // guards Db
    sqlite3* Db = nullptr;
};

SqliteCancelScope::SqliteCancelScope(SqliteConnection& connection, const CancellationToken& token)
    : m_db(connection.Handle()), m_token(token), m_shared(std::make_shared<Shared>()) {
    // An interrupt while no statement runs is forgotten by SQLite, and one while another statement
    // of the connection runs would end that one too: a cancellation that came already is raised
    // here instead.
    m_token.ThrowIfCancellationRequested();
    m_shared->Db = m_db;
    sqlite3_progress_handler(m_db, kProgressSteps, &PollToken, &m_token);
    m_registration = m_token.Register([shared = m_shared] {
        std::lock_guard lock(shared->Mutex);
        if (shared->Db != nullptr) sqlite3_interrupt(shared->Db);
    });
    if (m_token.IsCancellationRequested()) {
        Release();
        throw OperationCanceledError();
    }
}

SqliteCancelScope::~SqliteCancelScope() { Release(); }

void SqliteCancelScope::Release() noexcept {
    // Without Mutex held: the reset waits for a callback that runs (and takes Mutex) at this moment.
    m_registration.Reset();
    {
        std::lock_guard lock(m_shared->Mutex);
        m_shared->Db = nullptr;
    }
    sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
}

} // namespace kavel
