/*
 * Turns the text log of file system calls into FsCall records and answers questions about single
 * records. ReadFsCallLog walks the bytes once: an op byte, then fields, each written as a space, a
 * decimal length, a colon and that many bytes, then a newline; a 'W' record has its written bytes
 * after that newline. The length prefixes let paths and data hold spaces, colons and newlines.
 * Fields stay text until Number converts one.
 */
#include "tests/support/FsCallLog.h"

#include <fcntl.h>

#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace kavel::test {

// A missing field throws std::runtime_error; text that is no number throws std::invalid_argument
// from std::stoll, and a value too large std::out_of_range.
long long FsCall::Number(std::size_t field) const {
    if (field >= fields.size()) throw std::runtime_error(std::string("a record '") + op + "' lacks a field");
    return std::stoll(fields[field]);
}

bool FsCall::IsBoundary() const {
    switch (op) {
    case 'R': case 'L': case 'U': case 'D': case 'Y': case 'Z': case 'A': return true;
    default: return false;
    }
}

std::string FsCall::Describe() const {
    // A missing field shows as "?", so a short record can still be described; only 'O' needs a
    // number and throws without its flags.
    const auto at = [&](std::size_t field) { return field < fields.size() ? fields[field] : std::string("?"); };
    switch (op) {
    case 'O': {
        const long long flags = Number(1);
        return std::string("open ") + at(0) + ((flags & O_CREAT) != 0 ? " O_CREAT" : "") +
               ((flags & O_EXCL) != 0 ? " O_EXCL" : "") + ((flags & O_TRUNC) != 0 ? " O_TRUNC" : "");
    }
    case 'W': return "write " + at(0) + " " + at(2) + " bytes at " + at(1);
    case 'T': return "truncate " + at(0) + " to " + at(1);
    case 'F': return "fallocate " + at(0) + " mode " + at(1) + " " + at(3) + " bytes at " + at(2);
    case 'R': return "rename " + at(0) + " -> " + at(1) + (at(2) != "0" ? " flags " + at(2) : "");
    case 'L': return "link " + at(0) + " -> " + at(1);
    case 'S': return "symlink " + at(0) + " -> " + at(1);
    case 'U': return "unlink " + at(0);
    case 'D': return "rmdir " + at(0);
    case 'M': return "mkdir " + at(0);
    case 'Y': return "fsync " + at(0);
    case 'Z': return "fdatasync " + at(0);
    case 'H': return "sync_file_range " + at(0);
    case 'A': return "syncfs";
    case 'P': return "mmap shared writable " + at(0);
    case 'X': return "unreplayable " + at(0) + " " + at(1);
    default: return std::string("unknown record '") + op + "'";
    }
}

std::vector<FsCall> ReadFsCallLog(const std::string& path) {
    // No file at path counts as an empty log and gives no calls.
    const std::string text = Exists(path) ? ReadFile(path) : std::string();
    std::vector<FsCall> calls;
    std::size_t at = 0;
    const auto fail = [&](const char* what) {
        throw std::runtime_error(std::string("the call log ") + path + " is damaged at byte " + std::to_string(at) +
                                 ": " + what);
    };
    while (at < text.size()) {
        FsCall call;
        call.op = text[at++];
        while (at < text.size() && text[at] == ' ') {
            // The ++at steps over the space, so at is where the digits begin. For " 3:a/b" the
            // length is 3, the field is "a/b", and at ends just behind it.
            const std::size_t colon = text.find(':', ++at);
            if (colon == std::string::npos) fail("a field without its length");
            const std::size_t length = std::stoull(text.substr(at, colon - at));
            if (colon + 1 + length > text.size()) fail("a field past the end");
            call.fields.push_back(text.substr(colon + 1, length));
            at = colon + 1 + length;
        }
        if (at >= text.size() || text[at] != '\n') fail("a record without its end");
        ++at;
        if (call.op == 'W') {
            // The written bytes must be skipped here, or the next op would be read out of the
            // data.
            const auto length = static_cast<std::size_t>(call.Number(2));
            if (at + length > text.size()) fail("written bytes past the end");
            call.data = text.substr(at, length);
            at += length;
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

} // namespace kavel::test
