#pragma once
// The program's message box: icon, heading, wrapped message, optional collapsible details in a
// monospaced font, one to three footer buttons, Enter and Esc answers and Ctrl+C copying the whole
// message. Shown modally over its owner, or without one application-modal and centred on the
// screen; the caller receives exactly one answer. Every text is shown as plain text.

#include <QDialog>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <memory>
#include <optional>

namespace Ui {
class MessageWindow;
}
class QPushButton;

namespace kavel::gui {

enum class MessageWindowResult : int { OK = 1, Cancel = 2, Yes = 3, No = 4 };
enum class MessageWindowIcon : int { None = 0, Info = 1, Warning = 2, Error = 3, Question = 4 };
enum class MessageWindowButtons : int { OK = 0, OKCancel = 1, YesNo = 2, YesNoCancel = 3 };

struct MessageWindowOptions {
    std::optional<QString> Title;
    std::optional<QString> Message;
    std::optional<QString> Details;
    MessageWindowButtons Buttons = MessageWindowButtons::OK;
    MessageWindowIcon Icon = MessageWindowIcon::Info;
    MessageWindowResult DefaultResult = MessageWindowResult::OK;
    std::optional<MessageWindowResult> CancelResult;

    // The confirmation before a destructive run: Yes and No, the Warning icon, No for Enter, Esc and
    // closing.
    static MessageWindowOptions Confirmation(const QString& title, const QString& message);
};

class MessageWindow : public QDialog {
    Q_OBJECT
public:
    explicit MessageWindow(QWidget* parent = nullptr);
    ~MessageWindow() override;

    // Shows the box over owner (none: application-modal, centred on the screen) and gives the answer
    // when it is known. The window deletes itself once closed. UI thread; each window is shown once.
    QFuture<MessageWindowResult> ShowInternalAsync(QWidget* owner, const MessageWindowOptions& options);

    static MessageWindowResult GetCancelResult(const MessageWindowOptions& options);
    static double GetValidLength(double a, double b, double fallback);
    // The clipboard text of options: title, 36 hyphens, message and, with details, the details.
    static QString BuildClipboardText(const MessageWindowOptions& options);

    bool IsDetailsExpanded() const { return m_expanded; }

signals:
    void Answered(kavel::gui::MessageWindowResult result);

public:
    // Esc and other dialog rejections are close attempts.
    void reject() override { close(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ApplyOptions();
    void ApplyIcon(MessageWindowIcon icon);
    void BuildButtons();
    void ExpandDetails();
    void CollapseDetails();
    void SetDetailsRowHeight(int stretch);
    void SizeToContentHeight();
    void Answer(MessageWindowResult result);
    void CopyAllToClipboardAsync();
    void PostInitialFocus();

    std::unique_ptr<Ui::MessageWindow> m_ui;
    std::optional<MessageWindowOptions> m_options;
    std::optional<QPromise<MessageWindowResult>> m_answer;
    bool m_answered = false;
    bool m_expanded = false;
    bool m_hasRememberedSize = false;
    double m_rememberedWidth = 0;
    double m_rememberedHeight = 0;
    QPushButton* m_cancelButton = nullptr;
};

} // namespace kavel::gui

Q_DECLARE_METATYPE(kavel::gui::MessageWindowResult)
