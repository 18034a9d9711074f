#pragma once
// Options of the tree diff, shared by every diff source and by the diff command.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

namespace kavel {

// Auto and OrdinalIgnoreCase match paths ignoring case (simple upper-case mapping); Ordinal matches
// them byte for byte. Any other value is treated as case-sensitive.
enum class DiffPathComparison : std::int32_t {
    Auto = 0,
    Ordinal = 1,
    OrdinalIgnoreCase = 2,
};

std::string ToString(DiffPathComparison comparison);

// Reads the available physical memory in bytes for the tree diff's spill rule (0 or less: the
// reading failed). Lets tests decide when the right side moves to its temporary index.
using DiffMemoryProbe = std::function<std::int64_t()>;

struct DiffOptions {
    bool IncludeLists = true;                           // collect path lists; false: counts only
    bool Detail = false;                                // also classify last-write-time changes
    std::int32_t ListLimit = 200;                       // paths kept over all lists; negative: no limit
    bool EnableRightSpool = true;                       // the right side may move to the temporary index
    std::int64_t SpoolBedroomBytes = 1073741824;        // memory budget term; <= 0 counts as 1 GiB
    std::int64_t SpoolTransitionReserveBytes = 536870912;  // reserve term; negative counts as 0
    std::int32_t SpoolUseFractionNumerator = 2;         // share of free memory above budget + reserve
    std::int32_t SpoolUseFractionDenominator = 3;       // invalid pairs are replaced by 2/3
    std::int32_t SpoolCheckEvery = 4096;                // memory test every this many right rows
    bool SpoolUnlimitedListsToDisk = true;              // negative ListLimit: lists in spool files
    std::optional<std::string> PathPrefix;              // restrict to this path and below
    // What a '\' in PathPrefix is: a separator (as typed), or a name character where the prefix
    // read that way names a stored entry (the diff command decides).
    BackslashRule PathPrefixRule = BackslashRule::Separator;
    DiffPathComparison PathComparison = DiffPathComparison::Auto;
    std::shared_ptr<const DiffMemoryProbe> MemoryProbe; // absent: the system's available memory

    bool operator==(const DiffOptions&) const = default;
    std::string ToString() const;
};

} // namespace kavel
