// Prints the X11 clipboard's text: the clipboard lives with the program that owns it,
// so a test reads it while the app is still running.
#include <QApplication>
#include <QClipboard>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // The answer comes through the event loop; give it a moment.
    QTimer::singleShot(300, [] {
        const QByteArray text = QGuiApplication::clipboard()->text().toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        QApplication::quit();
    });
    return app.exec();
}
