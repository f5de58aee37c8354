/*
 * Keeps a tray icon and its menu in step with the feed's readings. update stores the reading,
 * refreshes the tooltip when the wording changes and passes the glyph through a hold: a new glyph
 * is drawn only after it has been reported continuously for holdSeconds. The menu is rebuilt from
 * the stored reading on every aboutToShow, and the Sources submenu is filled asynchronously
 * through loadSources, with a generation counter discarding answers meant for an earlier opening.
 * Icons are drawn in the menu palette's text colour and redrawn on every palette change the event
 * filter sees.
 */
#include "tray/StatusItemController.hpp"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QWidgetAction>

#include "readout/GlyphDrawing.hpp"
#include "readout/MenuHeader.hpp"
#include "readout/StateWords.hpp"

namespace tarsel {

namespace {

const QString appName = QStringLiteral("Tarsel");
const QString dash = QStringLiteral(" \u2014 ");

// A menu item's text is read for mnemonics; a Core's "&" must stay a character.
QString itemText(const QString &text) {
    QString out = text;
    // Example: a Core name "R&D" becomes "R&&D", which the menu shows as "R&D" with no underlined
    // mnemonic.
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString itemText(const std::string &text) { return itemText(QString::fromStdString(text)); }

// Tooltips guess at HTML; this one is told it is text.
QString plainTip(const QString &text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

QAction *disabledItem(QMenu *menu, const QString &text) {
    QAction *action = menu->addAction(text);
    action->setEnabled(false);
    return action;
}

}  // namespace

StatusItemController::StatusItemController(QObject *parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), item_(std::make_unique<QSystemTrayIcon>()) {
    // Parented to the main menu so it lives as long as that menu; each rebuild adds it again with
    // addMenu.
    sourcesMenu_ = new QMenu(QStringLiteral("Sources"), menu_.get());
    // The state lines are disabled items carrying information: an etched shadow under
    // their text would make them stand out above the commands.
    for (QMenu *menu : {menu_.get(), sourcesMenu_}) {
        QPalette palette = menu->palette();
        palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
        menu->setPalette(palette);
    }
    sourcesMenu_->setToolTipsVisible(true);
    menu_->setToolTipsVisible(true);
    // aboutToShow triggers the rebuild on each opening; the event filter catches the palette
    // change that calls for a redraw.
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItemController::menuNeedsUpdate);
    menu_->installEventFilter(this);
    // A tray that exports its menu gives it a platform menu of its own right here.
    QPlatformMenu *const before = menu_->platformMenu();
    item_->setContextMenu(menu_.get());
    // A new platform menu after setContextMenu means the tray exported the menu, which carries
    // only text items, so the header is written as text.
    textHeader_ = menu_->platformMenu() && menu_->platformMenu() != before;
    connect(item_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Single and double clicks on the icon activate; a context click only opens the menu.
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && onActivate) onActivate();
    });
    // Draws the initial collecting glyph and leaves iconRenders_ at 1, so a first show of that
    // same glyph skips a redraw.
    render();
    item_->setToolTip(plainTip(appName));
    item_->show();
}

StatusItemController::~StatusItemController() {
    // The icon lets go of its menu before the menu goes.
    item_.reset();
}

QColor StatusItemController::ink() const { return menu_->palette().color(QPalette::Active, QPalette::WindowText); }

QIcon StatusItemController::glyphIcon(GlyphState glyph, const QColor &color) {
    QIcon icon;
    // One pixmap per entry of iconSizes, each drawn at its own size, so the icon can supply the
    // size a panel asks for.
    for (int size : iconSizes) {
        QPixmap pixmap(size, size);
        // Filled transparent first because a new QPixmap's contents are undefined.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        drawGlyph(painter, glyph, color, size);
        // The painter must finish before the pixmap is added to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void StatusItemController::render() {
    ++iconRenders_;
    item_->setIcon(glyphIcon(drawnGlyph_, ink()));
}

void StatusItemController::show(GlyphState glyph) {
    shownGlyph_ = glyph;
    // Showing settles the question the pending entry was asking.
    pending_.reset();
    // A redraw is skipped only when the glyph is unchanged and an icon has already been drawn.
    if (glyph == drawnGlyph_ && iconRenders_ > 0) return;
    drawnGlyph_ = glyph;
    render();
}

void StatusItemController::update(const FeedReading &reading, int active, int machines, double now) {
    reading_ = reading;
    running_ = active;
    machines_ = machines;

    const QString words = stateWords(reading, active);
    // The tooltip is set only when the words change.
    if (words != label_) {
        label_ = words;
        item_->setToolTip(plainTip(words));
    }

    const GlyphState glyph = reading.glyph;
    // Trace with holdSeconds 2: A is shown and B arrives at 10.0, becoming pending; B again at
    // 11.0 has held only 1.0 s; B at 12.0 has held 2.0 s and is shown. A at 11.0 would clear the
    // pending entry instead, and C would restart it with since 11.0. The very first reading is
    // shown at once.
    if (!shownGlyph_) {
        show(glyph);
    } else if (glyph == *shownGlyph_) {
        pending_.reset();
    } else if (pending_ && pending_->glyph == glyph) {
        if (now - pending_->since >= holdSeconds) show(glyph);
    } else {
        pending_ = Pending{glyph, now};
    }
}

bool StatusItemController::eventFilter(QObject *watched, QEvent *event) {
    // A palette change on the menu redraws the icon in the new ink; the event still goes on to the
    // base filter.
    if (watched == menu_.get() && event->type() == QEvent::PaletteChange) render();
    return QObject::eventFilter(watched, event);
}

// Menu ---------------------------------------------------------------------------------

void StatusItemController::menuNeedsUpdate() {
    QMenu *menu = menu_.get();
    // Everything is rebuilt on each opening; before the first reading the menu stays empty.
    menu->clear();
    if (!reading_) return;

    addHeader();
    menu->addSeparator();
    addStateLines();
    menu->addSeparator();

    // Tab-separated shortcut texts appear only in menus Qt draws; the exported menu gets plain
    // labels.
    const bool hints = !textHeader_;
    QAction *showField = menu->addAction(hints ? QStringLiteral("Show FIELD\tCtrl+1") : QStringLiteral("Show FIELD"));
    connect(showField, &QAction::triggered, this, [this] {
        if (onShowField) onShowField();
    });
    // Both browser items share one availability check, made at each opening.
    const bool browser = canOpenInBrowser && canOpenInBrowser();
    QAction *open = menu->addAction(QStringLiteral("Open in Browser"));
    open->setEnabled(browser);
    connect(open, &QAction::triggered, this, [this] {
        if (onOpenInBrowser) onOpenInBrowser();
    });
    QAction *display = menu->addAction(QStringLiteral("Add Display\u2026"));
    display->setEnabled(browser);
    connect(display, &QAction::triggered, this, [this] {
        if (onAddDisplay) onAddDisplay();
    });
    menu->addMenu(sourcesMenu_);
    // The submenu shows its placeholder until the list for this opening arrives.
    askForSources();

    menu->addSeparator();
    QAction *about = menu->addAction(QStringLiteral("About ") + appName);
    connect(about, &QAction::triggered, this, [this] {
        if (onAbout) onAbout();
    });
    QAction *quit =
        menu->addAction(QStringLiteral("Quit ") + appName + (hints ? QStringLiteral("\tCtrl+Q") : QString()));
    connect(quit, &QAction::triggered, this, [this] {
        if (onQuit) onQuit();
    });
}

void StatusItemController::addHeader() {
    const FeedReading &reading = *reading_;
    if (textHeader_) {
        // Two disabled lines stand in for the header widget; the second is left out when the
        // observed line is empty.
        disabledItem(menu_.get(), QStringLiteral("Tarsel \u2014 ") + stateTitleWord(reading.state));
        const QString line = MenuHeader::lineText(reading);
        if (!line.isEmpty()) disabledItem(menu_.get(), itemText(line));
        return;
    }
    auto *header = new QWidgetAction(menu_.get());
    // The widget action is disabled so the header cannot be triggered like a command.
    header->setDefaultWidget(new MenuHeader(reading));
    header->setEnabled(false);
    menu_->addAction(header);
}

void StatusItemController::addStateLines() {
    const FeedReading &reading = *reading_;
    QMenu *menu = menu_.get();
    switch (reading.state) {
    case FeedState::live:
        disabledItem(menu, machineLine(machines_, running_));
        break;
    case FeedState::stale:
    case FeedState::coreError:
        disabledItem(menu, itemText(reading.detail));
        break;
    case FeedState::sourceError: {
        for (const auto &span : reading.spans) {
            if (!span.failed) continue;
            // A failed span's text may name several sources; text "cpu, disk" adds "cpu — failing"
            // and "disk — failing".
            for (const QString &piece : QString::fromStdString(span.text).split(QLatin1Char(','))) {
                disabledItem(menu, itemText(piece.trimmed()) + dash + QStringLiteral("failing"));
            }
        }
        QAction *showError = menu->addAction(QStringLiteral("Show Error\u2026"));
        connect(showError, &QAction::triggered, this, [this] {
            if (onShowSources) onShowSources();
        });
        break;
    }
    case FeedState::starting:
    case FeedState::collecting:
        // These states add no lines between the separators.
        break;
    }
}

QString StatusItemController::machineLine(int machines, int active) {
    // Example: 2 machines with 5 active gives "5 processes running on 2 machines"; an active count
    // of 0 or below gives the "Nothing running" form.
    const QString onWhat = QString::number(machines) + (machines == 1 ? QStringLiteral(" machine") : QStringLiteral(" machines"));
    if (active > 0)
        return QString::number(active) + (active == 1 ? QStringLiteral(" process") : QStringLiteral(" processes")) +
               QStringLiteral(" running on ") + onWhat;
    return QStringLiteral("Nothing running on ") + onWhat;
}

// Sources ---------------------------------------------------------------------------------

void StatusItemController::setReadingPlaceholder() {
    sourcesMenu_->clear();
    disabledItem(sourcesMenu_, QStringLiteral("Reading\u2026"));
}

void StatusItemController::askForSources() {
    setReadingPlaceholder();
    // Each request takes a new generation; an answer whose generation no longer matches belongs to
    // an earlier opening and is dropped.
    const int generation = ++sourcesGeneration_;
    // Without a loader the placeholder simply stays.
    if (!loadSources) return;
    QPointer<StatusItemController> self(this);
    loadSources([self, generation](std::optional<std::vector<SourceEntry>> list) {
        // Back to the main thread; the controller may be gone or the menu reopened by then.
        QCoreApplication *app = QCoreApplication::instance();
        // Without an application instance there is no event loop to return to, so the answer is
        // dropped.
        if (!app) return;
        // The completion may run on a loader thread; the queued call moves the work to the
        // application's thread, and the QPointer check skips it if the controller was destroyed
        // meanwhile.
        QMetaObject::invokeMethod(
            app,
            [self, generation, list = std::move(list)] {
                if (self && generation == self->sourcesGeneration_) self->fillSources(list);
            },
            Qt::QueuedConnection);
    });
}

QString StatusItemController::presenceWord(const std::string &presence) {
    if (presence == "observing") return QStringLiteral("observing");
    if (presence == "installed-no-data") return QStringLiteral("installed, no data yet");
    if (presence == "failed") return QStringLiteral("failing");
    // Any other presence value reads as not installed.
    return QStringLiteral("not installed");
}

void StatusItemController::fillSources(const std::optional<std::vector<SourceEntry>> &list) {
    if (!list) {
        // A failed read returns to the placeholder, so the submenu keeps saying it is reading.
        setReadingPlaceholder();
        return;
    }
    sourcesMenu_->clear();
    for (const SourceEntry &entry : *list) {
        QAction *action = sourcesMenu_->addAction(itemText(entry.id) + dash + presenceWord(entry.presence));
        const bool failing = entry.presence == "failed";
        // Only failing entries are enabled, and only they get a click action; the rest are
        // information lines.
        action->setEnabled(failing);
        // The tooltip prefers the error text over the origin; with neither there is none.
        if (const auto &tip = entry.error ? entry.error : entry.origin)
            action->setToolTip(plainTip(QString::fromStdString(*tip)));
        if (failing)
            connect(action, &QAction::triggered, this, [this] {
                if (onShowSources) onShowSources();
            });
    }
}

}  // namespace tarsel
