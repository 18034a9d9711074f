#pragma once
// The KTREE tree payload: the bytes that list one directory of a snapshot, and whose BLAKE3 hash
// text is the tree hash. Every writer and reader of trees follows this one definition.
//
// Layout (stored on disk; multi-byte integers little-endian, no gaps):
//   "KTREE"  magic, 5 ASCII bytes
//   1        version byte
//   varint   entry count (unsigned LEB128 of a 32-bit value, 1 to 5 bytes)
//   entries  entry-count entries, sorted by CompareNames under the snapshot's case flag
// Entry: kind byte, name string, then by kind
//   1 file:      content hash string, length int64, last-write ticks int64
//   2 directory: child tree hash string
//   3 symlink:   link kind string, link target string (absent = empty)
// String: varint byte count, then that many UTF-8 bytes. An empty folder is the seven bytes
// 4B 54 52 45 45 01 00.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Features/Cas/IReadStream.h"

namespace kavel {

// Stored on disk.
inline constexpr std::string_view kTreePayloadMagic = "KTREE";
inline constexpr std::uint8_t kTreePayloadVersion = 1;
// Magic, version and a one-byte count of zero.
inline constexpr std::size_t kEmptyTreePayloadSize = 7;

// The kind byte of an entry (stored on disk). Values outside 1..3 may appear in damaged data.
enum class TreeEntryKind : std::uint8_t {
    File = 1,
    Directory = 2,
    Symlink = 3,
};

class TreePayloadCodec {
public:
    TreePayloadCodec() = delete;

    // One decoded entry (value semantics).
    //   File:      A = content hash, I1 = length, I2 = last-write UTC ticks.
    //   Directory: A = child tree hash, I1 = I2 = 0.
    //   Symlink:   A = link kind ("file", "directory", "unknown"), B = link target, I1 = I2 = 0.
    // B is empty for files and directories.
    struct TreeEntry {
        TreeEntryKind Kind = TreeEntryKind::File;
        std::string Name;
        std::string A;
        std::string B;
        std::int64_t I1 = 0;
        std::int64_t I2 = 0;

        bool operator==(const TreeEntry&) const = default;

        static TreeEntry File(std::string name, std::string contentHash, std::int64_t length,
                              std::int64_t lastWriteTicks);
        static TreeEntry Directory(std::string name, std::string treeHash);
        static TreeEntry Symlink(std::string name, std::string linkKind, std::string linkTarget);
    };

    // One entry as views into the payload's bytes, for readers that skip what they do not need.
    // The strings are the stored bytes, not checked for UTF-8 (Text gives their text); the views
    // live as long as the payload.
    struct TreeEntryRef {
        TreeEntryKind Kind = TreeEntryKind::File;
        std::string_view Name;
        std::string_view A;
        std::string_view B;
        std::int64_t I1 = 0;
        std::int64_t I2 = 0;
    };

    struct Header {
        std::uint8_t Version = 0;
        std::uint32_t EntryCount = 0;
        std::size_t FirstEntryOffset = 0;
    };

    // Reads magic, version (not checked) and count. Nothing when the payload is shorter than 6
    // bytes, the magic differs or the count varint is malformed.
    static std::optional<Header> TryReadHeader(std::span<const std::uint8_t> payload);
    // The entry count of a payload of any version; nothing as for TryReadHeader.
    static std::optional<std::uint32_t> TryGetEntryCount(std::span<const std::uint8_t> payload);
    // The most bytes a payload of entryCount entries (a tree row's entry_count; negative counts as
    // 0) holds, for readers of stored payloads: a longer one is damaged. An entry of a tree saved on
    // Linux takes at most 4,366 bytes (a name of at most 255 bytes, a link target of at most 4,095);
    // kMaxBytesPerEntry on average leaves room for the longer names and targets of other systems.
    static constexpr std::uint64_t kMaxBytesPerEntry = 8192;
    static std::uint64_t MaxPayloadSize(std::int64_t entryCount) noexcept;
    // Appends the entries to output in payload order. False when the header is bad, the version is
    // not 1 or an entry is malformed (the entries decoded before it stay in output). Bytes after the
    // last declared entry are ignored.
    static bool TryEnumerateEntries(std::span<const std::uint8_t> payload, std::vector<TreeEntry>& output);

    // The entry that starts at offset (an offset an enumerator gave); false when it is malformed.
    static bool TryReadEntryAt(std::span<const std::uint8_t> payload, std::size_t offset, TreeEntryRef& entry);
    // The text of a stored string, as the decoder gives it: ill-formed UTF-8 becomes U+FFFD.
    static std::string Text(std::string_view stored);

    // Encodes a copy of entries sorted by CompareNames. Throws InvalidOperationError
    // "Unknown tree entry kind '<n>'." for a kind outside 1..3.
    static std::vector<std::uint8_t> EncodePayload(std::span<const TreeEntry> entries, bool caseSensitive);

    // The name order of a tree. Not case-sensitive (Windows snapshots): both names upper-cased with
    // the simple Unicode mapping and compared by UTF-16 code units, ties broken by the ordinal rule.
    // Case-sensitive: ordinal by UTF-16 code units (a prefix first). Returns <0, 0 or >0.
    static int CompareNames(std::string_view a, std::string_view b, bool caseSensitive) noexcept;

    // Forward-only decoder over payload bytes in memory (the bytes must outlive it).
    class TreeEntryEnumerator {
    public:
        explicit TreeEntryEnumerator(std::span<const std::uint8_t> payload);
        // The next entry into entry and true; false when exhausted or malformed (then Failed()).
        bool MoveNext(TreeEntry& entry);
        // The same, as views into the payload: no text is copied or checked.
        bool MoveNext(TreeEntryRef& entry);
        // Magic and version 1 were read (and no entry has failed since).
        bool HeaderValid() const noexcept { return m_valid; }
        bool Failed() const noexcept { return m_failed; }
        std::uint32_t Remaining() const noexcept { return m_remaining; }
        // Where the next entry starts in the payload (for TryReadEntryAt).
        std::size_t Offset() const noexcept { return m_offset; }

    private:
        template <typename Entry>
        bool Next(Entry& entry);

        std::span<const std::uint8_t> m_payload;
        std::size_t m_offset = 0;
        std::uint32_t m_remaining = 0;
        bool m_valid = false;
        bool m_failed = false;
    };

    // Forward-only decoder over a stream with one fixed read buffer of max(4,096, bufferSize)
    // bytes. The stream stays owned by the caller and must outlive the enumerator. The stream is
    // read to its end before the last entry is handed out (before the constructor returns, for a
    // payload without entries), so that the checks a stream makes at its end (a tree object's hash)
    // always run; a byte after the last declared entry makes the payload malformed.
    class TreeEntryStreamEnumerator {
    public:
        TreeEntryStreamEnumerator(IReadStream& stream, std::size_t bufferSize,
                                  const CancellationToken& token = {});
        // The next entry into entry and true; false when exhausted, malformed, cut short or
        // followed by more bytes (then Failed()). Read errors of the stream propagate.
        bool MoveNext(TreeEntry& entry);
        bool HeaderValid() const noexcept { return m_valid; }
        bool Failed() const noexcept { return m_failed; }

    private:
        bool Fill();
        // True when no byte is left, buffered or in the stream (reads the stream's end).
        bool AtEnd();
        bool ReadByte(std::uint8_t& value);
        bool ReadBytes(std::uint8_t* out, std::size_t count);
        bool ReadVarint(std::uint32_t& value);
        bool ReadString(std::string& text);
        bool ReadInt64(std::int64_t& value);
        bool ReadEntry(TreeEntry& entry);

        IReadStream& m_stream;
        CancellationToken m_token;
        std::vector<std::uint8_t> m_buffer;
        std::size_t m_pos = 0;
        std::size_t m_end = 0;
        bool m_eof = false;
        std::uint32_t m_remaining = 0;
        bool m_valid = false;
        bool m_failed = false;
    };

    // Low-level writers shared with SpillableTreePayloadWriter.
    static void AppendVarint32(std::vector<std::uint8_t>& out, std::uint32_t value);
    static void AppendInt64LE(std::vector<std::uint8_t>& out, std::int64_t value);
    // Varint byte count, then the UTF-8 bytes (ill-formed UTF-8 written as U+FFFD).
    static void AppendString(std::vector<std::uint8_t>& out, std::string_view text);
    static void AppendEntry(std::vector<std::uint8_t>& out, const TreeEntry& entry);
};

} // namespace kavel
