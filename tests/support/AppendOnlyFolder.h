#pragma once
// A folder made append-only (chattr +a) for the holder's lifetime: entries may be added to it, none
// removed or renamed, not even by root. Set() is false where the file system has no such flag (the
// caller skips).

#include <string>

namespace kavel::test {

class AppendOnlyFolder {
public:
    explicit AppendOnlyFolder(std::string path);
    ~AppendOnlyFolder();
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
    bool Set() const { return m_set; }

private:
    std::string m_path;
    bool m_set = false;
};

} // namespace kavel::test
