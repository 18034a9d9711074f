/*
 * Takes a message box from its options to a single answer. ShowInternalAsync() stores the options,
 * starts the promise, fills and sizes the window and shows it. From then on a footer button, a key
 * caught by the event filter, a close or the destructor leads to Answer(). The first of these
 * counts, since m_answered turns the later ones away. The height is fixed to the content while the
 * details are collapsed and free to grow while they are expanded.
 */
#include "gui/Views/Widgets/MessageWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cmath>

#include "gui/Styles/Icons.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/Theme.h"
#include "ui_MessageWindow.h"

namespace kavel::gui {

namespace {

constexpr int kMinWidth = 520;

// Whitespace counts as no text, so details of spaces or line breaks show no details button and add
// nothing to the clipboard.
bool IsBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

struct ButtonSpec {
    const char* caption;
    MessageWindowResult result;
};

// The order here is the order of the buttons in the footer. Each caption also forms its button's
// object name, "Yes" becoming "YesButton".
std::vector<ButtonSpec> ButtonsOf(MessageWindowButtons buttons) {
    switch (buttons) {
    case MessageWindowButtons::OK: return {{"OK", MessageWindowResult::OK}};
    case MessageWindowButtons::OKCancel: return {{"OK", MessageWindowResult::OK}, {"Cancel", MessageWindowResult::Cancel}};
    case MessageWindowButtons::YesNo: return {{"Yes", MessageWindowResult::Yes}, {"No", MessageWindowResult::No}};
    case MessageWindowButtons::YesNoCancel:
        return {{"Yes", MessageWindowResult::Yes}, {"No", MessageWindowResult::No},
                {"Cancel", MessageWindowResult::Cancel}};
    }
    return {};
}

} // namespace

MessageWindowOptions MessageWindowOptions::Confirmation(const QString& title, const QString& message) {
    MessageWindowOptions options;
    options.Title = title;
    options.Message = message;
    options.Buttons = MessageWindowButtons::YesNo;
    options.Icon = MessageWindowIcon::Warning;
    // Left alone, DefaultResult would stay OK, and Enter would give a result that neither Yes nor
    // No stands for.
    options.DefaultResult = MessageWindowResult::No;
    options.CancelResult = MessageWindowResult::No;
    return options;
}

MessageWindow::MessageWindow(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::MessageWindow>()) {
    m_ui->setupUi(this);
    // The toggle is sized by its chevron and label.
    m_ui->DetailsButton->setMinimumSize(m_ui->DetailsButton->layout()->sizeHint());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    // Enter belongs to the event filter, so the toggle must not act as a default button.
    m_ui->DetailsButton->setAutoDefault(false);
    m_ui->DetailsButton->setDefault(false);
    SetWidgetOpacity(m_ui->MessageText, 0.95);
    m_ui->DetailsButton->setVisible(false);
    m_ui->DetailsFrame->setVisible(false);
    connect(m_ui->DetailsButton, &QPushButton::clicked, this, [this] {
        if (m_expanded) {
            CollapseDetails();
        } else {
            ExpandDetails();
        }
    });
    // Enter, Esc and Ctrl+C are answered for the whole window, also when a child took the key.
    qApp->installEventFilter(this);
}

// The answer must come before m_answer is destroyed: a QPromise destroyed unfinished cancels its
// future, and the caller would get no result.
MessageWindow::~MessageWindow() {
    qApp->removeEventFilter(this);
    // A window destroyed unanswered (its owner closed it) still gives its cancel result.
    if (m_options && !m_answered) Answer(GetCancelResult(*m_options));
}

QFuture<MessageWindowResult> MessageWindow::ShowInternalAsync(QWidget* owner, const MessageWindowOptions& options) {
    m_options = options;
    m_answer.emplace();
    m_answer->start();
    m_answered = false;
    QFuture<MessageWindowResult> future = m_answer->future();
    ApplyOptions();

    setAttribute(Qt::WA_DeleteOnClose);
    if (owner != nullptr) {
        // Passing the current flags keeps the dialog a window of its own; without them it would
        // become a child widget inside the owner. The modality is set before show() because it has
        // no effect on a window already visible.
        setParent(owner->window(), windowFlags());
        setWindowModality(Qt::WindowModal);
        // ApplyOptions() has fixed the size by now: an owner centred at (800, 500) and a box of
        // 520 by 200 give the corner (540, 400).
        move(owner->window()->frameGeometry().center() - QPoint(width() / 2, height() / 2));
    } else {
        // Without an owner the box still blocks every window, centred on the screen.
        setWindowModality(Qt::ApplicationModal);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
        }
    }
    show();
    return future;
}

// An explicit CancelResult wins. Without one, a box with only OK gives OK for Esc and closing too,
// so its caller cannot tell these from a click.
MessageWindowResult MessageWindow::GetCancelResult(const MessageWindowOptions& options) {
    if (options.CancelResult) return *options.CancelResult;
    switch (options.Buttons) {
    case MessageWindowButtons::OK: return MessageWindowResult::OK;
    case MessageWindowButtons::OKCancel: return MessageWindowResult::Cancel;
    case MessageWindowButtons::YesNo: return MessageWindowResult::No;
    case MessageWindowButtons::YesNoCancel: return MessageWindowResult::Cancel;
    }
    return MessageWindowResult::OK;
}

// The first finite, positive length wins, so NaN, infinity, zero and negative values fall through:
// (NaN, 0, 520) gives 520.
double MessageWindow::GetValidLength(double a, double b, double fallback) {
    if (std::isfinite(a) && a > 0) return a;
    if (std::isfinite(b) && b > 0) return b;
    return fallback;
}

QString MessageWindow::BuildClipboardText(const MessageWindowOptions& options) {
    const QString crlf = QStringLiteral("\r\n");
    QString text = options.Title.value_or(QString()) + crlf + QString(36, QLatin1Char('-')) + crlf +
                   options.Message.value_or(QString()) + crlf;
    if (!IsBlank(options.Details)) text += crlf + QStringLiteral("Details:") + crlf + *options.Details + crlf;
    return text;
}

void MessageWindow::ApplyOptions() {
    const MessageWindowOptions& options = *m_options;
    setWindowTitle(options.Title.value_or(QString()));
    m_ui->TitleText->setText(options.Title.value_or(QString()));
    m_ui->MessageText->setText(options.Message.value_or(QString()));
    ApplyIcon(options.Icon);

    const bool hasDetails = !IsBlank(options.Details);
    m_ui->DetailsButton->setVisible(hasDetails);
    m_expanded = false;
    m_hasRememberedSize = false;
    m_ui->DetailsFrame->setVisible(false);
    m_ui->DetailsText->setText(hasDetails ? *options.Details : QString());
    m_ui->DetailsChevron->setIconKey(QStringLiteral("IconChevronDown"));
    SetDetailsRowHeight(0);
    BuildButtons();

    // The width is fixed before the height is measured, because the height of wrapped text depends
    // on it. Buttons, texts and the details row are settled before both.
    setMinimumSize(kMinWidth, 0);
    setFixedWidth(kMinWidth);
    SizeToContentHeight();
}

void MessageWindow::ApplyIcon(MessageWindowIcon icon) {
    if (icon == MessageWindowIcon::None) {
        m_ui->MsgIcon->setVisible(false);
        return;
    }
    QString geometry = QStringLiteral("IconMsgInfo");
    QString brush = QStringLiteral("KavelSideNavHoverForegroundBrush");
    if (icon == MessageWindowIcon::Warning) {
        geometry = QStringLiteral("IconMsgWarning");
        brush = QStringLiteral("KavelWarningTextBrush");
    } else if (icon == MessageWindowIcon::Error) {
        geometry = QStringLiteral("IconMsgError");
        brush = QStringLiteral("KavelSideNavDangerHoverForegroundBrush");
    } else if (icon == MessageWindowIcon::Question) {
        geometry = QStringLiteral("IconMsgQuestion");
    }
    if (!hasIcon(geometry)) {
        m_ui->MsgIcon->setVisible(false);
        return;
    }
    m_ui->MsgIcon->setIconKey(geometry);
    // A key without a brush in the theme is skipped, and the icon keeps the brush key it had.
    if (Theme::Instance().brush(brush).style() != Qt::NoBrush) m_ui->MsgIcon->setBrushKey(brush);
    m_ui->MsgIcon->setVisible(true);
}

void MessageWindow::BuildButtons() {
    QLayout* panel = m_ui->ButtonPanel->layout();
    // The stretch item has no widget, and deleting a null pointer does nothing. The old buttons
    // die here, so m_cancelButton is cleared before it can be used again.
    while (QLayoutItem* item = panel->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_cancelButton = nullptr;
    static_cast<QHBoxLayout*>(panel)->addStretch(1);
    const MessageWindowResult cancel = GetCancelResult(*m_options);
    for (const auto& entry : ButtonsOf(m_options->Buttons)) {
        auto* button = new QPushButton(QString::fromLatin1(entry.caption), m_ui->ButtonPanel);
        button->setObjectName(QStringLiteral("%1Button").arg(QString::fromLatin1(entry.caption)));
        button->setFixedWidth(110);
        button->setAutoDefault(false);
        button->setDefault(false);
        SetKavelClass(button, QStringLiteral("MessageWindowFooterButton"));
        // In an OKCancel box this marks Cancel, in an OK box OK itself. When no button has the
        // cancel result, m_cancelButton stays null and PostInitialFocus() cannot use it.
        if (entry.result == cancel) {
            button->setProperty("isCancel", true);
            m_cancelButton = button;
        }
        const MessageWindowResult result = entry.result;
        connect(button, &QPushButton::clicked, this, [this, result] {
            if (m_answered) return;
            // The answer goes before close(), so that closeEvent() finds it given and does not add
            // the cancel result.
            Answer(result);
            close();
        });
        panel->addWidget(button);
    }
}

void MessageWindow::SetDetailsRowHeight(int stretch) {
    if (m_ui->RootGrid->rowCount() >= 3) m_ui->RootGrid->setRowStretch(2, stretch);
}

void MessageWindow::SizeToContentHeight() {
    // Showing or hiding the details changes the size hints; activating the layout brings them up
    // to date before they are read.
    m_ui->RootGrid->activate();
    const int height = m_ui->RootGrid->hasHeightForWidth() ? m_ui->RootGrid->totalHeightForWidth(width())
                                                           : m_ui->RootGrid->totalSizeHint().height();
    setFixedHeight(std::max(height, 1));
}

void MessageWindow::ExpandDetails() {
    const double width = GetValidLength(this->width(), geometry().width(), kMinWidth);
    const double height = GetValidLength(this->height(), geometry().height(), 100);
    m_rememberedWidth = width;
    m_rememberedHeight = height;
    m_hasRememberedSize = true;
    m_expanded = true;

    m_ui->DetailsFrame->setVisible(true);
    m_ui->DetailsChevron->setIconKey(QStringLiteral("IconChevronUp"));
    SetDetailsRowHeight(1);

    // Adds 260 px to the collapsed height, with 360 as the least: 180 gives 440, while 90 gives
    // 350 and so 360.
    const int target = static_cast<int>(std::max(360.0, height + 260));
    setMinimumSize(kMinWidth, target);
    // Lifts the fixed size set while collapsed, which would otherwise keep the window from
    // growing.
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(static_cast<int>(width), target);
}

void MessageWindow::CollapseDetails() {
    if (isMaximized() || isMinimized()) showNormal();
    m_expanded = false;
    m_ui->DetailsFrame->setVisible(false);
    m_ui->DetailsChevron->setIconKey(QStringLiteral("IconChevronDown"));
    SetDetailsRowHeight(0);

    setMinimumSize(kMinWidth, 0);
    // The width from before the expansion returns, so a resize made while the details were open is
    // dropped.
    const double width = m_hasRememberedSize ? GetValidLength(m_rememberedWidth, this->width(), kMinWidth) : kMinWidth;
    setFixedWidth(static_cast<int>(width));
    SizeToContentHeight();
}

void MessageWindow::Answer(MessageWindowResult result) {
    if (m_answered || !m_answer) return;
    // Set before the promise finishes and the signal goes out, so that a handler that closes the
    // window in response cannot cause a second answer.
    m_answered = true;
    m_answer->addResult(result);
    m_answer->finish();
    emit Answered(result);
}

void MessageWindow::CopyAllToClipboardAsync() {
    if (!m_options) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    clipboard->setText(BuildClipboardText(*m_options));
}

// The filter sits on the application and sees the keys of other windows too, hence the test of
// window(). Returning true swallows the key: Enter on a focused button gives DefaultResult, not
// that button's result, while Space still reaches the button.
bool MessageWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || widget->window() != this) return false;
    if (!m_options || m_answered) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_C && (key->modifiers() & Qt::ControlModifier)) {
        CopyAllToClipboardAsync();
        return true;
    }
    if (key->key() == Qt::Key_Escape) {
        Answer(GetCancelResult(*m_options));
        close();
        return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        Answer(m_options->DefaultResult);
        close();
        return true;
    }
    return false;
}

void MessageWindow::closeEvent(QCloseEvent* event) {
    if (m_options && !m_answered) Answer(GetCancelResult(*m_options));
    // Not QDialog::closeEvent: it would turn the close into a rejection.
    event->accept();
}

void MessageWindow::PostInitialFocus() {
    // Waits for the next turn of the event loop, so the focus is set after the show or activation
    // has been handled. With this as its context, the call is dropped if the window is destroyed
    // first.
    QTimer::singleShot(0, this, [this] {
        if (m_ui->DetailsButton->isVisible()) {
            m_ui->DetailsButton->setFocus(Qt::OtherFocusReason);
        } else if (m_cancelButton != nullptr) {
            // Never on "Yes": Space on a focused button must not confirm a destructive run unasked.
            m_cancelButton->setFocus(Qt::OtherFocusReason);
        }
    });
}

void MessageWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    PostInitialFocus();
}

void MessageWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) PostInitialFocus();
}

} // namespace kavel::gui
