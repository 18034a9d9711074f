#pragma once
// The longest stall of the UI thread's event loop while a benchmark runs: a 10 ms timer on that
// thread records how late it fires. Also the wall time since Start.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>

class EventLoopStallMeter {
public:
    // Starts the clock and the timer (UI thread).
    void Start() {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            if (now - m_lastTick - 10 > m_worstLateMs) {
                m_worstLateMs = now - m_lastTick - 10;
                m_worstEndMs = now;
            }
            m_lastTick = now;
        });
        m_timer.start(10);
    }
    long long WorstLateMs() const { return static_cast<long long>(m_worstLateMs); }
    // When the longest stall ended, in milliseconds since Start.
    long long WorstEndMs() const { return static_cast<long long>(m_worstEndMs); }
    double Seconds() const { return static_cast<double>(m_clock.nsecsElapsed()) / 1e9; }

private:
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_lastTick = 0;
    qint64 m_worstLateMs = 0;
    qint64 m_worstEndMs = 0;
};
