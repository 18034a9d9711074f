#pragma once
// One generated comparison written into a snapshot's note, as the autonote command asks for it.

#include <string>

#include "core/Features/Notes/AutonoteBlock.h"

namespace kavel {

struct AutonoteRequest {
    std::string Root;         // the workspace root
    std::string Space;        // the space of both snapshots
    std::string PrimaryId;    // the snapshot whose note receives the block (a full id)
    std::string SecondaryId;  // the snapshot compared against, the older state (a full id)
    AutonoteFormat Format = AutonoteFormat::Standard;
    AutonoteWriteMode Mode = AutonoteWriteMode::Append;
};

} // namespace kavel
