#pragma once
// Many spill files of a garbage collection run written through buffers of their own on few
// descriptors, and the share of the open-files limit a spill writer may take.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Features/Gc/GcFileWriter.h"
#include "core/Features/Gc/GcSpillFolder.h"

namespace kavel {

// How many files one spill writer of a run may keep open at once: at most `most`, and where the
// open-files limit is lower than a run needs, a quarter of the descriptors this process has spare
// now after a reserve for the run's databases, folder walkers and deleters (so that the three
// writers of the marking and the flush of one of them fit beside each other); at least 2.
std::size_t GcOpenFilesShare(std::size_t most);

// Files of one folder each written through a buffer of its own (allocated on first write), with at
// most maxOpen of them open at a time: a buffer written out while maxOpen files are open first closes the file
// written out longest ago, whose buffer stays. A file is made on its first write-out (truncated with
// Mode::Truncate) and appended to afterwards, so hundreds of files need only a few descriptors.
// Throws per the POSIX layer.
class GcBufferedFiles {
public:
    GcBufferedFiles(GcSpillFolder folder, std::size_t bufferSize, std::size_t maxOpen);
    GcBufferedFiles(const GcBufferedFiles&) = delete;
    GcBufferedFiles& operator=(const GcBufferedFiles&) = delete;
    ~GcBufferedFiles();  // closes without throwing; unwritten bytes are lost

    // Adds the file name of the folder, made nothing yet; its number.
    std::size_t Add(std::string name, GcFileWriter::Mode mode);
    void Write(std::size_t file, const void* data, std::size_t size);
    // Writes out the file's buffer and closes it, freeing the buffer; a later write appends.
    void Close(std::size_t file);
    void CloseAll();
    // Whether anything was ever written out to the file (it exists then).
    bool Made(std::size_t file) const { return m_files[file].made; }
    const std::string& Name(std::size_t file) const { return m_files[file].name; }
    std::string Path(std::size_t file) const { return m_folder.PathOf(m_files[file].name); }

private:
    struct File {
        std::string name;
        GcFileWriter::Mode mode = GcFileWriter::Mode::Truncate;
        posix::UniqueFd fd;
        std::unique_ptr<char[]> buffer;  // never zero-filled
        std::size_t used = 0;
        bool made = false;
        std::uint64_t lastWriteOut = 0;
    };
    void WriteOut(File& file, const void* data, std::size_t size);
    void MakeRoom();

    GcSpillFolder m_folder;
    std::size_t m_bufferSize;
    std::size_t m_maxOpen;
    std::size_t m_open = 0;
    std::uint64_t m_clock = 0;
    std::vector<File> m_files;
};

} // namespace kavel
