/*
 * Sorts an exception into a few kinds of resource failure and words it as one line for the user.
 * OwnKind judges the error by itself; KindOf and DescribeResource then recurse through
 * FirstOfInner, so nested aggregates are searched depth first and in order. DescribeAny tries the
 * resource wording first, then kavel's own message, then the system's, and last an internal error.
 * Named puts the wording into a ResourceExhaustedError, which OwnKind recognises later, so a
 * failure is worded once.
 */
#include "core/Common/ResourceFailure.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <optional>
#include <system_error>

#include "core/Common/Errors.h"

namespace kavel {

namespace {

using Kind = ResourceFailure::Kind;

Kind KindOfErrno(int errorNumber) noexcept {
    if (errorNumber == ENOMEM) return Kind::Memory;
    if (errorNumber == EMFILE || errorNumber == ENFILE) return Kind::OpenFiles;
    return Kind::None;
}

// The error's own kind, an aggregate's not looked into.
Kind OwnKind(const std::exception& error) noexcept {
    // The types that carry their own wording are tested before the general ones, so such an error
    // keeps its kind even if it also matches a later test.
    if (dynamic_cast<const ResourceExhaustedError*>(&error) != nullptr) return Kind::Named;
    if (dynamic_cast<const ThreadStartError*>(&error) != nullptr) return Kind::ThreadStart;
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return Kind::Memory;
    if (const auto* io = dynamic_cast<const IoError*>(&error)) return KindOfErrno(io->ErrorNumber());
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // std::thread, std::jthread and std::async raise this when no thread can be started.
        if (system->code() == std::errc::resource_unavailable_try_again) return Kind::ThreadStart;
        // The value is an errno only in these two categories. In another one the same number means
        // something else, so it ends as None.
        if (system->code().category() == std::generic_category() ||
            system->code().category() == std::system_category()) {
            return KindOfErrno(system->code().value());
        }
    }
    return Kind::None;
}

// The " ('<path>')" of an IoError whose message is ThrowErrno's "<system's words> : '<path>'".
std::string PathSuffix(const std::exception& error) {
    const auto* io = dynamic_cast<const IoError*>(&error);
    if (io == nullptr || io->ErrorNumber() == 0) return {};
    const std::string_view message = io->what();
    const std::string prefix = std::string(std::strerror(io->ErrorNumber())) + " : '";
    if (!message.starts_with(prefix) || !message.ends_with('\'')) return {};
    // Starting one character before the end of the prefix keeps the opening quote: "Too many open
    // files : '/a/b'" gives " ('/a/b')".
    return " (" + std::string(message.substr(prefix.size() - 1)) + ")";
}

// For an aggregate, the first answer find gives for one of its inner errors, in order; else nothing.
template <typename Find>
auto FirstOfInner(const std::exception& error, Find find) -> decltype(find(error)) {
    const auto* aggregate = dynamic_cast<const AggregateError*>(&error);
    if (aggregate == nullptr) return {};
    for (const auto& inner : aggregate->InnerErrors()) {
        // Rethrowing a null exception_ptr is undefined, so empty entries are passed over.
        if (!inner) continue;
        try {
            std::rethrow_exception(inner);
        } catch (const std::exception& innerError) {
            if (auto found = find(innerError)) return found;
        } catch (...) {
        }
    }
    return {};
}

// " while <doing>", or nothing when doing is empty.
std::string While(std::string_view doing) { return doing.empty() ? std::string() : " while " + std::string(doing); }

// The line of a resource failure in error (an aggregate's first), or nothing.
std::optional<std::string> DescribeResource(const std::exception& error, std::string_view doing) {
    switch (OwnKind(error)) {
    case Kind::Named:
        return std::string(error.what());
    case Kind::Memory:
        return "Out of memory" + While(doing) + PathSuffix(error) + ".";
    case Kind::OpenFiles:
        return "Too many open files" + While(doing) + PathSuffix(error) + ".";
    case Kind::ThreadStart:
        if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
            // A plain system_error borrows the wording of a ThreadStartError built from its code,
            // so both sources read the same. The text is copied into the result before the
            // temporary error is destroyed.
            return ThreadStartError(system->code().value()).what();
        }
        return std::string(error.what());  // a ThreadStartError words itself
    case Kind::None:
        break;
    }
    return FirstOfInner(error, [doing](const std::exception& inner) { return DescribeResource(inner, doing); });
}

// The library's text of a fault of the program, when it names no type ("std::bad_cast",
// "bad_function_call"); else nothing.
std::optional<std::string> LibraryDetail(const std::exception& error) {
    if (const auto* future = dynamic_cast<const std::future_error*>(&error)) return future->code().message();
    const std::string_view text = error.what();
    // A text needs a space to count as a message, so a lone word such as "stoi" is left out as
    // well.
    if (text.empty() || text.find("std::") != std::string_view::npos || text.find(' ') == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text);
}

std::string DescribeAny(const std::exception& error, std::string_view doing) {
    // This must come before the system_error branch, which would otherwise word an EMFILE or
    // ENOMEM in the system's terms.
    if (auto line = DescribeResource(error, doing)) return *line;
    if (dynamic_cast<const KavelError*>(&error) != nullptr) return error.what();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        std::string path;
        const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
        if (fs != nullptr && !fs->path1().empty()) path = " ('" + fs->path1().string() + "')";
        return system->code().message() + While(doing) + path + ".";
    }
    const auto detail = LibraryDetail(error);
    return "Internal error" + While(doing) + (detail ? " (" + *detail + ")" : std::string()) + ".";
}

} // namespace

ResourceFailure::Kind ResourceFailure::KindOf(const std::exception& error) noexcept {
    const Kind own = OwnKind(error);
    if (own != Kind::None) return own;
    const auto inner = FirstOfInner(error, [](const std::exception& innerError) -> std::optional<Kind> {
        const Kind kind = KindOf(innerError);
        // An optional holding None would still test true and end the search at the first inner
        // error. With nullopt, FirstOfInner goes on to the next one.
        return kind == Kind::None ? std::nullopt : std::optional<Kind>(kind);
    });
    return inner.value_or(Kind::None);
}

std::string ResourceFailure::Describe(const std::exception& error, std::string_view doing) {
    return DescribeAny(error, doing);
}

std::string ResourceFailure::Describe(const std::exception_ptr& error, std::string_view doing) {
    try {
        // The pointer must hold an exception here, as rethrow_exception requires.
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return DescribeAny(exception, doing);
    } catch (...) {
        return "Internal error" + While(doing) + ".";
    }
}

std::string ResourceFailure::Describe(const std::exception& error) { return DescribeAny(error, {}); }

std::exception_ptr ResourceFailure::Named(const std::exception_ptr& error, std::string_view doing) {
    if (!error) return error;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        const Kind kind = KindOf(exception);
        // Handing back the same pointer keeps the error's type for handlers further up, and an
        // error named by an inner call keeps that call's phrase.
        if (kind == Kind::None || kind == Kind::Named) return error;
        // An aggregate is replaced as a whole: the new error carries the line of its first
        // resource failure, and the other inner errors are not passed on.
        return std::make_exception_ptr(ResourceExhaustedError(Describe(exception, doing)));
    } catch (...) {
        return error;
    }
}

void ResourceFailure::RethrowNamed(std::string_view doing) {
    std::rethrow_exception(Named(std::current_exception(), doing));
}

} // namespace kavel
