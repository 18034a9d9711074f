/*
 * Collects payload bytes in one buffer whose role changes: at first it is the whole payload, after
 * a spill only the tail not yet on disk. The typed writes all end in WriteBytes, which hashes the
 * bytes and decides between keeping, spilling and flushing them. All writes must be done before
 * the hash or the payload is taken, and Dispose or the destructor closes the spool file.
 */
#include "core/Features/Cas/ManifestDb/SpillableTreePayloadWriter.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

constexpr std::size_t kInitialBufferBytes = 512;
constexpr std::size_t kSpoolWriteBufferBytes = 131072;

std::string NewSpoolName() {
    std::string name(kTreeSpoolFilePrefix);
    name += TextUtil::ToHexLower(posix::NewUuidV7());
    name.append(kTreeSpoolFileExtension);
    return name;
}

} // namespace

SpillableTreePayloadWriter::SpillableTreePayloadWriter(IIncrementalHasher* hasher, std::string spoolDir,
                                                       std::int64_t spillThresholdBytes)
    : m_hasher(hasher), m_spoolDir(std::move(spoolDir)), m_threshold(spillThresholdBytes) {
    if (m_hasher == nullptr) throw ArgumentNullError("hasher");
    if (TextUtil::IsBlank(m_spoolDir)) throw ArgumentNullError("spoolDir");
    m_buffer.reserve(kInitialBufferBytes);
}

SpillableTreePayloadWriter::~SpillableTreePayloadWriter() {
    try {
        Dispose();
    } catch (...) {
        // A spool file that could not be completed is found out by whoever reads it.
    }
}

void SpillableTreePayloadWriter::WriteAscii(std::string_view ascii) {
    m_scratch.clear();
    for (char c : ascii) m_scratch.push_back(static_cast<std::uint8_t>(c));
    WriteBytes(m_scratch);
}

void SpillableTreePayloadWriter::WriteByte(std::uint8_t value) { WriteBytes(std::span<const std::uint8_t>(&value, 1)); }

void SpillableTreePayloadWriter::WriteInt64LE(std::int64_t value) {
    m_scratch.clear();
    TreePayloadCodec::AppendInt64LE(m_scratch, value);
    WriteBytes(m_scratch);
}

void SpillableTreePayloadWriter::WriteHeader(std::uint32_t entryCount) {
    m_scratch.clear();
    for (char c : kTreePayloadMagic) m_scratch.push_back(static_cast<std::uint8_t>(c));
    m_scratch.push_back(kTreePayloadVersion);
    TreePayloadCodec::AppendVarint32(m_scratch, entryCount);
    WriteBytes(m_scratch);
}

void SpillableTreePayloadWriter::WriteEntry(const TreePayloadCodec::TreeEntry& entry) {
    m_scratch.clear();
    TreePayloadCodec::AppendEntry(m_scratch, entry);
    WriteBytes(m_scratch);
}

void SpillableTreePayloadWriter::WriteBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // A path without an open descriptor means that Dispose closed the spool; going on would gather
    // bytes that never reach the file.
    if (!m_spoolPath.empty() && !m_spoolFd.IsValid()) throw ObjectDisposedError("SpillableTreePayloadWriter");
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    m_hasher->Append(bytes);
    m_written += static_cast<std::int64_t>(bytes.size());
    // After a spill, bytes gather to 128 KiB before they go to the file. Until then the running
    // total decides, strictly: with a threshold of 4194304, that many bytes stay in memory and one
    // more spills.
    if (m_spoolFd.IsValid()) {
        if (m_buffer.size() >= kSpoolWriteBufferBytes) FlushSpool();
    } else if (m_written > m_threshold) {
        Spill();
    }
}

void SpillableTreePayloadWriter::Spill() {
    posix::MakeDirectories(m_spoolDir, 0755, posix::FlushNewEntry);
    const std::string path = m_spoolDir + "/" + NewSpoolName();
    posix::UniqueFd fd = posix::OpenFile(path, posix::OpenMode::CreateNew, 0644, posix::FollowLinks::No);
    try {
        posix::WriteAll(fd.Get(), m_buffer.data(), m_buffer.size(), path);
    } catch (...) {
        fd.Reset();
        try {
            posix::RemoveFile(path);
        } catch (...) {
            // the write's own error is rethrown below; a spool that stays is never read
        }
        throw;
    }
    // Set only once the whole buffer is written, so a failed spill leaves HasSpilled() false and
    // the bytes still in memory.
    m_spoolFd = std::move(fd);
    m_spoolPath = path;
    // Gives back the memory of the payload held so far, which clear() would keep.
    std::vector<std::uint8_t>().swap(m_buffer);
    m_buffer.reserve(kSpoolWriteBufferBytes);
}

void SpillableTreePayloadWriter::FlushSpool() {
    if (!m_spoolFd.IsValid() || m_buffer.empty()) return;
    posix::WriteAll(m_spoolFd.Get(), m_buffer.data(), m_buffer.size(), m_spoolPath);
    m_buffer.clear();
}

const std::string& SpillableTreePayloadWriter::SpoolFilePath() {
    FlushSpool();
    return m_spoolPath;
}

std::optional<std::span<const std::uint8_t>> SpillableTreePayloadWriter::GetInlinePayload() const {
    // After a spill the buffer holds at most the unflushed tail, which must not pass for the
    // payload. The span views the buffer itself, so a later write can invalidate it.
    if (!m_spoolPath.empty()) return std::nullopt;
    return std::span<const std::uint8_t>(m_buffer.data(), m_buffer.size());
}

std::vector<std::uint8_t> SpillableTreePayloadWriter::TakeInlinePayload() {
    if (!m_spoolPath.empty()) return {};
    return std::move(m_buffer);
}

void SpillableTreePayloadWriter::Dispose() {
    if (!m_spoolFd.IsValid()) return;
    try {
        FlushSpool();
    } catch (...) {
        // Closed even when the last flush fails, so a second call returns at once; the error still
        // reaches a direct caller.
        m_spoolFd.Reset();
        throw;
    }
    m_spoolFd.Reset();
}

} // namespace kavel
