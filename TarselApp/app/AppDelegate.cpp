/*
 * Drives the desktop app from launch to quit: it builds the field engine, possibly already
 * prepared on a worker thread, then the window, panes, inspector and status item. In fixture mode
 * a landscape file is loaded once and shown with a synthetic reading. In live mode a
 * CoreSupervisor and a LiveFeed run: landscapes are parsed on the feed's thread and installed on
 * the main thread through onMain, while a one-second timer and each feed round turn feed evidence
 * into a FeedReading for the readout, launch view, status item, log and frame uplink. Each time
 * the Core starts serving, the display advertisement and frame uplink are rebuilt for it. Quitting
 * stops the feed and uplink, then stops the supervisor off the main thread before exiting.
 */
#include "app/AppDelegate.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <QWindow>
#include <cstdio>
#include <thread>

#include "CoreSupervisor.hpp"
#include "FeedHealth.hpp"
#include "LiveFeed.hpp"
#include "MonotonicClock.hpp"
#include "app/Bundle.hpp"
#include "app/ScriptedRun.hpp"
#include "displays/DisplayFrameUplink.hpp"
#include "displays/DisplayAdvertisement.hpp"
#include "displays/DisplayPairingController.hpp"
#include "engine/FieldEngine.hpp"
#include "labels/Mono.hpp"
#include "present/PresentationOptions.hpp"
#include "readout/GlyphExport.hpp"
#include "readout/LaunchView.hpp"
#include "readout/ReadoutView.hpp"
#include "startup/Console.hpp"
#include "tray/Notifier.hpp"
#include "tray/SourcesLoader.hpp"
#include "tray/StatusItemController.hpp"
#include "tray/Updates.hpp"
#include "view/ReduceMotion.hpp"
#include "app/SelectionAndReadings.hpp"
#include "inspector/FileManagerReveal.hpp"
#include "inspector/InspectorController.hpp"
#include "readings/LogView.hpp"
#include "readings/ReadingView.hpp"
#include "readings/TodayView.hpp"
#include "window/AboutDialog.hpp"
#include "window/FieldPane.hpp"
#include "window/FieldSplit.hpp"
#include "window/FieldWindow.hpp"
#include "window/ViewWords.hpp"

namespace tarsel {

namespace {

// Shown only on a first launch, while the field is shown and until the first interaction (see
// applyReading).
constexpr const char *firstUseHint = "CTRL+SCROLL TO ZOOM · CLICK TO INSPECT";
constexpr const char *dataPrivacyPage = "https://tarsel.dev/docs/data-and-privacy";

// The presentation and pacing resolvers take standard strings, so the Qt arguments are converted
// to UTF-8 once.
std::vector<std::string> standardArguments(const QStringList &arguments) {
    std::vector<std::string> out;
    for (const QString &a : arguments) out.push_back(a.toStdString());
    return out;
}

// A key that was never stored gives nullopt, so the resolvers can tell an unset preference from a
// stored one.
std::optional<std::string> storedString(const char *key) {
    const QVariant value = QSettings().value(key);
    if (!value.isValid()) return std::nullopt;
    return value.toString().toStdString();
}

// A number as the platform's own description of a double writes it: "1.0", "1.25".
QString decimal(double value) {
    // 'g' with 15 digits drops trailing zeros, so 2 becomes "2" and then "2.0" here; 1.25 stays
    // "1.25", and 1e20 prints as "1e+20" and gets nothing added because it contains 'e'.
    QString text = QString::number(value, 'g', 15);
    if (!text.contains('.') && !text.contains('e')) text += ".0";
    return text;
}

QString stateWord(FeedState state) {
    // Built from pointer and length, so rawValue's text needs no terminator.
    return QString::fromUtf8(rawValue(state).data(), qsizetype(rawValue(state).size()));
}

// From transparent to opaque with ease-out; the effect goes once it is opaque.
void fadeIn(QWidget *widget, int milliseconds) {
    // With zero or a negative duration no effect is installed and the widget simply stays opaque;
    // launch passes 0 when reduce motion is on.
    if (milliseconds <= 0) return;
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    // The animation is a child of the effect, so removing the effect when the fade finishes
    // deletes both.
    auto *fade = new QPropertyAnimation(effect, "opacity", effect);
    fade->setDuration(milliseconds);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    fade->setEasingCurve(easeOut);
    // The connection's context is the widget, so nothing runs if the widget is destroyed before
    // the fade ends.
    QObject::connect(fade, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    fade->start();
}

void fatalAlert(const QString &message, const QString &detail) {
    // Plain-text format keeps engine and file messages from being read as rich text; exec blocks
    // until the box is dismissed.
    QMessageBox box(QMessageBox::Critical, "Tarsel", message);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(detail);
    box.exec();
}

}  // namespace

// Builds the engine on a worker thread through std::async; an exception from the engine's
// constructor is rethrown by get() in launch.
AppDelegate::PreparedEngine AppDelegate::prepareEngine() {
    return std::async(std::launch::async, [] {
        return std::make_unique<FieldEngine>(FieldWindow::contentWidth, FieldWindow::contentHeight);
    });
}

// The health timer is set up here but started only by startLive, so fixture mode never ticks.
AppDelegate::AppDelegate(CommandLine commandLine, PreparedEngine engine)
    : commandLine_(std::move(commandLine)),
      preparedEngine_(std::move(engine)),
      feed_(std::make_unique<LiveFeed>(monotonicSeconds())) {
    healthTimer_.setInterval(1000);
    connect(&healthTimer_, &QTimer::timeout, this, [this] { healthTick(); });
}

// Teardown order matters: the uplink goes while the engine, presenter and supervisor still exist,
// the feed stops before the supervisor, and the event filter is removed before the window it
// watches is deleted.
AppDelegate::~AppDelegate() {
    healthTimer_.stop();
    uplink_.reset();  // it draws on the engine and the presenter, and logs through the supervisor
    if (feed_) feed_->stop();
    // The supervisor ends an owned Core still running when it goes.
    supervisor_.reset();
    // The window holds the field view, whose render thread draws with the engine: it goes first.
    qApp->removeEventFilter(this);
    // The window is held by a raw pointer and deleted here, before the engine its render thread
    // uses.
    delete window_;
    engine_.reset();
}

// Posts the block to the application's event loop from any thread. The QPointer drops the block if
// this delegate is destroyed before it runs.
void AppDelegate::onMain(std::function<void()> block) {
    QMetaObject::invokeMethod(
        qApp, [self = QPointer<AppDelegate>(this), block = std::move(block)] {
            if (self) block();
        },
        Qt::QueuedConnection);
}

// Returns an exit code when the app must end at once (glyph export, failed engine, failed
// fixture), or nullopt to keep running.
std::optional<int> AppDelegate::launch() {
    // Glyph export needs only the fonts: it exits with 0 before any engine, window or Core exists.
    if (commandLine_.exportGlyphs) {
        Mono::registerBundled(bundleResource("Fonts"));
        exportGlyphs(*commandLine_.exportGlyphs);
        return 0;
    }
    const QStringList faces = Mono::registerBundled(bundleResource("Fonts"));
    printLine("type " + (faces.isEmpty() ? QString("system monospace (bundled Plex Mono not registered)")
                                          : faces.join(", ")));

    QSettings settings;
    // The command line can override the stored privacy setting for this run.
    privacyMode_ = commandLine_.privacyAtStart(settings.value("TarselPrivacyMode").toBool());
    // Notifier lines go through logLine, which writes only once a supervisor exists.
    notifier_ = std::make_unique<Notifier>([this](const QString &line) { logLine(line); });
    notifier_->onActivate = [this] { showWindow(); };
    notifier_->start(commandLine_.arguments, [this](bool on) {
        if (window_) window_->notifications->setChecked(on);
    });
    updates_ = std::make_unique<Updates>(Updates::bundledSigningKey(), commandLine_.arguments);
    // isFirstLaunch sees the stored flag before it is set, so only the first run counts as first.
    firstLaunch_ = isFirstLaunch(settings.value("TarselLaunched").toBool());
    settings.setValue("TarselLaunched", true);

    try {
        // Uses the future passed in, if it is still valid, or else starts one now; get() blocks
        // until the engine is built.
        engine_ = (preparedEngine_.valid() ? std::move(preparedEngine_) : prepareEngine()).get();
    } catch (const FieldEngineError &error) {
        fatalAlert("FIELD could not start", QString::fromStdString(error.what()));
        return 1;
    }

    const auto arguments = standardArguments(commandLine_.arguments);
    // A metalDisplayLink choice is only announced: the view below is always built with
    // viewDisplayLink.
    const PresentationBackend backend = resolvePresentationBackend(arguments, storedString("FieldPresentation"));
    if (backend == PresentationBackend::metalDisplayLink)
        printLine("FIELD · A · Vulkan swapchain is not available yet; running Bn");
    const Pacing pacing = resolvePacing(arguments, storedString("FieldPacing"));
    field_ = new FieldView(*engine_, PresentationBackend::viewDisplayLink, pacing);
    field_->delegate = this;
    // Only the first interaction matters: re-applying the current reading recomputes the first-use
    // hint, which depends on interacted_.
    field_->onInteraction = [this] {
        if (interacted_) return;
        interacted_ = true;
        if (reading_) applyReading(*reading_);
    };

    buildWindow();
    scripted_ = std::make_unique<ScriptedRun>(*this);

    if (commandLine_.view) {
        const Section section = *commandLine_.view;
        // Queued so the section switch runs once launch has returned and the event loop is
        // running.
        onMain([this, section] { showSection(section); });
    }

    // Fixture mode ends here with startFixture's result; the lines below start live mode.
    if (!commandLine_.mode().isLive()) return startFixture();
    // Live mode starts with the field withdrawn and its labels and proof line hidden; applyReading
    // reveals them when a reading first has fieldShown set.
    fieldShown_ = false;
    updateFieldVisibility();
    field_->setLabelsShown(false, 0);
    pane_->readout()->setProofShown(false);
    // The readout fades in over 180 ms, or appears at once under reduce motion.
    fadeIn(pane_->readout(), ReduceMotion::shared().enabled() ? 0 : 180);
    pane_->launch()->start();
    startLive();
    return std::nullopt;
}

void AppDelegate::buildWindow() {
    // Order matters: wireReadings needs the pane, split and inspector, and wireMenus needs the
    // notifier and updates created in launch.
    pane_ = new FieldPane(field_);
    const bool reduce = ReduceMotion::shared().enabled();
    pane_->readout()->setReduceMotion(reduce);
    pane_->launch()->setReduceMotion(reduce);
    pane_->readout()->onShowLog = [this] { openLog(); };
    pane_->readout()->onRestartCore = [this] {
        if (supervisor_) supervisor_->restart();
    };
    pane_->readout()->onOpenSources = [this] { showSources(); };
    pane_->words()->onSelect = [this](Section s) { showSection(s); };

    inspector_ = new InspectorController;
    split_ = new FieldSplit(pane_, inspector_);
    split_->setReduceMotion(reduce);
    split_->beforeToggle = [this] { field_->keepSelectionInPlace(); };
    wireReadings();
    connect(&ReduceMotion::shared(), &ReduceMotion::changed, this, [this](bool on) {
        split_->setReduceMotion(on);
        pane_->readout()->setReduceMotion(on);
        pane_->launch()->setReduceMotion(on);
    });

    window_ = new FieldWindow(split_);
    wireMenus();
    window_->placeInitially();
    // The application-wide filter catches Escape; the window handle's filter below (the handle
    // exists only after show) catches exposure changes.
    qApp->installEventFilter(this);
    if (commandLine_.window) window_->resizeCentred(int(commandLine_.window->width), int(commandLine_.window->height));
    window_->show();
    window_->windowHandle()->installEventFilter(this);
    window_->raise();
    window_->activateWindow();
    field_->setFocus();
    announcePresentation();
    // Built last; until then applyReading skips the status item.
    buildStatusItem();
}

void AppDelegate::wireMenus() {
    FieldWindow &w = *window_;
    connect(w.about, &QAction::triggered, this, &AppDelegate::aboutPressed);
    connect(w.addDisplay, &QAction::triggered, this, &AppDelegate::addDisplay);
    connect(w.manageDisplays, &QAction::triggered, this, &AppDelegate::manageDisplays);
    connect(w.dataPrivacy, &QAction::triggered, this, &AppDelegate::openDataPrivacy);
    connect(w.quit, &QAction::triggered, this, &AppDelegate::requestQuit);
    w.notifications->setChecked(notifier_->enabled());
    connect(w.notifications, &QAction::triggered, this, &AppDelegate::toggleNotifications);
    const QList<QAction *> appItems = w.applicationMenu->actions();
    // The update items go after the action just before Notifications; QList::value gives nullptr
    // if Notifications is first or missing.
    updates_->addMenuItems(w.applicationMenu, appItems.value(appItems.indexOf(w.notifications) - 1));
    connect(w.showField, &QAction::triggered, this, [this] { showSection(Section::field); });
    connect(w.showToday, &QAction::triggered, this, [this] { showSection(Section::today); });
    connect(w.showLog, &QAction::triggered, this, [this] { showSection(Section::log); });
    connect(w.openInBrowser, &QAction::triggered, this, &AppDelegate::openInBrowser);
    connect(w.zoomIn, &QAction::triggered, field_, &FieldView::zoomIn);
    connect(w.zoomOut, &QAction::triggered, field_, &FieldView::zoomOut);
    connect(w.surface, &QAction::triggered, field_, &FieldView::returnToEnvironment);
    w.privacy->setChecked(privacyMode_);
    connect(w.privacy, &QAction::triggered, this, &AppDelegate::togglePrivacy);
    connect(w.toggleInspector, &QAction::triggered, split_, &FieldSplit::toggleInspector);
    // Enabled states are worked out only while the menu is open: zoom and surface need a visible
    // field in the field section, and Open in Browser needs a Core URL.
    connect(w.viewMenu, &QMenu::aboutToShow, this, [this] {
        window_->toggleInspector->setText(split_->toggleTitle());
        window_->openInBrowser->setEnabled(coreURL_.has_value());
        const bool field = section_ == Section::field && field_->isVisible();
        for (QAction *a : {window_->zoomIn, window_->zoomOut, window_->surface}) a->setEnabled(field);
    });
    connect(w.viewMenu, &QMenu::aboutToHide, this, [this] {
        // Shortcuts keep working with the menu closed.
        for (QAction *a : {window_->zoomIn, window_->zoomOut, window_->surface, window_->openInBrowser})
            a->setEnabled(true);
    });
}

void AppDelegate::announcePresentation() {
    QScreen *screen = window_->screen();
    // With no screen the rate prints as 0 Hz.
    const double hz = screen ? screen->refreshRate() : 0;
    // decimal makes a whole render scale print as "2.0" rather than "2".
    printLine(QString("FIELD · presentation %1 · %2 Hz display · %3× drawable")
                  .arg(QString::fromUtf8(summary(field_->backend()).data()))
                  .arg(QString::number(hz, 'g', 6))
                  .arg(decimal(field_->renderScale())));
}

// Fixture ---------------------------------------------------------------------------

std::optional<int> AppDelegate::startFixture() {
    const AppMode mode = commandLine_.mode();
    // An explicit fixture path wins; otherwise the bundled busy-day landscape is used.
    const QString path = mode.fixturePath.value_or(bundleResource("busy-day.landscape.json"));
    QString error;
    QByteArray bytes;
    QFile file(path);
    // Only a missing bundled file gets its own message; a missing explicit path fails in open and
    // reports the file's error string.
    if (!mode.fixturePath && !file.exists()) {
        error = "busy-day.landscape.json is not in the app's resources";
    } else if (!file.open(QIODevice::ReadOnly)) {
        error = path + ": " + file.errorString();
    } else {
        bytes = file.readAll();
        try {
            // The engine validates the document; its error goes to the fatal alert and launch
            // returns 1.
            engine_->setLandscape(std::string(bytes.constData(), size_t(bytes.size())));
        } catch (const FieldEngineError &e) {
            error = QString::fromStdString(e.what());
        }
    }
    if (!error.isEmpty()) {
        fatalAlert("The landscape could not be loaded", error);
        return 1;
    }
    // The same bytes feed the annotations, and installLandscape is told the landscape changed, so
    // the presenter wakes.
    std::string json(bytes.constData(), size_t(bytes.size()));
    Annotations annotations(json, privacyMode_);
    installLandscape(std::move(json), std::move(annotations), true);

    FeedReading reading;
    reading.state = FeedState::live;
    // The glyph shows quiet when nothing in the landscape is running.
    reading.glyph = annotations_.running() == 0 ? GlyphState::quiet : GlyphState::work;
    reading.spans = {{"FIELD — SYNTHETIC", false}};
    // fieldShown makes applyReading reveal the field and start the scripted run at once.
    reading.fieldShown = true;
    reading.detail = "A deterministic landscape (" + QFileInfo(path).fileName().toStdString() +
                     "), not this machine's day.";
    applyReading(reading);
    return std::nullopt;
}

// Live --------------------------------------------------------------------------------

void AppDelegate::startLive() {
    // The environment is read once; the log path and store path both come from it, and a Core URL
    // given on the command line is passed on as explicit.
    const auto environment = CoreSupervisor::processEnvironment();
    logURL_ = CoreSupervisor::defaultLogPath(environment);
    std::optional<std::string> explicitURL;
    if (auto url = commandLine_.mode().coreUrl) explicitURL = url->toString().toStdString();
    // Supervisor callbacks reach the main thread through onMain, so they are dropped if the
    // delegate is gone.
    MainQueue mainQueue = [this](std::function<void()> block) { onMain(std::move(block)); };
    supervisor_ = std::make_unique<CoreSupervisor>(CoreSupervisor::defaultStorePath(environment), logURL_,
                                                   CoreSupervisor::Bundled::inMainBundle(), explicitURL, environment,
                                                   mainQueue);
    feed_->setOnLandscape([this](const LandscapeDelivery &delivery) { return deliverLandscape(delivery); });
    feed_->setOnUnreachable([this] {
        if (supervisor_) supervisor_->coreUnreachable();
    });
    // Rounds arrive on the feed's thread, so the health tick is posted to the main thread.
    feed_->setOnRound([this] { onMain([this] { healthTick(); }); });
    supervisor_->setOnChange([this](const CoreProcessState &state, const std::optional<std::string> &url) {
        coreChanged(state, url);
    });
    // The supervisor starts first, then the timer; the immediate tick fills the readout without
    // waiting a second.
    supervisor_->start();
    healthTimer_.start();
    healthTick();
}

// On the feed's thread: the engine reads the document here, and its words are built
// here too, so the main thread only installs them.
bool AppDelegate::deliverLandscape(const LandscapeDelivery &delivery) {
    // After a quit request every delivery is refused.
    if (quitting_) return false;
    LandscapeUpdate update;
    try {
        // Parsing happens here on the feed's thread; a refused document is logged and reported as
        // false without touching the main thread.
        update = engine_->setLandscape(delivery.json);
    } catch (const FieldEngineError &error) {
        if (supervisor_) supervisor_->log(std::string("landscape refused by the engine: ") + error.what());
        return false;
    }
    // privacyMode_ is read atomically because this runs off the main thread.
    Annotations annotations(delivery.json, privacyMode_.load());
    // The JSON is copied into the block, and the engine's verdict decides whether the presenter
    // wakes.
    onMain([this, json = delivery.json, annotations = std::move(annotations), update]() mutable {
        installLandscape(std::move(json), std::move(annotations), update == LandscapeUpdate::accepted);
    });
    return true;
}

void AppDelegate::installLandscape(std::string json, Annotations annotations, bool changed) {
    // Privacy may have been switched while these words were built: real names never show.
    if (annotations.privacyEnabled() != privacyMode_) annotations = Annotations(json, privacyMode_);
    // The raw JSON is kept so togglePrivacy can rebuild the annotations later.
    lastLandscapeJSON_ = std::move(json);
    annotations_ = std::move(annotations);
    field_->setAnnotations(annotations_);
    wireDisplayText();
    // Only a changed landscape wakes the presenter, and only if one exists.
    if (changed && field_->presenter()) field_->presenter()->wake(Wake::change);
    // The inspector is rebuilt only while shown; the section reading is always refreshed.
    if (split_->inspectorShown()) readings_->rebuildInspector();
    readings_->refreshSectionReading();
}

void AppDelegate::healthTick() {
    // Does nothing in fixture mode, which has no supervisor, or once quitting.
    if (!supervisor_ || quitting_) return;
    const FeedEvidence evidence = feed_->snapshot();
    const FeedReading reading = FeedHealth::read(evidence, monotonicSeconds());
    applyReading(reading);
    notifier_->consider(reading, evidence.observation);
    // Reported once. With a launch time of 1.234 s and a first landscape at 2.5 s the line reads
    // "Core ready in 1.23 s, first landscape 2.50 s after launch"; with no launch time it says the
    // app attached to a running Core.
    if (!reportedFirstLandscape_) {
        if (auto first = feed_->firstLandscapeAt()) {
            reportedFirstLandscape_ = true;
            QString line = supervisor_->lastLaunchSeconds()
                               ? QString::asprintf("Core ready in %.2f s, ", *supervisor_->lastLaunchSeconds())
                               : QString("attached to a running Core, ");
            line += QString::asprintf("first landscape %.2f s after launch", *first);
            printLine(line);
            supervisor_->log(line.toStdString());
        }
    }
}

void AppDelegate::applyReading(const FeedReading &reading) {
    // The previous reading is kept to detect a change of state further down.
    const std::optional<FeedReading> previous = reading_;
    reading_ = reading;
    pane_->readout()->show(reading);
    LaunchView *launch = pane_->launch();
    // Collecting shows the collecting view; live, stale and source errors mark it observed only
    // once the field is shown; a Core error withdraws it; starting leaves it as it is.
    switch (reading.state) {
    case FeedState::collecting:
        launch->collecting();
        break;
    case FeedState::live:
    case FeedState::stale:
    case FeedState::sourceError:
        if (reading.fieldShown) launch->observed();
        break;
    case FeedState::coreError:
        launch->withdraw();
        break;
    case FeedState::starting:
        break;
    }
    const bool hint = firstLaunch_ && !interacted_ && reading.fieldShown;
    pane_->readout()->setHint(hint ? std::optional<QString>(firstUseHint) : std::nullopt);
    // Each reading that shows the field calls startOnce.
    if (reading.fieldShown) scripted_->startOnce();
    // Acts only on a change: becoming shown reveals the labels and proof line, while being
    // withdrawn only changes visibility.
    if (reading.fieldShown != fieldShown_) {
        fieldShown_ = reading.fieldShown;
        if (fieldShown_) revealField();
        updateFieldVisibility();
    }
    if (statusItem_)
        statusItem_->update(reading, int(annotations_.running() + annotations_.waiting()),
                            int(annotations_.machineCount()), monotonicSeconds());
    // Logs only when the state or text changes, so a change of detail alone is not logged; nothing
    // is written outside live mode.
    if (!loggedReading_ || loggedReading_->state != reading.state || loggedReading_->text() != reading.text()) {
        loggedReading_ = reading;
        if (isLive())
            logLine("health " + stateWord(reading.state) + " · " + QString::fromStdString(reading.text()) + " — " +
                    QString::fromStdString(reading.detail));
    }
    // On a state change the inspector is rebuilt only while it shows the overview (no selection)
    // or the sources, and outside the field section the section reading is refreshed unless both
    // today and log readings are already held.
    if (previous && previous->state != reading.state) {
        if (split_->inspectorShown() && (!readings_->selected() || readings_->showingSources()))
            readings_->rebuildInspector();
        if (section_ != Section::field && !(readings_->lastToday() && readings_->lastLog()))
            readings_->refreshSectionReading();
    }
    // The uplink's headline follows every reading.
    feedUplink();
}

void AppDelegate::feedUplink() {
    if (!uplink_ || !reading_) return;
    // The headline passes through the annotations, so privacy also covers frames sent to displays.
    uplink_->setHeadline(*reading_, [this](const QString &text) { return annotations_.displayed(text); });
}

// The FIELD comes out from behind the launch view: its words and the proof line with it.
void AppDelegate::revealField() {
    field_->setLabelsShown(true, 0.4);
    pane_->readout()->setProofShown(true);
}

void AppDelegate::coreChanged(const CoreProcessState &state, const std::optional<std::string> &url) {
    // The feed sees every process state, serving or not.
    feed_->setProcess(state);
    // Serving with a URL: connect the feed and rebuild the advertisement and uplink. Otherwise
    // both are torn down and the URL cleared, which disables Open in Browser.
    if (state.isServing() && url) {
        coreURL_ = url;
        feed_->connect(*url);
        // A Core (re)started: the old service goes before the new one is published.
        if (displayAdvertisement_) displayAdvertisement_->stop();
        displayAdvertisement_.reset();
        // coreURL_ must already be set above, because displayEndpoint checks the endpoint against
        // it.
        if (auto endpoint = displayEndpoint()) displayAdvertisement_ = std::make_unique<DisplayAdvertisement>(*endpoint);
        // Frames go to this Core only; the uplink learns itself whether a display listens.
        uplink_.reset();
        // The uplink also needs a presenter to draw frames from.
        if (auto endpoint = displayEndpoint(); endpoint && field_->presenter())
            uplink_ = std::make_unique<DisplayFrameUplink>(std::move(*endpoint), *engine_, *field_->presenter(),
                                                           [this](const std::string &line) {
                                                               logLine(QString::fromStdString(line));
                                                           });
        // The new uplink gets the current headline at once.
        feedUplink();
    } else {
        uplink_.reset();
        coreURL_.reset();
        if (displayAdvertisement_) displayAdvertisement_->stop();
        displayAdvertisement_.reset();
    }
    // A tick after every change makes the readout reflect the new process state right away.
    healthTick();
}

// Visibility ---------------------------------------------------------------------------

void AppDelegate::updateFieldVisibility() {
    // The field is visible only when shown and in the field section. The presenter is held for
    // each cause under its own reason string, and woken when it becomes visible.
    const bool visible = fieldShown_ && section_ == Section::field;
    field_->setVisible(visible);
    if (FieldPresenter *presenter = field_->presenter()) {
        presenter->setHeld(!fieldShown_, "withdrawn");
        presenter->setHeld(section_ != Section::field, "view");
        if (visible) presenter->wake(Wake::change);
    }
}

void AppDelegate::setHidden(bool hidden) {
    // Repeated events with the same result do nothing.
    if (hidden == hidden_) return;
    hidden_ = hidden;
    if (FieldPresenter *presenter = field_->presenter()) presenter->setHeld(hidden, "hidden");
}

bool AppDelegate::eventFilter(QObject *watched, QEvent *event) {
    // Only the window handle's exposure, hide, show and state events lead to a check.
    if (window_ && watched == window_->windowHandle() &&
        (event->type() == QEvent::Expose || event->type() == QEvent::Hide || event->type() == QEvent::Show ||
         event->type() == QEvent::WindowStateChange)) {
        // Judged after the event has been handled, when exposure has its new value.
        QMetaObject::invokeMethod(this, [this] {
            // Counted as hidden when not exposed, minimized or not visible.
            setHidden(!window_->windowHandle()->isExposed() || window_->isMinimized() || !window_->isVisible());
        }, Qt::QueuedConnection);
    }
    if (event->type() == QEvent::KeyPress && window_ && window_->isActiveWindow()) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Seen once, on its way to the focused view; a drill-down step back swallows it.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !key->isAutoRepeat() &&
            watched == QApplication::focusWidget() && readings_->escape())
            return true;
    }
    // Everything else continues as normal.
    return QObject::eventFilter(watched, event);
}

// Actions --------------------------------------------------------------------------------

void AppDelegate::showWindow() {
    // Raising and activating also bring a hidden or background window to the front.
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::showSection(Section section) {
    showWindow();
    // The window is shown even when the section is already current.
    if (section == section_) return;
    section_ = section;
    pane_->words()->setSection(section);
    // At most one of today and log is visible; the launch view belongs to the field section only.
    pane_->today()->setVisible(section == Section::today);
    pane_->log()->setVisible(section == Section::log);
    pane_->launch()->setVisible(section == Section::field);
    updateFieldVisibility();
    if (section == Section::today) pane_->today()->setFocus();
    else if (section == Section::log) pane_->log()->setFocus();
    else field_->setFocus();
    // The readings hear of the switch after focus has moved; the inspector is rebuilt only while
    // it shows neither a selection nor the sources.
    readings_->refreshSectionReading();
    readings_->sectionChanged();
    if (split_->inspectorShown() && !readings_->selected() && !readings_->showingSources()) readings_->rebuildInspector();
}

void AppDelegate::showSources() {
    // The window is shown only if it was hidden, then the readings switch to sources.
    if (!window_->isVisible()) showWindow();
    readings_->showSources();
}

void AppDelegate::fieldViewDidSelect(FieldView &, const std::optional<Hit> &hit) { readings_->fieldSelected(hit); }

// Every text the readings views show passes through the annotations, which replace
// names while privacy is on.
void AppDelegate::wireDisplayText() {
    // The annotations are captured by value, so every rebuild of annotations_ must call this
    // again, which installLandscape and togglePrivacy do.
    DisplayText displayText = [annotations = annotations_](const QString &text) { return annotations.displayed(text); };
    pane_->today()->setDisplayText(displayText);
    pane_->log()->setDisplayText(displayText);
    inspector_->setPrivacy(privacyMode_, displayText);
    feedUplink();
}

void AppDelegate::wireReadings() {
    SelectionAndReadings::Wiring wiring;
    wiring.field = field_;
    wiring.split = split_;
    wiring.today = pane_->today();
    wiring.log = pane_->log();
    wiring.inspector = inspector_;
    // Fixture mode has no client, so the readings get nullptr.
    wiring.client = [this] { return isLive() ? feed_->currentClient() : nullptr; };
    wiring.fixtureMode = [this] { return !isLive(); };
    wiring.feedReading = [this] { return reading_; };
    wiring.annotations = [this]() -> const Annotations & { return annotations_; };
    wiring.section = [this] { return section_; };
    wiring.selectSection = [this](Section s) { showSection(s); };
    wiring.logLine = [this](const std::string &line) { logLine(QString::fromStdString(line)); };
    // The facts are gathered on each call: a pid only when the supervisor owns a launched Core,
    // and a health identity only in live mode.
    wiring.coreFacts = [this] {
        CoreFacts facts;
        facts.supervised = isLive();
        facts.health = isLive() ? feed_->coreIdentity() : std::nullopt;
        if (isLive()) {
            if (auto pid = supervisor_->ownedPID()) facts.launchedPid = *pid;
        }
        facts.logPath = logURL_.string();
        facts.privacy = privacyMode_;
        facts.home = QDir::homePath();
        return facts;
    };
    wiring.copyText = [](const QString &text) { QGuiApplication::clipboard()->setText(text); };
    // The readings object exists only after the wiring is complete; the view callbacks below all
    // forward to it.
    readings_ = std::make_unique<SelectionAndReadings>(std::move(wiring));

    split_->onInspectorToggled = [this](bool shown) { readings_->inspectorToggled(shown); };
    TodayView *today = pane_->today();
    today->onSelect = [this](const std::string &id) { readings_->todaySelected(id); };
    today->onTarget = [this](std::optional<TodayTarget> target) { readings_->todayTarget(target); };
    LogView *log = pane_->log();
    log->onSelect = [this](const std::optional<LogReading::Row> &row) { readings_->logSelected(row); };
    log->onOpen = [this](const LogReading::Row &row) { readings_->logOpened(row); };
    ReadingView *reading = inspector_->reading();
    reading->onFocus = [this](const ReadingRequest &request) { readings_->focus(request); };
    reading->onScope = [this](ReadingRequest::Scope scope) { readings_->scope(scope); };
    reading->onCompare = [this] { readings_->compare(); };
    reading->onSummaryOfA = [this] { readings_->summaryOfA(); };
    reading->onCopy = [this] { readings_->copy(); };
    inspector_->onReveal = [](const QString &path) { revealInFileManager(path); };
    inspector_->onShowLog = [this] { openLog(); };
    inspector_->onShowInField = [this] { showSection(Section::field); };
    // Installs the display text for the current annotations, empty until a landscape arrives.
    wireDisplayText();
}

void AppDelegate::openLog() {
    // Fixture mode never sets logURL_, so the default log path is used there.
    const std::filesystem::path log = logURL_.empty() ? CoreSupervisor::defaultLogPath(CoreSupervisor::processEnvironment())
                                                      : logURL_;
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(log.string())));
}

void AppDelegate::openInBrowser() {
    // No Core URL yet: nothing opens and nothing is logged.
    if (!coreURL_) return;
    const QUrl url(QString::fromStdString(*coreURL_));
    QDesktopServices::openUrl(url);
    logLine("opened the browser surface at " + url.toString());
}

void AppDelegate::aboutPressed() {
    auto *about = new AboutDialog(window_);
    // Each press makes a new dialog, which deletes itself when closed.
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->show();
    about->raise();
    about->activateWindow();
}

void AppDelegate::openDataPrivacy() { QDesktopServices::openUrl(QUrl(dataPrivacyPage)); }

void AppDelegate::togglePrivacy() {
    // The choice is stored and the annotations rebuilt from the last landscape; before any
    // landscape, only the display text is rewired.
    privacyMode_ = !privacyMode_;
    QSettings().setValue("TarselPrivacyMode", bool(privacyMode_));
    window_->privacy->setChecked(privacyMode_);
    if (lastLandscapeJSON_) {
        annotations_ = Annotations(*lastLandscapeJSON_, privacyMode_);
        field_->setAnnotations(annotations_);
    }
    wireDisplayText();
    if (split_->inspectorShown()) readings_->rebuildInspector();
}

DisplayPairingController *AppDelegate::displayPairing() const { return displayPairing_; }

std::optional<DisplayEndpoint> AppDelegate::displayEndpoint() const {
    // An endpoint counts only in live mode and only if it serves the Core URL now connected.
    if (!isLive() || !coreURL_) return std::nullopt;
    auto endpoint = supervisor_->displayEndpoint();
    if (!endpoint || !endpointServes(*endpoint, *coreURL_)) return std::nullopt;
    return endpoint;
}

// Display pairing and management need the serving Core's display endpoint.
void AppDelegate::addDisplay() {
    auto endpoint = displayEndpoint();
    if (!endpoint) return displayDeliveryUnavailable();
    // One pairing controller at a time; when its window closes it is deleted later and the pointer
    // cleared, so the next Add Display makes a new one.
    if (!displayPairing_) {
        displayPairing_ = new DisplayPairingController(std::move(*endpoint), [this] {
            // The window's close event is still being delivered: drop the controller after it.
            if (displayPairing_) displayPairing_->deleteLater();
            displayPairing_ = nullptr;
        }, this);
        displayPairing_->onStatus = [this](const QString &status) { logLine("display pairing: " + status); };
    }
    displayPairing_->show();
}

void AppDelegate::manageDisplays() {
    auto endpoint = displayEndpoint();
    if (!endpoint) return displayDeliveryUnavailable();
    // Management opens over the main window for the current endpoint.
    DisplayPairingController::manage(*endpoint, window_);
}

void AppDelegate::displayDeliveryUnavailable() {
    showDisplayAlert(window_, "Display delivery is not available",
                     "Wait for Tarsel Core to finish starting, then try again.", "OK");
}

void AppDelegate::buildStatusItem() {
    statusItem_ = std::make_unique<StatusItemController>();
    StatusItemController &item = *statusItem_;
    item.onShowField = [this] { showSection(Section::field); };
    item.onShowSources = [this] { showSources(); };
    item.onOpenInBrowser = [this] { openInBrowser(); };
    item.onAddDisplay = [this] { addDisplay(); };
    item.onAbout = [this] { aboutPressed(); };
    item.onQuit = [this] { requestQuit(); };
    item.onActivate = [this] { showWindow(); };
    item.canOpenInBrowser = [this] { return coreURL_.has_value(); };
    // Sources come from whichever feed client is current when the status item asks.
    item.loadSources = sourcesLoader([this] { return feed_->currentClient(); });
}

void AppDelegate::toggleNotifications(bool on) {
    // The callback sets the checkmark to the notifier's actual outcome, which may differ from the
    // request.
    notifier_->setEnabled(on, [this](bool enabled) { window_->notifications->setChecked(enabled); });
}

void AppDelegate::logLine(const QString &text) const {
    // Without a supervisor, as in fixture mode, the line goes nowhere.
    if (supervisor_) supervisor_->log(text.toStdString());
}

// Quit -------------------------------------------------------------------------------------

void AppDelegate::requestQuit() {
    // Repeat requests are ignored.
    if (quitting_) return;
    quitting_ = true;
    healthTimer_.stop();
    // With the feed stopped no more landscapes arrive; deliverLandscape checks quitting_ as well.
    feed_->stop();
    uplink_.reset();  // no frames for a Core that is stopping
    // exit, not quit: quit asks every window to close first, and the window only hides.
    if (!supervisor_) {
        QCoreApplication::exit(0);
        return;
    }
    // The Core gets its grace on a thread of its own; the window stays responsive meanwhile.
    std::thread([this] {
        // Waits up to five seconds for the Core to stop, then posts the exit to the main loop.
        supervisor_->stop(std::chrono::seconds(5));
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }).detach();
}

}  // namespace tarsel
