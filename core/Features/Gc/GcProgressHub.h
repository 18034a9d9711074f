#pragma once
// The progress of one garbage collection run: the run's flow stores the phase and counters with
// atomic writes; one thread of the hub reports them to the sink every 200 ms and at once when a
// report is requested (several requests between two reports make one). The sink is called from
// that thread only; its failures are ignored. Where the system refuses that thread, the run goes
// on without progress reports.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/Common/Threads/WorkerThreads.h"

#include "core/Features/Gc/GcProgress.h"

namespace kavel {

// Holds the phase and counters of a run; one thread reports them every 200 ms and on request.
class GcProgressHub {
public:
    explicit GcProgressHub(std::function<void(const GcProgress&)> sink) : m_sink(std::move(sink)) {
        try {
            m_thread = StartThread([this] { Loop(); });
        } catch (const ThreadStartError&) {
            // no progress lines: the run itself does not need them
        }
    }
    GcProgressHub(const GcProgressHub&) = delete;
    GcProgressHub& operator=(const GcProgressHub&) = delete;
    ~GcProgressHub() { Dispose(); }

    std::atomic<std::int32_t> Phase{0};
    std::atomic<std::int64_t> ManifestsScanned{0}, ManifestScanItems{0}, ManifestScanBytesDone{0},
        ManifestScanBytesTotal{0}, CasObjectsScanned{0}, CasBytesScanned{0}, GarbageObjects{0}, GarbageBytes{0},
        DeletedObjects{0}, DeletedBytes{0};

    void SetPhase(std::int32_t phase) {
        Phase.store(phase);
        RequestReport();
    }
    void SetManifestScanCounters(std::int64_t items, std::int64_t done, std::int64_t total) {
        ManifestScanItems.store(items);
        ManifestScanBytesDone.store(done);
        ManifestScanBytesTotal.store(total);
    }
    void RequestReport() {
        {
            std::lock_guard lock(m_mutex);
            m_pending = true;
        }
        m_wake.notify_one();
    }
    // Delivers a pending report, stops the loop and joins it. Only the first call acts.
    void Dispose() noexcept {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            m_stopping = true;
        }
        m_wake.notify_one();
        (void)m_thread.JoinAndTakeError();  // progress only: a failed report never fails the run
    }

private:
    void Loop() {
        SafeReport();
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return m_pending || m_stopping; });
            const bool stop = m_stopping;
            const bool pending = m_pending;
            m_pending = false;
            lock.unlock();
            if (!stop || pending) SafeReport();
            lock.lock();
            if (stop) return;
        }
    }
    void SafeReport() noexcept {
        try {
            GcProgress value{Phase.load(),           ManifestsScanned.load(), ManifestScanItems.load(),
                             ManifestScanBytesDone.load(), ManifestScanBytesTotal.load(), CasObjectsScanned.load(),
                             CasBytesScanned.load(), GarbageObjects.load(),   GarbageBytes.load(),
                             DeletedObjects.load(),  DeletedBytes.load()};
            m_sink(value);
        } catch (...) {
            // a failing sink never fails the run
        }
    }

    std::function<void(const GcProgress&)> m_sink;
    std::mutex m_mutex;  // guards m_pending and m_stopping
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stopping = false;
    WorkerThread m_thread;
};

} // namespace kavel
