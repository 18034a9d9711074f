/*
 * Keeps one process-wide list of folders, as real paths, in which writers are excluded while the
 * objects that registered them live, and answers whether a folder is covered by that list. Each
 * object adds its folders when built and takes the same entries out when destroyed, under the
 * mutex that Covers also holds while it searches.
 */
#include "core/Common/Sqlite/Sqlite.h"

#include <algorithm>
#include <mutex>

#include "core/Common/Posix/Posix.h"

namespace kavel {

namespace {

// The folders of every living SqliteWritersExcluded: real paths, one entry per registration.
std::mutex g_excludedMutex;  // guards g_excludedFolders
std::vector<std::string> g_excludedFolders;

} // namespace

SqliteWritersExcluded::SqliteWritersExcluded(std::vector<std::string> folders) {
    for (const auto& folder : folders) {
        if (auto real = posix::RealPath(folder)) m_folders.push_back(std::move(*real));
    }
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    g_excludedFolders.insert(g_excludedFolders.end(), m_folders.begin(), m_folders.end());
}

SqliteWritersExcluded::~SqliteWritersExcluded() {
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    for (const auto& folder : m_folders) {
        // Erases one entry per registration, so a folder registered by two objects stays covered
        // until both are gone.
        const auto it = std::find(g_excludedFolders.begin(), g_excludedFolders.end(), folder);
        if (it != g_excludedFolders.end()) g_excludedFolders.erase(it);
    }
}

bool SqliteWritersExcluded::Covers(const std::string& folder) {
    const auto real = posix::RealPath(folder);
    if (!real) return false;
    const std::lock_guard<std::mutex> guard(g_excludedMutex);
    for (const auto& excluded : g_excludedFolders) {
        // The '/' after the prefix keeps /a/bc from counting as below /a/b.
        if (*real == excluded || (real->size() > excluded.size() && real->compare(0, excluded.size(), excluded) == 0 &&
                                  (*real)[excluded.size()] == '/')) {
            return true;
        }
    }
    return false;
}

} // namespace kavel
