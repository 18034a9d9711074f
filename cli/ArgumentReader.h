#pragma once
// Reads the arguments of one command left to right, the way every command's options work: option
// words compare ignoring ASCII case; a value-taking option takes the next argument unchanged (even
// one that begins with '-'), and given twice keeps the later value. Reading stops at the first
// problem, whose message line is kept for the command to print.
//
//   ArgumentReader reader(args);
//   while (reader.Next()) {
//       if (reader.Is("--full")) full = true;
//       else if (reader.Is("--space")) reader.TakeValue(space, "Error: --space requires a value.");
//       else reader.Fail("Error: Unknown argument '" + reader.Current() + "'.");
//   }
//   if (reader.Error()) ...

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::cli {

class ArgumentReader {
public:
    explicit ArgumentReader(const std::vector<std::string>& args) : m_args(args) {}

    // Moves to the next argument; false at the end, or once a problem was recorded.
    bool Next();
    // The argument moved to.
    const std::string& Current() const { return m_args[m_index]; }
    // Whether the current argument is the option word, ignoring ASCII case.
    bool Is(std::string_view option) const;

    // The next argument as the current option's value; records missingMessage and gives nothing
    // when there is none.
    std::optional<std::string> Value(std::string_view missingMessage);
    // Value stored into target; false (with the problem recorded) when it is missing.
    bool TakeValue(std::optional<std::string>& target, std::string_view missingMessage);
    // Value appended to target (options that may be repeated).
    bool AppendValue(std::vector<std::string>& target, std::string_view missingMessage);
    // Value read as an integer above 0 into target; invalidMessage when it is not one.
    bool TakePositiveInt(std::optional<int>& target, std::string_view missingMessage, std::string_view invalidMessage);

    // Records the problem (the first one stays) and ends the reading.
    void Fail(std::string message);
    const std::optional<std::string>& Error() const { return m_error; }

private:
    const std::vector<std::string>& m_args;
    std::size_t m_index = 0;
    bool m_started = false;
    std::optional<std::string> m_error;
};

} // namespace kavel::cli
