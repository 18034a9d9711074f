#pragma once
// Helpers of the desktop tests: the fake kavel script, waiting for futures while the event loop
// runs, and end-to-end workspaces driven by the real kavel.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QString>
#include <QThread>

#include <ostream>
#include <string>

#include "core/Common/Base/Errors.h"
#include "gui/Commands/KavelProgram.h"
#include "tests/support/WorkspaceFixture.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace kavel::gui::test {

// The fake kavel of tests/gui/support (see the script for the variables it reads).
QString FakeKavelPath();
// The real kavel built with the tests.
QString RealKavelPath();

// Runs the event loop until the future has finished or the timeout passed; true when finished.
template <typename T>
bool WaitFinished(const QFuture<T>& future, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Makes "kavel" resolve to the given program while alive, then to the fake again.
class KavelProgramScope {
public:
    explicit KavelProgramScope(const QString& path) { KavelProgram::SetOverride(path); }
    ~KavelProgramScope() { KavelProgram::SetOverride(FakeKavelPath()); }
    KavelProgramScope(const KavelProgramScope&) = delete;
    KavelProgramScope& operator=(const KavelProgramScope&) = delete;
};

// A workspace made by the real kavel ('kavel init'), with "kavel" resolving to the real program.
class GuiWorkspaceFixture : public kavel::test::WorkspaceFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    QString Ws() const { return QString::fromStdString(m_ws.Path()); }
    // Writes a file below the workspace root.
    void Put(const std::string& relative, const std::string& bytes) const;
};

// The open file descriptors of this process whose target lies below folder.
int OpenDescriptorsUnder(const std::string& folder);

} // namespace kavel::gui::test
