#pragma once
// The progress value of every repair operation, reported through an optional sink. Sinks may be
// called from several threads at once (the clean check reports from its workers) and serialise
// their own output.
//
// Conventions of the producers: a phase walking many items reports after every 256th item and after
// the last one; the planner's matching of reusable groups every 64th group; the group loop of prepare
// and the reconstruction loop of a run every 16th group or chunk and after the last. Message names
// the step within a stage, and the counts belong to that message. The last report of every
// operation has Stage Completed and IsFinal set; no other report sets IsFinal.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavel {

// Stored values: shown by the command and read by the desktop program's progress parsing.
enum class RepairProgressStage : std::int32_t {
    Starting = 0,
    ResolvingSnapshot = 1,
    EnumeratingSourceChunks = 2,
    CheckingSourceChunks = 3,
    Planning = 4,
    CreatingRepairSet = 5,
    WritingRepairGroups = 6,
    WritingRepairTapes = 7,  // reported by no operation
    CheckingRepairMetadata = 8,
    CheckingRepairCasChunks = 9,
    InspectingNormalCas = 10,
    ReconstructingDamagedChunks = 11,
    WritingRepairedChunks = 12,
    Pruning = 13,
    Completed = 14,
};

struct RepairProgress {
    RepairProgressStage Stage = RepairProgressStage::Starting;
    std::int64_t Current = 0;       // items done in this phase
    std::int64_t Total = 0;         // items expected; 0 while unknown
    std::int64_t CurrentBytes = 0;  // 0 when the phase counts no bytes
    std::int64_t TotalBytes = 0;
    std::optional<std::string> Message;  // the step within the stage
    bool IsFinal = false;                // the operation's last report: drawn at once, never throttled

    bool operator==(const RepairProgress&) const = default;

    // The stage's own text ("starting", ..., "completed"); "repair" for a value outside 0..14.
    static std::string_view StageText(RepairProgressStage stage) noexcept;
    // What a renderer shows for this report: the trimmed message when it is not blank, else the
    // stage's text.
    std::string DisplayText() const;
};

// An empty function is an absent sink: producers then report nothing.
using RepairProgressSink = std::function<void(const RepairProgress&)>;

} // namespace kavel
