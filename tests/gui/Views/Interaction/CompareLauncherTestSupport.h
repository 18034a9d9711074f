#pragma once
// A compare launcher for tests that records its requests and keeps each comparison open until the
// test finishes it.

#include <QFuture>
#include <QPromise>
#include <QStringList>
#include <memory>

#include "gui/Views/Interaction/SnapshotCompareLaunchers.h"

namespace kavel::gui::test {

class HoldingLauncher : public ISnapshotCompareLauncher {
public:
    QStringList Launches;  // "workspace|space|id|path|file or dir"
    QStringList Messages;  // "title|message"

    QFuture<void> CompareSnapshotVsWorkingCopyAsync(QWidget*, const QString& workspace, const QString& space,
                                                    const QString& snapshotId, const QString& relativePath,
                                                    bool isDirectory, std::function<void(const QString&)>) override {
        Launches << workspace + "|" + space + "|" + snapshotId + "|" + relativePath + "|" + (isDirectory ? "dir" : "file");
        m_open = std::make_shared<QPromise<void>>();
        m_open->start();
        return m_open->future();
    }
    QFuture<void> ShowMessageAsync(QWidget*, const std::optional<QString>& title, const std::optional<QString>& message,
                                   const std::optional<QString>&, MessageWindowIcon) override {
        Messages << title.value_or("") + "|" + message.value_or("");
        return QtFuture::makeReadyFuture();
    }
    // Closes the comparison opened last.
    void Finish() {
        if (m_open) m_open->finish();
        m_open.reset();
    }

private:
    std::shared_ptr<QPromise<void>> m_open;
};

} // namespace kavel::gui::test
