#pragma once
// The fingerprint that identifies what a repair set protects: the BLAKE3-256 (64 upper-case
// hexadecimal digits) of this text, in UTF-8:
//
//   kavel-repair-source-fingerprint-v1 LF
//   "space=" <space> LF "source_snapshot_id=" <id> LF "source_chunk_count=" <n> LF
//   then per chunk, by ascending hash (ordinal): <hash> " " <raw length> LF
//
// Stored on disk (repair.db keeps it per repair set): none of this may ever change. Compressed
// lengths, hints and the snapshot's row number do not enter it.

#include <string>
#include <string_view>

#include "core/Features/Repair/RepairSource.h"

namespace kavel {

class RepairSourceFingerprint {
public:
    static constexpr std::string_view kTagLine = "kavel-repair-source-fingerprint-v1\n";  // stored on disk

    static std::string Compute(const RepairSourceChunkSet& source);
};

} // namespace kavel
