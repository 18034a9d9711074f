#include "core/Features/Repair/RepairSnapshotResolver.h"

#include "core/Common/Errors.h"
#include "core/Common/TextUtil.h"

namespace kavel {

std::string RepairSnapshotResolver::NormalizeSelector(std::string_view selector) {
    std::string_view text = TextUtil::TrimView(selector);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        text = TextUtil::TrimView(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

std::optional<std::int32_t> RepairSnapshotResolver::TryParseAtSelector(const std::string& selector) {
    if (!selector.starts_with('@')) return std::nullopt;
    if (selector.size() == 1) {
        throw ArgumentError("Invalid snapshot selector '@'. Use '@0' for latest, '@1' for previous, etc.");
    }
    auto number = TextUtil::TryParseInt32(std::string_view(selector).substr(1));
    if (!number) {
        throw ArgumentError("Invalid snapshot selector '" + selector +
                            "'. Use '@0' for latest, '@1' for previous, etc.");
    }
    if (*number < 0) throw ArgumentError("Invalid snapshot selector '" + selector + "'. '@N' must be >= 0.");
    return number;
}

RepairSnapshotRef RepairSnapshotResolver::Resolve(ManifestDbReader& reader, const std::string& space,
                                                  const std::string& selector, const CancellationToken& token) {
    if (TextUtil::IsBlank(space)) throw ArgumentError("Space must not be null or empty.", "space");
    if (TextUtil::IsBlank(selector)) throw ArgumentError("Selector must not be null or empty.", "selector");
    const std::string normalized = NormalizeSelector(selector);
    ManifestSnapshotRef found;
    if (auto offset = TryParseAtSelector(normalized)) {
        found = reader.ResolveLatestSnapshot(space, *offset, token);
    } else {
        found = reader.ResolveSnapshotById(space, normalized, token);
    }
    return RepairSnapshotRef{found.Seq, space, found.SnapshotId};
}

} // namespace kavel
