#pragma once
// Lays out a workspace: the .kavel folders, the default space, the default files (lock file,
// ignore rules, current-space file, configuration from ConfigService's template) and the activity
// log's files. Creates only what is missing and never overwrites or follows a symbolic link: a
// folder below the root that is a link is refused, and files are created with O_EXCL | O_NOFOLLOW.

#include <string>
#include <string_view>

#include "core/Common/Cancellation.h"

namespace kavel {

class InitService {
public:
    // The default ignore rules (kavelignore.json), CR LF separated, no final line break.
    static const std::string_view kDefaultIgnoreText;
    // The content of a fresh current-space file.
    static const std::string_view kDefaultSpaceName;

    // Makes root a workspace, completing a partial one. Every error reaches the caller; what was
    // created before stays.
    void Initialize(const std::string& root, const CancellationToken& token) const;
};

} // namespace kavel
