#include "core/Features/Notes/NoteService.h"

#include <cstdint>

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/RandomHex.h"
#include "core/Common/TextUtil.h"

namespace kavel {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

void ValidateNotePath(const std::string& notePath) {
    if (TextUtil::IsBlank(notePath)) throw ArgumentError("notePath is required", "notePath");
}

std::string ParentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void EnsureParentDirectory(const std::string& path) {
    std::string parent = ParentOf(path);
    if (!parent.empty()) posix::MakeDirectories(parent);
}

bool FileExists(const std::string& path) {
    auto status = posix::Lstat(path);
    return status && status->kind != posix::FileKind::Directory;
}

std::string Utf32ToUtf8(std::string_view bytes, bool bigEndian) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])); };
        std::uint32_t cp = bigEndian ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3))
                                     : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
        TextUtil::AppendUtf8(out, static_cast<char32_t>(cp));
    }
    if (bytes.size() % 4 != 0) TextUtil::AppendUtf8(out, TextUtil::kReplacementCharacter);
    return out;
}

std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        units.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    std::string out = TextUtil::Utf16ToUtf8(units);
    if (bytes.size() % 2 != 0) TextUtil::AppendUtf8(out, TextUtil::kReplacementCharacter);
    return out;
}

} // namespace

std::string NoteService::DecodeText(std::string_view bytes) {
    if (bytes.starts_with(kUtf8Bom)) return std::string(bytes.substr(3));
    if (bytes.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return Utf32ToUtf8(bytes.substr(4), false);
    if (bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return Utf32ToUtf8(bytes.substr(4), true);
    if (bytes.starts_with("\xFF\xFE")) return Utf16BytesToUtf8(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return Utf16BytesToUtf8(bytes.substr(2), true);
    return std::string(bytes);
}

std::string NoteService::NormalizeToLf(std::string_view text) {
    if (text.find('\r') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out.push_back('\n');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string NoteService::NormalizeToCrLf(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void NoteService::AtomicWriteAllText(const std::string& targetPath, std::string_view bytes,
                                     const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    std::string folder = ParentOf(targetPath);
    if (folder.empty()) folder = ".";
    const std::string tempPath = folder + "/." + FileNameOf(targetPath) + "." + RandomHex::Create32() + ".tmp";
    bool created = false;
    try {
        {
            posix::UniqueFd fd = posix::OpenFile(tempPath, posix::OpenMode::CreateNew, 0644, posix::FollowLinks::No);
            created = true;
            posix::WriteAll(fd.Get(), bytes.data(), bytes.size(), tempPath);
            posix::Fsync(fd.Get(), tempPath);
        }
        token.ThrowIfCancellationRequested();
        posix::RenameReplace(tempPath, targetPath);
        created = false;
        posix::FsyncDirectory(folder);
    } catch (...) {
        if (created) {
            try {
                posix::RemoveFile(tempPath);
            } catch (...) {
            }
        }
        throw;
    }
}

bool NoteService::Ensure(const std::string& notePath, bool writeBom, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    EnsureParentDirectory(notePath);
    if (posix::Lstat(notePath)) return false;
    posix::UniqueFd fd = posix::OpenFile(notePath, posix::OpenMode::CreateNew, 0644, posix::FollowLinks::No);
    if (writeBom) posix::WriteAll(fd.Get(), kUtf8Bom.data(), kUtf8Bom.size(), notePath);
    return true;
}

std::optional<std::string> NoteService::Write(const std::string& notePath, const std::optional<WriteOptions>& options,
                                              const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    const WriteOptions opt = options.value_or(WriteOptions{});
    const bool hasFromFile = opt.FromFile && !opt.FromFile->empty();
    if (opt.Text && hasFromFile) throw ArgumentError("Specify either Text or FromFile, not both.", "opt");

    std::optional<std::string> text;
    if (hasFromFile) {
        auto status = posix::Stat(*opt.FromFile);
        if (!status || status->kind == posix::FileKind::Directory) throw FileNotFoundError("content file not found");
        text = DecodeText(posix::ReadAllText(*opt.FromFile));
    } else {
        text = opt.Text;
    }
    if (!text) return std::nullopt;

    std::string normalized =
        opt.KeepLineEnds ? std::move(*text) : opt.UseCrLf ? NormalizeToCrLf(*text) : NormalizeToLf(*text);
    EnsureParentDirectory(notePath);
    if (!opt.Overwrite && FileExists(notePath)) throw IoError("note already exists: " + notePath);

    std::string bytes;
    if (opt.EnsureUtf8Bom) bytes.append(kUtf8Bom);
    bytes += normalized;
    AtomicWriteAllText(notePath, bytes, token);
    return notePath;
}

void NoteService::Clear(const std::string& notePath, bool writeBom, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    EnsureParentDirectory(notePath);
    AtomicWriteAllText(notePath, writeBom ? kUtf8Bom : std::string_view(), token);
}

std::optional<std::string> NoteService::Read(const std::string& notePath, const CancellationToken& token) const {
    token.ThrowIfCancellationRequested();
    ValidateNotePath(notePath);
    auto bytes = posix::TryReadAllText(notePath, posix::FollowLinks::No);
    if (!bytes) return std::nullopt;
    return DecodeText(*bytes);
}

} // namespace kavel
