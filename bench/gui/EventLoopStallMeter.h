#pragma once
// The longest stall of the UI thread's event loop while a benchmark runs: a 10 ms timer on that
// thread records how late it fires, and how much CPU time the thread itself used meanwhile (near 0
// when the thread was waiting for a core on a loaded machine rather than working). Also the wall
// time since Start.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <ctime>

class EventLoopStallMeter {
public:
    // Starts the clock and the timer (UI thread).
    void Start() {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            const long long cpu = ThreadCpuMs();
            if (now - m_lastTick - 10 > m_worstLateMs) {
                m_worstLateMs = now - m_lastTick - 10;
                m_worstEndMs = now;
                m_worstCpuMs = cpu - m_lastCpuMs;
            }
            m_lastTick = now;
            m_lastCpuMs = cpu;
        });
        m_lastCpuMs = ThreadCpuMs();
        m_timer.start(10);
    }
    long long WorstLateMs() const { return static_cast<long long>(m_worstLateMs); }
    // The UI thread's CPU time over the interval of the longest stall.
    long long WorstStallCpuMs() const { return m_worstCpuMs; }
    // When the longest stall ended, in milliseconds since Start.
    long long WorstEndMs() const { return static_cast<long long>(m_worstEndMs); }
    double Seconds() const { return static_cast<double>(m_clock.nsecsElapsed()) / 1e9; }

private:
    static long long ThreadCpuMs() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_lastTick = 0;
    qint64 m_worstLateMs = 0;
    qint64 m_worstEndMs = 0;
    long long m_worstCpuMs = 0;
    long long m_lastCpuMs = 0;
};
