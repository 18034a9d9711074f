#include "gui/DetachedTask.h"

#include <QThreadPool>

#include "gui/Program.h"

namespace kavel::gui {

void RunDetached(std::function<void()> work) {
    QThreadPool::globalInstance()->start([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            Program::ReportUnobservedTaskException(std::current_exception());
        }
    });
}

} // namespace kavel::gui
