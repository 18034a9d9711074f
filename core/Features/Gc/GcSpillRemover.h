#pragma once
// The background removal of a garbage collection run's spill files.

#include <cstdint>
#include <memory>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Threads/BoundedQueue.h"
#include "core/Common/Threads/WorkerThreads.h"

namespace kavel {

// Unlinks spill files on background threads, so that a run neither waits for the removal of
// thousands of bucket files at its end nor removes them one at a time. Every failure is ignored
// (what stays is left to the recursive removal of the run folder).
class GcSpillRemover {
public:
    // threads: how many unlink at once (at least 1); they start with the first queued file.
    explicit GcSpillRemover(std::int32_t threads);
    GcSpillRemover(const GcSpillRemover&) = delete;
    GcSpillRemover& operator=(const GcSpillRemover&) = delete;
    ~GcSpillRemover();  // Drain()

    // Queues the file name of the open folder folder (a link there is removed as a link).
    void RemoveFile(std::shared_ptr<const posix::UniqueFd> folder, std::string name) noexcept;
    // Queues every entry of the open folder folder but its subfolders, each unlinked below that
    // descriptor.
    void RemoveFilesOf(std::shared_ptr<const posix::UniqueFd> folder) noexcept;
    // Waits until every queued file is handled and stops the threads; later files are unlinked
    // on the caller's thread.
    void Drain() noexcept;

private:
    struct Item {
        std::shared_ptr<const posix::UniqueFd> folder;
        std::string name;
    };
    void Queue(Item item) noexcept;
    static void Unlink(const Item& item) noexcept;

    std::int32_t m_threads;
    std::unique_ptr<BoundedQueue<Item>> m_queue;
    WorkerGroup m_workers;  // after m_queue, which they pop
    bool m_drained = false;
};

} // namespace kavel
