/*
 * Drives the message window as a user would, with keys, clicks and closing, and checks the answer
 * that arrives through its future. Most tests open the window through the fixture's Show, act on
 * child widgets found by object name, then wait for the future. The window deletes itself after
 * answering, so the tests hold it in a QPointer and must not touch its children once it is gone.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "gui/Views/Widgets/MessageWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui {
namespace {

using R = MessageWindowResult;

// DefaultResult is left as the options type sets it, which the Enter cases below depend on.
MessageWindowOptions Options(MessageWindowButtons buttons, std::optional<QString> details = std::nullopt) {
    MessageWindowOptions options;
    options.Title = QStringLiteral("T");
    options.Message = QStringLiteral("M");
    options.Details = std::move(details);
    options.Buttons = buttons;
    return options;
}

class MessageWindowTest : public ::testing::Test {
protected:
    // The theme is applied before a window exists, so each test starts from the same look whatever
    // ran before it.
    void SetUp() override { test::ApplyMode(AppThemeMode::Dark); }

    // Shows a window and lets its posted focus request run.
    QFuture<R> Show(const MessageWindowOptions& options, QPointer<MessageWindow>& window) {
        // Without a parent, nothing but the window itself ends its life; the QPointer turns null
        // when that happens.
        window = new MessageWindow();
        auto future = window->ShowInternalAsync(nullptr, options);
        QCoreApplication::processEvents();
        return future;
    }
};

// Each row opens a fresh window, performs one act and compares the answer. Closing and Escape give
// the most cautious answer the buttons offer: Cancel where there is one, otherwise No, and OK for
// a box with only OK.
TEST_F(MessageWindowTest, KeysAndClosingGiveTheAnswersOfTheTable) {
    enum class Act { Enter, Escape, Close, Yes, No };
    struct Case {
        MessageWindowOptions options;
        Act act;
        R expected;
    };
    // Takes the options by value, so a row can change its own copy within the initializer.
    auto withDefault = [](MessageWindowOptions o, R d) {
        o.DefaultResult = d;
        return o;
    };
    // Enter follows DefaultResult and not the buttons: a plain YesNo box answers OK, and Yes only
    // when that was set. A confirmation gives Yes only to a click on the button. The last row
    // casts a raw 9 to the buttons type and still expects OK.
    const Case cases[] = {
        {Options(MessageWindowButtons::YesNo), Act::Escape, R::No},
        {Options(MessageWindowButtons::YesNo), Act::Close, R::No},
        {Options(MessageWindowButtons::YesNoCancel), Act::Escape, R::Cancel},
        {Options(MessageWindowButtons::YesNoCancel), Act::Close, R::Cancel},
        {Options(MessageWindowButtons::OK), Act::Escape, R::OK},
        {Options(MessageWindowButtons::YesNo), Act::Enter, R::OK},  // the default result, whatever the buttons
        {withDefault(Options(MessageWindowButtons::YesNo), R::Yes), Act::Enter, R::Yes},
        {MessageWindowOptions::Confirmation("T", "M"), Act::Enter, R::No},
        {MessageWindowOptions::Confirmation("T", "M"), Act::Escape, R::No},
        {MessageWindowOptions::Confirmation("T", "M"), Act::Close, R::No},
        {MessageWindowOptions::Confirmation("T", "M"), Act::Yes, R::Yes},
        {Options(static_cast<MessageWindowButtons>(9)), Act::Escape, R::OK},
    };
    for (const auto& c : cases) {
        QPointer<MessageWindow> window;
        auto future = Show(c.options, window);
        switch (c.act) {
        // Keys go to the focused child, as real ones do, and reach the window from there; the
        // window itself is the target only when nothing has focus.
        case Act::Enter: QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.data(), Qt::Key_Return); break;
        case Act::Escape: QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.data(), Qt::Key_Escape); break;
        case Act::Close: window->close(); break;
        case Act::Yes: window->findChild<QPushButton*>(QStringLiteral("YesButton"))->click(); break;
        case Act::No: window->findChild<QPushButton*>(QStringLiteral("NoButton"))->click(); break;
        }
        ASSERT_TRUE(test::WaitFinished(future, 2000));
        EXPECT_EQ(future.result(), c.expected) << static_cast<int>(c.act);
        // A deferred delete is not carried out by just any event processing, so it is delivered
        // explicitly here. Without this line the null check could fail although the window had
        // asked for its deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window.isNull());
    }
}

// Runs once without and once with details, because the extra button changes where the focus
// starts.
TEST_F(MessageWindowTest, ConfirmationNeverStartsOnYesAndHasNoDefaultButton) {
    for (const auto& details : {std::optional<QString>(), std::optional<QString>(QStringLiteral("d"))}) {
        MessageWindowOptions options = MessageWindowOptions::Confirmation("Delete", "Delete it?");
        options.Details = details;
        QPointer<MessageWindow> window;
        auto future = Show(options, window);
        window->activateWindow();
        QCoreApplication::processEvents();
        const QString focus = window->focusWidget() ? window->focusWidget()->objectName() : QString();
        // The focus starts on Details when there are details and on No otherwise, so a stray Space
        // cannot land on Yes.
        EXPECT_EQ(focus, details ? QStringLiteral("DetailsButton") : QStringLiteral("NoButton"));
        EXPECT_TRUE(window->isModal());
        EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
        // Qt lets Enter press a default or auto-default button in a dialog, which would bypass
        // DefaultResult; both flags must therefore be off on each button.
        for (auto* button : window->findChildren<QPushButton*>()) {
            EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->objectName().toStdString();
        }
        EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("NoButton"))->property("isCancel").toBool());
        // Space on the focused button must not confirm.
        if (!details) QTest::keyClick(window->focusWidget(), Qt::Key_Space);
        // With details, Space would press the Details button and answer nothing, so that round is
        // simply closed.
        if (!details) {
            ASSERT_TRUE(test::WaitFinished(future, 2000));
            EXPECT_EQ(future.result(), R::No);
        } else {
            window->close();
        }
    }
}

TEST_F(MessageWindowTest, CtrlCCopiesTheWholeMessageAndStaysOpen) {
    QPointer<MessageWindow> window;
    auto future = Show(Options(MessageWindowButtons::OK, QStringLiteral("   ")), window);
    auto* message = window->findChild<QLabel*>(QStringLiteral("MessageText"));
    // With one character selected, an ordinary label copy would put just "M" on the clipboard; the
    // window's own shortcut must win. Shift is held as well, to show that it does not get in the
    // way.
    message->setSelection(0, 1);
    QTest::keyClick(message, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    // Title, a rule of 36 dashes and message, each ended by CR LF. Details of blanks only count as
    // none: no section is copied and the button is hidden.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "T\r\n" + QString(36, QLatin1Char('-')) + "\r\nM\r\n");
    EXPECT_FALSE(future.isFinished());
    EXPECT_FALSE(window->findChild<QPushButton*>(QStringLiteral("DetailsButton"))->isVisible());
    auto withDetails = Options(MessageWindowButtons::OK, QStringLiteral("line"));
    EXPECT_EQ(MessageWindow::BuildClipboardText(withDetails),
              "T\r\n" + QString(36, QLatin1Char('-')) + "\r\nM\r\n\r\nDetails:\r\nline\r\n");
    window->close();
}

TEST_F(MessageWindowTest, OutsideTextStaysPlainAndDetailsExpandToTheirSizes) {
    MessageWindowOptions options = Options(MessageWindowButtons::OK, QStringLiteral("<b>x</b>"));
    options.Title = QStringLiteral("<i>t</i>");
    options.Message = QStringLiteral("<b>x");
    // The expanded height is not a fixed addition: 180 grows by 260 to 440, but 60 becomes 360 and
    // not 320.
    for (const auto& [height, expected] : {std::pair{180, 440}, std::pair{60, 360}}) {
        QPointer<MessageWindow> window;
        Show(options, window);
        EXPECT_EQ(window->width(), 520);
        for (const char* name : {"TitleText", "MessageText", "DetailsText"}) {
            // A label left to detect its format could render these strings as markup; plain text
            // shows the tags literally.
            EXPECT_EQ(window->findChild<QLabel*>(QLatin1String(name))->textFormat(), Qt::PlainText) << name;
        }
        EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("MessageText"))->text(), QStringLiteral("<b>x"));
        // Replaces the height that came from the content, so the expected values do not depend on
        // fonts.
        window->setFixedHeight(height);
        window->findChild<QPushButton*>(QStringLiteral("DetailsButton"))->click();
        EXPECT_TRUE(window->IsDetailsExpanded());
        EXPECT_EQ(window->height(), expected);
        EXPECT_EQ(window->minimumHeight(), expected);
        EXPECT_GT(window->maximumHeight(), expected);  // resizable
        window->findChild<QPushButton*>(QStringLiteral("DetailsButton"))->click();
        EXPECT_FALSE(window->IsDetailsExpanded());
        EXPECT_EQ(window->width(), 520);
        // Collapsing must lock the height again, which shows as equal limits.
        EXPECT_EQ(window->minimumHeight(), window->maximumHeight());
        window->close();
    }
}

TEST_F(MessageWindowTest, WithAnOwnerTheBoxIsModalOverItAndClosingTheOwnerAnswers) {
    // On the heap, because the test deletes the owner itself.
    auto* owner = new QDialog();
    owner->resize(800, 600);
    owner->show();
    QPointer<MessageWindow> window = new MessageWindow();
    auto future = window->ShowInternalAsync(owner, MessageWindowOptions::Confirmation("T", "M"));
    // With an owner only that window is blocked; the ownerless confirmation above is application
    // modal.
    EXPECT_EQ(window->windowModality(), Qt::WindowModal);
    EXPECT_EQ(window->parentWidget(), owner);
    delete owner;  // takes the box with it
    EXPECT_TRUE(window.isNull());
    // No events are processed after the delete, so the answer must come from the destruction
    // itself, and it must be No. A future left open here would leave its caller waiting for good.
    ASSERT_TRUE(future.isFinished());
    EXPECT_EQ(future.result(), R::No);
}

TEST_F(MessageWindowTest, TwoQuickClicksGiveOneAnswer) {
    QPointer<MessageWindow> window;
    auto future = Show(Options(MessageWindowButtons::YesNo), window);
    int answers = 0;
    // Connected before the first click so that no answer escapes the count.
    QObject::connect(window, &MessageWindow::Answered, [&] { ++answers; });
    auto* yes = window->findChild<QPushButton*>(QStringLiteral("YesButton"));
    yes->click();
    // The button is a child of the window, so the pointer may be used only while the window lives.
    if (window) yes->click();
    ASSERT_TRUE(test::WaitFinished(future, 2000));
    EXPECT_EQ(future.result(), R::Yes);
    EXPECT_EQ(answers, 1);
}

} // namespace
} // namespace kavel::gui
