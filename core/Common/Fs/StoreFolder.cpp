/*
 * Maps relative object paths to files below one root folder and opens, probes or removes them
 * without following links. Each operation opens the root afresh through OpenRoot and goes on from
 * that descriptor, so no state but the root's path is kept between calls. Readers and writers part
 * ways in OpenRoot: a link at the root throws for writers, while readers get a flag that they must
 * check to tell it from a missing folder. Removal goes through OpenFolderForWrite and so shares
 * the writers' checks.
 */
#include "core/Common/Fs/StoreFolder.h"

#include <cerrno>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"

namespace kavel {

// "/s/cas//" becomes "/s/cas". The size test keeps "/" from becoming empty; RelativeOf counts on
// there being no other trailing slash.
StoreFolder::StoreFolder(std::string root) : m_root(std::move(root)) {
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
}

std::string StoreFolder::PathOf(std::string_view relative) const {
    if (relative.empty()) return m_root;
    std::string path = m_root;
    // A root of "/" already ends in the separator, so "x" gives "/x" and not "//x".
    if (path.empty() || path.back() != '/') path += '/';
    path.append(relative);
    return path;
}

std::optional<std::string> StoreFolder::RelativeOf(std::string_view path) const {
    // For root "/s/cas" the prefix is 7, so "/s/cas/8E/x" gives "8E/x". The root itself, with or
    // without a final slash, is too short and gives nothing. The comparison is of text only; "."
    // and ".." are not resolved.
    const std::size_t prefix = m_root == "/" ? 1 : m_root.size() + 1;
    if (path.size() <= prefix || path.substr(0, m_root.size()) != m_root) return std::nullopt;
    // Keeps out siblings that share the root's text: "/s/cas2/x" has '2' where the separator must
    // be. The length check above makes this index valid.
    if (m_root != "/" && path[m_root.size()] != '/') return std::nullopt;
    return std::string(path.substr(prefix));
}

std::pair<std::string_view, std::string_view> StoreFolder::SplitRelative(std::string_view relative) {
    const std::size_t slash = relative.find_last_of('/');
    // A name without a slash gets an empty folder part, which OpenFolderForWrite takes as the
    // root. The parts are views into the caller's text and must not outlive it.
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

void StoreFolder::MakeFolder(const std::string& path, const std::function<void(const std::string&)>& onCreated) {
    const std::string parent = PathText::GetDirectoryName(path);
    // Ends the recursion: with no parent left to make, the error goes to the caller.
    const bool parentIsTop = parent.empty() || parent == path || parent == "/";
    try {
        if (posix::MakeDirectory(path) && onCreated) onCreated(parent);
        return;
    } catch (const FileNotFoundError&) {
        if (parentIsTop) throw;
    } catch (const DirectoryNotFoundError&) {
        if (parentIsTop) throw;
    }
    // A parent is missing: make it first (reporting its own parent), then this folder.
    MakeFolder(parent, onCreated);
    // Reports run from the top down: for /w/.kavel/store/cas with .kavel missing, onCreated gets
    // /w, /w/.kavel and /w/.kavel/store. A folder that another process made meanwhile is not
    // reported.
    if (posix::MakeDirectory(path) && onCreated) onCreated(parent);
}

void StoreFolder::ThrowBlocked(std::string_view relative) const {
    throw IoError(posix::UnsafeLinkMessage(PathOf(relative)));
}

std::optional<posix::UniqueFd> StoreFolder::OpenRoot(bool forWrite, bool* linkMet) const {
    posix::BeneathKind kind = posix::BeneathKind::Missing;
    auto fd = posix::OpenFolderPathNoFollow(m_root, kind);
    // An empty result with linkMet untouched means missing, so callers start the flag at false.
    if (fd || kind == posix::BeneathKind::Missing) return fd;
    if (forWrite) ThrowBlocked({});
    if (linkMet) *linkMet = true;
    return std::nullopt;
}

posix::BeneathEntry StoreFolder::Probe(std::string_view relative) const {
    bool linkMet = false;
    const auto root = OpenRoot(false, &linkMet);
    if (!root) {
        posix::BeneathEntry entry;
        if (linkMet) entry.kind = posix::BeneathKind::Link;
        return entry;
    }
    return posix::ProbeBeneath(root->Get(), relative, PathOf(relative));
}

std::optional<posix::UniqueFd> StoreFolder::TryOpenForRead(std::string_view relative) const {
    bool linkMet = false;
    const auto root = OpenRoot(false, &linkMet);
    // Must come before the test for a missing root, or a link at the root would be taken for an
    // absent object instead of a damaged one.
    if (linkMet) throw IoError(posix::NotRegularFileMessage(PathOf(relative)));
    if (!root) return std::nullopt;
    return posix::TryOpenRegularBeneath(root->Get(), relative, PathOf(relative));
}

posix::UniqueFd StoreFolder::OpenForRead(std::string_view relative) const {
    auto fd = TryOpenForRead(relative);
    if (!fd) posix::ThrowErrno(ENOENT, PathOf(relative));
    return std::move(*fd);
}

bool StoreFolder::ObjectPresentForWrite(std::string_view relative) const {
    const auto root = OpenRoot(true);
    if (!root) return false;
    const posix::BeneathEntry entry = posix::ProbeBeneath(root->Get(), relative, PathOf(relative));
    switch (entry.kind) {
    case posix::BeneathKind::Missing: return false;
    case posix::BeneathKind::Regular: return true;
    // The offending part may be a fan-out folder above the object, so the message names that one.
    // ThrowBlocked does not return, hence no break here or below.
    case posix::BeneathKind::Link: ThrowBlocked(entry.offending);
    default: ThrowBlocked(relative);
    }
}

std::optional<posix::UniqueFd> StoreFolder::OpenFolderForWrite(
    std::string_view relativeFolder, bool create, const std::function<void(const std::string&)>& onCreated) const {
    auto root = OpenRoot(true);
    if (!root) {
        if (!create) return std::nullopt;
        MakeFolder(m_root, onCreated);
        // MakeFolder works by path, so the root is opened again without following a link; one that
        // has taken its place is refused here.
        root = OpenRoot(true);
        if (!root) posix::ThrowErrno(ENOENT, m_root, true);
    }
    if (!create) {
        // Missing folders on the way: nothing (no write will go there).
        const posix::BeneathEntry entry = posix::ProbeBeneath(root->Get(), relativeFolder, PathOf(relativeFolder));
        if (entry.kind == posix::BeneathKind::Missing) return std::nullopt;
        if (entry.kind == posix::BeneathKind::Link) ThrowBlocked(entry.offending);
        if (entry.kind != posix::BeneathKind::Directory) ThrowBlocked(relativeFolder);
    }
    return posix::OpenFolderBeneath(root->Get(), m_root, relativeFolder, create, onCreated);
}

bool StoreFolder::RemoveObject(std::string_view relative) const {
    const auto [folder, name] = SplitRelative(relative);
    // Without create, removing an object never makes folders; a missing fan-out folder just means
    // that nothing was there.
    const auto parent = OpenFolderForWrite(folder, false);
    if (!parent) return false;
    return posix::UnlinkAt(parent->Get(), std::string(name), false, PathOf(relative));
}

void StoreFolder::TryRemoveFile(std::string_view path) const noexcept {
    try {
        // A path that is not below the root has no relative part and is left alone.
        if (const auto relative = RelativeOf(path)) RemoveObject(*relative);
    } catch (...) {
        // noexcept by contract: callers remove files whose rows are gone, so one that stays is unreferenced
    }
}

} // namespace kavel
