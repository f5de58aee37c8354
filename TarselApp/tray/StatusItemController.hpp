#pragma once
// The tray icon: the glyph of the current reading, changed only once a new glyph has
// held for two seconds so a flickering state does not make the panel blink; the state
// in words as its tooltip; a menu rebuilt each time it opens.
//
// Colour. A Linux tray does not say what colour its panel is. The glyph is drawn in
// the WindowText colour of the tray menu's palette, the ink the desktop uses for text
// on its own surfaces; with the app's dark appearance that is a light ink, which reads
// on the dark panels of the common desktops. A palette change redraws it.
//
// Widget items. Where the tray exports its menu over D-Bus (a StatusNotifierItem host
// with dbusmenu), Qt gives the context menu a platform menu of the tray's own at the
// moment it is set on the icon (an icon drawn in an XEmbed tray never does), and that
// export carries only text items: the header widget would vanish. The controller
// compares the menu's platform menu before and after setting it, and when the tray
// gave it one writes the header as two disabled text items (title and observed line). Key hints are shown
// only in menus Qt draws itself; they are display-only either way.
//
// Texts from the Core go into menu items with "&" doubled (no mnemonics) and into
// tooltips as escaped plain text.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FeedReading.hpp"
#include "GlyphState.hpp"
#include "records/SourceEntry.hpp"

class QMenu;
class QSystemTrayIcon;

namespace tarsel {

class StatusItemController : public QObject {
    Q_OBJECT
public:
    // Receives the source list, or none when it could not be read. May be called from
    // any thread, at most once; an answer for an earlier opening of the menu is dropped.
    using SourcesCompletion = std::function<void(std::optional<std::vector<SourceEntry>>)>;

    static constexpr double holdSeconds = 2.0;
    static constexpr int iconSizes[] = {16, 22, 24, 32};

    explicit StatusItemController(QObject *parent = nullptr);
    ~StatusItemController() override;

    std::function<void()> onShowField, onShowSources, onOpenInBrowser, onAddDisplay, onAbout, onQuit;
    // A click on the icon.
    std::function<void()> onActivate;
    std::function<bool()> canOpenInBrowser;
    std::function<void(SourcesCompletion)> loadSources;

    // For every applied reading: `active` runs, `machines`, and the uptime in seconds.
    void update(const FeedReading &reading, int active, int machines, double now);
    // Rebuilds the menu; runs whenever it is about to open.
    void menuNeedsUpdate();

    QSystemTrayIcon *item() const { return item_.get(); }
    QMenu *menu() const { return menu_.get(); }
    QMenu *sourcesMenu() const { return sourcesMenu_; }

    struct Pending {
        GlyphState glyph;
        double since;
    };
    std::optional<GlyphState> shownGlyph() const { return shownGlyph_; }
    std::optional<Pending> pending() const { return pending_; }
    const std::optional<FeedReading> &reading() const { return reading_; }
    int running() const { return running_; }
    int machines() const { return machines_; }
    // The state in words (the tooltip's plain text).
    const QString &accessibleLabel() const { return label_; }
    // Whether the header is written as text items (see above); tests may force it.
    bool textHeader() const { return textHeader_; }
    void setTextHeader(bool on) { textHeader_ = on; }
    // How many icons have been drawn so far.
    int iconRenders() const { return iconRenders_; }

    // "3 machines", "Nothing running on 3 machines", "1 process running on 1 machine".
    static QString machineLine(int machines, int active);
    // The word of a source's presence in the Sources submenu.
    static QString presenceWord(const std::string &presence);
    // The glyph at each of the icon sizes.
    static QIcon glyphIcon(GlyphState glyph, const QColor &color);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show(GlyphState glyph);
    void render();
    void addHeader();
    void addStateLines();
    void askForSources();
    void fillSources(const std::optional<std::vector<SourceEntry>> &list);
    void setReadingPlaceholder();
    QColor ink() const;

    std::unique_ptr<QMenu> menu_;
    QMenu *sourcesMenu_ = nullptr;  // child of the menu, kept across openings
    std::unique_ptr<QSystemTrayIcon> item_;
    std::optional<GlyphState> shownGlyph_;
    GlyphState drawnGlyph_ = GlyphState::collecting;
    std::optional<Pending> pending_;
    std::optional<FeedReading> reading_;
    int running_ = 0;
    int machines_ = 0;
    QString label_;
    bool textHeader_ = false;
    int iconRenders_ = 0;
    int sourcesGeneration_ = 0;
};

}  // namespace tarsel
