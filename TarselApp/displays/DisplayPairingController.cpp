/*
 * Runs the "Add Display" pairing window and the flow that lists and revokes paired displays, both
 * talking to the Core's control endpoint through DisplayControlClient requests started with
 * CoreTask. The pairing window moves through four steps: show() starts a grant request;
 * grantArrived draws its QR code; pollTimer_ and pollOnce then ask for the displays until a new
 * one appears; refresh_ asks for a fresh grant shortly before the current one expires. setStatus
 * is the one place the status line changes, and cancelTasks stops every request and timer when a
 * grant fails or the window closes. DisplayManagement runs a separate flow of alerts and deletes
 * itself when the flow ends.
 */
#include "displays/DisplayPairingController.hpp"

#include <qrencode.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <memory>

#include "CoreSupervisor.hpp"
#include "labels/Mono.hpp"

namespace tarsel {

namespace {

// designFrame also uses windowHeight to flip each design frame into Qt's top-left origin.
constexpr int windowWidth = 430, windowHeight = 525;
// The quiet zone is 4 modules at 10 pixels each, so 40 white pixels surround the code on every
// side.
constexpr int quietModules = 4, moduleScale = 10;

const char *const creatingText = "CREATING ONE-TIME GRANT";
const char *const lookingText = "LOOKING FOR THE PHONE";
const char *const connectedText = "DISPLAY CONNECTED";
const char *const refreshingText = "REFRESHING ONE-TIME GRANT";
const char *const unavailableText = "PAIRING UNAVAILABLE — CLOSE AND TRY AGAIN";

// Wall-clock milliseconds since the epoch, compared against grant expiry and display times.
std::int64_t nowMillis() { return QDateTime::currentMSecsSinceEpoch(); }

// A frame of the design (origin bottom left) in Qt's coordinates (origin top left).
QRect designFrame(int x, int y, int w, int h) { return QRect(x, windowHeight - y - h, w, h); }

// The requested size is treated as pixels at Mono::logicalDpi() and turned into points. For
// example, at 96 DPI a size of 13 gives 13 × 72 / 96 = 9.75 pt.
QFont systemFont(QFontDatabase::SystemFont kind, double size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(kind);
    font.setPointSizeF(size * 72.0 / Mono::logicalDpi());
    font.setWeight(weight);
    return font;
}

// The label is centred white text whose alpha sets how faint it is; plain-text format keeps any
// markup in the text from being interpreted.
QLabel *label(QWidget *parent, const QString &text, const QFont &font, double alpha, QRect frame) {
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setFont(font);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, alpha));
    l->setPalette(palette);
    l->setGeometry(frame);
    return l;
}

// An application-modal alert that does not block (shown, not run in a loop of its
// own), with plain-text texts: display names come from phones.
QMessageBox *alert(QWidget *parent, const QString &message, const QString &informative) {
    // There are no standard buttons; callers add their own.
    auto *box = new QMessageBox(QMessageBox::Information, "Tarsel", message, QMessageBox::NoButton, parent);
    box->setInformativeText(informative);
    box->setTextFormat(Qt::PlainText);
    // setTextFormat leaves the informative label guessing at markup.
    if (auto *label = box->findChild<QLabel *>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    // Each alert deletes itself once closed, so callers never free it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// A one-button alert whose button reads "Done".
void showDone(QWidget *parent, const QString &message, const QString &informative) {
    showDisplayAlert(parent, message, informative, "Done");
}

// The management flow: one list request, the alerts, the revokes in order. It owns
// its requests and deletes itself when the flow ends.
class DisplayManagement : public QObject {
public:
    // parent_ is a QPointer, so alerts shown after the parent widget is gone get no parent instead
    // of a dangling one.
    DisplayManagement(const DisplayEndpoint &endpoint, QWidget *parent)
        : QObject(parent), client_(endpoint), parent_(parent) {}

    // The client is copied into the worker lambda. Only the completion lambda touches this object,
    // which CoreTask::start receives as its context.
    void start() {
        task_ = CoreTask::start(
            this, [client = client_](std::stop_token stop) { return client.displays(stop); },
            [this](std::variant<DisplaysResponse, std::string> result) {
                // Index 1 is the error text. It is not shown; every failure gets the same alert.
                if (result.index() != 0) return fail();
                offer(activeDisplays(std::get<0>(result), nowMillis()));
            });
    }

private:
    // Ends the flow after a failed list or a failed revoke.
    void fail() {
        showDone(parent_, "Could Not Manage Displays",
                 "Tarsel Core is not available. Wait for it to finish starting, then try again.");
        deleteLater();
    }

    // The displays come already filtered by activeDisplays, so revoked or expired entries are
    // never offered.
    void offer(std::vector<DisplaysResponse::Display> displays) {
        if (displays.empty()) {
            showDone(parent_, "No paired Displays", "No active Tarsel Display is trusted by this computer.");
            deleteLater();
            return;
        }
        QStringList names;
        for (const auto &d : displays) names << QString::fromStdString(d.name);
        // Names are joined one per line, then a blank line, then the warning. The alert shows them
        // as plain text.
        QMessageBox *box =
            alert(parent_, "Paired Displays",
                  names.join('\n') +
                      "\n\nRevoking removes every listed device. You can pair a device again with a fresh QR code.");
        QPushButton *revokeAll = box->addButton("Revoke All", QMessageBox::AcceptRole);
        box->setEscapeButton(box->addButton("Cancel", QMessageBox::RejectRole));
        box->setDefaultButton(revokeAll);
        // Any way of closing the alert but "Revoke All" ends the flow.
        connect(box, &QMessageBox::finished, this, [this, box, revokeAll, displays = std::move(displays)] {
            if (box->clickedButton() == revokeAll)
                revoke(displays);
            else
                deleteLater();
        });
        box->show();
    }

    // The revokes run one after another in a single worker task. The value true only marks that
    // every call returned.
    void revoke(std::vector<DisplaysResponse::Display> displays) {
        task_ = CoreTask::start(
            this,
            [client = client_, displays = std::move(displays)](std::stop_token stop) {
                for (const auto &d : displays) client.revoke(d.deviceId, stop);  // the first failure ends it
                return true;
            },
            [this](std::variant<bool, std::string> result) {
                // A failed revoke shows the same "Could Not Manage Displays" alert as a failed
                // list, with no count of how many were already revoked.
                if (result.index() != 0) return fail();
                showDone(parent_, "Displays Revoked", "The listed Displays can no longer read this computer's FIELD.");
                deleteLater();
            });
    }

    DisplayControlClient client_;
    QPointer<QWidget> parent_;
    CoreTask task_;
};

}  // namespace

// Unlike DisplayManagement's alert, this one has a single accept button, which is also its
// default.
void showDisplayAlert(QWidget *parent, const QString &message, const QString &informative, const QString &button) {
    QMessageBox *box = alert(parent, message, informative);
    box->setDefaultButton(box->addButton(button, QMessageBox::AcceptRole));
    box->show();
}

// The QR image, fitted into the view's square keeping its proportions, unsmoothed so
// the modules keep sharp edges.
class QrView : public QWidget {
public:
    using QWidget::QWidget;
    void setImage(QImage image) {
        image_ = std::move(image);
        update();
    }
    const QImage &image() const { return image_; }

protected:
    // The image is scaled to fit the widget and centred. For example, a 290-pixel code in a 320 ×
    // 320 view is drawn at 320 × 320, and in a 300 × 320 view at 300 × 300, 10 pixels from the
    // top.
    void paintEvent(QPaintEvent *) override {
        if (image_.isNull()) return;
        QSizeF size = image_.size();
        size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
        QRectF target(QPointF(), size);
        target.moveCenter(QRectF(rect()).center());
        QPainter painter(this);
        // Without smoothing, each module stays a hard-edged block after scaling.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(target, image_);
    }

private:
    QImage image_;
};

QImage qrCodeImage(const std::string &text) {
    // The encoder reads a C string: text with a NUL byte would be cut short, not encoded.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        text.find('\0') == std::string::npos ? QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                                              : nullptr,
        &QRcode_free);
    // Failed encodes and texts containing NUL both end up here.
    if (!code)
        throw DisplayControlError(PairingError::qr, "the QR code could not be made");
    // For example, a version-1 code is 21 modules wide, so modules is 21 + 8 = 29 and the image is
    // 290 × 290 pixels.
    const int modules = code->width + 2 * quietModules;
    QImage image(modules * moduleScale, modules * moduleScale, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)  // bit 0: a dark module
                painter.fillRect((x + quietModules) * moduleScale, (y + quietModules) * moduleScale, moduleScale,
                                 moduleScale, Qt::black);
    // The painter must finish before the image is used, and it does so when it is destroyed at
    // this return.
    return image;
}

// For example, a grant that expires 120,000 ms from now gives 115,000 ms. A grant 5,500 ms from
// expiry, or already expired, gives the 1,000 ms floor.
std::chrono::milliseconds grantRefreshDelay(std::int64_t expires, std::int64_t now) {
    constexpr std::int64_t lead = 5000, least = 1000;
    std::int64_t remaining = 0;
    // Saturate instead of overflowing on absurd times.
    if (__builtin_sub_overflow(expires, now, &remaining))
        remaining = expires < now ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // At or below lead + least, subtracting the lead would fall under one second, so the floor is
    // used instead.
    return std::chrono::milliseconds(remaining <= lead + least ? least : remaining - lead);
}

// The comparison is inclusive, so a display paired in the same millisecond the grant was recorded
// still counts.
bool displayPairedSince(const DisplaysResponse &response, std::int64_t grantStarted) {
    return std::any_of(response.displays.begin(), response.displays.end(), [&](const auto &d) {
        return d.pairedAt >= grantStarted && !d.revokedAt;
    });
}

// The expiry test is strict: a display expiring exactly at `now` is left out.
std::vector<DisplaysResponse::Display> activeDisplays(const DisplaysResponse &response, std::int64_t now) {
    std::vector<DisplaysResponse::Display> kept;
    for (const auto &d : response.displays)
        if (!d.revokedAt && d.expiresAt > now) kept.push_back(d);
    return kept;
}

bool endpointServes(const DisplayEndpoint &endpoint, const std::string &coreUrl) {
    const QUrl control(QString::fromStdString(endpoint.controlUrl)), core(QString::fromStdString(coreUrl));
    if (!control.isValid() || !core.isValid() || control.scheme() != "http" || core.scheme() != "http") return false;
    if (control.port(80) != core.port(80)) return false;
    // Hosts that differ still match when both URLs pass isLoopbackUrl, for example two different
    // spellings of the local machine.
    return control.host() == core.host() || (isLoopbackUrl(endpoint.controlUrl) && isLoopbackUrl(coreUrl));
}

// Both timers are single-shot. Each poll rearms pollTimer_ only after its answer arrives, so at
// most one displays request is in flight.
DisplayPairingController::DisplayPairingController(DisplayEndpoint endpoint, std::function<void()> onClose,
                                                   QObject *parent)
    : QObject(parent), client_(std::move(endpoint)), onClose_(std::move(onClose)) {
    pollTimer_.setSingleShot(true);
    pollTimer_.setInterval(pollInterval);
    connect(&pollTimer_, &QTimer::timeout, this, &DisplayPairingController::pollOnce);
    refresh_.setSingleShot(true);
    connect(&refresh_, &QTimer::timeout, this, &DisplayPairingController::refreshDue);
    buildWindow();
}

// The window was created without a parent, so the controller must delete it. The tasks are
// cancelled first so that no completion touches a widget being destroyed.
DisplayPairingController::~DisplayPairingController() {
    cancelTasks();
    delete window_;
}

void DisplayPairingController::buildWindow() {
    // Without the minimise and maximise hints, the title bar offers only the close button.
    window_ = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowCloseButtonHint);
    window_->setWindowTitle("Add Display");
    window_->setFixedSize(windowWidth, windowHeight);
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.035, 0.035, 0.035));
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
    // The filter lets the controller see the window's close event; see eventFilter.
    window_->installEventFilter(this);

    label(window_, "SCAN WITH TARSEL DISPLAY", systemFont(QFontDatabase::FixedFont, 13, QFont::Medium), 0.88,
          designFrame(30, 438, 370, 20));
    image_ = new QrView(window_);
    // For example, y = 98 becomes a top of 525 − 98 − 320 = 107.
    image_->setGeometry(designFrame(55, 98, 320, 320));
    status_ = label(window_, creatingText, systemFont(QFontDatabase::FixedFont, 10, QFont::Normal), 0.52,
                    designFrame(25, 50, 380, 18));
    QLabel *note = label(window_, "The code expires in two minutes and can be used once.",
                         systemFont(QFontDatabase::GeneralFont, 11, QFont::Normal), 0.38, designFrame(55, 26, 320, 18));
    note->setWordWrap(true);

    // With no primary screen, the window keeps the position the window system gives it.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), window_->size());
        frame.moveCenter(screen->availableGeometry().center());
        window_->move(frame.topLeft());
    }
}

QString DisplayPairingController::status() const { return status_->text(); }
const QImage &DisplayPairingController::image() const { return image_->image(); }

// Repeat calls only bring the window forward. started_ keeps a second grant from being requested.
void DisplayPairingController::show() {
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (started_) return;
    started_ = true;
    startGrant();
}

void DisplayPairingController::startGrant() {
    task_ = CoreTask::start(
        this,
        [client = client_](std::stop_token stop) {
            GrantResponse response = client.createGrant(stop);
            QImage image = qrCodeImage(response.uri);
            return Grant{std::move(response), std::move(image)};
        },
        [this](std::variant<Grant, std::string> result) {
            if (result.index() == 0) return grantArrived(std::move(std::get<0>(result)));
            // Final until the window closes: nothing is retried, and a poll left from an
            // earlier grant does not change the status any more.
            cancelTasks();
            setStatus(unavailableText);
        });
}

void DisplayPairingController::grantArrived(Grant grant) {
    // The start time is taken when the grant arrives, so any display paired before this moment is
    // ignored by the poll.
    grantStarted_ = nowMillis();
    image_->setImage(std::move(grant.image));
    setStatus(lookingText);
    startPoll();
    startRefresh(grant.response.payload.expires);
}

void DisplayPairingController::startPoll() {
    // Any displays request still running from the previous grant is cancelled, since it was
    // measured against the older grantStarted_.
    poll_.cancel();
    pollTimer_.start();
}

void DisplayPairingController::pollOnce() {
    poll_ = CoreTask::start(
        this,
        [client = client_, since = grantStarted_](std::stop_token stop) {
            return displayPairedSince(client.displays(stop), since);
        },
        [this](std::variant<bool, std::string> result) {
            // Once a display is found the timer is not rearmed, so polling stops. The refresh
            // timer is still left running.
            if (result.index() == 0 && std::get<0>(result))
                setStatus(connectedText);
            else
                pollTimer_.start();  // errors, other answers and no new display alike: ask again
        });
}

void DisplayPairingController::startRefresh(std::int64_t expires) {
    const auto delay = grantRefreshDelay(expires, nowMillis());
    // A QTimer holds an int of milliseconds; a grant that far off is never refreshed in practice.
    refresh_.start(std::min(delay, std::chrono::milliseconds(std::numeric_limits<int>::max())));
}

void DisplayPairingController::refreshDue() {
    // A hidden window gets no fresh grant, and the timer is not rearmed here.
    if (!window_->isVisible()) return;
    setStatus(refreshingText);
    startGrant();
}

void DisplayPairingController::setStatus(const QString &text) {
    // Repeated texts are skipped, so onStatus fires only when the text actually changes.
    if (status_->text() == text) return;
    status_->setText(text);
    if (onStatus) onStatus(text);
}

// All four are stopped because each of them can otherwise still change the status or start another
// request.
void DisplayPairingController::cancelTasks() {
    task_.cancel();
    poll_.cancel();
    pollTimer_.stop();
    refresh_.stop();
}

bool DisplayPairingController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::Close) {
        cancelTasks();
        if (onClose_) onClose_();
    }
    // Returning false lets the close event go on to the window, so it still closes.
    return false;
}

// The flow owns itself. It deletes itself through deleteLater at every end, and if a parent was
// given it is also a child of that parent.
void DisplayPairingController::manage(const DisplayEndpoint &endpoint, QWidget *parent) {
    (new DisplayManagement(endpoint, parent))->start();
}

}  // namespace tarsel
