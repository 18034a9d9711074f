/*
 * Writes an error as a text report into a folder and limits how many reports stay there. Write
 * puts the header lines before the text of DescribeError, creates the file and then runs
 * TryCleanupCrashFiles on the reports with the same prefix. One nowTicks value from the caller
 * serves the file name, the UTC line and the age limit, so these agree. Exceptions met while
 * writing reach the caller, those of the clean-up do not.
 */
#include "core/Common/Fs/CrashReport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/CivilCalendar.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// A tick is 100 ns, so a millisecond has 10,000 of them and a day 86,400,000 times that.
constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kTicksPerDay = 864'000'000'000;

// The date and time of ticks; a time before the year 1 counts as its start.
CivilDateTime ToCivil(std::int64_t ticks) { return CivilCalendar::FromTicks(ticks < 0 ? 0 : ticks); }

std::string Demangle(const char* name) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && demangled != nullptr) ? demangled : name;
    // __cxa_demangle allocates its result with malloc and leaves it to the caller; free accepts
    // the null of a failed call, where the raw name is used.
    std::free(demangled);
    return result;
}

void DescribeInto(std::string& text, std::exception_ptr error, int depth) {
    // Levels 0 to 16 are written and deeper ones left out, which bounds the recursion for long
    // chains of causes.
    if (depth > 16) return;
    try {
        std::rethrow_exception(error);
    } catch (const AggregateError& aggregate) {
        // typeid on a reference to a polymorphic object gives the type that was thrown, not the
        // type named in the handler. This handler must stay ahead of the one for std::exception,
        // which would leave out the inner errors.
        text += Demangle(typeid(aggregate).name()) + ": " + aggregate.what() + "\n";
        int index = 0;
        for (const auto& inner : aggregate.InnerErrors()) {
            text += " ---> (Inner Exception #" + std::to_string(index++) + ") ";
            DescribeInto(text, inner, depth + 1);
        }
        return;
    } catch (const std::exception& exception) {
        text += Demangle(typeid(exception).name()) + ": " + exception.what() + "\n";
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&exception);
            nested != nullptr && nested->nested_ptr()) {
            text += " ---> ";
            DescribeInto(text, nested->nested_ptr(), depth + 1);
        }
        return;
    } catch (...) {
        text += "Unhandled: (an object that is not an exception)\n";
    }
}

std::vector<std::string> ListReports(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> paths;
    for (const auto& entry : posix::ListDirectory(folder)) {
        if (entry.kind == posix::FileKind::Directory) continue;
        // The 4 is the length of ".txt". Without this test prefix and ending could overlap:
        // "a.txt" would match the prefix "a.t".
        if (entry.name.size() < prefix.size() + 4) continue;
        if (!entry.name.starts_with(prefix) || !entry.name.ends_with(".txt")) continue;
        const std::string path = folder + "/" + entry.name;
        // The listing did not settle the kind, so Lstat is asked; an entry without a status is
        // skipped.
        if (entry.kind == posix::FileKind::None) {
            const auto status = posix::Lstat(path);
            if (!status || status->kind == posix::FileKind::Directory) continue;
        }
        paths.push_back(path);
    }
    return paths;
}

} // namespace

std::string CrashReport::CrashFolder() { return posix::UserDataDirectory() + "/crash"; }

std::string CrashReport::Write(const std::string& folder, std::string_view prefix, std::string_view firstLine,
                               std::string_view origin, std::exception_ptr error, std::int64_t nowTicks) {
    posix::MakeDirectories(folder);
    std::uint8_t random[16];
    posix::RandomBytes(random, sizeof random);
    // These two lines set the version 4 and variant bits of a random UUID and leave the other bits
    // random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
    random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
    const std::string guid = TextUtil::ToHexLower(random);
    const std::string path = folder + "/" + std::string(prefix) + FormatCrashStamp(nowTicks) + "-" + guid + ".txt";

    std::string content;
    content.reserve(2048);
    content += std::string(firstLine) + "\r\n";
    content += "UTC: " + FormatRoundTripUtc(nowTicks) + "\r\n";
    content += "Origin: " + std::string(origin) + "\r\n";
    content += "OS: " + posix::OsDescription() + "\r\n";
    content += "Process: x64\r\n";
    content += "\r\n";
    // Lines of the report end with CR LF.
    for (char c : DescribeError(error)) {
        if (c == '\n') content += '\r';
        content += c;
    }

    {
        posix::UniqueFd fd = posix::OpenFile(path, posix::OpenMode::CreateNew, 0644, posix::FollowLinks::No);
        posix::WriteAll(fd.Get(), content.data(), content.size(), path);
    }
    // Runs after the file is written, so the new report counts towards kKeepCount.
    TryCleanupCrashFiles(folder, prefix, kKeepCount, kMaxAgeDays, nowTicks);
    return path;
}

std::string CrashReport::ErrorTypeName(const std::exception& error) { return Demangle(typeid(error).name()); }

std::string CrashReport::DescribeError(std::exception_ptr error) {
    std::string text;
    // Answered here because DescribeInto rethrows the pointer, which must not be null.
    if (!error) return "Unhandled: (no error)\n";
    DescribeInto(text, error, 0);
    return text;
}

// Works in two passes: reports older than the age limit go first, then the oldest of the rest
// until keepCount are left. Each removal has its own try block, so one stubborn file does not keep
// the others from going.
void CrashReport::TryCleanupCrashFiles(const std::string& folder, std::string_view prefix, int keepCount,
                                       int maxAgeDays, std::int64_t nowTicks) noexcept {
    try {
        const std::int64_t cutoff = nowTicks - static_cast<std::int64_t>(maxAgeDays) * kTicksPerDay;
        for (const auto& path : ListReports(folder, prefix)) {
            try {
                const auto status = posix::Lstat(path);
                // A report written exactly at the cutoff stays.
                if (status && status->lastWriteTicks < cutoff) posix::RemoveFile(path);
            } catch (...) {
                // a report that cannot be looked at or removed stays; the count limit below still applies
            }
        }

        // Listed again so that reports removed above do not count against the limit.
        auto remaining = ListReports(folder, prefix);
        // A negative count becomes 0; cast directly, it would turn into a huge number and nothing
        // would be removed.
        const auto keep = static_cast<std::size_t>(std::max(keepCount, 0));
        if (remaining.size() <= keep) return;
        std::vector<std::pair<std::int64_t, std::string>> dated;
        dated.reserve(remaining.size());
        // std::move only casts here; the string is moved when the pair is built, after its time
        // has been read.
        for (auto& path : remaining) dated.emplace_back(SafeGetLastWriteTimeUtc(path), std::move(path));
        // Newest first, so everything from index keep on is surplus: with 12 reports and a limit
        // of 10, indexes 10 and 11 go.
        std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = keep; i < dated.size(); ++i) {
            try {
                posix::RemoveFile(dated[i].second);
            } catch (...) {
                // a report that cannot go stays for the next clean-up
            }
        }
    } catch (...) {
        // The clean-up never fails its caller.
    }
}

std::int64_t CrashReport::SafeGetLastWriteTimeUtc(const std::string& path) noexcept {
    try {
        const auto status = posix::Lstat(path);
        return status ? status->lastWriteTicks : 0;
    } catch (...) {
        // With 0 the file ranks as the oldest, so it is among the first to go when there are too
        // many.
        return 0;
    }
}

std::string CrashReport::FormatRoundTripUtc(std::int64_t ticks) {
    const CivilDateTime t = ToCivil(ticks);
    char buffer[96];
    // Fraction is in ticks and padded to seven digits: half a second is 5,000,000 and prints as
    // ".5000000".
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u.%07lldZ", static_cast<long long>(t.Year),
                  t.Month, t.Day, t.Hour, t.Minute, t.Second, static_cast<long long>(t.Fraction));
    return buffer;
}

std::string CrashReport::FormatCrashStamp(std::int64_t ticks) {
    const CivilDateTime t = ToCivil(ticks);
    char buffer[96];
    // Integer division cuts the fraction to milliseconds: 1,234,567 ticks give "123". Fixed widths
    // with the year first make stamps sort by time as plain text.
    std::snprintf(buffer, sizeof buffer, "%04lld%02u%02u-%02u%02u%02u-%03lld", static_cast<long long>(t.Year), t.Month,
                  t.Day, t.Hour, t.Minute, t.Second, static_cast<long long>(t.Fraction / kTicksPerMillisecond));
    return buffer;
}

} // namespace kavel
