#pragma once
// Display pairing: the "Add Display" window and its one-time grant ceremony, and the
// management flow (list the paired displays, revoke them all).
//
// The ceremony asks the Core's control endpoint for a one-time grant, shows its uri
// as a QR code and polls the paired displays every 0.7 s until one appears that
// paired after the grant was received (and is not revoked); a few seconds before the
// grant expires, and only while the window is visible, a fresh grant replaces it.
// A failed grant is final: the poll and the refresh end with it, nothing is retried.
// Requests run off the main thread (CoreTask); the waits between them are timers of
// this controller, so everything the window shows changes on the main thread and
// nothing outlives the controller. Closing the window cancels the grant request,
// the poll and the refresh, then calls `onClose` (the owner drops the controller
// with deleteLater: the window's close event is still being delivered).
//
// Layout. The design's frames have their origin at the bottom left; they are turned
// into Qt's top-left origin here. The note sits below the status line (the design
// had the two overlapping). The QR image has a four-module white quiet zone, ten
// pixels a module, and is drawn into its square without smoothing.
#include <QImage>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DisplayControlClient.hpp"
#include "app/CoreTask.hpp"

class QLabel;
class QWidget;

namespace tarsel {

class QrView;

// The QR code of `text` (error correction M, 8-bit data) with its quiet zone, black
// on white, ten pixels a module. Throws DisplayControlError(qr) when it cannot be made.
QImage qrCodeImage(const std::string &text);

// How long to wait before refreshing a grant that expires at `expires` (ms since
// 1970), seen at `now`: five seconds before it expires, but at least one second.
std::chrono::milliseconds grantRefreshDelay(std::int64_t expires, std::int64_t now);

// Whether a display paired at or after `grantStarted` and is not revoked.
bool displayPairedSince(const DisplaysResponse &response, std::int64_t grantStarted);

// The displays the management flow lists: not revoked and trusted beyond `now`.
std::vector<DisplaysResponse::Display> activeDisplays(const DisplaysResponse &response, std::int64_t now);

// Whether the display record's control endpoint is the Core at `coreUrl`: the control
// endpoint is that Core's own loopback server, so the ports match and the hosts are
// the same (or both loopback). A discovery file left by another Core fails this.
bool endpointServes(const DisplayEndpoint &endpoint, const std::string &coreUrl);

// A modal display alert with one button; it does not block.
void showDisplayAlert(QWidget *parent, const QString &message, const QString &informative, const QString &button);

class DisplayPairingController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds pollInterval{700};

    // Builds the window; starts nothing.
    DisplayPairingController(DisplayEndpoint endpoint, std::function<void()> onClose, QObject *parent = nullptr);
    ~DisplayPairingController() override;

    // Each new status text, as the window shows it.
    std::function<void(const QString &)> onStatus;

    // Brings the window to the front; starts the ceremony the first time only.
    void show();

    // Lists the active displays and offers to revoke them all, in modal alerts over
    // `parent` (none: application modal). Runs on its own; needs no pairing window.
    static void manage(const DisplayEndpoint &endpoint, QWidget *parent = nullptr);

    QWidget *window() const { return window_; }
    QString status() const;
    // The code currently shown (null before the first grant).
    const QImage &image() const;
    std::int64_t grantStarted() const { return grantStarted_; }

private:
    struct Grant {
        GrantResponse response;
        QImage image;
    };
    void buildWindow();
    void startGrant();
    void grantArrived(Grant grant);
    void startPoll();
    void pollOnce();
    void startRefresh(std::int64_t expires);
    void refreshDue();
    void setStatus(const QString &text);
    void cancelTasks();
    bool eventFilter(QObject *watched, QEvent *event) override;

    DisplayControlClient client_;
    std::function<void()> onClose_;
    QWidget *window_ = nullptr;
    QrView *image_ = nullptr;
    QLabel *status_ = nullptr;
    std::int64_t grantStarted_ = std::numeric_limits<std::int64_t>::max();
    bool started_ = false;
    CoreTask task_;     // the grant request
    CoreTask poll_;     // the displays request of the poll
    QTimer pollTimer_;  // the pause before each displays request
    QTimer refresh_;    // the grant refresh
};

}  // namespace tarsel
