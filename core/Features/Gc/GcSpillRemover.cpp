#include "core/Features/Gc/GcSpillRemover.h"

#include <algorithm>
#include <vector>

#include "core/Common/Posix/PosixDirectory.h"

namespace kavel {

namespace {
constexpr std::size_t kRemoverQueueCapacity = 8192;
} // namespace

GcSpillRemover::GcSpillRemover(std::int32_t threads) : m_threads(std::max<std::int32_t>(threads, 1)) {}

GcSpillRemover::~GcSpillRemover() { Drain(); }

void GcSpillRemover::Unlink(const Item& item) noexcept {
    try {
        posix::UnlinkAt(item.folder->Get(), item.name, false, item.name);
    } catch (...) {
        // a file that stays goes with the run folder, or stays behind
    }
}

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
                        // a remover thread ends quietly; what it leaves goes with the run folder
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

void GcSpillRemover::RemoveFile(std::shared_ptr<const posix::UniqueFd> folder, std::string name) noexcept {
    if (folder) Queue(Item{std::move(folder), std::move(name)});
}

void GcSpillRemover::RemoveFilesOf(std::shared_ptr<const posix::UniqueFd> folder) noexcept {
    try {
        if (!folder) return;
        auto listing = posix::DirectoryStream::OpenAt(folder->Get(), ".", ".");
        std::vector<std::string> names;
        while (auto entry = listing.Next()) {
            if (entry->kind != posix::FileKind::Directory) names.push_back(std::move(entry->name));
        }
        for (auto& name : names) Queue(Item{folder, std::move(name)});
    } catch (...) {
        // unreadable: nothing queued
    }
}

void GcSpillRemover::Drain() noexcept {
    if (m_drained) return;
    m_drained = true;
    if (m_queue) m_queue->Close();
    (void)m_workers.JoinAndTakeError();  // the removers keep no error: a file that stays goes with the run folder
    m_queue.reset();
}

} // namespace kavel
