#pragma once
// The strip along the bottom of the pane: glyph, state line, proof line (or the
// first-use hint) and the two Core buttons. It covers the whole pane but takes clicks
// only on its own controls: a mask of its visible children lets the rest through.
//
// A reading with the same spans and `strong` as the shown one leaves the state text
// alone (no redraw, no fade), but the glyph, proof line, tooltips and buttons still
// follow it: otherwise "OBSERVED hh:mm:ss" and the stale seconds would freeze.
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "FeedReading.hpp"
#include "readout/GlyphView.hpp"
#include "readout/MonoLabel.hpp"

namespace tarsel {

class ReadoutView : public QWidget {
    Q_OBJECT
public:
    explicit ReadoutView(QWidget *parent = nullptr);

    std::function<void()> onOpenSources;
    std::function<void()> onShowLog;
    std::function<void()> onRestartCore;

    using QWidget::show;
    // The controller calls this for every applied reading.
    void show(const FeedReading &reading);
    void setHint(std::optional<QString> hint);
    // The controller's launch animations hide the proof line until the FIELD shows.
    void setProofShown(bool shown);
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

    const std::optional<FeedReading> &shown() const { return shown_; }
    const std::optional<QString> &hint() const { return hint_; }
    bool proofShown() const { return proofShown_; }

    // Read access for the window's tests and for this view's own.
    GlyphView *glyph() const { return glyph_; }
    MonoLabel *stateLabel() const { return state_; }
    MonoLabel *proofLabel() const { return proof_; }
    QPushButton *showLogButton() const { return showLog_; }
    QPushButton *restartButton() const { return restart_; }
    // How many times the state text was drawn, and whether the last drawing was animated.
    int redrawCount() const { return redraws_; }
    bool lastRedrawAnimated() const { return lastAnimated_; }

    // The actions the glyph, the state label and the buttons trigger.
    void stateClicked();
    void showLogPressed();
    void restartPressed();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void draw(const FeedReading &reading, bool animated);
    void follow(const FeedReading &reading);
    void layOut();

    GlyphView *glyph_;
    MonoLabel *state_;
    MonoLabel *proof_;
    QPushButton *showLog_;
    QPushButton *restart_;
    std::optional<FeedReading> shown_;
    std::optional<QString> hint_;
    bool proofShown_ = true;
    bool reduceMotion_ = false;
    int redraws_ = 0;
    bool lastAnimated_ = false;
};

}  // namespace tarsel
