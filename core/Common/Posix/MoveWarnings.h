#pragma once
// What a move that had to copy its item (to another file system, or a folder the file system will
// not rename) could not carry over to the copy: one line per copied entry whose extended attributes
// (POSIX ACLs among them), owner, mode or times the target refused, naming the entry. The bytes
// are always whole; the move goes on and its outcome stands. The command that asked for the move
// writes the lines to standard error.

#include <mutex>
#include <string>
#include <vector>

namespace kavel::posix {

class MoveWarnings {
public:
    // "Warning: Moving '<from>' to '<to>' could not keep <item (cause)>, <item (cause)>." where an
    // item is "the extended attribute '<name>'", "the owner", "the mode" or "the times", and the
    // cause is ErrnoCause's words.
    static std::string FormatLine(const std::string& from, const std::string& to,
                                  const std::vector<std::string>& items);

    // Both may be called from several threads at once.
    void Add(std::string line);
    // The lines added so far, in the order added; the collector is empty afterwards.
    std::vector<std::string> Take();

private:
    std::mutex m_mutex;  // guards m_lines
    std::vector<std::string> m_lines;
};

} // namespace kavel::posix
