#pragma once
// Writes one KTREE payload while hashing it. The bytes stay in memory until their count exceeds
// the spill threshold; then they move to a new spool file "<spoolDir>/ktree_<32 hex>.bin" and every
// later byte goes there. The payload bytes and the hash are the same either way.
//
// After the last write the caller finalises the hasher it passed in (the tree hash), then asks
// HasSpilled(): either the spool file (SpoolFilePath(), which outlives the writer and which the
// snapshot writer stores and deletes) or the inline payload.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Cas/IIncrementalHasher.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

namespace kavel {

// Threshold used by the save tree builder and by fuse: a payload of exactly 4 MiB stays in memory.
inline constexpr std::int64_t kTreePayloadSpillThresholdBytes = 4LL * 1024 * 1024;
// Stored on disk: name parts of spool files.
inline constexpr std::string_view kTreeSpoolFilePrefix = "ktree_";
inline constexpr std::string_view kTreeSpoolFileExtension = ".bin";

// One caller at a time. The hasher is borrowed and must outlive the writer.
class SpillableTreePayloadWriter {
public:
    // Throws ArgumentNullError "hasher" / "spoolDir" for a missing hasher or blank folder.
    SpillableTreePayloadWriter(IIncrementalHasher* hasher, std::string spoolDir, std::int64_t spillThresholdBytes);
    ~SpillableTreePayloadWriter();
    SpillableTreePayloadWriter(const SpillableTreePayloadWriter&) = delete;
    SpillableTreePayloadWriter& operator=(const SpillableTreePayloadWriter&) = delete;

    // One byte per character (the low 8 bits).
    void WriteAscii(std::string_view ascii);
    void WriteByte(std::uint8_t value);
    void WriteInt64LE(std::int64_t value);
    // The payload header: magic, version 1, count.
    void WriteHeader(std::uint32_t entryCount);
    // Kind, name and the kind's fields (see TreePayloadCodec). Throws for an unknown kind.
    void WriteEntry(const TreePayloadCodec::TreeEntry& entry);
    void WriteBytes(std::span<const std::uint8_t> bytes);

    bool HasSpilled() const noexcept { return !m_spoolPath.empty(); }
    // Path of the spool file; empty when nothing was spilled. Writes out any buffered bytes first,
    // so the file is complete whenever its path is taken (throws the write's I/O error).
    const std::string& SpoolFilePath();
    std::int64_t BytesWritten() const noexcept { return m_written; }
    // The bytes written when nothing was spilled; nothing after a spill.
    std::optional<std::span<const std::uint8_t>> GetInlinePayload() const;
    // Moves the inline payload out (empty after a spill).
    std::vector<std::uint8_t> TakeInlinePayload();

    // Flushes and closes the spool file if one is open (the file stays). Later calls do nothing.
    void Dispose();

private:
    void Spill();
    void FlushSpool();

    IIncrementalHasher* m_hasher;
    std::string m_spoolDir;
    std::int64_t m_threshold;
    std::vector<std::uint8_t> m_buffer;  // in-memory payload, or the spool file's write buffer
    std::vector<std::uint8_t> m_scratch; // encoding of one entry or field
    posix::UniqueFd m_spoolFd;
    std::string m_spoolPath;
    std::int64_t m_written = 0;
};

} // namespace kavel
