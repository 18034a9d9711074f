/*
 * Turns tree payload bytes into entries and entries back into bytes. The readers of a whole
 * payload in memory take the start of the entries from TryReadHeader, then let SpanReader decode
 * each entry from its kind byte onwards. The stream enumerator applies the same format over a
 * refillable buffer, because an entry can straddle two reads. EncodePayload sorts by CompareNames
 * and writes through the Append functions, whose field order per kind has to match both ReadEntry
 * functions. Malformed bytes are reported as false, an empty optional or a failed flag, whereas an
 * unknown kind throws when encoding.
 */
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

#include <algorithm>
#include <cstring>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// Longest varint of a 32-bit value.
constexpr int kMaxVarintBytes = 5;
// Strings of 2^31 bytes or more are malformed.
constexpr std::uint32_t kMaxStringLength = 0x7FFFFFFFu;

// Ill-formed UTF-8 becomes U+FFFD, as a UTF-16 round trip would make it.
std::string SanitizeUtf8(std::string_view text) {
    std::string out;
    // U+FFFD takes three bytes in UTF-8, so two spare bytes cover the growth of a single replaced
    // byte without reallocating.
    out.reserve(text.size() + 2);
    std::size_t pos = 0;
    while (pos < text.size()) TextUtil::AppendUtf8(out, TextUtil::DecodeNext(text, pos));
    return out;
}

// Well-formed bytes are copied unchanged, and only ill-formed ones pay for decoding and
// re-encoding character by character. Both decoders and Text come through here, so the same stored
// bytes give the same text everywhere.
std::string TextFromBytes(const std::uint8_t* data, std::size_t size) {
    std::string_view view(reinterpret_cast<const char*>(data), size);
    if (TextUtil::IsValidUtf8(view)) return std::string(view);
    return SanitizeUtf8(view);
}

// Bounds-checked reader over payload bytes in memory.
class SpanReader {
public:
    // The offset must not exceed the data size: ReadString and ReadInt64 compute the bytes left as
    // size minus offset, which would wrap to a huge number otherwise.
    SpanReader(std::span<const std::uint8_t> data, std::size_t offset) : m_data(data), m_offset(offset) {}

    std::size_t Offset() const noexcept { return m_offset; }

    bool ReadByte(std::uint8_t& value) {
        if (m_offset >= m_data.size()) return false;
        value = m_data[m_offset++];
        return true;
    }

    // Seven bits per byte, lowest group first, with the high bit set while more follow. AC 02
    // gives 0x2C + (2 << 7) = 44 + 256 = 300. A fifth byte that still has its high bit set ends
    // the loop and fails; value is written only on success.
    bool ReadVarint(std::uint32_t& value) {
        std::uint32_t result = 0;
        for (int i = 0; i < kMaxVarintBytes; ++i) {
            std::uint8_t b = 0;
            if (!ReadByte(b)) return false;
            result |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                value = result;
                return true;
            }
        }
        return false;
    }

    bool ReadString(std::string& text) {
        std::string_view stored;
        if (!ReadString(stored)) return false;
        text = TextFromBytes(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
        return true;
    }

    // Gives a view into the payload and copies nothing; the overload for std::string builds
    // checked text on top of it.
    bool ReadString(std::string_view& stored) {
        std::uint32_t length = 0;
        if (!ReadVarint(length)) return false;
        if (length > kMaxStringLength) return false;
        // Compared with the bytes left rather than by adding length to the offset, so a huge
        // length cannot overflow the sum.
        if (length > m_data.size() - m_offset) return false;
        stored = std::string_view(reinterpret_cast<const char*>(m_data.data() + m_offset), length);
        m_offset += length;
        return true;
    }

    bool ReadInt64(std::int64_t& value) {
        if (m_data.size() - m_offset < 8) return false;
        std::uint64_t v = 0;
        // Built up in an unsigned value, lowest byte first, so the result does not depend on the
        // byte order of the machine. Eight FF bytes become -1 after the cast.
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(m_data[m_offset + i]) << (8 * i);
        m_offset += 8;
        value = static_cast<std::int64_t>(v);
        return true;
    }

    // Either entry type: TreeEntry (texts) or TreeEntryRef (views).
    template <typename Entry>
    bool ReadEntry(Entry& entry) {
        // The type of the entry's fields picks the ReadString overload: std::string fields get
        // sanitized copies, string_view fields get raw views. On failure the entry may be partly
        // filled, so callers that hand it out must clear it.
        std::uint8_t kind = 0;
        if (!ReadByte(kind)) return false;
        // Clears what a reused entry held before, since each kind fills only its own fields: a
        // directory read after a file must not keep the file's I1 and I2.
        entry = Entry{};
        entry.Kind = static_cast<TreeEntryKind>(kind);
        if (!ReadString(entry.Name)) return false;
        switch (kind) {
        case 1:
            return ReadString(entry.A) && ReadInt64(entry.I1) && ReadInt64(entry.I2);
        case 2:
            return ReadString(entry.A);
        case 3:
            return ReadString(entry.A) && ReadString(entry.B);
        default:
            return false;
        }
    }

private:
    std::span<const std::uint8_t> m_data;
    std::size_t m_offset;
};

} // namespace

// ------------------------------------------------------------------------------------------------
// TreeEntry

TreePayloadCodec::TreeEntry TreePayloadCodec::TreeEntry::File(std::string name, std::string contentHash,
                                                              std::int64_t length, std::int64_t lastWriteTicks) {
    // The values are matched to the members by position, so reordering the fields of TreeEntry
    // would silently change what the three factories build.
    return TreeEntry{TreeEntryKind::File, std::move(name), std::move(contentHash), {}, length, lastWriteTicks};
}

TreePayloadCodec::TreeEntry TreePayloadCodec::TreeEntry::Directory(std::string name, std::string treeHash) {
    return TreeEntry{TreeEntryKind::Directory, std::move(name), std::move(treeHash), {}, 0, 0};
}

TreePayloadCodec::TreeEntry TreePayloadCodec::TreeEntry::Symlink(std::string name, std::string linkKind,
                                                                 std::string linkTarget) {
    return TreeEntry{TreeEntryKind::Symlink, std::move(name), std::move(linkKind), std::move(linkTarget), 0, 0};
}

// ------------------------------------------------------------------------------------------------
// Header and whole-payload decoding

std::optional<TreePayloadCodec::Header> TreePayloadCodec::TryReadHeader(std::span<const std::uint8_t> payload) {
    // Magic and version take 6 bytes. A payload of exactly 6 passes this test but then fails in
    // ReadVarint, as it has no count.
    if (payload.size() < kTreePayloadMagic.size() + 1) return std::nullopt;
    if (std::memcmp(payload.data(), kTreePayloadMagic.data(), kTreePayloadMagic.size()) != 0) return std::nullopt;
    SpanReader reader(payload, kTreePayloadMagic.size() + 1);
    std::uint32_t count = 0;
    if (!reader.ReadVarint(count)) return std::nullopt;
    return Header{payload[kTreePayloadMagic.size()], count, reader.Offset()};
}

std::optional<std::uint32_t> TreePayloadCodec::TryGetEntryCount(std::span<const std::uint8_t> payload) {
    auto header = TryReadHeader(payload);
    if (!header) return std::nullopt;
    return header->EntryCount;
}

std::uint64_t TreePayloadCodec::MaxPayloadSize(std::int64_t entryCount) noexcept {
    // The count is a 32-bit varint: no payload has more entries.
    const auto count = static_cast<std::uint64_t>(std::clamp<std::int64_t>(entryCount, 0, UINT32_MAX));
    // One entry gives 5 + 1 + 5 + 8192 = 8203 bytes. With the count clamped to 32 bits the product
    // stays below 2^45, so it cannot overflow.
    return kTreePayloadMagic.size() + 1 + kMaxVarintBytes + count * kMaxBytesPerEntry;
}

bool TreePayloadCodec::TryEnumerateEntries(std::span<const std::uint8_t> payload, std::vector<TreeEntry>& output) {
    auto header = TryReadHeader(payload);
    if (!header || header->Version != kTreePayloadVersion) return false;
    SpanReader reader(payload, header->FirstEntryOffset);
    // Reserve only what the bytes could hold, so a damaged count cannot ask for huge memory.
    output.reserve(output.size() + std::min<std::size_t>(header->EntryCount, payload.size() / 3));
    for (std::uint32_t i = 0; i < header->EntryCount; ++i) {
        TreeEntry entry;
        if (!reader.ReadEntry(entry)) return false;
        output.push_back(std::move(entry));
    }
    return true;
}

bool TreePayloadCodec::TryReadEntryAt(std::span<const std::uint8_t> payload, std::size_t offset,
                                      TreeEntryRef& entry) {
    // Keeps the reader's rule that its offset lies within the data. An offset equal to the size
    // passes and fails at the kind byte. This early return leaves entry as it was, while a
    // malformed entry is reset below.
    if (offset > payload.size()) return false;
    SpanReader reader(payload, offset);
    if (reader.ReadEntry(entry)) return true;
    entry = TreeEntryRef{};
    return false;
}

std::string TreePayloadCodec::Text(std::string_view stored) {
    return TextFromBytes(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
}

// ------------------------------------------------------------------------------------------------
// Encoding

void TreePayloadCodec::AppendVarint32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Writes the low seven bits with the continuation bit set until the rest fits in seven bits.
    // 300 becomes AC, then 300 >> 7 = 2 becomes 02; zero skips the loop and is still written as
    // one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void TreePayloadCodec::AppendInt64LE(std::vector<std::uint8_t>& out, std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void TreePayloadCodec::AppendString(std::vector<std::uint8_t>& out, std::string_view text) {
    // Sanitizing has to come before the length is written, because replacement characters change
    // the byte count. The second call gets well-formed text and so takes the direct path.
    if (!TextUtil::IsValidUtf8(text)) {
        const std::string clean = SanitizeUtf8(text);
        AppendString(out, clean);
        return;
    }
    AppendVarint32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(text.data()),
               reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}

// The kind is checked before anything is appended, so a throw leaves out unchanged. Fields the
// kind does not use are dropped without notice. A directory named "a" with hash "h" is written as
// 02 01 61 01 68.
void TreePayloadCodec::AppendEntry(std::vector<std::uint8_t>& out, const TreeEntry& entry) {
    const auto kind = static_cast<std::uint8_t>(entry.Kind);
    if (kind < 1 || kind > 3) {
        throw InvalidOperationError("Unknown tree entry kind '" + std::to_string(kind) + "'.");
    }
    out.push_back(kind);
    AppendString(out, entry.Name);
    switch (entry.Kind) {
    case TreeEntryKind::File:
        AppendString(out, entry.A);
        AppendInt64LE(out, entry.I1);
        AppendInt64LE(out, entry.I2);
        break;
    case TreeEntryKind::Directory:
        AppendString(out, entry.A);
        break;
    case TreeEntryKind::Symlink:
        AppendString(out, entry.A);
        AppendString(out, entry.B);
        break;
    }
}

std::vector<std::uint8_t> TreePayloadCodec::EncodePayload(std::span<const TreeEntry> entries, bool caseSensitive) {
    // Sorts pointers, so the caller's entries are neither copied nor reordered; they must stay in
    // place until the loop below has written them.
    std::vector<const TreeEntry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries) sorted.push_back(&entry);
    // Stable, so entries with identical names keep their input order and the same input gives the
    // same bytes, which matters because the payload is named by its hash.
    std::stable_sort(sorted.begin(), sorted.end(), [caseSensitive](const TreeEntry* a, const TreeEntry* b) {
        return CompareNames(a->Name, b->Name, caseSensitive) < 0;
    });

    std::vector<std::uint8_t> out;
    out.reserve(16 + entries.size() * 96);
    out.insert(out.end(), kTreePayloadMagic.begin(), kTreePayloadMagic.end());
    out.push_back(kTreePayloadVersion);
    AppendVarint32(out, static_cast<std::uint32_t>(sorted.size()));
    for (const TreeEntry* entry : sorted) AppendEntry(out, *entry);
    return out;
}

// Ignoring case, "a" comes before "B"; with case, "B" (0x42) comes before "a" (0x61). The second
// comparison puts "A" before "a" when only case differs, so names differing in case still have a
// fixed order. UTF-16 order is not byte order: U+10000 starts with a surrogate and sorts before
// U+FFFD, though its UTF-8 bytes are greater.
int TreePayloadCodec::CompareNames(std::string_view a, std::string_view b, bool caseSensitive) noexcept {
    if (!caseSensitive) {
        const int c = TextUtil::CompareOrdinalIgnoreCase(a, b);
        if (c != 0) return c;
    }
    return TextUtil::CompareUtf16Ordinal(a, b);
}

// ------------------------------------------------------------------------------------------------
// TreeEntryEnumerator

TreePayloadCodec::TreeEntryEnumerator::TreeEntryEnumerator(std::span<const std::uint8_t> payload)
    : m_payload(payload) {
    // Another version counts as failed here, although TryReadHeader accepts it, because the entry
    // layout is known only for version 1.
    auto header = TryReadHeader(payload);
    if (header && header->Version == kTreePayloadVersion) {
        m_valid = true;
        m_remaining = header->EntryCount;
        m_offset = header->FirstEntryOffset;
    } else {
        m_failed = true;
    }
}

bool TreePayloadCodec::TreeEntryEnumerator::MoveNext(TreeEntry& entry) { return Next(entry); }

bool TreePayloadCodec::TreeEntryEnumerator::MoveNext(TreeEntryRef& entry) { return Next(entry); }

// Each call makes a short-lived SpanReader at the saved offset and stores the new offset only on
// success. After a failure Offset() therefore still points at the start of the bad entry, and
// further calls return false. Bytes after the last entry are not looked at.
template <typename Entry>
bool TreePayloadCodec::TreeEntryEnumerator::Next(Entry& entry) {
    if (!m_valid || m_remaining == 0) return false;
    SpanReader reader(m_payload, m_offset);
    if (!reader.ReadEntry(entry)) {
        entry = Entry{};
        m_failed = true;
        m_valid = false;
        m_remaining = 0;
        return false;
    }
    m_offset = reader.Offset();
    --m_remaining;
    return true;
}

// ------------------------------------------------------------------------------------------------
// TreeEntryStreamEnumerator

TreePayloadCodec::TreeEntryStreamEnumerator::TreeEntryStreamEnumerator(IReadStream& stream, std::size_t bufferSize,
                                                                       const CancellationToken& token)
    : m_stream(stream), m_token(token), m_buffer(std::max<std::size_t>(4096, bufferSize)) {
    std::uint8_t head[6];
    std::uint32_t count = 0;
    // The order of the tests matters: the count is read only once magic and version match, so
    // bytes of another format are never taken for a count.
    if (ReadBytes(head, sizeof head) &&
        std::memcmp(head, kTreePayloadMagic.data(), kTreePayloadMagic.size()) == 0 &&
        head[5] == kTreePayloadVersion && ReadVarint(count)) {
        m_valid = true;
        m_remaining = count;
        // MoveNext does not read anything when there are no entries, so the end must be checked
        // here. On a trailing byte HeaderValid() stays true while Failed() is true too.
        if (count == 0 && !AtEnd()) m_failed = true;
    } else {
        m_failed = true;
    }
}

bool TreePayloadCodec::TreeEntryStreamEnumerator::AtEnd() {
    if (m_pos < m_end) return false;
    return !Fill();
}

// Call only when the buffer is used up, because the new read overwrites it from the start. A short
// read is fine; a read of zero bytes means the end, and m_eof then keeps the stream from being
// read again.
bool TreePayloadCodec::TreeEntryStreamEnumerator::Fill() {
    if (m_eof) return false;
    m_pos = 0;
    m_end = m_stream.Read(std::span<std::uint8_t>(m_buffer.data(), m_buffer.size()), m_token);
    if (m_end == 0) {
        m_eof = true;
        return false;
    }
    return true;
}

bool TreePayloadCodec::TreeEntryStreamEnumerator::ReadByte(std::uint8_t& value) {
    if (m_pos == m_end && !Fill()) return false;
    value = m_buffer[m_pos++];
    return true;
}

// Copies across as many refills as needed. If the stream ends early, the bytes taken so far are
// consumed and out is partly written.
bool TreePayloadCodec::TreeEntryStreamEnumerator::ReadBytes(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        if (m_pos == m_end && !Fill()) return false;
        const std::size_t n = std::min(count, m_end - m_pos);
        std::memcpy(out, m_buffer.data() + m_pos, n);
        m_pos += n;
        out += n;
        count -= n;
    }
    return true;
}

bool TreePayloadCodec::TreeEntryStreamEnumerator::ReadVarint(std::uint32_t& value) {
    std::uint32_t result = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
        std::uint8_t b = 0;
        if (!ReadByte(b)) return false;
        result |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            value = result;
            return true;
        }
    }
    return false;
}

bool TreePayloadCodec::TreeEntryStreamEnumerator::ReadString(std::string& text) {
    std::uint32_t length = 0;
    if (!ReadVarint(length) || length > kMaxStringLength) return false;
    if (length == 0) {
        text.clear();
        return true;
    }
    // The string lies wholly in the buffer, so its text is made without the intermediate copy
    // below.
    if (length <= m_end - m_pos) {
        text = TextFromBytes(m_buffer.data() + m_pos, length);
        m_pos += length;
        return true;
    }
    // Longer than what is buffered: gather it piece by piece, never reserving more than has arrived
    // (a damaged length must not allocate gigabytes before the stream runs out).
    std::vector<std::uint8_t> bytes;
    std::size_t left = length;
    while (left > 0) {
        if (m_pos == m_end && !Fill()) return false;
        const std::size_t n = std::min(left, m_end - m_pos);
        bytes.insert(bytes.end(), m_buffer.data() + m_pos, m_buffer.data() + m_pos + n);
        m_pos += n;
        left -= n;
    }
    // Decoded only after all pieces are joined: a multi-byte character split between two refills
    // would look ill-formed in each piece and turn into U+FFFD.
    text = TextFromBytes(bytes.data(), bytes.size());
    return true;
}

bool TreePayloadCodec::TreeEntryStreamEnumerator::ReadInt64(std::int64_t& value) {
    std::uint8_t raw[8];
    if (!ReadBytes(raw, sizeof raw)) return false;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
    value = static_cast<std::int64_t>(v);
    return true;
}

// Fills only TreeEntry, which owns its text. Views into the buffer would break at the next Fill,
// even in the middle of one entry.
bool TreePayloadCodec::TreeEntryStreamEnumerator::ReadEntry(TreeEntry& entry) {
    std::uint8_t kind = 0;
    if (!ReadByte(kind)) return false;
    entry = TreeEntry{};
    entry.Kind = static_cast<TreeEntryKind>(kind);
    if (!ReadString(entry.Name)) return false;
    switch (kind) {
    case 1:
        return ReadString(entry.A) && ReadInt64(entry.I1) && ReadInt64(entry.I2);
    case 2:
        return ReadString(entry.A);
    case 3:
        return ReadString(entry.A) && ReadString(entry.B);
    default:
        return false;
    }
}

bool TreePayloadCodec::TreeEntryStreamEnumerator::MoveNext(TreeEntry& entry) {
    if (!m_valid || m_failed || m_remaining == 0) return false;
    // Counted down before reading, so that zero marks the entry being read as the last one and
    // triggers the end check. If that check fails, the entry is withheld even though it decoded
    // well.
    --m_remaining;
    // The last entry is handed out only once the stream has ended after it.
    if (!ReadEntry(entry) || (m_remaining == 0 && !AtEnd())) {
        entry = TreeEntry{};
        m_failed = true;
        m_remaining = 0;
        return false;
    }
    return true;
}

} // namespace kavel
