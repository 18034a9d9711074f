/*
 * Decides whether an error means that the machine ran out of something, and words errors as one
 * line for the user. KindOf and Describe both rest on OwnKind, which judges a single error, and on
 * FirstOfInner, which goes into aggregates and wrapped causes when that error alone says nothing.
 * Describe looks for a resource failure first, then for the error's own text, and falls back to an
 * internal error. Named uses both paths to turn a resource failure into a ResourceExhaustedError,
 * whose message later calls pass on as it is.
 */
#include "core/Common/Base/ResourceFailure.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <optional>
#include <utility>
#include <system_error>

#include "core/Common/Base/Errors.h"

namespace kavel {

// Serves IoError, SQLite's system error number and std::system_error alike. A number of 0 falls to
// None, so an error that carries no errno is no resource failure by this route.
ResourceFailure::Kind ResourceFailure::KindOfErrno(int errorNumber) noexcept {
    using Kind = ResourceFailure::Kind;
    switch (errorNumber) {
    case ENOMEM: return Kind::Memory;
    // The limit of the process and that of the whole system share one kind; WhatRanOut looks at
    // the number again to word them apart.
    case EMFILE:
    case ENFILE: return Kind::OpenFiles;
    case ENOSPC:
    case EDQUOT: return Kind::DiskFull;
    case EAGAIN:
    case ENOBUFS: return Kind::SystemLimit;
    default: return Kind::None;
    }
}

namespace {

using Kind = ResourceFailure::Kind;

constexpr int kSqliteNoMem = 7;  // SQLITE_NOMEM

// The error's own kind, an aggregate's not looked into.
Kind OwnKind(const std::exception& error) noexcept {
    // Comes first so that a failure already worded keeps its message and is not worded a second
    // time.
    if (dynamic_cast<const ResourceExhaustedError*>(&error) != nullptr) return Kind::Named;
    if (dynamic_cast<const ThreadStartError*>(&error) != nullptr) return Kind::ThreadStart;
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return Kind::Memory;
    // Stands before the IoError test, so the type alone settles the kind, whatever number the
    // error carries.
    if (dynamic_cast<const DiskFullError*>(&error) != nullptr) return Kind::DiskFull;
    if (const auto* io = dynamic_cast<const IoError*>(&error)) return ResourceFailure::KindOfErrno(io->ErrorNumber());
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error)) {
        if (sqlite->Code() == kSqliteNoMem) return Kind::Memory;
        if (sqlite->IsDiskFull()) return Kind::DiskFull;
        const Kind kind = ResourceFailure::KindOfErrno(sqlite->SystemErrorNumber());
        // Only memory and open files are taken from the system number here. With ENOSPC, for
        // example, a SqliteError that IsDiskFull denies is still None.
        return kind == Kind::Memory || kind == Kind::OpenFiles ? kind : Kind::None;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // std::thread, std::jthread and std::async raise this when no thread can be started.
        if (system->code() == std::errc::resource_unavailable_try_again) return Kind::ThreadStart;
        // The value is an errno only in these two categories; in another one the same number has a
        // different meaning. ENOSPC in the system category gives DiskFull, while EAGAIN has
        // already left as ThreadStart above.
        if (system->code().category() == std::generic_category() ||
            system->code().category() == std::system_category()) {
            return ResourceFailure::KindOfErrno(system->code().value());
        }
    }
    return Kind::None;
}

// The errno behind error, when it carries one.
int ErrnoOf(const std::exception& error) noexcept {
    if (const auto* io = dynamic_cast<const IoError*>(&error)) return io->ErrorNumber();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().value();
    return 0;
}

// What ran out, as the start of a sentence.
std::string WhatRanOut(Kind kind, const std::exception& error) {
    switch (kind) {
    case Kind::Memory: return "Out of memory";
    case Kind::OpenFiles:
        if (ErrnoOf(error) == ENFILE) return "Too many open files in the system";
        if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error);
            sqlite && sqlite->SystemErrorNumber() == ENFILE) {
            return "Too many open files in the system";
        }
        return "Too many open files";
    case Kind::DiskFull: return "The disk is full";
    // OwnKind gives this kind only to an IoError or a std::system_error, and ErrnoOf reads both,
    // so the number is the one that chose the kind.
    case Kind::SystemLimit: return std::strerror(ErrnoOf(error));
    case Kind::ThreadStart:
    case Kind::Named:
    case Kind::None: break;
    }
    return {};
}

// The " ('<path>')" of an IoError whose message is ThrowErrno's "<system's words> : '<path>'".
std::string PathSuffix(const std::exception& error) {
    const auto* io = dynamic_cast<const IoError*>(&error);
    if (io == nullptr || io->ErrorNumber() == 0) return {};
    const std::string_view message = io->what();
    const auto at = message.find(" : '");
    // The closing quote must end the message, so a text that goes on after the path gets no
    // suffix.
    if (at == std::string_view::npos || !message.ends_with('\'')) return {};
    // Skipping three characters drops " : " and keeps the quote: "No space left on device :
    // '/a/b'" gives " ('/a/b')".
    return " (" + std::string(message.substr(at + 3)) + ")";
}

// The answer find gives for the error inner holds, if any.
template <typename Find>
auto AnswerFor(const std::exception_ptr& inner, Find& find) -> decltype(find(std::declval<const std::exception&>())) {
    // std::rethrow_exception must not be given a null pointer.
    if (!inner) return {};
    try {
        std::rethrow_exception(inner);
    } catch (const std::exception& innerError) {
        return find(innerError);
    } catch (...) {
        // an error that is no std::exception carries nothing to find
    }
    return {};
}

// For an aggregate, the first answer find gives for one of its inner errors, in order; for an error
// that wraps its cause (std::throw_with_nested), the answer for the cause; else nothing.
template <typename Find>
auto FirstOfInner(const std::exception& error, Find find) -> decltype(find(error)) {
    if (const auto* aggregate = dynamic_cast<const AggregateError*>(&error)) {
        for (const auto& inner : aggregate->InnerErrors()) {
            // An empty answer moves the search on to the next inner error, so find has to return
            // something that tests false when it found nothing.
            if (auto found = AnswerFor(inner, find)) return found;
        }
    }
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
        // The pointer is null when the wrapper was thrown with no exception being handled;
        // AnswerFor then gives nothing.
        if (auto found = AnswerFor(nested->nested_ptr(), find)) return found;
    }
    return {};
}

// " while <doing>", or nothing when doing is empty.
std::string While(std::string_view doing) { return doing.empty() ? std::string() : " while " + std::string(doing); }

// The line of a resource failure in error (an aggregate's first), or nothing.
std::optional<std::string> DescribeResource(const std::exception& error, std::string_view doing) {
    switch (OwnKind(error)) {
    case Kind::Named:
        // The phrase in doing is ignored here, because the message already says what was being
        // done.
        return std::string(error.what());
    case Kind::DiskFull:
    case Kind::OpenFiles:
        // SQLite's text names the database and the cause (the disk is full, too many open files).
        if (dynamic_cast<const SqliteError*>(&error) != nullptr) return std::string(error.what());
        [[fallthrough]];
    case Kind::Memory:
    case Kind::SystemLimit:
        return WhatRanOut(OwnKind(error), error) + While(doing) + PathSuffix(error) + ".";
    case Kind::ThreadStart:
        if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
            // A ThreadStartError is built only for its wording, so both forms of this failure read
            // the same.
            return ThreadStartError(system->code().value()).what();
        }
        return std::string(error.what());  // a ThreadStartError words itself
    case Kind::None:
        break;
    }
    // The caller's doing goes down unchanged: a bad_alloc inside an aggregate described with
    // "saving" gives "Out of memory while saving.". The lambda calls back into this function, so
    // nested aggregates are searched to any depth.
    return FirstOfInner(error, [doing](const std::exception& inner) { return DescribeResource(inner, doing); });
}

// The library's text of a fault of the program, when it names no type ("std::bad_cast",
// "bad_function_call"); else nothing.
std::optional<std::string> LibraryDetail(const std::exception& error) {
    // The message comes from the code because what() may name the library type, which the test
    // below would reject.
    if (const auto* future = dynamic_cast<const std::future_error*>(&error)) return future->code().message();
    const std::string_view text = error.what();
    // A text without a space is taken for a bare name: "stoi" is left out, while "bad optional
    // access" is kept.
    if (text.empty() || text.find("std::") != std::string_view::npos || text.find(' ') == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text);
}

std::string DescribeAny(const std::exception& error, std::string_view doing) {
    // Has to precede the other cases: a resource failure found inside an aggregate or a wrapper is
    // reported in place of the outer error's own text.
    if (auto line = DescribeResource(error, doing)) return *line;
    if (dynamic_cast<const KavelError*>(&error) != nullptr) return error.what();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        std::string path;
        const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
        // Only the first path is shown, so an error about two paths names just that one.
        if (fs != nullptr && !fs->path1().empty()) path = " ('" + fs->path1().string() + "')";
        return system->code().message() + While(doing) + path + ".";
    }
    const auto detail = LibraryDetail(error);
    return "Internal error" + While(doing) + (detail ? " (" + *detail + ")" : std::string()) + ".";
}

} // namespace

// Judges the error itself before anything inside it, then calls itself for inner errors, so a
// cause wrapped several times is still found.
ResourceFailure::Kind ResourceFailure::KindOf(const std::exception& error) noexcept {
    const Kind own = OwnKind(error);
    if (own != Kind::None) return own;
    const auto inner = FirstOfInner(error, [](const std::exception& innerError) -> std::optional<Kind> {
        const Kind kind = KindOf(innerError);
        // None has to become an empty optional. An optional holding Kind::None would test true in
        // FirstOfInner and end the search before the later inner errors were seen.
        return kind == Kind::None ? std::nullopt : std::optional<Kind>(kind);
    });
    return inner.value_or(Kind::None);
}

std::string ResourceFailure::Describe(const std::exception& error, std::string_view doing) {
    return DescribeAny(error, doing);
}

// The pointer must not be null, since std::rethrow_exception requires an exception; Named, in
// contrast, accepts null.
std::string ResourceFailure::Describe(const std::exception_ptr& error, std::string_view doing) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return DescribeAny(exception, doing);
    } catch (...) {
        return "Internal error" + While(doing) + ".";
    }
}

std::string ResourceFailure::Describe(const std::exception& error, std::string_view doing, std::string_view subject) {
    // The joined phrase is a temporary that lives until DescribeAny returns, and the result holds
    // its own copy of the text.
    return DescribeAny(error, std::string(doing) + " '" + std::string(subject) + "'");
}

std::string ResourceFailure::Describe(const std::exception& error) { return DescribeAny(error, {}); }

std::exception_ptr ResourceFailure::Named(const std::exception_ptr& error, std::string_view doing) {
    if (!error) return error;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        const Kind kind = KindOf(exception);
        // Returning the same pointer keeps the error's type and content for the caller. It also
        // keeps the innermost phrase: an error named with "hashing" in a worker and named again
        // with "saving" still says "hashing".
        if (kind == Kind::None || kind == Kind::Named) return error;
        // From here on only the text is left; the original type and its errno do not travel with
        // the new error.
        return std::make_exception_ptr(ResourceExhaustedError(Describe(exception, doing)));
    } catch (...) {
        return error;
    }
}

void ResourceFailure::RethrowNamed(std::string_view doing) {
    // Outside a catch block std::current_exception is null, Named hands the null back, and
    // std::rethrow_exception must not receive it.
    std::rethrow_exception(Named(std::current_exception(), doing));
}

} // namespace kavel
