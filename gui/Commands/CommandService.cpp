#include "gui/Commands/CommandService.h"

#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QPromise>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Threads/WorkerThreads.h"
#include "gui/Commands/KavelProgram.h"
#include "gui/Services/BackgroundTask.h"

namespace kavel::gui {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDefaultFlushInterval = 50ms;
constexpr int kMinFlushThreshold = 1000;
// How long one wait for output may block: bounds the delay of timer flushes, cancel checks and
// standard-error items while standard output is quiet.
constexpr int kPollMilliseconds = 10;

const QString kLineBreak = QStringLiteral("\r\n");

// Hands output to the sink: at once when the interval is zero, else in batches merged by kind,
// flushed by FlushIfDue (called from the worker loop) and when the threshold is reached. A line
// (every item in line mode, and the runner's own lines in any mode) reaches the sink ended by CR LF,
// so consecutive texts never run into one another; a chunk reaches it exactly as read.
class OutputBatcher {
public:
    OutputBatcher(CommandProgressSink sink, CommandReadMode mode, std::chrono::milliseconds interval, int threshold)
        : m_sink(std::move(sink)), m_mode(mode), m_interval(interval), m_threshold(threshold),
          m_nextFlush(Clock::now() + interval) {
        if (!m_sink) throw ArgumentNullError("progress");
    }

    void Enqueue(const CommandOutput& item) {
        if (m_interval.count() == 0) {
            CommandOutput emitted = item;
            if (IsLine(item)) emitted.Text += kLineBreak;
            m_sink(emitted);
            return;
        }
        m_buffer.push_back(item);
        if (static_cast<int>(m_buffer.size()) >= m_threshold) FlushOnce();
    }

    void FlushIfDue(Clock::time_point now) {
        if (m_interval.count() == 0 || now < m_nextFlush) return;
        FlushOnce();
        m_nextFlush = now + m_interval;
    }

    // Time until the next timer flush (for the worker's wait); nothing without a timer.
    std::optional<std::chrono::milliseconds> UntilNextFlush(Clock::time_point now) const {
        if (m_interval.count() == 0) return std::nullopt;
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(m_nextFlush - now));
    }

    void FlushOnce() {
        if (m_buffer.empty()) return;
        std::vector<CommandOutput> items;
        items.swap(m_buffer);
        EmitBatch(items);
    }

private:
    bool IsLine(const CommandOutput& item) const {
        return m_mode == CommandReadMode::Line || item.Kind == CommandOutputKind::System;
    }

    // Each run of consecutive items of one kind becomes one item with the first one's time stamp.
    void EmitBatch(const std::vector<CommandOutput>& items) {
        std::size_t i = 0;
        while (i < items.size()) {
            CommandOutput merged = items[i];
            merged.Text.clear();
            for (; i < items.size() && items[i].Kind == merged.Kind; ++i) {
                merged.Text += items[i].Text;
                if (IsLine(items[i])) merged.Text += kLineBreak;
            }
            m_sink(merged);
        }
    }

    CommandProgressSink m_sink;
    CommandReadMode m_mode;
    std::chrono::milliseconds m_interval;
    int m_threshold;
    Clock::time_point m_nextFlush;
    std::vector<CommandOutput> m_buffer;
};

} // namespace

struct CommandService::State {
    explicit State(int capacity, CommandCancelTimeouts timeouts) : TailCapacity(capacity), Timeouts(timeouts) {}

    const int TailCapacity;
    const CommandCancelTimeouts Timeouts;
    mutable std::mutex Mutex;  // guards Tail and Running
    std::deque<CommandOutput> Tail;
    bool Running = false;

    void AddToTail(CommandOutput item) {
        std::lock_guard lock(Mutex);
        if (static_cast<int>(Tail.size()) >= TailCapacity) Tail.pop_front();
        Tail.push_back(std::move(item));
    }

    QList<CommandOutput> SnapshotTail() const {
        std::lock_guard lock(Mutex);
        return QList<CommandOutput>(Tail.begin(), Tail.end());
    }
};

namespace {

// One run on its worker thread.
class Run {
public:
    Run(std::shared_ptr<CommandService::State> state, CommandLine cmd, CommandProgressSink sink, CancellationToken token)
        : m_state(std::move(state)), m_cmd(std::move(cmd)), m_token(std::move(token)),
          m_options(m_cmd.OutputOptions.value_or(CommandOutputOptions{})),
          m_stdout(m_options.OutputEncoding.value_or(QStringConverter::Utf8)),
          m_stderr(m_options.OutputEncoding.value_or(QStringConverter::Utf8)) {
        if (sink) {
            auto interval = m_options.ProgressFlushInterval.value_or(kDefaultFlushInterval);
            if (interval.count() < 0) interval = 0ms;
            m_batcher.emplace(std::move(sink), m_options.ReadMode, interval,
                              std::max(m_options.MaxBufferedItems, kMinFlushThreshold));
        }
    }

    CommandResult Execute() {
        m_runId = QUuid::createUuid();
        m_stopwatch.start();
        Report(CommandOutputKind::System, QStringLiteral("[run:%1] start: %2 %3")
                                              .arg(FormatRunId(m_runId), m_cmd.FileName, m_cmd.ArgumentsForDisplay()));
        QProcess process;
        Start(process);
        const bool cancelSent = Pump(process);
        const auto elapsed = std::chrono::nanoseconds(m_stopwatch.nsecsElapsed());
        // Qt gives the signal as the exit code of a child that a signal ended.
        std::optional<int> signal;
        if (process.exitStatus() == QProcess::CrashExit) signal = process.exitCode();
        const int exitCode = signal ? 128 + *signal : process.exitCode();
        // A child that finished its work although a cancel reached it (a save that had already
        // committed) succeeded: the run is reported as the success it was.
        const bool cancelled = cancelSent && exitCode != 0;
        if (cancelled) {
            Report(CommandOutputKind::System,
                   QStringLiteral("[run:%1] canceled elapsed=%2").arg(FormatRunId(m_runId), FormatTimeSpan(elapsed)));
        } else {
            Report(CommandOutputKind::System, QStringLiteral("[run:%1] exit=%2 elapsed=%3")
                                                  .arg(FormatRunId(m_runId), QString::number(exitCode), FormatTimeSpan(elapsed)));
        }
        if (m_batcher) m_batcher->FlushOnce();
        return CommandResult{m_runId, exitCode, cancelled || exitCode == 130, elapsed, m_state->SnapshotTail(), signal};
    }

    // Delivers what is still buffered (also after a failure).
    void Finish() {
        if (m_batcher) m_batcher->FlushOnce();
    }

private:
    // Splits decoded text into items: lines (LF, CR LF or a lone CR end a line) or chunks. A CR at
    // the start of a line (how a console progress line is redrawn) ends nothing.
    struct StreamReader {
        explicit StreamReader(QStringConverter::Encoding encoding) : Decoder(encoding) {}
        QStringDecoder Decoder;
        QString Pending;          // an unfinished line
        bool LastCrEnded = false; // the last character was a CR that ended a line: a LF after it ends nothing
    };

    void Start(QProcess& process) {
        const QString program = CommandService::ResolveFileName(m_cmd.FileName);
        process.setProgram(program);
        process.setArguments(*m_cmd.ArgumentList);
        if (m_cmd.WorkingDirectory) process.setWorkingDirectory(*m_cmd.WorkingDirectory);
        if (m_cmd.Environment) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            for (auto it = m_cmd.Environment->cbegin(); it != m_cmd.Environment->cend(); ++it) {
                if (it.value()) environment.insert(it.key(), *it.value());
                else environment.remove(it.key());
            }
            process.setProcessEnvironment(environment);
        }
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QIODevice::ReadWrite);
        if (!process.waitForStarted(-1)) {
            // ENOENT where there is no program to start; a program that is there was refused by the
            // system (a process limit, no memory for the child), which the message's words say.
            const QFileInfo file(program);
            const bool found = file.isFile() && file.isExecutable();
            throw ProcessStartError("Failed to start process '" + program.toStdString() + "': " + process.errorString().toStdString(),
                                    found ? 0 : ENOENT);
        }
    }

    // Reads until the child has exited and its output is read; true when the run was cancelled.
    bool Pump(QProcess& process) {
        bool cancelSent = false;
        bool terminateSent = false;
        bool killSent = false;
        Clock::time_point cancelAt;
        for (;;) {
            int wait = kPollMilliseconds;
            if (m_batcher) {
                if (auto until = m_batcher->UntilNextFlush(Clock::now())) wait = std::min<int>(wait, static_cast<int>(until->count()));
            }
            if (process.state() != QProcess::NotRunning) WaitForOutput(process, std::max(wait, 1));
            Drain(process);
            const auto now = Clock::now();
            if (m_batcher) m_batcher->FlushIfDue(now);
            if (process.state() == QProcess::NotRunning) break;
            if (!cancelSent && m_token.IsCancellationRequested()) {
                cancelSent = true;
                cancelAt = now;
                process.write("cancel\n");
                process.closeWriteChannel();
            } else if (cancelSent && !terminateSent && now - cancelAt >= m_state->Timeouts.Terminate) {
                terminateSent = true;
                process.terminate();
            } else if (terminateSent && !killSent && now - cancelAt >= m_state->Timeouts.Terminate + m_state->Timeouts.Kill) {
                killSent = true;
                process.kill();
            }
        }
        process.waitForFinished(0);
        Drain(process);
        FlushReader(m_stdout, CommandOutputKind::StdOut);
        FlushReader(m_stderr, CommandOutputKind::StdErr);
        return cancelSent;
    }

    // Returns as soon as standard output has data (so a flood is handled one pipe buffer at a time
    // and memory stays bounded), or after timeoutMs. Both pipes are read and standard input is
    // written meanwhile. Once standard output has ended, waits for the exit instead.
    static void WaitForOutput(QProcess& process, int timeoutMs) {
        QElapsedTimer waited;
        waited.start();
        if (process.waitForReadyRead(timeoutMs)) return;
        const qint64 left = timeoutMs - waited.elapsed();
        if (left > 0 && process.state() != QProcess::NotRunning) process.waitForFinished(static_cast<int>(left));
    }

    void Drain(QProcess& process) {
        const QByteArray out = process.readAllStandardOutput();
        if (!out.isEmpty()) Feed(m_stdout, CommandOutputKind::StdOut, out);
        const QByteArray err = process.readAllStandardError();
        if (!err.isEmpty()) Feed(m_stderr, CommandOutputKind::StdErr, err);
    }

    void Feed(StreamReader& reader, CommandOutputKind kind, const QByteArray& bytes) {
        const QString text = reader.Decoder.decode(bytes);
        if (text.isEmpty()) return;
        const QDateTime now = QDateTime::currentDateTime();
        if (m_options.ReadMode == CommandReadMode::Chunk) {
            for (qsizetype at = 0; at < text.size(); at += CommandService::kChunkCharacters) {
                Report(kind, text.mid(at, CommandService::kChunkCharacters), now);
            }
            return;
        }
        qsizetype start = 0;
        const qsizetype size = text.size();
        for (qsizetype i = 0; i < size; ++i) {
            const QChar c = text[i];
            if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) {
                reader.LastCrEnded = false;
                continue;
            }
            const bool lineEmpty = reader.Pending.isEmpty() && i == start;
            const bool crLfEnd = c == QLatin1Char('\n') && reader.LastCrEnded && lineEmpty;
            const bool redraw = c == QLatin1Char('\r') && lineEmpty;
            reader.LastCrEnded = false;
            if (!crLfEnd && !redraw) {
                QString line = reader.Pending.isEmpty() ? text.mid(start, i - start) : reader.Pending + text.mid(start, i - start);
                reader.Pending.clear();
                reader.LastCrEnded = c == QLatin1Char('\r');
                Report(kind, std::move(line), now);
            }
            start = i + 1;
        }
        if (start < size) reader.Pending += text.mid(start);
    }

    void FlushReader(StreamReader& reader, CommandOutputKind kind) {
        if (m_options.ReadMode == CommandReadMode::Line && !reader.Pending.isEmpty()) {
            Report(kind, std::move(reader.Pending), QDateTime::currentDateTime());
            reader.Pending.clear();
        }
    }

    void Report(CommandOutputKind kind, QString text, const QDateTime& at = QDateTime::currentDateTime()) {
        CommandOutput item{at, kind, std::move(text)};
        if (m_batcher) {
            m_state->AddToTail(item);
            m_batcher->Enqueue(item);
        } else {
            m_state->AddToTail(std::move(item));
        }
    }

    std::shared_ptr<CommandService::State> m_state;
    CommandLine m_cmd;
    CancellationToken m_token;
    CommandOutputOptions m_options;
    std::optional<OutputBatcher> m_batcher;
    StreamReader m_stdout;
    StreamReader m_stderr;
    QUuid m_runId;
    QElapsedTimer m_stopwatch;
};

} // namespace

CommandService::CommandService(int tailCapacity, CommandCancelTimeouts cancelTimeouts)
    : m_state(std::make_shared<State>(std::max(tailCapacity, kMinTailCapacity), cancelTimeouts)) {}

CommandService::~CommandService() = default;

bool CommandService::IsRunning() const {
    std::lock_guard lock(m_state->Mutex);
    return m_state->Running;
}

QString CommandService::ResolveFileName(const QString& fileName) {
    if (fileName.trimmed().isEmpty() || fileName.contains(QLatin1Char('/')) || fileName.contains(QLatin1Char('\\')) ||
        QDir::isAbsolutePath(fileName)) {
        return fileName;
    }
    if (KavelProgram::IsKavelName(fileName)) return KavelProgram::Resolve();
    return fileName;
}

QFuture<CommandResult> CommandService::RunAsync(const CommandLine& cmd, CommandProgressSink progress, CancellationToken token) {
    try {
        if (cmd.FileName.trimmed().isEmpty()) throw ArgumentError("FileName is required.", "cmd");
        if (!cmd.ArgumentList) throw ArgumentError("ArgumentList is required.", "cmd");
        std::lock_guard lock(m_state->Mutex);
        if (m_state->Running) throw InvalidOperationError("A command is already running.");
        m_state->Tail.clear();
        m_state->Running = true;
    } catch (...) {
        return FailedFuture<CommandResult>(std::current_exception());
    }

    QPromise<CommandResult> promise;
    QFuture<CommandResult> future = promise.future();
    promise.start();
    WorkerThread worker;
    try {
        worker = StartThread([state = m_state, cmd, progress = std::move(progress), token = std::move(token),
                              promise = std::move(promise)]() mutable {
            std::exception_ptr error;
            std::optional<CommandResult> result;
            try {
                Run run(state, cmd, std::move(progress), token);
                try {
                    result = run.Execute();
                } catch (...) {
                    error = std::current_exception();
                }
                try {
                    run.Finish();
                } catch (...) {
                    if (!error) error = std::current_exception();
                }
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(state->Mutex);
                state->Running = false;
            }
            if (error) promise.setException(error);
            else promise.addResult(std::move(*result));
            promise.finish();
        });
    } catch (const ThreadStartError&) {
        // The system refuses the thread: the command is not run, and the next one may be.
        {
            std::lock_guard lock(m_state->Mutex);
            m_state->Running = false;
        }
        return FailedFuture<CommandResult>(std::current_exception());
    }
    worker.detach();
    return future;
}

} // namespace kavel::gui
