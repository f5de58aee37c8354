// field-view: one bare window with a FieldView and its labels on a landscape document,
// to see and use the FIELD without the application.
//
//   field-view [DOCUMENT.json] [--size WxH] [--privacy] [--capture OUT.png [--after SECONDS]]
//
// Without a document it opens the bundled busy day. --capture grabs the window after
// the given seconds (default 3), writes it as PNG and quits.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "engine/FieldEngine.hpp"
#include "labels/Annotations.hpp"
#include "labels/Mono.hpp"
#include "present/PresentationOptions.hpp"
#include "view/FieldView.hpp"

using namespace tarsel;

namespace {

// Prints the message to standard error under the tool's name and returns 1, so main can return its
// result as the exit status.
int fail(const QString &message) {
    std::fprintf(stderr, "field-view: %s\n", qPrintable(message));
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    // The bundle folder is one level above the executable's folder; the default document and the
    // fonts are both looked up under its Resources.
    const QDir bundle(QCoreApplication::applicationDirPath() + "/..");
    QString document = bundle.absoluteFilePath("Resources/busy-day.landscape.json");
    QString capture;
    double after = 3;
    QSize size(1200, 750);
    bool privacy = false;
    const QStringList args = app.arguments();
    // An option that takes a value consumes the next argument; one left at the end without its
    // value falls through to the unknown-option failure. Any other argument replaces the document,
    // so the last one given wins.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--size" && i + 1 < args.size()) {
            const QStringList wh = args[++i].split('x');
            bool okW = false, okH = false;
            // Anything but exactly two parts leaves both flags false, so the check below rejects
            // it: "1200x750x2" fails, and "0x750" parses but fails the positive-size test.
            if (wh.size() == 2) size = QSize(wh[0].toInt(&okW), wh[1].toInt(&okH));
            if (!okW || !okH || size.width() < 1 || size.height() < 1) return fail("--size takes WxH, e.g. 1200x750");
        } else if (a == "--capture" && i + 1 < args.size()) {
            capture = args[++i];
        } else if (a == "--after" && i + 1 < args.size()) {
            bool ok = false;
            after = args[++i].toDouble(&ok);
            // The negated comparison also rejects NaN, which compares false with every number.
            if (!ok || !(after >= 0)) return fail("--after takes seconds");
        } else if (a == "--privacy") {
            privacy = true;
        } else if (a.startsWith("--")) {
            return fail("unknown option " + a);
        } else {
            document = a;
        }
    }

    QFile file(document);
    if (!file.open(QIODevice::ReadOnly)) return fail("cannot read " + document + ": " + file.errorString());
    const QByteArray bytes = file.readAll();
    // The result is not checked: without bundled faces, Mono falls back to the system's
    // fixed-pitch font.
    Mono::registerBundled(bundle.absoluteFilePath("Resources/Fonts"));

    std::unique_ptr<FieldEngine> engine;
    try {
        engine = std::make_unique<FieldEngine>(size.width(), size.height());
        // A FieldEngineError from either call becomes the tool's message and exit status 1.
        engine->setLandscape(std::span(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())));
    } catch (const FieldEngineError &error) {
        return fail(error.what());
    }

    FieldView view(*engine, PresentationBackend::viewDisplayLink, Pacing::linkRate);
    view.setWindowTitle("FIELD — " + QFileInfo(document).fileName());
    view.resize(size);
    // The labels are built from the same bytes the engine loaded.
    view.setAnnotations(Annotations(std::string_view(bytes.constData(), size_t(bytes.size())), privacy));
    view.show();

    if (!capture.isEmpty()) {
        // Parenting the timer to the view drops the shot if the view goes first. A failed write
        // exits with 1, a successful one quits with 0.
        QTimer::singleShot(int(after * 1000), &view, [&] {
            QImageWriter writer(capture, "png");
            if (!writer.write(view.grab().toImage())) {
                std::fprintf(stderr, "field-view: capture failed · %s\n", qPrintable(writer.errorString()));
                app.exit(1);
                return;
            }
            app.quit();
        });
    }
    return app.exec();
}
