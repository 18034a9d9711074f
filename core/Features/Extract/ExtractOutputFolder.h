#pragma once
// The output folder of one extract. Before anything is written there it must be absolute, lie
// outside every .kavel folder (by its text and by its real location; this workspace's or another
// workspace's), be empty or missing, and not be a symbolic link to nothing; a path the file system
// cannot name (a name or the whole path too long) is malformed. Then it is made. On every way out
// but a completed extract, a folder the run created is removed whole and a folder that existed
// before is emptied (it stays); links are never followed. Once the extract completed, it tells
// which of the requested paths it holds.

#include <string>

#include "core/Features/Cas/ManifestDb/ManifestDbSelection.h"
#include "core/Features/Extract/ExtractFoundPaths.h"

namespace kavel {

enum class ExtractOutputRefusal {
    None,
    InvalidPath,   // the path is malformed; Detail() holds the error's message
    UnderKavel,    // Detail() holds the .kavel folder it lies in
    DanglingLink,  // what a link to nothing stands for cannot be made here, and the link itself is the user's
    NotEmpty,      // a folder that holds something, or anything but a folder
    NotCreated,    // making it failed; Detail() holds the error's message
};

class ExtractOutputFolder {
public:
    // Checks typedOutput (a relative path is taken from the current folder) as the output of an
    // extract from the workspace at workspaceRoot, and makes it when it passes. A refusal leaves
    // the file system as it was. Errors other than a refusal propagate.
    ExtractOutputFolder(const std::string& workspaceRoot, const std::string& typedOutput);
    // Abort() unless MarkCompleted() was called.
    ~ExtractOutputFolder();
    ExtractOutputFolder(const ExtractOutputFolder&) = delete;
    ExtractOutputFolder& operator=(const ExtractOutputFolder&) = delete;

    ExtractOutputRefusal Refusal() const noexcept { return m_refusal; }
    const std::string& Detail() const noexcept { return m_detail; }
    // The folder, absolute and normalised (empty for a malformed path).
    const std::string& Path() const noexcept { return m_path; }

    // The extract completed: the folder and what it holds stay.
    void MarkCompleted() noexcept { m_completed = true; }
    // Removes the folder made for the run, or empties the one that stood there; a later call does
    // nothing more. Never throws: what cannot be removed stays.
    void Abort() noexcept;

    // Which paths of requested (the selection the extract read) the folder holds.
    ExtractFoundPaths FindRequested(const ManifestDbSelection& requested) const;

private:
    ExtractOutputRefusal m_refusal = ExtractOutputRefusal::None;
    std::string m_detail;
    std::string m_path;
    bool m_made = false;           // it passed and was made: Abort has a folder to undo
    bool m_createdByRun = false;   // it did not exist before
    bool m_completed = false;
};

} // namespace kavel
