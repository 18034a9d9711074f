/*
 * Decodes a spill file record by record: a 4-byte id length, the id, an 8-byte size, a 4-byte path
 * length and the path. After each header the caller must pass its path length to ReadPath or
 * SkipPath once, or the next header is read from the middle of a path. The returned views point
 * into reused buffers, so an id holds until the next header and a path until the next ReadPath.
 */
#include "core/Features/Gc/GcBinaryBucketReader.h"

#include <algorithm>

#include "core/Common/Base/Errors.h"
#include "core/Features/Gc/GcSpillFormat.h"

namespace kavel {

GcBinaryBucketReader::GcBinaryBucketReader(const GcSpillFolder& folder, const std::string& name)
    : m_reader(folder, name, kGcReadBufferSize) {}

bool GcBinaryBucketReader::TryReadRecordHeader(std::string_view& id, std::int64_t& size, std::int32_t& pathLength) {
    unsigned char header[8];
    const std::size_t got = m_reader.Read(header, 4);
    // No bytes at a record boundary is the normal end; 1 to 3 bytes mean a cut record.
    if (got == 0) return false;
    if (got < 4) throw InvalidDataError("Truncated GC temp file (objectId).");
    const std::int32_t idLength = GcGetInt32(header);
    if (idLength < 1 || idLength > kGcMaxIdLength) throw InvalidDataError("Invalid objectId length in GC temp file.");
    m_id.resize(static_cast<std::size_t>(idLength));
    if (m_reader.Read(m_id.data(), m_id.size()) != m_id.size()) throw InvalidDataError("Truncated GC temp file (objectId).");
    if (m_reader.Read(header, 8) != 8) throw InvalidDataError("Truncated GC temp file (size).");
    size = GcGetInt64(header);
    if (m_reader.Read(header, 4) != 4) throw InvalidDataError("Truncated GC temp file (path length).");
    pathLength = GcGetInt32(header);
    // The unsigned comparison also rejects negative lengths: -1 becomes 4294967295.
    if (static_cast<std::uint32_t>(pathLength) > static_cast<std::uint32_t>(kGcMaxPathLength)) {
        throw InvalidDataError("Invalid filePath length in GC temp file.");
    }
    id = m_id;
    return true;
}

std::string_view GcBinaryBucketReader::ReadPath(std::int32_t pathLength) {
    m_path.resize(static_cast<std::size_t>(std::max(pathLength, 0)));
    if (m_reader.Read(m_path.data(), m_path.size()) != m_path.size()) throw InvalidDataError("Truncated GC temp file (path).");
    return m_path;
}

void GcBinaryBucketReader::SkipPath(std::int32_t pathLength) {
    if (pathLength <= 0) return;
    if (m_reader.Skip(static_cast<std::uint64_t>(pathLength)) != static_cast<std::uint64_t>(pathLength)) {
        throw InvalidDataError("Truncated GC temp file (skip).");
    }
}

} // namespace kavel
