#pragma once
// The fuse window over a workspace made by the real kavel: three saves in "main" (a.txt, then
// d/b.txt, then c.txt) and one in "other"; the window's actions answer through scripted boxes and
// open files through a recording shell.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QStringList>
#include <memory>

#include "gui/GuiCompositionRoot.h"
#include "gui/ServiceFactory.h"
#include "gui/Services/AppStateService.h"
#include "gui/Views/Fuse/FuseWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {

class FuseWindowFixture : public GuiWorkspaceFixture {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        Put("a.txt", "one\n");
        SaveOk();
        Put("d/b.txt", "two\n");
        SaveOk();
        Put("c.txt", "three\n");
        SaveOk();
        ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
        ASSERT_EQ(Save({"--space", "other"}).exitCode, 0);
        m_ids = Ids("main");
        ASSERT_EQ(m_ids.size(), 3);
        ServiceFactory::State()->SetWorkspacePath(Ws(), false);
        ServiceFactory::State()->SetSpaceName(QStringLiteral("main"), false);
    }
    void TearDown() override {
        m_window.reset();
        for (const auto& window : m_dialogs->Progress) delete window.data();
        ServiceFactory::State()->SetWorkspacePath(QString(), false);
        ServiceFactory::State()->SetSpaceName(QStringLiteral("main"), false);
        GuiWorkspaceFixture::TearDown();
    }

    // The window over the workspace, shown at its opening size; waits for the first reload.
    FuseWindow* Open(FuseWindowComposition composition = GuiCompositionRoot::CreateFuseWindowComposition()) {
        m_window = std::make_unique<FuseWindow>(composition);
        m_window->UseSeams({m_dialogs, nullptr, m_shell});
        m_dialogs->Owner = m_window.get();
        m_window->show();
        EXPECT_TRUE(WaitUntil([&] { return RowCount() == 3 && m_window->SelectedIndex() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return Label("OvSnapshotId") == m_ids[0]; }));
        return m_window.get();
    }

    // The completed snapshot ids of a space, newest first.
    QStringList Ids(const std::string& space) const {
        const std::string out =
            Sql("select snapshot_id from snapshots where status=1 and space='" + space + "' order by snapshot_id desc;");
        return QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    int RowCount() const { return static_cast<int>(m_window->Rows().size()); }
    QString Label(const char* name) const { return Find<QLabel>(m_window.get(), name)->text(); }
    QComboBox* Combo(const char* name) const { return Find<QComboBox>(m_window.get(), name); }
    QListView* List() const { return Find<QListView>(m_window.get(), "SnapshotList"); }
    static QStringList Items(const QComboBox* combo) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
        return items;
    }
    void Select(int row) {
        List()->selectionModel()->setCurrentIndex(List()->model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
    }
    // Chooses the space and waits until its reload has applied.
    void ChooseSpace(const QString& space, int rows) {
        Combo("SpaceCombo")->setCurrentText(space);
        ASSERT_TRUE(WaitUntil([&] {
            return RowCount() == rows && (rows == 0 || m_window->Rows().first().Space == space);
        }));
    }

    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    std::shared_ptr<RecordingShell> m_shell = std::make_shared<RecordingShell>();
    std::unique_ptr<FuseWindow> m_window;
    QStringList m_ids;
};

} // namespace kavel::gui::test
