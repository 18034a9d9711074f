// The configuration action: the values in effect as kavel reads config.json, and updates through
// `kavel config set` with only the values given.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <algorithm>

#include "core/Common/Posix/Posix.h"
#include "gui/Actions/WorkspaceConfigAction.h"
#include "gui/Commands/CommandService.h"
#include "tests/gui/Actions/ActionTestSupport.h"

namespace kavel::gui {
namespace {

using test::Await;
using Values = WorkspaceConfigAction::ConfigValues;

// A fatal assertion needs a function that returns void, and it leaves only that function: after a
// failed open the calling test goes on with the old content.
void WriteText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The value used when the file gives no usable one: the processor count, but at most 8. A machine
// with 4 processors gives 4, one with 16 gives 8.
int DefaultParallel() { return std::min(posix::ProcessorCount(), 8); }

// Runs the action on a fake workspace with recording dialogs. Read and Set wait for the future, so
// a test sees plain values: nullopt or false stands for a failure, whose message is then in
// m_dialogs.
class ConfigActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
    }
    QString ConfigPath() const { return m_ws.Path() + "/.kavel/config.json"; }
    std::optional<Values> Read() { return Await(m_action->TryReadEffectiveAsync(nullptr, m_ws.Path())); }
    // The parallel count comes first here, while ConfigValues lists the level first. Both are
    // integers, so a mix-up would compile.
    bool Set(std::optional<int> parallel, std::optional<int> level) {
        return Await(m_action->TrySetAsync(nullptr, m_ws.Path(), parallel, level));
    }

    QWidget m_owner;
    test::FakeWorkspace m_ws;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceConfigAction> m_action = std::make_shared<WorkspaceConfigAction>(m_runner);
};

TEST_F(ConfigActionTest, ReadsTheValuesKavelUses) {
    // Taken before the test writes a config of its own, so both values are the defaults.
    EXPECT_EQ(Read(), (Values{4, DefaultParallel()}));
    EXPECT_EQ(WorkspaceConfigAction::GetConfigPath(m_ws.Path()), ConfigPath());
    // Comments, a trailing comma and names in any case are accepted, text after the object is
    // ignored, and of two equal names the last one counts (7, then 12, gives 12). A level outside
    // 1 to 22 moves to the nearer end, so 40 gives 22 and 0 gives 1; a string or null gives the
    // default 4.
    const struct {
        QByteArray text;
        // For the parallel count, zero, a negative number, a fraction and 2147483648, one more
        // than an int can hold, all give the default. A number that is too high is cut to the
        // processor count and not to the default's limit of 8.
        Values expected;
    } cases[] = {
        {"// written by hand\n{\"ZstdLevel\": 9, /* two */ \"DEFAULTPARALLELISM\": 2,}", {9, std::min(2, DefaultParallel())}},
        {"{\"zstdLevel\": 40, \"defaultParallelism\": 0}", {22, DefaultParallel()}},
        {"{\"zstdLevel\": 0, \"defaultParallelism\": -3}", {1, DefaultParallel()}},
        {"{\"zstdLevel\": \"9\", \"defaultParallelism\": 4.5}", {4, DefaultParallel()}},
        {"{\"zstdLevel\": null, \"defaultParallelism\": 2147483648}", {4, DefaultParallel()}},
        {"{\"zstdLevel\": 7, \"zstdLevel\": 12} trailing text", {12, DefaultParallel()}},
        {"{\"defaultParallelism\": 1000}", {4, posix::ProcessorCount()}},
    };
    for (const auto& c : cases) {
        WriteText(ConfigPath(), c.text);
        EXPECT_EQ(Read(), c.expected) << c.text.toStdString();
    }
    // Values that were moved into range or replaced by a default are not reported to the user.
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

TEST_F(ConfigActionTest, AFileKavelRejectsIsAReadFailure) {
    // White space alone counts as an empty file, and an array is refused although it is valid
    // JSON. The last row gives only the start of the text, since the parser's own words follow it.
    const struct {
        QByteArray text;
        QString details;
    } cases[] = {
        {"  \r\n", "Config file is empty."},
        {"[1, 2]", "Config JSON must be an object."},
        {"{", "JSON parse error: "},
    };
    for (const auto& c : cases) {
        WriteText(ConfigPath(), c.text);
        EXPECT_EQ(Read(), std::nullopt);
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Config read failed"));
        EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Failed to read workspace config."));
        EXPECT_TRUE(m_dialogs->Last().Details->startsWith(c.details)) << m_dialogs->Last().Details->toStdString();
        EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    }
    // Without an owner window the failure is only the result.
    m_dialogs->Owner = nullptr;
    m_dialogs->Shown.clear();
    // The file still holds the lone "{" of the last row, so this read really fails.
    EXPECT_EQ(Read(), std::nullopt);
    EXPECT_TRUE(m_dialogs->Shown.empty());
    // The readiness check comes first.
    m_dialogs->Owner = &m_owner;
    // The folder does not exist, and the title names that and not a failed read, so the config
    // file was not tried.
    EXPECT_EQ(Await(m_action->TryReadEffectiveAsync(nullptr, m_ws.Path() + "/gone")), std::nullopt);
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Folder not found"));
}

TEST_F(ConfigActionTest, SetPassesOnlyTheGivenValuesWithinTheirRanges) {
    // Level 30 becomes 22 and level 0 becomes 1. A parallel count of 0 becomes 1, unlike a 0 read
    // from the file, which means the default. With both given, --parallel comes before --zstd.
    const struct {
        std::optional<int> parallel;
        std::optional<int> level;
        QString arguments;
    } cases[] = {
        {std::nullopt, 30, "config set --zstd 22"},
        {0, std::nullopt, "config set --parallel 1"},
        {std::nullopt, 0, "config set --zstd 1"},
        {6, 9, "config set --parallel 6 --zstd 9"},
    };
    QStringList expected;
    for (const auto& c : cases) {
        EXPECT_EQ(WorkspaceConfigAction::BuildConfigSetArgList(c.parallel, c.level).join(' '), c.arguments);
        EXPECT_TRUE(Set(c.parallel, c.level));
        expected << c.arguments;
        EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Config updated"));
        EXPECT_EQ(m_dialogs->Last().Details, "Command:\nkavel " + c.arguments);
        EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Info);
    }
    // One run for each row and in the same order, so no update started a second command.
    EXPECT_EQ(m_ws.Runs(), expected);

    // Nothing to change: true, nothing runs, nothing is shown.
    m_dialogs->Shown.clear();
    EXPECT_TRUE(Set(std::nullopt, std::nullopt));
    EXPECT_EQ(m_ws.Runs(), expected);
    EXPECT_TRUE(m_dialogs->Shown.empty());
    // This also covers the updates above: none of them opened a progress window.
    EXPECT_TRUE(m_dialogs->Progress.empty());

    // Without an owner window the update runs and reports nothing.
    m_dialogs->Owner = nullptr;
    EXPECT_TRUE(Set(2, std::nullopt));
    EXPECT_EQ(m_ws.Runs().last(), QStringLiteral("config set --parallel 2"));
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

TEST_F(ConfigActionTest, FailuresShowTheExitCodeOrTheRunnerError) {
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "2");
    // The doubled backslashes put a backslash and an n into the variable, not line breaks; the
    // details checked below show them arriving as separate lines.
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "first\\n\\nError: bad value\\n");
    EXPECT_FALSE(Set(std::nullopt, 9));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Config update failed"));
    // The message ends with the error line from stderr, without its "Error: " prefix.
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("'kavel config set --zstd 9' returned exit code 2.\nbad value"));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Error);
    // This tail leaves empty lines out.
    const QString details = m_dialogs->Last().Details.value_or(QString());
    EXPECT_TRUE(details.startsWith("Working folder:\n" + m_ws.Path() +
                                   "\n\nCommand:\nkavel config set --zstd 9\n\nTAIL (truncated):\n"))
        << details.toStdString();
    // "first" is followed directly by the error line, so the blank line between them is gone.
    // Lines in the tail end with a carriage return and a line feed.
    EXPECT_TRUE(details.contains("\r\nfirst\r\nError: bad value\r\n")) << details.toStdString();

    // Exit code 130: kavel was cancelled (a signal from elsewhere), not refused.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", "130");
    m_ws.Env().Set("FAKE_KAVEL_STDERR", "Canceled.\n");
    EXPECT_FALSE(Set(std::nullopt, 9));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Config update canceled"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("The command was canceled."));
    EXPECT_EQ(m_dialogs->Last().Icon, MessageWindowIcon::Warning);
    EXPECT_TRUE(m_dialogs->Last().Details->contains("\r\nCanceled.\r\n")) << m_dialogs->Last().Details->toStdString();

    const QString missing = QString::fromStdString(kavel::test::TempDir().Path()) + "/no-such-kavel";
    // The scope lasts until the end of the test, so the runs that need the fake have to come
    // before it.
    test::KavelProgramScope scope(missing);
    EXPECT_FALSE(Set(3, std::nullopt));
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Config update failed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Failed to run 'kavel config set'."));
    EXPECT_TRUE(m_dialogs->Last().Details->contains(missing));
    // A start that failed must not leave the runner marked as busy.
    EXPECT_FALSE(m_runner->IsRunning());
}

// ---- with the real kavel

class ConfigEndToEndTest : public test::GuiWorkspaceFixture {
protected:
    void SetUp() override {
        test::GuiWorkspaceFixture::SetUp();
        m_owner.show();
        m_dialogs->Owner = &m_owner;
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
    }
    // "EffectiveZstdLevel" and "EffectiveParallel" of `kavel config show`.
    Values Shown() const {
        const std::string out = Kavel({"config", "show"}).out;
        // Finds the name, then the first colon after it, and lets stoi skip the blanks and stop at
        // the first character that is no digit: "EffectiveZstdLevel: 9" gives 9.
        const auto value = [&out](const std::string& name) {
            const size_t at = out.find(name);
            EXPECT_NE(at, std::string::npos) << out;
            return std::stoi(out.substr(out.find(':', at) + 1));
        };
        return {value("EffectiveZstdLevel"), value("EffectiveParallel")};
    }
    // Reads the file with Python's JSON parser, so the check does not lean on kavel's own reading.
    // The member name goes into a quoted shell command and must not contain quotes itself.
    std::string PythonRead(const std::string& member) const {
        return kavel::test::TrimNewline(Shell("python3 -c 'import json; print(json.load(open(\".kavel/config.json\"))[\"" +
                                              member + "\"])'"));
    }

    QWidget m_owner;
    std::shared_ptr<test::ScriptedDialogs> m_dialogs = std::make_shared<test::ScriptedDialogs>();
    std::shared_ptr<WorkspaceConfigAction> m_action =
        std::make_shared<WorkspaceConfigAction>(std::make_shared<CommandService>(2000));
};

TEST_F(ConfigEndToEndTest, ReadValuesMatchConfigShowAndSetKeepsUntouchedValues) {
    // The expected values come from `kavel config show` and are not written here, because the
    // parallel count depends on the machine's processors.
    for (const char* text : {"{\"defaultParallelism\": 8, \"zstdLevel\": 4}",
                             "// a comment\n{\"ZstdLevel\": 9, \"defaultParallelism\": 3,}", "{\"zstdLevel\": null}",
                             "{\"zstdLevel\": 99, \"defaultParallelism\": -1}"}) {
        Put(".kavel/config.json", text);
        EXPECT_EQ(Await(m_action->TryReadEffectiveAsync(nullptr, Ws())), Shown()) << text;
    }
    Shell("rm .kavel/config.json");
    // With the file gone both sides must fall back to the same defaults.
    EXPECT_EQ(Await(m_action->TryReadEffectiveAsync(nullptr, Ws())), Shown());

    // The two numbers differ from the new level 9, so the checks below can tell a changed value
    // from a kept one.
    Put(".kavel/config.json", "{\"defaultParallelism\": 6, \"zstdLevel\": 4}");
    ASSERT_TRUE(Await(m_action->TrySetAsync(nullptr, Ws(), std::nullopt, 9)))
        << m_dialogs->Last().Details.value_or(QString()).toStdString();
    EXPECT_EQ(PythonRead("zstdLevel"), "9");
    EXPECT_EQ(PythonRead("defaultParallelism"), "6");
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Config updated"));
}

} // namespace
} // namespace kavel::gui
