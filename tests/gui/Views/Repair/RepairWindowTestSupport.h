/*
 * Builds the data through the sqlite3 command line tool and reads it through the real
 * SqliteGuiRepairStore, so tests check the window or action against an actual database file. The
 * constructor makes the folder, the empty table and the link from the action to the scripted
 * dialogs; after that a test adds rows with AddSet or changes them with Sql. Store() and Action()
 * are what a window under test is given, while Ws() and Dialogs() steer the fake kavel and show
 * what was run and displayed.
 */
#pragma once
// A workspace folder with a repair.db made by the test (the schema kavel writes, rows as the test
// needs them), the repair store over it and a repair action whose dialogs are scripted.

#include <QDir>
#include <QString>

#include "gui/Actions/WorkspaceRepairAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Services/GuiRepairStore.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {

class RepairDbWorkspace {
public:
    RepairDbWorkspace() {
        // sqlite3 creates a missing database file but not its folders, so this has to come before
        // CreateDb().
        QDir().mkpath(m_ws.Path() + "/.kavel/store/repair");
        CreateDb();
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
    }

    // A repair.db with an empty RepairSet table.
    void CreateDb() const {
        // Fails if the table already exists, so a test that wants a fresh database removes the
        // file first.
        Sql("create table RepairSet(id integer primary key autoincrement, source_snapshot_id text not null,"
            " space text not null, source_chunk_count integer not null, source_total_bytes integer not null,"
            " source_cas_physical_bytes integer not null, repair_shard_bytes integer not null default 0,"
            " padding_bytes integer not null default 0, segment_padding_bytes integer not null default 0,"
            " group_count integer not null default 0, data_shard_count integer not null default 0,"
            " parity_shard_count integer not null default 0, virtual_zero_count integer not null default 0,"
            " source_verified_at text not null, source_state text not null, strategy_id text not null,"
            " algorithm_id text not null, algorithm_version integer not null, status text not null,"
            " created_at text not null, completed_at text null);");
    }

    FakeWorkspace& Ws() { return m_ws; }
    QString Path() const { return m_ws.Path(); }
    QString Db() const { return m_ws.Path() + "/.kavel/store/repair/repair.db"; }
    void Sql(const QString& sql) const {
        // The tool has closed the file again when this returns, so the change is there for the
        // next read. A failure is recorded with the tool's error text, and the test goes on.
        const auto run = kavel::test::RunProgram("/usr/bin/sqlite3", {Db().toStdString(), sql.toStdString()});
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    // One set; completed is SQL (a quoted text or null).
    void AddSet(int id, const QString& snapshot, const QString& space, const QString& status = "complete",
                qint64 casBytes = 1000, qint64 shardBytes = 500, const QString& created = "'2025-03-01T09:15:02Z'",
                const QString& completed = "'2025-03-01T09:15:04.1234567Z'", qint64 chunks = 1234) const {
        // The total size is always twice the CAS size. The text values are put between quotes
        // without escaping, so they must not contain a single quote; created and completed bring
        // their own quotes.
        Sql(QStringLiteral("insert into RepairSet values(%1,'%2','%3',%4,%5,%6,%7,0,0,0,0,0,0,'t','clean','s','a',1,"
                           "'%8',%9,%10);")
                .arg(id)
                .arg(snapshot, space)
                .arg(chunks)
                .arg(casBytes * 2)
                .arg(casBytes)
                .arg(shardBytes)
                .arg(status, created, completed));
    }

    SqliteGuiRepairStore& Store() { return m_store; }
    std::shared_ptr<ScriptedDialogs>& Dialogs() { return m_dialogs; }
    const std::shared_ptr<CommandService>& Runner() const { return m_runner; }
    const std::shared_ptr<WorkspaceRepairAction>& Action() const { return m_action; }

private:
    FakeWorkspace m_ws;
    KavelGuiPathService m_paths;
    // Keeps a pointer to m_paths, which therefore has to be declared before it.
    SqliteGuiRepairStore m_store{&m_paths};
    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceRepairAction> m_action = std::make_shared<WorkspaceRepairAction>(m_runner);
};

} // namespace kavel::gui::test
