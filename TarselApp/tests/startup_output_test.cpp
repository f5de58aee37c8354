// What the process writes: console lines and its lines in the log shared with the Core.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "startup/AppLog.hpp"
#include "startup/Console.hpp"
#include "startup_env.hpp"

namespace tarsel {
namespace {

// Checks the two startup output channels. appendLine adds lines to an existing log, each prefixed
// "[Tarsel app] " and a UTC stamp to the second, without creating the file, printing anything or
// touching earlier content. printLine writes "Tarsel: "-prefixed lines to standard output.
// appLogPath is checked to prefer TARSEL_LOG, then an absolute XDG_STATE_HOME, then HOME, reading
// the environment anew on each call. The contents and write helpers read and replace whole files,
// and contents yields an empty array when the file cannot be opened.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    // ASSERT_TRUE inside a void helper only leaves the helper, so the calling test goes on after a
    // failed open, with the failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(AppLog, AppendsStampedLinesAfterWhatIsThere) {
    QTemporaryDir dir;
    const QString path = dir.filePath("core.log");
    write(path, "core: listening\n");

    // The stamp has whole-second resolution, so the window is widened by a second on each side; a
    // stamp of 12:00:00 written at 12:00:00.9 still falls inside.
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
    appendLine(path.toStdString(), QStringLiteral("feed LIVE \u00b7 FIELD \u2014 LIVE"));
    appendLine(path.toStdString(), "second");
    const auto after = QDateTime::currentDateTimeUtc().addSecs(1);

    const QList<QByteArray> lines = contents(path).split('\n');
    // Four pieces: the Core's line, the two appended lines, and the empty piece after the final
    // line feed.
    ASSERT_EQ(lines.size(), 4) << contents(path).toStdString();
    EXPECT_EQ(lines[0], "core: listening");
    EXPECT_EQ(lines[3], "");  // every line ends with a line feed

    const QRegularExpression form(
        QStringLiteral("^\\[Tarsel app\\] (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) (.*)$"));
    auto first = form.match(QString::fromUtf8(lines[1]));
    ASSERT_TRUE(first.hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(first.captured(2), QStringLiteral("feed LIVE \u00b7 FIELD \u2014 LIVE"));
    const auto stamp = QDateTime::fromString(first.captured(1), Qt::ISODate);
    EXPECT_TRUE(stamp >= before && stamp <= after) << first.captured(1).toStdString();
    auto second = form.match(QString::fromUtf8(lines[2]));
    ASSERT_TRUE(second.hasMatch()) << lines[2].toStdString();
    EXPECT_EQ(second.captured(2), QStringLiteral("second"));
}

TEST(AppLog, NeverCreatesTheFileOrReportsAFailure) {
    QTemporaryDir dir;
    const QString missing = dir.filePath("core.log");
    const QString missingDirectory = dir.filePath("state/tarsel/core.log");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    appendLine(missing.toStdString(), std::string_view("lost"));
    appendLine(missingDirectory.toStdString(), std::string_view("lost"));
    // A directory given as the path must fail just as quietly.
    appendLine(dir.path().toStdString(), std::string_view("a directory"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_FALSE(QFile::exists(dir.filePath("state")));

    if (::geteuid() != 0) {  // root writes through any mode
        const QString readOnly = dir.filePath("read-only.log");
        write(readOnly, "kept\n");
        ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0400), 0);
        appendLine(readOnly.toStdString(), std::string_view("refused"));
        EXPECT_EQ(contents(readOnly), "kept\n");
    }
}

TEST(AppLog, PathFollowsTheEnvironmentAtEachCall) {
    ScopedEnv env;
    env.set("HOME", "/home/someone").set("XDG_STATE_HOME", std::nullopt).set("TARSEL_LOG", "/var/tmp/t.log");
    EXPECT_EQ(appLogPath(), "/var/tmp/t.log");
    // An empty TARSEL_LOG counts as unset, so the absolute XDG_STATE_HOME takes over.
    env.set("TARSEL_LOG", "").set("XDG_STATE_HOME", "/state");
    EXPECT_EQ(appLogPath(), "/state/tarsel/core.log");
    // A relative XDG_STATE_HOME is ignored in favour of HOME.
    env.set("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(appLogPath(), "/home/someone/.local/state/tarsel/core.log");
}

TEST(Console, EveryLineStartsWithTheAppNameAndEndsTheLine) {
    testing::internal::CaptureStdout();
    printLine(QStringLiteral("FIELD \u00b7 presentation Bn \u00b7 Vulkan readback"));
    printLine("captured /tmp/out.png");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Tarsel: FIELD \u00b7 presentation Bn \u00b7 Vulkan readback\n"
              "Tarsel: captured /tmp/out.png\n");
}

}  // namespace
}  // namespace tarsel
