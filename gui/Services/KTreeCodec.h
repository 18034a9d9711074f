#pragma once
// Decodes the entries of a folder's KTREE payload for the files tab, one at a time, in stored
// order, over kavel_core's decoder. Never throws for malformed data: the enumerator stops and
// marks itself failed; entries given before the failure stay valid.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

namespace kavel::gui {

class KTreeCodec {
public:
    KTreeCodec() = delete;

    // Kind 1 file (A content hash, I1 length, I2 last-write UTC ticks), 2 folder (A child tree
    // hash), 3 symbolic link (A link kind, B link target).
    struct TreeEntry {
        std::uint8_t Kind = 0;
        QString Name;
        QString A;
        std::optional<QString> B;
        std::int64_t I1 = 0;
        std::int64_t I2 = 0;

        bool operator==(const TreeEntry&) const = default;
    };

    // Magic, version (not checked here) and entry count; false for a short payload, another magic
    // or a malformed count.
    static bool TryReadHeader(const QByteArray& payload, std::uint8_t& version, std::int32_t& count, int& position);

    class TreeEntryEnumerator {
    public:
        // Checks the header at once: valid only for magic "KTREE" and version 1. A count that
        // reads as negative (2^31 or more) gives a valid enumerator without entries.
        explicit TreeEntryEnumerator(QByteArray payload);

        bool IsValid() const { return m_valid; }
        bool HasFailed() const { return m_failed; }
        // The next entry; false at the end or on a malformed entry (then failed).
        bool MoveNext(TreeEntry& entry);
        // Clears entry and puts the enumerator into its failed state; gives false.
        bool Fail(TreeEntry& entry);

    private:
        QByteArray m_payload;  // owns the bytes the core enumerator reads
        std::optional<TreePayloadCodec::TreeEntryEnumerator> m_inner;
        bool m_valid = false;
        bool m_failed = false;
    };
};

} // namespace kavel::gui
