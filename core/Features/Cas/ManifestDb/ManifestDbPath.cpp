#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

namespace kavel {

std::string ManifestDbPath::NormalizeRelPath(std::string_view path, BackslashRule rule) {
    std::string text(path);
    if (rule == BackslashRule::Separator) {
        for (char& c : text) {
            if (c == '\\') c = '/';
        }
    }
    // Never trimmed: a name may begin or end with a space.
    std::string_view view = text;
    while (view.size() >= 2 && view.starts_with("./")) view.remove_prefix(2);
    while (view.starts_with('/')) view.remove_prefix(1);
    while (view.ends_with('/')) view.remove_suffix(1);
    return std::string(view);
}

} // namespace kavel
