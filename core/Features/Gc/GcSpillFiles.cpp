/*
 * Spreads the ids of a garbage collection over temporary bucket files by their leading hex digits,
 * so that one bucket can be loaded at a time. Records go first to at most 256 shard files through
 * GcShardWriter; FlushToBucketFiles then splits each shard into its buckets, and
 * GcLoadReachableIds and GcBinaryBucketReader read such files back. The writers serve many files
 * with few descriptors, within the limit GcOpenFilesShare works out. Their buffers reach the disk
 * only by an explicit close or flush, so that must come before reading. GcSpillRun owns the run
 * folder and deletes it through GcSpillRemover.
 */
#include "core/Features/Gc/GcSpillFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Text/CivilCalendar.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/RandomHex.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

namespace {

// Each file gets its own buffer, so this multiplies: 256 shards that all hold data take 256 * 64
// KiB = 16 MiB.
constexpr std::size_t kShardBufferSize = 64 * 1024;
constexpr std::size_t kBucketBufferSize = 64 * 1024;
constexpr std::size_t kReadBufferSize = 256 * 1024;

// -1 marks a character that is not a hex digit; GcBucketIndex then falls back to hashing the whole
// id.
int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The UTF-16 code units of UTF-8 text (invalid bytes become U+FFFD), fed to fn one at a time.
template <typename Fn>
void ForEachUtf16Unit(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            fn(static_cast<std::uint16_t>(b));
            ++i;
            continue;
        }
        // The number of continuation bytes the lead byte calls for. Bytes 0x80 to 0xC1 cannot
        // start a character and give -1, which leads to the replacement below.
        int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
        std::uint32_t cp = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : (b & 0x1Fu);
        bool ok = extra > 0;
        if (ok) {
            for (int k = 1; k <= extra; ++k) {
                // Text that ends inside a character counts as invalid and is not read past its
                // end.
                if (i + k >= text.size()) { ok = false; break; }
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xC0) != 0x80) { ok = false; break; }
                cp = (cp << 6) | (c & 0x3Fu);
            }
        }
        // Only the first byte is given up, and decoding resumes at the very next one, so a valid
        // character after a broken one is kept: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
        if (!ok) {
            fn(static_cast<std::uint16_t>(0xFFFD));
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600 after the
        // subtraction, whose upper bits give 0xD83D and whose lower ten bits give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            fn(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            fn(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            fn(static_cast<std::uint16_t>(cp));
        }
    }
}

// Least significant byte first, whatever the machine's own order: 258 is stored as 02 01 00 00.
// GetInt32 and GcFileWriter::WriteInt32 must keep the same order.
void PutInt32(std::vector<char>& out, std::int32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF));
}

std::int32_t GetInt32(const unsigned char* p) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

// Starts at the highest byte and shifts it up, which reverses the low-byte-first order of
// WriteInt64 and WriteCas.
std::int64_t GetInt64(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<std::int64_t>(v);
}

// The current UTC time as yyyymmdd_hhmmss, the leading part of a run folder's name, so that the
// names sort by time.
std::string UtcRunStamp() {
    const std::int64_t ticks = posix::UtcNowTicks();
    const std::int64_t seconds = (ticks - posix::kUnixEpochTicks) / 10000000LL;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // C++ division rounds toward zero, so a time before 1970 leaves a negative rest. Second -1
    // gives day 0 and rest -1, corrected here to day -1 and rest 86399.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilCalendar::CivilFromDays(days, y, m, d);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld%02u%02u_%02lld%02lld%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

} // namespace

// The bucket is the value of the id's first prefixLength hex digits, in either case: "3fA0" with
// length 2 gives 3 * 16 + 15 = 63. An id that is too short or has another character among those
// digits is hashed instead. Writers and readers must use the same prefixLength, or an id is looked
// for in the wrong bucket.
std::int32_t GcBucketIndex(std::string_view id, std::int32_t prefixLength) {
    if (static_cast<std::int32_t>(id.size()) >= prefixLength) {
        std::int32_t value = 0;
        bool hex = true;
        for (std::int32_t i = 0; i < prefixLength; ++i) {
            const int digit = HexValue(id[static_cast<std::size_t>(i)]);
            if (digit < 0) {
                hex = false;
                break;
            }
            value = value * 16 + digit;
        }
        if (hex) return value;
    }
    // FNV-1a over UTF-16 units rather than bytes, so an id beyond ASCII hashes differently from a
    // plain byte-wise FNV-1a.
    std::uint32_t hash = 2166136261u;
    ForEachUtf16Unit(id, [&](std::uint16_t unit) {
        hash ^= unit;
        hash *= 16777619u;
    });
    // Keeps the low 4 * prefixLength bits, so a hashed id lands in the same range as a hex one:
    // length 2 gives 0 to 255. From length 8 on the whole hash is kept, because shifting a 32-bit
    // value by 32 is undefined.
    const std::uint32_t mask = prefixLength >= 8 ? 0xFFFFFFFFu : ((1u << (4 * prefixLength)) - 1u);
    return static_cast<std::int32_t>(hash & mask);
}

// Upper-case hex padded to the prefix length, so bucket 10 is "00A" at length 3. Outside lengths 1
// to 4 there is no padding. The result becomes part of file names, so a change here changes what
// every path builder below produces.
std::string GcFormatBucket(std::int32_t bucket, std::int32_t prefixLength) {
    char text[16];
    if (prefixLength >= 1 && prefixLength <= 4) {
        std::snprintf(text, sizeof text, "%0*X", prefixLength, static_cast<unsigned>(bucket));
    } else {
        std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(bucket));
    }
    return text;
}

// ---- GcFileWriter ------------------------------------------------------------------------------

GcFileWriter::GcFileWriter(std::string path, Mode mode, std::size_t bufferSize)
    : m_path(std::move(path)), m_bufferSize(bufferSize) {
    // The file is opened at once, so a failure shows in the constructor. A symbolic link at the
    // path is not followed.
    m_fd = posix::OpenFile(m_path, mode == Mode::Append ? posix::OpenMode::Append : posix::OpenMode::CreateOrTruncate,
                           0644, posix::FollowLinks::No);
}

// Writes nothing out: bytes still in the buffer are lost unless Close or Flush ran first. An
// abandoned run thus ends without a write that could throw from a destructor.
GcFileWriter::~GcFileWriter() = default;

void GcFileWriter::Write(const void* data, std::size_t size) {
    if (!m_fd) throw ObjectDisposedError("GcFileWriter");
    if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(m_bufferSize);
    const char* p = static_cast<const char*>(data);
    // Counts accepted bytes, including those still in the buffer, and is raised before a write
    // that may fail.
    m_written += size;
    // A block as large as the buffer goes straight to the file. The buffered bytes must go first,
    // or the file would hold them in the wrong order.
    if (size >= m_bufferSize) {
        Flush();
        posix::WriteAll(m_fd.Get(), p, size, m_path);
        return;
    }
    if (m_used + size > m_bufferSize) Flush();
    std::memcpy(m_buffer.get() + m_used, p, size);
    m_used += size;
}

void GcFileWriter::WriteInt32(std::int32_t value) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF);
    Write(b, 4);
}

void GcFileWriter::WriteInt64(std::int64_t value) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
    Write(b, 8);
}

void GcFileWriter::Flush() {
    if (m_used == 0 || !m_fd) return;
    posix::WriteAll(m_fd.Get(), m_buffer.get(), m_used, m_path);
    m_used = 0;
}

// May be called again without effect. When the flush throws, the descriptor stays open and the
// bytes stay in the buffer.
void GcFileWriter::Close() {
    if (!m_fd) return;
    Flush();
    m_fd.Reset();
    m_buffer.reset();
}

// ---- GcFileReader ------------------------------------------------------------------------------

GcFileReader::GcFileReader(std::string path, std::size_t bufferSize)
    : m_path(std::move(path)), m_buffer(std::make_unique_for_overwrite<char[]>(bufferSize)), m_bufferSize(bufferSize) {
    m_fd = posix::OpenFile(m_path, posix::OpenMode::Read, 0644, posix::FollowLinks::No);
}

// Overwrites the buffer, so it may be called only once everything in it was consumed (m_pos ==
// m_end). False means the end of the file.
bool GcFileReader::Fill() {
    m_pos = 0;
    m_end = posix::ReadSome(m_fd.Get(), m_buffer.get(), m_bufferSize, m_path);
    return m_end > 0;
}

// Loops over refills, so a result smaller than size means the file ended, never just a short read.
// The callers rely on this to tell a truncated record from a complete one.
std::size_t GcFileReader::Read(void* data, std::size_t size) {
    char* out = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        if (m_pos == m_end && !Fill()) break;
        const std::size_t n = std::min(size - done, m_end - m_pos);
        std::memcpy(out + done, m_buffer.get() + m_pos, n);
        m_pos += n;
        done += n;
    }
    return done;
}

// Reads and drops the bytes instead of seeking. A seek beyond the end would succeed, while the
// count returned here reveals a file that is too short.
std::uint64_t GcFileReader::Skip(std::uint64_t size) {
    std::uint64_t done = 0;
    while (done < size) {
        if (m_pos == m_end && !Fill()) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, m_end - m_pos));
        m_pos += n;
        done += n;
    }
    return done;
}

// ---- GcBinaryBucketReader ----------------------------------------------------------------------

GcBinaryBucketReader::GcBinaryBucketReader(const std::string& path) : m_reader(path, kReadBufferSize) {}

// A record is id length (4 bytes), id, size (8), path length (4), path. This reads up to the path
// length, so the caller must call ReadPath or SkipPath with that length before the next header.
// The id view points into m_id and lasts until the next call.
bool GcBinaryBucketReader::TryReadRecordHeader(std::string_view& id, std::int64_t& size, std::int32_t& pathLength) {
    unsigned char header[8];
    const std::size_t got = m_reader.Read(header, 4);
    // Ending exactly between two records is the normal end of the file. One to three bytes here,
    // or an end later in the record, is a truncated file and throws.
    if (got == 0) return false;
    if (got < 4) throw InvalidDataError("Truncated GC temp file (objectId).");
    const std::int32_t idLength = GetInt32(header);
    // Checked before the resize, so a damaged length cannot ask for a huge allocation.
    if (idLength < 1 || idLength > kGcMaxIdLength) throw InvalidDataError("Invalid objectId length in GC temp file.");
    m_id.resize(static_cast<std::size_t>(idLength));
    if (m_reader.Read(m_id.data(), m_id.size()) != m_id.size()) throw InvalidDataError("Truncated GC temp file (objectId).");
    if (m_reader.Read(header, 8) != 8) throw InvalidDataError("Truncated GC temp file (size).");
    size = GetInt64(header);
    if (m_reader.Read(header, 4) != 4) throw InvalidDataError("Truncated GC temp file (path length).");
    pathLength = GetInt32(header);
    // The unsigned comparison also refuses negative lengths: -1 becomes 0xFFFFFFFF, above the
    // limit.
    if (static_cast<std::uint32_t>(pathLength) > static_cast<std::uint32_t>(kGcMaxPathLength)) {
        throw InvalidDataError("Invalid filePath length in GC temp file.");
    }
    id = m_id;
    return true;
}

// The view points into m_path and lasts until the next ReadPath. A length of zero gives an empty
// path without reading.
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

// ---- Open files ---------------------------------------------------------------------------------

namespace {
// Descriptors a run keeps for what is not a spill writer: the manifest readers and the database
// check (three each with their -wal and -shm files), the lock, the standard streams and the host's
// pipes, the spill readers; and per processor a folder walker, a deleter and a remover.
constexpr std::size_t kReservedDescriptors = 32;
constexpr std::size_t kReservedPerProcessor = 3;
// One caller gets at most a quarter of the free descriptors, so that several writers can be open
// together.
constexpr std::size_t kWriterShares = 4;
constexpr std::size_t kLeastOpenFiles = 2;
} // namespace

// How many files one writer may keep open, at most `most` but never below kLeastOpenFiles. With
// 1024 spare descriptors and 8 processors the reserve is 32 + 3 * 8 = 56 and the share (1024 - 56)
// / 4 = 242; a writer of 256 shards gets 242, one of 16 shards gets 16.
std::size_t GcOpenFilesShare(std::size_t most) {
    const auto spare = posix::SpareDescriptors();
    if (!spare) return std::max(most, kLeastOpenFiles);
    const std::size_t reserve =
        kReservedDescriptors + kReservedPerProcessor * static_cast<std::size_t>(posix::ProcessorCount());
    // The subtraction is unsigned, so a reserve larger than what is spare must be caught first, or
    // it would wrap to a huge share.
    const std::size_t share = *spare > reserve ? (*spare - reserve) / kWriterShares : 0;
    // The upper bound is raised to kLeastOpenFiles as well, since std::clamp needs its low bound
    // not to exceed its high one.
    return std::clamp(share, kLeastOpenFiles, std::max(most, kLeastOpenFiles));
}

// ---- GcBufferedFiles ---------------------------------------------------------------------------

GcBufferedFiles::GcBufferedFiles(std::size_t bufferSize, std::size_t maxOpen)
    : m_bufferSize(bufferSize), m_maxOpen(std::max<std::size_t>(maxOpen, 1)) {}

GcBufferedFiles::~GcBufferedFiles() = default;

// Only registers the file and returns its index for Write and Close. Nothing is created on disk
// until bytes are written out, so an unused entry leaves no file.
std::size_t GcBufferedFiles::Add(std::string path, GcFileWriter::Mode mode) {
    File& file = m_files.emplace_back();
    file.path = std::move(path);
    file.mode = mode;
    return m_files.size() - 1;
}

// Closes the file whose last write-out is the longest ago once the limit is reached. The search is
// linear, but it runs only when a closed file has to be opened.
void GcBufferedFiles::MakeRoom() {
    if (m_open < m_maxOpen) return;
    File* oldest = nullptr;
    for (File& file : m_files) {
        if (file.fd && (!oldest || file.lastWriteOut < oldest->lastWriteOut)) oldest = &file;
    }
    if (!oldest) return;
    oldest->fd.Reset();  // what it holds was written out; its buffer stays
    --m_open;
}

void GcBufferedFiles::WriteOut(File& file, const void* data, std::size_t size) {
    if (!file.fd) {
        MakeRoom();
        // Truncates on the first opening only. A file that MakeRoom closed is opened again for
        // appending, or its earlier records would be wiped.
        const bool truncate = !file.made && file.mode == GcFileWriter::Mode::Truncate;
        file.fd = posix::OpenFile(file.path, truncate ? posix::OpenMode::CreateOrTruncate : posix::OpenMode::Append,
                                  0644, posix::FollowLinks::No);
        ++m_open;
        file.made = true;
    }
    // A counter serves as the time of use; it grows with each write-out, so no two files tie in
    // MakeRoom.
    file.lastWriteOut = ++m_clock;
    // Buffered bytes come before the new block, which keeps the file in the order of the Write
    // calls.
    if (file.used > 0) {
        posix::WriteAll(file.fd.Get(), file.buffer.get(), file.used, file.path);
        file.used = 0;
    }
    if (size > 0) posix::WriteAll(file.fd.Get(), data, size, file.path);
}

void GcBufferedFiles::Write(std::size_t index, const void* data, std::size_t size) {
    File& file = m_files[index];
    if (size >= m_bufferSize) {
        WriteOut(file, data, size);
        return;
    }
    // A block is never split between buffer and file: when it does not fit, the buffer is emptied
    // first and the block then starts it anew.
    if (file.used + size > m_bufferSize) WriteOut(file, nullptr, 0);
    if (!file.buffer) file.buffer = std::make_unique_for_overwrite<char[]>(m_bufferSize);
    std::memcpy(file.buffer.get() + file.used, data, size);
    file.used += size;
}

// Writes the rest, which may reopen the file and close another to make room, then releases
// descriptor and buffer. The entry stays usable: a later Write appends.
void GcBufferedFiles::Close(std::size_t index) {
    File& file = m_files[index];
    if (file.used > 0) WriteOut(file, nullptr, 0);
    if (file.fd) {
        file.fd.Reset();
        --m_open;
    }
    file.buffer.reset();
}

void GcBufferedFiles::CloseAll() {
    for (std::size_t i = 0; i < m_files.size(); ++i) Close(i);
}

// ---- GcShardWriter -----------------------------------------------------------------------------

namespace {
// One digit gives 4 bits, so 16 shards with one bucket each; two or more digits give 8 bits, so
// 256 shards.
std::size_t ShardBits(std::int32_t prefixLength) {
    const int bits = 4 * prefixLength;
    return static_cast<std::size_t>(bits < 5 ? bits : 8);
}
} // namespace

// Members are initialised in the order the class declares them, so m_folder must stay declared
// before m_shardFolder, and m_maxOpenFiles before m_shards. m_shift drops the low bits of a bucket
// to give its shard: at prefix length 3 it is 12 - 8 = 4, and bucket 0xABC goes to shard 0xAB.
GcShardWriter::GcShardWriter(std::string folder, Kind kind, std::int32_t prefixLength, std::size_t maxOpenFiles)
    : m_folder(std::move(folder)), m_shardFolder(m_folder + "/_shards"), m_kind(kind), m_prefixLength(prefixLength),
      m_shift(4 * prefixLength - static_cast<int>(ShardBits(prefixLength))),
      m_maxOpenFiles(maxOpenFiles == kShareOfLimit ? GcOpenFilesShare(std::size_t{1} << ShardBits(prefixLength))
                                                   : maxOpenFiles),
      m_shards(kShardBufferSize, m_maxOpenFiles) {
    const std::size_t count = std::size_t{1} << ShardBits(prefixLength);
    posix::MakeDirectories(m_shardFolder);
    for (std::size_t shard = 0; shard < count; ++shard) {
        char name[64];
        std::snprintf(name, sizeof name, "/%s_shard_%02X.bin", m_kind == Kind::Reachable ? "reachable" : "cas",
                      static_cast<unsigned>(shard));
        m_shards.Add(m_shardFolder + name, GcFileWriter::Mode::Truncate);
    }
    // Bytes handed to each shard. FlushShard compares them with the file's size and with what it
    // read back, so each write must add exactly its record's length.
    m_shardBytes.assign(count, 0);
}

GcShardWriter::~GcShardWriter() = default;

// Also guards the order of calls: once FlushToBucketFiles has started, further writes throw,
// because their records would never reach a bucket.
std::size_t GcShardWriter::ShardFor(std::int32_t bucket) {
    if (m_closed) throw ObjectDisposedError(m_kind == Kind::Reachable ? "ReachableShardWriter" : "CasShardWriter");
    const std::size_t shard = static_cast<std::size_t>(bucket >> m_shift);
    if (bucket < 0 || shard >= m_shardBytes.size()) throw InvalidDataError("Invalid shard index.");
    return shard;
}

void GcShardWriter::WriteReachable(std::int32_t bucket, std::string_view id) {
    if (id.empty() || id.size() > static_cast<std::size_t>(kGcMaxIdLength)) {
        throw InvalidDataError("Invalid reachable id length in GC temp file.");
    }
    const std::size_t shard = ShardFor(bucket);
    // Bucket and id length take two bytes each, low byte first. Bucket 0x1A3 with a 64-character
    // id starts A3 01 40 00 and adds 68 bytes to the shard. Two bytes cover the buckets of prefix
    // lengths up to 4.
    unsigned char header[4] = {static_cast<unsigned char>(bucket & 0xFF), static_cast<unsigned char>((bucket >> 8) & 0xFF),
                               static_cast<unsigned char>(id.size() & 0xFF),
                               static_cast<unsigned char>((id.size() >> 8) & 0xFF)};
    m_shards.Write(shard, header, 4);
    m_shards.Write(shard, id.data(), id.size());
    m_shardBytes[shard] += 4 + id.size();
}

void GcShardWriter::WriteCas(std::int32_t bucket, std::string_view id, std::int64_t size, std::string_view path) {
    if (id.empty() || id.size() > static_cast<std::size_t>(kGcMaxIdLength)) {
        throw InvalidDataError("Invalid objectId length in GC temp file.");
    }
    if (path.size() > static_cast<std::size_t>(kGcMaxPathLength)) throw InvalidDataError("Invalid filePath length in GC temp file.");
    const std::size_t shard = ShardFor(bucket);
    // The record buffer is a member reused to avoid an allocation per record, so calls must not
    // overlap.
    std::vector<char>& record = m_record;
    record.clear();
    // After these two bucket bytes the record has the layout GcBinaryBucketReader reads, which
    // lets FlushShard copy the remainder to the bucket file unchanged.
    record.push_back(static_cast<char>(bucket & 0xFF));
    record.push_back(static_cast<char>((bucket >> 8) & 0xFF));
    PutInt32(record, static_cast<std::int32_t>(id.size()));
    record.insert(record.end(), id.begin(), id.end());
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF));
    PutInt32(record, static_cast<std::int32_t>(path.size()));
    record.insert(record.end(), path.begin(), path.end());
    m_shards.Write(shard, record.data(), record.size());
    m_shardBytes[shard] += record.size();
}

// GcSpillRun's path getters build the same names on their own; the two must change together.
std::string GcShardWriter::BucketPath(std::int32_t bucket) const {
    return m_folder + (m_kind == Kind::Reachable ? "/reachable_" : "/cas_") + GcFormatBucket(bucket, m_prefixLength) +
           (m_kind == Kind::Reachable ? ".txt" : ".bin");
}

// Reads one shard back and appends each record to its bucket's file: reachable ids as text lines,
// the others as binary records without the bucket number. Since a shard covers only neighbouring
// buckets (16 at prefix length 3, 256 at length 4), few buffers are needed at once.
void GcShardWriter::FlushShard(std::size_t shard, const CancellationToken& token) {
    const std::uint64_t expected = m_shardBytes[shard];
    // The size check below is valid only once the last buffered bytes are in the file.
    m_shards.Close(shard);
    // No record was ever written to this shard, so there is no file to expect.
    if (!m_shards.Made(shard) && expected == 0) return;
    const std::string& path = m_shards.Path(shard);
    // A shard that holds records must come back whole: a lost reachable id would make a live chunk
    // look like garbage, so a missing, unreadable or short shard fails the run.
    const auto status = posix::Lstat(path);
    if (!status || status->kind != posix::FileKind::Regular || status->size != expected) {
        throw InvalidDataError("GC temp file is missing or truncated: '" + path + "'.");
    }
    if (expected == 0) {
        posix::RemoveFile(path);
        return;
    }
    GcFileReader reader(path, kReadBufferSize);
    GcBufferedFiles buckets(kBucketBufferSize, m_maxOpenFiles);
    std::unordered_map<std::int32_t, std::size_t> bucketFiles;
    std::vector<char> scratch;
    std::uint64_t consumed = 0;
    auto writeBucket = [&](std::int32_t bucket, const char* data, std::size_t size) {
        auto [it, added] = bucketFiles.try_emplace(bucket, 0);
        // Append keeps what the bucket file may already hold. The entry is added at the bucket's
        // first record, so a bucket without records gets no file.
        if (added) it->second = buckets.Add(BucketPath(bucket), GcFileWriter::Mode::Append);
        buckets.Write(it->second, data, size);
    };
    unsigned char header[8];
    for (std::uint64_t records = 0;; ++records) {
        // Looks for a cancellation at the first record and then at every 1024th, which keeps the
        // check cheap.
        if ((records & 1023) == 0) token.ThrowIfCancellationRequested();
        const std::size_t got = reader.Read(header, 2);
        if (got == 0) break;
        if (got < 2) throw InvalidDataError("Truncated GC temp file (reachable id).");
        const std::int32_t bucket = header[0] | (header[1] << 8);
        if (m_kind == Kind::Reachable) {
            if (reader.Read(header, 2) != 2) throw InvalidDataError("Truncated GC temp file (reachable id).");
            const std::size_t length = header[0] | (header[1] << 8);
            if (length < 1 || length > static_cast<std::size_t>(kGcMaxIdLength)) {
                throw InvalidDataError("Invalid reachable id length in GC temp file.");
            }
            scratch.resize(length + 1);
            if (reader.Read(scratch.data(), length) != length) throw InvalidDataError("Truncated GC temp file (reachable id).");
            // The line end is what GcLoadReachableIds splits at; it replaces the length field, so
            // it is not part of `consumed`.
            scratch[length] = '\n';
            writeBucket(bucket, scratch.data(), length + 1);
            consumed += 4 + length;
            continue;
        }
        if (reader.Read(header, 4) != 4) throw InvalidDataError("Truncated GC temp file (cas idLen).");
        const std::int32_t idLength = GetInt32(header);
        if (idLength < 1 || idLength > kGcMaxIdLength) throw InvalidDataError("Invalid objectId length in GC temp file.");
        // Rebuilds the record field by field while checking each length, so a damaged shard fails
        // here and not later in a bucket reader.
        scratch.clear();
        PutInt32(scratch, idLength);
        scratch.resize(4 + static_cast<std::size_t>(idLength));
        if (reader.Read(scratch.data() + 4, static_cast<std::size_t>(idLength)) != static_cast<std::size_t>(idLength)) {
            throw InvalidDataError("Truncated GC temp file (cas payload).");
        }
        if (reader.Read(header, 8) != 8) throw InvalidDataError("Truncated GC temp file (cas size).");
        scratch.insert(scratch.end(), header, header + 8);
        if (reader.Read(header, 4) != 4) throw InvalidDataError("Truncated GC temp file (cas pathLen).");
        const std::int32_t pathLength = GetInt32(header);
        if (static_cast<std::uint32_t>(pathLength) > static_cast<std::uint32_t>(kGcMaxPathLength)) {
            throw InvalidDataError("Invalid filePath length in GC temp file.");
        }
        scratch.insert(scratch.end(), header, header + 4);
        const std::size_t base = scratch.size();
        scratch.resize(base + static_cast<std::size_t>(pathLength));
        if (reader.Read(scratch.data() + base, static_cast<std::size_t>(pathLength)) != static_cast<std::size_t>(pathLength)) {
            throw InvalidDataError("Truncated GC temp file (cas payload).");
        }
        writeBucket(bucket, scratch.data(), scratch.size());
        // The 2 is the bucket number, which is not copied. An id of 64 and a path of 100 bytes
        // give 4 + 64 + 8 + 4 + 100 = 180 in scratch, and 182 as WriteCas counted it.
        consumed += 2 + scratch.size();
    }
    if (consumed != expected) throw InvalidDataError("GC temp file is missing or truncated: '" + path + "'.");
    // The buckets must be written out before the shard goes, as the shard is the only other copy.
    // Removing each shard once it is split means that at most one shard's records take up disk
    // space twice.
    buckets.CloseAll();
    posix::RemoveFile(path);
}

void GcShardWriter::FlushToBucketFiles(const CancellationToken& token) {
    if (m_closed) return;
    // Set before the work, so a second call does nothing, even after a failed first one. A caller
    // that saw an exception must drop the run and not try again.
    m_closed = true;
    try {
        for (std::size_t shard = 0; shard < m_shardBytes.size(); ++shard) {
            token.ThrowIfCancellationRequested();
            FlushShard(shard, token);
        }
    } catch (...) {
        // Only the shards are removed. Bucket files from shards already split stay in the folder
        // and are incomplete as a set.
        SafeFs::DeleteTreeNoFollowSymlink(m_shardFolder);
        throw;
    }
    SafeFs::DeleteTreeNoFollowSymlink(m_shardFolder);
}

// ---- GcBucketBinaryWriter ----------------------------------------------------------------------

GcBucketBinaryWriter::GcBucketBinaryWriter(std::string folder, std::string namePrefix, std::int32_t prefixLength,
                                           std::size_t maxOpen)
    : m_folder(std::move(folder)), m_prefix(std::move(namePrefix)), m_prefixLength(prefixLength),
      m_maxOpen(std::max<std::size_t>(GcOpenFilesShare(maxOpen), 4)) {}

std::string GcBucketBinaryWriter::GetPath(std::int32_t bucket) const {
    return m_folder + "/" + m_prefix + "_" + GcFormatBucket(bucket, m_prefixLength) + ".bin";
}

// Appends a record in the layout of GcBinaryBucketReader, which refuses an empty id or lengths
// beyond kGcMaxIdLength and kGcMaxPathLength; the caller has to keep to those limits.
void GcBucketBinaryWriter::WriteRecord(std::int32_t bucket, std::string_view id, std::int64_t size, std::string_view path) {
    auto it = m_open.find(bucket);
    if (it == m_open.end()) {
        // At the limit the least recently used bucket is closed, which also writes out its buffer.
        // Append mode lets it continue where it stopped when its next record comes.
        if (m_open.size() >= m_maxOpen) {
            auto oldest = std::min_element(m_open.begin(), m_open.end(),
                                           [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
            oldest->second.writer->Close();
            m_open.erase(oldest);
        }
        it = m_open.emplace(bucket, Open{std::make_unique<GcFileWriter>(GetPath(bucket), GcFileWriter::Mode::Append,
                                                                         kBucketBufferSize),
                                         0})
                 .first;
    }
    it->second.lastUse = ++m_clock;
    GcFileWriter& w = *it->second.writer;
    w.WriteInt32(static_cast<std::int32_t>(id.size()));
    w.Write(id.data(), id.size());
    w.WriteInt64(size);
    w.WriteInt32(static_cast<std::int32_t>(path.size()));
    w.Write(path.data(), path.size());
}

// Must run before the files are read, because destroying a GcFileWriter does not write out its
// buffer.
void GcBucketBinaryWriter::Close() {
    for (auto& [bucket, open] : m_open) open.writer->Close();
    m_open.clear();
}

// ---- GcSpillRemover ----------------------------------------------------------------------------

namespace {
constexpr std::size_t kRemoverQueueCapacity = 8192;
} // namespace

GcSpillRemover::GcSpillRemover(std::int32_t threads) : m_threads(std::max<std::int32_t>(threads, 1)) {}

GcSpillRemover::~GcSpillRemover() { Drain(); }

// With a folder the name is relative to the open directory, otherwise it is a full path. Failures
// are swallowed, as this also runs on the remover threads and in destructors.
void GcSpillRemover::Unlink(const Item& item) noexcept {
    try {
        if (item.folder) {
            posix::UnlinkAt(item.folder->Fd(), item.name, false, item.name);
        } else {
            posix::RemoveFile(item.name);
        }
    } catch (...) {
        // a file that stays goes with the run folder, or stays behind
    }
}

// Starts the threads at the first item, so a run that removes nothing starts none. m_queue is
// created and reset without a lock, so Queue and Drain belong to one thread.
void GcSpillRemover::Queue(Item item) noexcept {
    try {
        if (m_drained) {
            Unlink(item);
            return;
        }
        if (!m_queue) {
            // Held by the remover before any thread pops it: a start that fails after others
            // started leaves it to them.
            m_queue = std::make_unique<BoundedQueue<Item>>(kRemoverQueueCapacity);
            try {
                // Fewer removers when the system refuses more threads (or memory for them).
                m_workers.StartUpTo(static_cast<std::size_t>(m_threads), [queue = m_queue.get()] {
                    try {
                        while (auto next = queue->Pop()) Unlink(*next);
                    } catch (...) {
                    }
                });
            } catch (...) {
                if (m_workers.Size() == 0) {
                    m_queue.reset();
                    m_drained = true;  // no thread could start: every file is unlinked here
                    Unlink(item);
                    return;
                }
            }
        }
        m_queue->Push(std::move(item));
    } catch (...) {
        Unlink(item);
    }
}

void GcSpillRemover::RemoveFile(std::string path) noexcept {
    Queue(Item{nullptr, std::move(path)});
}

void GcSpillRemover::RemoveFilesOf(const std::string& folder) noexcept {
    try {
        // Each queued item shares this stream, which keeps the directory's descriptor open until
        // the last of its files was handled.
        auto listing = std::make_shared<posix::DirectoryStream>(posix::DirectoryStream::Open(folder, posix::FollowLinks::No));
        // All names are read before the first is queued, because deleting while a directory is
        // being read may disturb the listing.
        std::vector<std::string> names;
        while (auto entry = listing->Next()) {
            if (entry->kind != posix::FileKind::Directory) names.push_back(std::move(entry->name));
        }
        for (auto& name : names) Queue(Item{listing, std::move(name)});
    } catch (...) {
        // gone, a link or unreadable: nothing queued
    }
}

// The workers loop until Pop returns nothing, so the queue is closed before the join. It is freed
// only afterwards, as they hold a plain pointer to it. Files queued later are unlinked directly by
// the caller.
void GcSpillRemover::Drain() noexcept {
    if (m_drained) return;
    m_drained = true;
    if (m_queue) m_queue->Close();
    (void)m_workers.JoinAndTakeError();  // the removers keep no error: a file that stays goes with the run folder
    m_queue.reset();
}

// ---- GcSpillRun --------------------------------------------------------------------------------

std::unique_ptr<GcSpillRun> GcSpillRun::Create(const std::string& workspaceRoot, std::int32_t prefixLength,
                                               std::int32_t removers, ScratchFolder::Place place) {
    // The id sets grow with the rows of the manifest: a few times its size covers them.
    std::uint64_t room = kRoomAtLeast;
    try {
        // A missing or small manifest leaves the minimum, kRoomAtLeast.
        if (const auto manifest = posix::Lstat(KavelPaths::GetManifestDbPath(workspaceRoot))) {
            room = std::max(room, manifest->size * kRoomPerManifestByte);
        }
    } catch (const std::exception&) {
        // the marking reports what keeps the manifest from being read
    }
    ScratchFolder folder(workspaceRoot, KavelPaths::kTempGcFolder,
                         [] { return UtcRunStamp() + "_" + RandomHex::Create32(); }, 0755, room, place);
    // The run owns the folder before the subfolders are made, so a failure in the loop below
    // destroys the run and thereby removes the folder.
    std::unique_ptr<GcSpillRun> run(new GcSpillRun(std::move(folder), prefixLength, removers));
    for (const std::string& path : {run->ReachableFolder(), run->TreeReachableFolder(), run->CasFolder(),
                                    run->GarbageFolder()}) {
        posix::MakeDirectory(path);
    }
    return run;
}

// The path is taken from m_folder, not from the parameter, which is empty-handed after the move;
// m_folder must therefore be declared before m_runFolder.
GcSpillRun::GcSpillRun(ScratchFolder folder, std::int32_t prefixLength, std::int32_t removers)
    : m_folder(std::move(folder)), m_runFolder(m_folder.Path()), m_prefixLength(prefixLength), m_remover(removers) {}

GcSpillRun::~GcSpillRun() {
    // The thousands of bucket files go with the remover threads; the recursive removal then takes
    // the folders and whatever stayed (all of it where no memory was left to name the folders).
    try {
        for (const std::string& folder : {ReachableFolder(), TreeReachableFolder(), ContentFolder(), CasFolder(),
                                          GarbageFolder(), m_runFolder}) {
            m_remover.RemoveFilesOf(folder);
        }
    } catch (const std::bad_alloc&) {
    }
    // Waits until the removers are finished and have released their directory descriptors, so the
    // recursive removal does not compete with them for the same files.
    m_remover.Drain();
    SafeFs::DeleteTreeNoFollowSymlink(m_runFolder);
    try {
        posix::RemoveDirectory(PathText::GetDirectoryName(m_runFolder));  // only when empty
    } catch (...) {
    }
}

// The name must match GcShardWriter::BucketPath. A mismatch would not show as an error:
// GcLoadReachableIds takes a missing file for a bucket without ids.
std::string GcSpillRun::GetReachablePath(std::int32_t bucket) const {
    return ReachableFolder() + "/reachable_" + GcFormatBucket(bucket, m_prefixLength) + ".txt";
}
std::string GcSpillRun::GetTreeReachablePath(std::int32_t bucket) const {
    return TreeReachableFolder() + "/reachable_" + GcFormatBucket(bucket, m_prefixLength) + ".txt";
}
std::string GcSpillRun::GetContentPath(std::int32_t bucket) const {
    return ContentFolder() + "/reachable_" + GcFormatBucket(bucket, m_prefixLength) + ".txt";
}
std::string GcSpillRun::GetCasPath(std::int32_t bucket) const {
    return CasFolder() + "/cas_" + GcFormatBucket(bucket, m_prefixLength) + ".bin";
}
// Matches GcBucketBinaryWriter::GetPath when its name prefix is "garbage".
std::string GcSpillRun::GetGarbagePath(std::int32_t bucket) const {
    return GarbageFolder() + "/garbage_" + GcFormatBucket(bucket, m_prefixLength) + ".bin";
}

// The set filters repeats and the vector keeps the buckets in the order they were first added, so
// each is listed once.
void GcSpillRun::AddChunkBucket(std::int32_t bucket) {
    if (m_chunkBucketSet.insert(bucket).second) m_chunkBuckets.push_back(bucket);
}

void GcSpillRun::AddGarbageBucket(std::int32_t bucket) {
    if (m_garbageBucketSet.insert(bucket).second) m_garbageBuckets.push_back(bucket);
}

// ---- Reachable bucket loading ------------------------------------------------------------------

void GcLoadReachableIds(const std::string& path, std::unordered_set<std::string>& set, const CancellationToken& token) {
    // A bucket that received no id has no file, so this adds nothing. Ids are added to what the
    // set already holds, so several files can be merged into one set.
    if (!posix::Lstat(path)) return;
    GcFileReader reader(path, 64 * 1024);
    // Not zero-filled: most bucket files are small, and the run reads thousands of them.
    std::size_t capacity = 64 * 1024;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t filled = 0;
    auto addLine = [&](const char* begin, const char* end) {
        while (begin < end && static_cast<unsigned char>(*begin) <= 0x20) ++begin;
        while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20) --end;
        // Blank lines are dropped, including the empty rest after the last line end.
        if (begin == end) return;
        set.emplace(begin, static_cast<std::size_t>(end - begin));
    };
    for (;;) {
        token.ThrowIfCancellationRequested();
        // Without this growth Read would be asked for zero bytes and return 0, which is taken
        // below as the end of the file, and the remaining ids would be lost.
        if (filled == capacity) {  // a line longer than the buffer
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), buffer.get(), filled);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const std::size_t got = reader.Read(buffer.get() + filled, capacity - filled);
        if (got == 0) {
            // The last line counts even without a line end.
            addLine(buffer.get(), buffer.get() + filled);
            return;
        }
        filled += got;
        const char* start = buffer.get();
        const char* end = buffer.get() + filled;
        for (const char* p = start; p < end; ++p) {
            if (*p == '\n') {
                addLine(start, p);
                start = p + 1;
            }
        }
        // The unfinished line moves to the front and the next read continues it: "ab\ncd" adds
        // "ab" and keeps "cd". The ranges may overlap, hence memmove.
        const std::size_t rest = static_cast<std::size_t>(end - start);
        std::memmove(buffer.get(), start, rest);
        filled = rest;
    }
}

} // namespace kavel
