/*
 * Parse begins with the id-text outcome and leaves it only when the text the rule tests starts
 * with '@'. From there a usable number gives the index form, and any other case goes through one
 * refusal path, where the rule decides between id text and an error message. NormalizeQuoted and
 * Fill prepare the text that is shown, and no state is kept between calls.
 */
#include "core/Common/Workspace/SnapshotSelectorSyntax.h"

#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

std::string Fill(std::string_view message, std::string_view shown) {
    std::string text(message);
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, shown);
    return text;
}

} // namespace

std::string SnapshotSelectorSyntax::NormalizeQuoted(std::string_view selector) {
    std::string_view text = TextUtil::TrimView(selector);
    // The size test keeps a lone quote from matching itself as both ends, which would make size()
    // - 2 wrap around.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        text = TextUtil::TrimView(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

ParsedSnapshotSelector SnapshotSelectorSyntax::Parse(std::string_view selector, const SnapshotSelectorRule& rule) {
    using Rule = SnapshotSelectorRule;
    ParsedSnapshotSelector parsed;
    // What the rule shows and looks up, and what it tests for the "@N" form.
    parsed.Text = rule.TrimmedAway == Rule::Trim::WhiteSpaceAndQuotes ? NormalizeQuoted(selector) : std::string(selector);
    const std::string_view tested =
        rule.TrimmedAway == Rule::Trim::WhiteSpace ? TextUtil::TrimView(selector) : std::string_view(parsed.Text);
    if (tested.empty() || tested.front() != '@') return parsed;

    // Under IdText the result goes back unchanged: Form already starts as IdText and Text holds
    // what to look up.
    const auto refuse = [&](Rule::Otherwise otherwise, const char* message) {
        if (otherwise == Rule::Otherwise::Invalid) {
            parsed.Form = ParsedSnapshotSelector::Kind::Invalid;
            parsed.Text = Fill(message, parsed.Text);
        }
        return parsed;
    };
    if (tested.size() == 1) return refuse(rule.LoneAt, rule.LoneAtMessage);
    const auto number = TextUtil::TryParseInt32(tested.substr(1));
    if (!number) return refuse(rule.BadNumber, rule.NotANumberMessage);
    if (*number < 0) return refuse(rule.BadNumber, rule.NegativeMessage);
    parsed.Form = ParsedSnapshotSelector::Kind::Index;
    parsed.Index = *number;
    return parsed;
}

} // namespace kavel
