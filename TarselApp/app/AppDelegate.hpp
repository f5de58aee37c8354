#pragma once
// The one object that wires the application together: it builds the engine host, the
// window and its panes, starts the fixture or the live Core link, carries each
// landscape into the engine and the annotations, turns the feed's health into a
// reading once a second, switches sections, applies privacy mode and stops the Core
// on quit. Everything runs on the main thread except the first half of a landscape
// delivery, which runs on the feed's thread.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "CoreDiscovery.hpp"
#include "FeedReading.hpp"
#include "labels/Annotations.hpp"
#include "startup/CommandLine.hpp"
#include "startup/Section.hpp"
#include "view/FieldView.hpp"

namespace tarsel {

class FieldEngine;
class FieldPane;
class FieldSplit;
class FieldWindow;
class CoreSupervisor;
class LiveFeed;
class DisplayFrameUplink;
class CoreProcessState;
struct LandscapeDelivery;
class ScriptedRun;
class InspectorController;
class SelectionAndReadings;
class Notifier;
class StatusItemController;
class Updates;
class DisplayPairingController;
class DisplayAdvertisement;

class AppDelegate : public QObject, public FieldViewDelegate {
    Q_OBJECT
public:
    using PreparedEngine = std::future<std::unique_ptr<FieldEngine>>;
    // Creating the engine compiles its programs; it starts on a thread of its own as
    // early as the process can, and the launch takes it (or its error) when it needs it.
    static PreparedEngine prepareEngine();
    explicit AppDelegate(CommandLine commandLine, PreparedEngine engine = {});
    ~AppDelegate() override;

    // The launch sequence; an exit code when the process is to end at once (after the
    // glyph export, or an alert that the FIELD or its landscape cannot start).
    std::optional<int> launch();
    // Quits once the Core (when there is one) has stopped.
    void requestQuit();

    // Actions of the menus, the readout, the words and the scripted run.
    void showWindow();
    void showSection(Section section);
    void openInBrowser();
    void openLog();
    void showSources();
    void aboutPressed();
    void openDataPrivacy();
    void togglePrivacy();
    void addDisplay();
    void manageDisplays();
    void toggleNotifications(bool on);

    void fieldViewDidSelect(FieldView &view, const std::optional<Hit> &hit) override;

    // Read access for the scripted run and for tests.
    const CommandLine &commandLine() const { return commandLine_; }
    FieldWindow *window() const { return window_; }
    FieldView *field() const { return field_; }
    FieldPane *pane() const { return pane_; }
    FieldSplit *split() const { return split_; }
    InspectorController *inspector() const { return inspector_; }
    SelectionAndReadings &readings() const { return *readings_; }
    Section section() const { return section_; }
    bool privacyMode() const { return privacyMode_; }
    const std::optional<FeedReading> &reading() const { return reading_; }
    const Annotations &annotations() const { return annotations_; }
    DisplayPairingController *displayPairing() const;
    DisplayAdvertisement *displayAdvertisement() const { return displayAdvertisement_.get(); }

private:
    void buildWindow();
    void buildStatusItem();
    void wireMenus();
    void announcePresentation();
    void wireReadings();
    void wireDisplayText();
    std::optional<int> startFixture();
    void startLive();
    bool deliverLandscape(const LandscapeDelivery &delivery);
    void installLandscape(std::string json, Annotations annotations, bool changed);
    void healthTick();
    void applyReading(const FeedReading &reading);
    // Hands the displays' frame uplink the current headline, through privacy mode's texts.
    void feedUplink();
    void coreChanged(const CoreProcessState &state, const std::optional<std::string> &url);
    void updateFieldVisibility();
    void setHidden(bool hidden);
    void revealField();
    void logLine(const QString &text) const;
    bool isLive() const { return supervisor_ != nullptr; }
    // The discovery file's display record, when it belongs to the Core the app is attached to.
    std::optional<DisplayEndpoint> displayEndpoint() const;
    void displayDeliveryUnavailable();
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Runs a block on the main thread later, unless this controller is gone by then.
    void onMain(std::function<void()> block);

    CommandLine commandLine_;
    PreparedEngine preparedEngine_;
    std::unique_ptr<FieldEngine> engine_;
    FieldView *field_ = nullptr;
    FieldPane *pane_ = nullptr;
    FieldSplit *split_ = nullptr;
    InspectorController *inspector_ = nullptr;
    std::unique_ptr<SelectionAndReadings> readings_;
    FieldWindow *window_ = nullptr;
    std::unique_ptr<LiveFeed> feed_;
    std::unique_ptr<CoreSupervisor> supervisor_;
    std::unique_ptr<ScriptedRun> scripted_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<Updates> updates_;
    std::unique_ptr<StatusItemController> statusItem_;
    // Frames for paired displays while the serving Core has a display endpoint.
    std::unique_ptr<DisplayFrameUplink> uplink_;
    QTimer healthTimer_;

    Annotations annotations_;
    std::optional<std::string> lastLandscapeJSON_;
    // Read on the feed's thread while a landscape's annotations are built.
    std::atomic<bool> privacyMode_{false};
    std::optional<FeedReading> reading_;
    std::optional<FeedReading> loggedReading_;
    bool fieldShown_ = true;
    bool hidden_ = false;
    bool firstLaunch_ = false;
    bool interacted_ = false;
    bool reportedFirstLandscape_ = false;
    bool quitting_ = false;
    Section section_ = Section::field;
    std::filesystem::path logURL_;
    std::optional<std::string> coreURL_;
    // The open pairing window's controller; dropped (later) when the window closes.
    QPointer<DisplayPairingController> displayPairing_;
    std::unique_ptr<DisplayAdvertisement> displayAdvertisement_;
};

}  // namespace tarsel
