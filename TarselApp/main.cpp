// Tarsel: hands a second launch to the running instance, or builds the application
// and runs it until the user quits.
#include <QApplication>
#include <QPalette>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "app/AppDelegate.hpp"
#include "startup/CommandLine.hpp"
#include "startup/SecondLaunch.hpp"
#include "view/FieldDesign.hpp"

using namespace tarsel;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// The dark appearance: Fusion with a dark palette around the FIELD's own colours.
void applyDarkAppearance(QApplication &app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette p;
    const QColor window(22, 24, 28), base(14, 16, 19), text(230, 227, 219);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(34, 37, 42));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, QColor(92, 116, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    app.setPalette(p);
    // Thin, quiet scroll bars: the readings are dark pages, not forms.
    app.setStyleSheet(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
        "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; }"
        "QScrollBar::handle { background: rgba(230, 227, 219, 46); border-radius: 3px; margin: 1px; }"
        "QScrollBar::handle:hover { background: rgba(230, 227, 219, 80); }"
        "QScrollBar::handle:vertical { min-height: 24px; }"
        "QScrollBar::handle:horizontal { min-width: 24px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
}

}  // namespace

int main(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    if (tryHandOff(arguments).handedOff) return 0;
    const CommandLine commandLine = CommandLine::parse(arguments);
    // The engine compiles its programs while the application object and window come up.
    auto engine = commandLine.exportGlyphs ? AppDelegate::PreparedEngine() : AppDelegate::prepareEngine();

    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarsel");
    QApplication::setOrganizationName("Tarsel");
    QApplication::setApplicationVersion(TARSEL_VERSION);
    QGuiApplication::setDesktopFileName("org.tarsel.Tarsel");
    QApplication::setQuitOnLastWindowClosed(false);
    applyDarkAppearance(app);

    AppDelegate delegate(commandLine, std::move(engine));
    SecondLaunchListener listener([&delegate] { delegate.showWindow(); });

    // SIGTERM and SIGINT quit like the menu does, so the Core is stopped with its grace.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &delegate, [&delegate] {
            char byte;
            [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
            delegate.requestQuit();
        });
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }

    if (auto exitCode = delegate.launch()) return *exitCode;
    listener.listen();
    return app.exec();
}
