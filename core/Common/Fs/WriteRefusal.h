#pragma once
// The one-line texts of a write that permissions or a read-only mount refuse (EACCES, EPERM, EROFS),
// as kavel reports them instead of the system's raw words.

#include <string>
#include <string_view>

namespace kavel {

class WriteRefusal {
public:
    WriteRefusal() = delete;

    // A refusal in the workspace at root: "The workspace is on a read-only file system:
    // '<root>/.kavel'." for EROFS, else "No permission to write '<refusedPath>'.".
    static std::string InWorkspace(int errorNumber, std::string_view root, const std::string& refusedPath);
    // A refusal in the system temporary folder: "The temporary folder is on a read-only file system:
    // '<folder>'." for EROFS, else "No permission to write '<folder>'.".
    static std::string InTemporaryFolder(int errorNumber, const std::string& folder);
};

} // namespace kavel
