#pragma once
// The one main window: dark, 1200 × 750 at first, never smaller than 640 × 400, its
// frame remembered between runs, closing only hides it. It carries the main menu; the
// controller connects the menu's actions and keeps the checkable ones in step.
#include <QAction>
#include <QMainWindow>

namespace tarsel {

class FieldWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int contentWidth = 1200, contentHeight = 750;
    static constexpr int minimumWidth = 640, minimumHeight = 400;
    static constexpr const char *autosaveName = "Tarsel.window";

    explicit FieldWindow(QWidget *content);

    // Content size in points, centred on the screen (the `--window` option).
    void resizeCentred(int width, int height);
    // Restores the saved frame, or centres the default one.
    void placeInitially();

    // Application menu. The update items, when there are any, go between About and the
    // separator before Notifications.
    QAction *about, *notifications, *addDisplay, *manageDisplays, *dataPrivacy, *quit;
    // View menu.
    QAction *showField, *showToday, *showLog, *openInBrowser, *zoomIn, *zoomOut, *surface, *privacy,
        *toggleInspector, *fullScreen;
    // Window menu.
    QAction *minimize, *maximize, *closeWindow, *bringToFront;
    QMenu *applicationMenu, *viewMenu, *windowMenu;

protected:
    void closeEvent(QCloseEvent *) override;
    void moveEvent(QMoveEvent *) override;
    void resizeEvent(QResizeEvent *) override;
    void changeEvent(QEvent *) override;

private:
    void buildMenus();
    void saveFrame();
};

}  // namespace tarsel
