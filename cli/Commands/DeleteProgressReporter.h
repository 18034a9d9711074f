#pragma once
// The delete command's progress line: "Deleting (start)..." and, once a snapshot is being staged,
// "Deleting (stage)... staging snapshot to trash", drawn at most once per 200 ms. The deletion
// service reports on the command's own thread: no lock.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "cli/Commands/UncutProgressLine.h"
#include "core/Features/Delete/DeleteProgress.h"

namespace kavel::cli {

class DeleteProgressReporter {
public:
    // elapsedMilliseconds: the throttle's clock (a steady clock from construction when empty).
    DeleteProgressReporter(std::ostream& err, bool errIsTerminal,
                           std::function<std::int64_t()> elapsedMilliseconds = {});

    void Report(const DeleteProgress& value);
    void MaybeRender(bool force);
    // When force is set, draws the current text once more; then ends an open line.
    void FinishLine(bool force);
    std::string Text() const;

private:
    UncutProgressLine m_line;
    std::function<std::int64_t()> m_elapsed;
    std::int64_t m_lastRender = -1;
    std::int32_t m_lastStage = 0;
    bool m_staged = false;
};

} // namespace kavel::cli
