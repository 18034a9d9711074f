#pragma once
// The result blocks of the repair sub-commands on standard output. The desktop program reads the
// estimate and run blocks line by line (labels before a colon, counts as leading digits), so their
// labels and forms must not change.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/Features/Repair/RepairClearResult.h"
#include "core/Features/Repair/RepairEstimateService.h"
#include "core/Features/Repair/RepairPrepareService.h"
#include "core/Features/Repair/RepairPruneResult.h"
#include "core/Features/Repair/RepairRunResult.h"
#include "core/Features/Repair/RepairStatusService.h"
#include "core/Features/Repair/RepairVerifyService.h"

namespace kavel::cli {

class RepairOutputPrinter {
public:
    // Entries of the run and prune lists shown before "  ... <n> more".
    static constexpr std::size_t kListLimit = 50;

    explicit RepairOutputPrinter(std::ostream& out) : m_out(out) {}

    void PrintEstimate(const RepairEstimateResult& result, int parallel);
    void PrintPlan(const RdpRepairPlan& plan);
    void PrintPrepare(const RepairPrepareResult& result, int parallel);
    void PrintStatus(const RepairStatusResult& result);
    void PrintVerify(const RepairVerifyResult& result);
    void PrintRun(const RepairRunResult& result);
    void PrintPrune(const RepairPruneResult& result);
    void PrintClear(const RepairClearResult& result);
    // One warning line on err for each staged shard file an interrupted deletion left that does
    // not match its hash.
    static void PrintStagedShardsLeft(std::ostream& err, const std::vector<std::string>& paths);

    // "n/a" when denominator <= 0, else the ratio as a percentage with two decimals ("12.50%").
    static std::string FormatRatio(std::int64_t numerator, std::int64_t denominator);
    // Nothing for an empty list; else "<label>:" and one "  - <sample>" line per sample.
    void PrintSamples(const std::string& label, const std::vector<std::string>& samples);

private:
    void PrintSetList(const std::vector<RepairSetRow>& sets);
    void PrintMore(std::size_t count);

    std::ostream& m_out;
};

} // namespace kavel::cli
