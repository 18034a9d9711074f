#pragma once
// What the workspace actions and the commands controller ask of the screen and the desktop, behind
// three seams that tests replace by scripted fakes: the dialogs (owner window, message windows and
// the progress window of a run), the file and folder pickers, and the shell opener.

#include <QFuture>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/Common/Base/Errors.h"
#include "gui/Commands/ICommandService.h"
#include "gui/Views/Widgets/MessageWindow.h"

class QWidget;

namespace kavel::gui {

class ProgressWindow;

class IActionDialogs {
public:
    virtual ~IActionDialogs() = default;
    // The window that contains control; for no control, the desktop program's main window when
    // there is one; otherwise none.
    virtual QWidget* GetOwnerWindow(QWidget* control) = 0;
    // Shows a message box over owner (none: the ownerless, application-modal box) and gives the
    // answer once the user has given it.
    virtual QFuture<MessageWindowResult> ShowAsync(QWidget* owner, MessageWindowOptions options) = 0;
    // Creates the progress window of one run, titled title, and shows it without blocking (owned by
    // owner when there is one). The window deletes itself when closed.
    virtual ProgressWindow* ShowProgress(QWidget* owner, const QString& title) = 0;
};

class IShellOpener {
public:
    virtual ~IShellOpener() = default;
    // Opens an absolute path with the desktop's default application and does not wait for it.
    // Throws ProcessStartError when the opener cannot be started, ArgumentError for a relative path.
    virtual void Open(const QString& absolutePath) = 0;
};

class IWorkspacePicker {
public:
    virtual ~IWorkspacePicker() = default;
    // False when host has no window to show pickers over.
    virtual bool IsAvailable(QWidget* host) = 0;
    // The chosen folder, or none when the user chose nothing. A failure to open fails the future.
    virtual QFuture<std::optional<QString>> PickFolderAsync(QWidget* host, QString title) = 0;
    // The chosen files or folders (several allowed), in the picker's order; empty when none.
    virtual QFuture<QStringList> PickFilesAsync(QWidget* host, QString title, QString startFolder) = 0;
    virtual QFuture<QStringList> PickFoldersAsync(QWidget* host, QString title, QString startFolder) = 0;
};

struct ActionSeams {
    std::shared_ptr<IActionDialogs> Dialogs;
    std::shared_ptr<IWorkspacePicker> Picker;
    std::shared_ptr<IShellOpener> Shell;

    // The real ones: message and progress windows, Qt's pickers, xdg-open.
    static ActionSeams Default();
};

// xdg-open, found on the search path and started detached with the path as its one argument.
class XdgShellOpener final : public IShellOpener {
public:
    void Open(const QString& absolutePath) override;
};

} // namespace kavel::gui
