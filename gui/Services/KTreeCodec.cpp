/*
 * Puts Qt types over the core decoder of tree payloads. The enumerator checks the header once in
 * its constructor; each MoveNext then pulls one core entry and converts it. The end and a failure
 * both give false, and HasFailed tells them apart. Reading goes through spans that borrow the
 * array's bytes, so the array must stay alive and unchanged meanwhile.
 */
#include "gui/Services/KTreeCodec.h"

#include <limits>
#include <span>

namespace kavel::gui {

namespace {

std::span<const std::uint8_t> Bytes(const QByteArray& payload) {
    return {reinterpret_cast<const std::uint8_t*>(payload.constData()), static_cast<std::size_t>(payload.size())};
}

} // namespace

bool KTreeCodec::TryReadHeader(const QByteArray& payload, std::uint8_t& version, std::int32_t& count, int& position) {
    version = 0;
    count = 0;
    position = 0;
    const auto header = TreePayloadCodec::TryReadHeader(Bytes(payload));
    if (!header) return false;
    version = header->Version;
    count = static_cast<std::int32_t>(header->EntryCount);
    position = static_cast<int>(header->FirstEntryOffset);
    return true;
}

KTreeCodec::TreeEntryEnumerator::TreeEntryEnumerator(QByteArray payload) : m_payload(std::move(payload)) {
    std::uint8_t version = 0;
    std::int32_t count = 0;
    int position = 0;
    if (!TryReadHeader(m_payload, version, count, position) || version != kTreePayloadVersion) {
        m_failed = true;
        return;
    }
    m_valid = true;
    // The span is taken from m_payload, as the parameter has been moved from. Without entries
    // m_inner stays empty, and MoveNext gives false without marking a failure.
    if (count > 0) m_inner.emplace(Bytes(m_payload));
}

bool KTreeCodec::TreeEntryEnumerator::MoveNext(TreeEntry& entry) {
    entry = TreeEntry{};
    if (!m_valid || !m_inner) return false;
    TreePayloadCodec::TreeEntry decoded;
    if (!m_inner->MoveNext(decoded)) {
        if (m_inner->Failed()) return Fail(entry);
        // After a proper end, later calls stop at the check above while IsValid stays true.
        m_inner.reset();
        return false;
    }
    entry.Kind = static_cast<std::uint8_t>(decoded.Kind);
    entry.Name = QString::fromStdString(decoded.Name);
    entry.A = QString::fromStdString(decoded.A);
    // For files and folders B stays unset, not empty.
    if (decoded.Kind == TreeEntryKind::Symlink) entry.B = QString::fromStdString(decoded.B);
    entry.I1 = decoded.I1;
    entry.I2 = decoded.I2;
    return true;
}

bool KTreeCodec::TreeEntryEnumerator::Fail(TreeEntry& entry) {
    entry = TreeEntry{};
    m_valid = false;
    m_failed = true;
    m_inner.reset();
    return false;
}

} // namespace kavel::gui
