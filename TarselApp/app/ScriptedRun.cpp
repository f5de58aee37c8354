/*
 * Carries out the command line's scripted steps through the app's public actions and accessors,
 * each on a single-shot timer bound to this object, so no step runs once the ScriptedRun is gone.
 * startOnce schedules every step relative to its own call, and a nested after call adds its delay
 * to the outer one. For example, a selection waits 1.5 s for the zoom step and then 2 s more, so
 * it runs 3.5 s in. Outcomes and refusals are written with printLine, so a script watching the
 * console can follow the run.
 */
#include "app/ScriptedRun.hpp"

#include <QApplication>
#include <QImageWriter>
#include <QKeyEvent>
#include <QTimer>

#include "app/AppDelegate.hpp"
#include "app/SelectionAndReadings.hpp"
#include "inspector/InspectorController.hpp"
#include "readings/ReadingControls.hpp"
#include "engine/FieldEngine.hpp"
#include "present/MediaClock.hpp"
#include "startup/Console.hpp"
#include "window/FieldSplit.hpp"
#include "window/FieldWindow.hpp"

namespace tarsel {

ScriptedRun::ScriptedRun(AppDelegate &app) : app_(app) {}

// The delay is truncated to whole milliseconds, so 1.5 s becomes 1500 ms. Using this object as the
// timer's context drops the step if the ScriptedRun is destroyed first.
void ScriptedRun::after(double seconds, std::function<void()> step) {
    QTimer::singleShot(int(seconds * 1000), this, std::move(step));
}

void ScriptedRun::startOnce() {
    // Later calls return here, so no step is ever scheduled twice.
    if (started_) return;
    started_ = true;
    const CommandLine &c = app_.commandLine();
    if (c.sources) app_.showSources();
    if (c.about) app_.aboutPressed();
    if (c.openInBrowser) app_.openInBrowser();
    if (c.addDisplay) app_.addDisplay();
    if (c.inspectorStep()) after(1.5, [this] { inspectorStep(); });

    if (c.zoom || c.select) {
        after(1.5, [this] {
            const CommandLine &c = app_.commandLine();
            if (c.zoom) {
                app_.field()->engine().input(FieldInput::zoomCentered(*c.zoom), mediaClock());
                if (auto *presenter = app_.field()->presenter()) presenter->wake(Wake::input);
            }
            // This is nested inside the zoom step, so the selection lands 2 s after the zoom,
            // whether or not a zoom was asked for.
            if (c.select) after(2.0, [this] { selectAndKeep(); });
        });
    }
    if (c.pressEscape) {
        after(2.0, [this] {
            // Escape goes to the focused widget, or to the window when nothing has focus. Both
            // press and release are sent synchronously, so handlers see a whole keystroke.
            QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : app_.window();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QString(QChar(0x1b)));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier, QString(QChar(0x1b)));
            QApplication::sendEvent(target, &press);
            QApplication::sendEvent(target, &release);
        });
    }
    if (c.close) after(3.0, [this] { app_.window()->close(); });
    if (c.capture) after(c.captureDelay, [this] { capture(); });
}

void ScriptedRun::inspectorStep() {
    const CommandLine &c = app_.commandLine();
    // A malformed select-today argument prints its complaint and ends the step, so --press and
    // --reading are skipped too. Without select-today, the inspector is simply shown.
    if (c.selectTodayGiven) {
        if (auto complaint = c.selectTodayComplaint()) {
            printLine(*complaint);
            return;
        }
        if (c.selectToday && c.selectToday->target) {
            app_.showSection(Section::today);
            app_.readings().todayTarget(*c.selectToday->target);
        }
    } else {
        app_.split()->setInspectorShown(true, true);
    }
    if (c.press) {
        // The press runs 25 s after this step. An unknown title is reported, while a disabled
        // control is passed over silently.
        after(25.0, [this] {
            const QString title = *app_.commandLine().press;
            Chip *chip = findChip(app_.inspector(), title);
            if (!chip) {
                printLine("--press " + title + ": no such control");
                return;
            }
            if (chip->isEnabled()) {
                chip->press();
                printLine("pressed " + title);
            }
        });
    }
    if (c.reading) {
        if (auto complaint = c.readingComplaint()) {
            printLine(*complaint);
            return;
        }
        after(0.5, [this] {
            const ReadingRequest request = *app_.commandLine().reading->request;
            const auto &state = app_.readings().readingState();
            // The reading is refocused only when an activity reading is already shown and differs
            // from the asked one.
            if (state && state->current != request) app_.readings().focus(request);
        });
    }
}

void ScriptedRun::selectAndKeep() {
    const CommandLine &c = app_.commandLine();
    const std::string id = c.select->toStdString();
    // Outside the FIELD there is no view to select in, so the id goes to the LOG or TODAY instead.
    if (app_.section() != Section::field) {
        // In TODAY or the LOG: a LOG row when the last LOG has it, else a TODAY selection.
        const auto &log = app_.readings().lastLog();
        const LogReading::Row *row = nullptr;
        // The loop keeps the last row with a matching id.
        if (log)
            for (const auto &r : log->rows)
                if (r.id == id) row = &r;
        if (row) app_.readings().logSelected(*row);
        else app_.readings().todaySelected(id);
        if (c.returnToField) after(2.0, [this] { app_.showSection(Section::field); });
        return;
    }
    FieldView *field = app_.field();
    if (!field->selectEntity(id)) {
        printLine("--select " + *c.select + ": not on screen");
        return;
    }
    if (!c.toggleInspector) return;
    // After 4 s the inspector is hidden, and the selection's view position is measured before and
    // 1.5 s after. This shows whether the selection stays in place as the view widens. The
    // annotation's world position is preferred over the hit's own.
    after(4.0, [this, field] {
        const double widthBefore = field->width();
        const auto selection = field->selection();
        const auto camera = field->lastFrameCamera();
        if (!selection || !camera) return;
        const auto note = app_.annotations().note(selection->id);
        const double wx = note ? note->wx : selection->x, wy = note ? note->wy : selection->y;
        const auto before = camera->toView(wx, wy);
        FieldSplit *split = app_.split();
        split->setInspectorShown(false, true);
        after(1.5, [this, field, widthBefore, before, wx, wy] {
            const auto camera = field->lastFrameCamera();
            if (!camera) return;
            const auto now = camera->toView(wx, wy);
            printLine(QString::asprintf("keep · view %.0f → %.0f pt wide · selection at (%.1f, %.1f) → (%.1f, %.1f)",
                                        widthBefore, double(field->width()), before.x, before.y, now.x, now.y));
        });
    });
}

void ScriptedRun::capture() {
    const CommandLine &c = app_.commandLine();
    const QString path = *c.capture;
    QImageWriter writer(path, "png");
    // The window is rendered to an image and written as PNG. Quitting follows even when the write
    // fails.
    if (writer.write(app_.window()->grab().toImage())) {
        printLine("captured " + path);
    } else {
        printLine("capture failed · " + writer.errorString());
    }
    if (c.quitAfterCapture) app_.requestQuit();
}

}  // namespace tarsel
