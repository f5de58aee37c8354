/*
 * Sets up the main window with the dark background palette and three menus whose actions are
 * public for others to connect. Only the full-screen and Window-menu items are wired here. The
 * frame goes to QSettings on every move and resize while the window is ordinary, and
 * placeInitially reads it back once. Closing saves the frame and hides the window instead of
 * destroying it.
 */
#include "window/FieldWindow.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>

#include "view/FieldDesign.hpp"

namespace tarsel {

FieldWindow::FieldWindow(QWidget *content) {
    setWindowTitle("Tarsel");
    setCentralWidget(content);
    setMinimumSize(minimumWidth, minimumHeight);
    QPalette p = palette();
    // Auto-fill makes the window paint this palette colour behind its content.
    p.setColor(QPalette::Window, FieldDesign::background);
    setPalette(p);
    setAutoFillBackground(true);
    buildMenus();
}

namespace {
QAction *item(QMenu *menu, const QString &title, const QKeySequence &key = {}) {
    QAction *action = menu->addAction(title);
    if (!key.isEmpty()) action->setShortcut(key);
    // The window's actions work wherever focus is inside it, menus open or not.
    action->setShortcutContext(Qt::ApplicationShortcut);
    return action;
}
}  // namespace

void FieldWindow::buildMenus() {
    applicationMenu = menuBar()->addMenu("Tarsel");
    about = item(applicationMenu, "About Tarsel");
    applicationMenu->addSeparator();
    notifications = item(applicationMenu, "Notifications");
    notifications->setCheckable(true);
    addDisplay = item(applicationMenu, "Add Display…");
    manageDisplays = item(applicationMenu, "Manage Displays…");
    dataPrivacy = item(applicationMenu, "Data & Privacy…");
    applicationMenu->addSeparator();
    // QuitRole lets Qt move the item into the platform's application menu where there is one.
    quit = item(applicationMenu, "Quit Tarsel", QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);

    viewMenu = menuBar()->addMenu("View");
    showField = item(viewMenu, "Field", QKeySequence(Qt::CTRL | Qt::Key_1));
    showToday = item(viewMenu, "Today", QKeySequence(Qt::CTRL | Qt::Key_2));
    showLog = item(viewMenu, "Process Log", QKeySequence(Qt::CTRL | Qt::Key_3));
    openInBrowser = item(viewMenu, "Open in Browser");
    viewMenu->addSeparator();
    zoomIn = item(viewMenu, "Zoom In", QKeySequence(Qt::CTRL | Qt::Key_Plus));
    // A hidden action's shortcut never fires in Qt, so the one item answers both keys.
    zoomIn->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    zoomOut = item(viewMenu, "Zoom Out", QKeySequence(Qt::CTRL | Qt::Key_Minus));
    surface = item(viewMenu, "Surface", QKeySequence(Qt::CTRL | Qt::Key_0));
    viewMenu->addSeparator();
    privacy = item(viewMenu, "Privacy Mode", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P));
    privacy->setCheckable(true);
    viewMenu->addSeparator();
    toggleInspector = item(viewMenu, "Show Inspector", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    viewMenu->addSeparator();
    fullScreen = item(viewMenu, "Enter Full Screen", QKeySequence(Qt::Key_F11));
    // changeEvent keeps its text right, whichever way the state changes.
    connect(fullScreen, &QAction::triggered, this, [this] { isFullScreen() ? showNormal() : showFullScreen(); });

    windowMenu = menuBar()->addMenu("Window");
    minimize = item(windowMenu, "Minimize", QKeySequence(Qt::CTRL | Qt::Key_M));
    maximize = item(windowMenu, "Maximize");
    closeWindow = item(windowMenu, "Close", QKeySequence(Qt::CTRL | Qt::Key_W));
    windowMenu->addSeparator();
    bringToFront = item(windowMenu, "Bring All to Front");
    connect(minimize, &QAction::triggered, this, &QWidget::showMinimized);
    connect(maximize, &QAction::triggered, this, [this] { isMaximized() ? showNormal() : showMaximized(); });
    connect(closeWindow, &QAction::triggered, this, &QWidget::close);
    connect(bringToFront, &QAction::triggered, this, [this] {
        show();
        raise();
        activateWindow();
    });
}

void FieldWindow::resizeCentred(int width, int height) {
    // Both sizes are clamped to the minimum, and the menu bar's height is added so the content
    // area gets the asked height. Asking for 500 × 300 gives 640 × 400 plus the menu bar.
    resize(std::max(width, minimumWidth), std::max(height, minimumHeight) + menuBar()->sizeHint().height());
    // Before the window is shown it may have no screen, so the primary screen is used.
    if (QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen()) {
        const QRect area = s->availableGeometry();
        move(area.center() - QPoint(this->width() / 2, this->height() / 2));
    }
}

void FieldWindow::placeInitially() {
    const QByteArray saved = QSettings().value(autosaveName).toByteArray();
    // With no saved frame, or one that fails to restore, the window falls back to the default 1200
    // × 750, centred.
    if (saved.isEmpty() || !restoreGeometry(saved)) resizeCentred(contentWidth, contentHeight);
}

void FieldWindow::saveFrame() {
    // Minimised or full-screen geometry is never stored, so leaving those states returns to the
    // last ordinary frame.
    if (isVisible() && !isMinimized() && !isFullScreen()) QSettings().setValue(autosaveName, saveGeometry());
}

void FieldWindow::closeEvent(QCloseEvent *event) {
    // Saving comes first because saveFrame stores nothing once the window is hidden.
    saveFrame();
    // Closing only orders the window out; the application keeps running.
    hide();
    // Ignoring the event keeps the window object alive for the next show.
    event->ignore();
}

void FieldWindow::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    saveFrame();
}

void FieldWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    saveFrame();
}

void FieldWindow::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    // The state can change through the action or through the platform's window controls, so the
    // title follows either.
    if (event->type() == QEvent::WindowStateChange)
        fullScreen->setText(isFullScreen() ? "Exit Full Screen" : "Enter Full Screen");
}

}  // namespace tarsel
