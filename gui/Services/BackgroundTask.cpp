#include "gui/Services/BackgroundTask.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/Common/Threads/TaskPool.h"

namespace kavel::gui {

namespace {

// The desktop's worker threads: as many as the machine's cores (the toolkit's global pool had as
// many), each started when work finds no idle one and kept until the process ends. Once the
// system refuses one, the workers go on with those they have.
int WorkerLimit() { return std::max(2, QThread::idealThreadCount()); }

struct Workers {
    TaskPool Pool{static_cast<std::size_t>(WorkerLimit())};
    std::mutex Mutex;
    std::condition_variable Idle;
    int InFlight = 0;
};

// Never destroyed: idle workers end with the process, and no static destructor joins a worker
// that is still busy.
Workers& TheWorkers() {
    static Workers* const workers = new Workers();
    return *workers;
}

void EndOne(Workers& workers) {
    {
        std::lock_guard lock(workers.Mutex);
        --workers.InFlight;
    }
    workers.Idle.notify_all();
}

} // namespace

void StartBackground(std::function<void()> work) {
    Workers& workers = TheWorkers();
    {
        std::lock_guard lock(workers.Mutex);
        ++workers.InFlight;
    }
    try {
        workers.Pool.Submit([&workers, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                std::terminate();  // work catches its own errors; the crash report takes this one
            }
            EndOne(workers);
        });
    } catch (...) {
        EndOne(workers);
        throw;
    }
}

int BackgroundWorkInFlight() {
    Workers& workers = TheWorkers();
    std::lock_guard lock(workers.Mutex);
    return workers.InFlight;
}

int BackgroundWorkerLimit() { return WorkerLimit(); }

void FinishBackgroundWork(int timeoutMs) {
    Workers& workers = TheWorkers();
    for (int round = 0; round < 8; ++round) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            std::unique_lock lock(workers.Mutex);
            if (workers.InFlight == 0 || deadline.hasExpired()) break;
            workers.Idle.wait_for(lock, std::chrono::milliseconds(std::min<qint64>(20, deadline.remainingTime())));
        }
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace kavel::gui
