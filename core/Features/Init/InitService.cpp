#include "core/Features/Init/InitService.h"

#include <array>
#include <utility>

#include "core/Common/ConfigService.h"
#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Features/Activity/ActivityService.h"

namespace kavel {

const std::string_view InitService::kDefaultIgnoreText =
    "{\r\n"
    "  \"exclude\": [\r\n"
    "    \".kavel/**\",\r\n"
    "    \".git/**\",\r\n"
    "    \"bin/**\",\r\n"
    "    \"obj/**\"\r\n"
    "  ],\r\n"
    "  \"excludeFiles\": [\r\n"
    "    \"*.tmp\",\r\n"
    "    \"*.log\",\r\n"
    "    \"*.user\"\r\n"
    "  ],\r\n"
    "  \"excludeDirs\": [\r\n"
    "    \"cache/\",\r\n"
    "    \"temp/\",\r\n"
    "    \".vs/\"\r\n"
    "  ],\r\n"
    "  \"include\": [\r\n"
    "  ],\r\n"
    "  \"includeFiles\": [\r\n"
    "  ],\r\n"
    "  \"includeDirs\": [\r\n"
    "  ]\r\n"
    "}";

const std::string_view InitService::kDefaultSpaceName = "main";

namespace {

// The folders of a fresh workspace, relative to the root, parents first.
constexpr std::array<std::string_view, 11> kFolders = {
    ".kavel",
    ".kavel/store",
    ".kavel/store/manifests",
    ".kavel/store/cas",
    ".kavel/store/repair",
    ".kavel/store/repair/cas",
    ".kavel/tmp",
    ".kavel/tmp/repair",
    ".kavel/tmp/repair-run",
    ".kavel/snapshots",
    ".kavel/snapshots/main",
};

struct DefaultFile {
    std::string_view folder;  // relative to the root; empty for the root itself
    std::string_view name;
    std::string_view content;
};

std::string JoinRoot(const std::string& root, std::string_view relative) {
    std::string path = root;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (relative.empty()) return path;
    if (path != "/") path += '/';
    path += relative;
    return path;
}

} // namespace

void InitService::Initialize(const std::string& root, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    if (root.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
    }

    for (std::string_view folder : kFolders) {
        token.ThrowIfCancellationRequested();
        posix::OpenDirectoryBeneath(root, folder, true);
    }

    const std::string configText = ConfigService::TemplateText();
    const std::array<DefaultFile, 4> files = {{
        {".kavel", ".lock", ""},
        {"", "kavelignore.json", kDefaultIgnoreText},
        {".kavel/snapshots", "current", kDefaultSpaceName},
        {".kavel", "config.json", configText},
    }};
    for (const DefaultFile& file : files) {
        token.ThrowIfCancellationRequested();
        const std::string folderPath = JoinRoot(root, file.folder);
        const std::string path = JoinRoot(folderPath, file.name);
        const posix::UniqueFd folder = posix::OpenDirectoryBeneath(root, file.folder, true);
        posix::UniqueFd fd = posix::CreateNewFileAt(folder.Get(), std::string(file.name), 0644, path);
        if (!fd) continue;  // it exists: left untouched, whatever it is
        posix::WriteAll(fd.Get(), file.content.data(), file.content.size(), path);
    }

    token.ThrowIfCancellationRequested();
    ActivityService().EnsureInitialized(root, token);
}

} // namespace kavel
