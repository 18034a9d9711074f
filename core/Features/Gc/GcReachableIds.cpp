/*
 * Streams a bucket file through one growing buffer and adds each trimmed line to the caller's set,
 * carrying an unfinished line over to the next read.
 */
#include "core/Features/Gc/GcReachableIds.h"

#include <cstring>
#include <memory>

#include "core/Features/Gc/GcFileReader.h"

namespace kavel {

// Ids join what set already holds; a cancellation or failed read midway leaves those loaded so far
// in it.
void GcLoadReachableIds(const GcSpillFolder& folder, const std::string& name, std::unordered_set<std::string>& set,
                        const CancellationToken& token) {
    if (!folder.Status(name)) return;
    GcFileReader reader(folder, name, 64 * 1024);
    // Not zero-filled: most bucket files are small, and the run reads thousands of them.
    std::size_t capacity = 64 * 1024;
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t filled = 0;
    // The unsigned casts keep bytes from 0x80 up from being trimmed as negative values where char
    // is signed.
    auto addLine = [&](const char* begin, const char* end) {
        while (begin < end && static_cast<unsigned char>(*begin) <= 0x20) ++begin;
        while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20) --end;
        if (begin == end) return;
        set.emplace(begin, static_cast<std::size_t>(end - begin));
    };
    for (;;) {
        token.ThrowIfCancellationRequested();
        // Without growth the next read would ask for 0 bytes, and a result of 0 means end of file
        // below.
        if (filled == capacity) {  // a line longer than the buffer
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), buffer.get(), filled);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const std::size_t got = reader.Read(buffer.get() + filled, capacity - filled);
        // The last line may lack its newline, so the carried rest is added here.
        if (got == 0) {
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
        const std::size_t rest = static_cast<std::size_t>(end - start);
        // The ranges may overlap, hence memmove. After "ab\ncd", "cd" moves to the front and a
        // following "e\n" completes "cde".
        std::memmove(buffer.get(), start, rest);
        filled = rest;
    }
}

} // namespace kavel
