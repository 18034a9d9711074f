#include "core/Features/Gc/GcBufferedFiles.h"

#include <algorithm>
#include <cstring>

namespace kavel {

namespace {
// Descriptors a run keeps for what is not a spill writer: the manifest readers and the database
// check (three each with their -wal and -shm files), the lock, the standard streams and the host's
// pipes, the spill readers; and per processor a folder walker, a deleter and a remover.
constexpr std::size_t kReservedDescriptors = 32;
constexpr std::size_t kReservedPerProcessor = 3;
constexpr std::size_t kWriterShares = 4;
constexpr std::size_t kLeastOpenFiles = 2;
} // namespace

std::size_t GcOpenFilesShare(std::size_t most) {
    const auto spare = posix::SpareDescriptors();
    if (!spare) return std::max(most, kLeastOpenFiles);
    const std::size_t reserve =
        kReservedDescriptors + kReservedPerProcessor * static_cast<std::size_t>(posix::ProcessorCount());
    const std::size_t share = *spare > reserve ? (*spare - reserve) / kWriterShares : 0;
    return std::clamp(share, kLeastOpenFiles, std::max(most, kLeastOpenFiles));
}

// ---- GcBufferedFiles ---------------------------------------------------------------------------

GcBufferedFiles::GcBufferedFiles(GcSpillFolder folder, std::size_t bufferSize, std::size_t maxOpen)
    : m_folder(std::move(folder)), m_bufferSize(bufferSize), m_maxOpen(std::max<std::size_t>(maxOpen, 1)) {}

GcBufferedFiles::~GcBufferedFiles() = default;

std::size_t GcBufferedFiles::Add(std::string name, GcFileWriter::Mode mode) {
    File& file = m_files.emplace_back();
    file.name = std::move(name);
    file.mode = mode;
    return m_files.size() - 1;
}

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
        const bool truncate = !file.made && file.mode == GcFileWriter::Mode::Truncate;
        file.fd = m_folder.OpenFile(file.name, truncate ? posix::OpenMode::CreateOrTruncate : posix::OpenMode::Append);
        ++m_open;
        file.made = true;
    }
    file.lastWriteOut = ++m_clock;
    if (file.used > 0) {
        posix::WriteAll(file.fd.Get(), file.buffer.get(), file.used, m_folder.PathOf(file.name));
        file.used = 0;
    }
    if (size > 0) posix::WriteAll(file.fd.Get(), data, size, m_folder.PathOf(file.name));
}

void GcBufferedFiles::Write(std::size_t index, const void* data, std::size_t size) {
    File& file = m_files[index];
    if (size >= m_bufferSize) {
        WriteOut(file, data, size);
        return;
    }
    if (file.used + size > m_bufferSize) WriteOut(file, nullptr, 0);
    if (!file.buffer) file.buffer = std::make_unique_for_overwrite<char[]>(m_bufferSize);
    std::memcpy(file.buffer.get() + file.used, data, size);
    file.used += size;
}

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

} // namespace kavel
