/*
 * Keeps the pane's bottom strip in step with each reading. show sends a reading with the same
 * spans and strong only through follow, which updates the glyph, tooltips, buttons and proof line;
 * any other reading goes through draw, which rebuilds the coloured runs, with a cross-fade when
 * the headline's first piece or strong changed. Both paths end in layOut, which places the
 * children from the bottom edge and masks the view to the visible ones. An event filter turns left
 * clicks on the glyph or state label into the open-sources callback.
 */
#include "readout/ReadoutView.hpp"

#include <QEvent>
#include <QTextDocument>
#include <QMouseEvent>
#include <QRegion>
#include <algorithm>
#include <cmath>

#include "readout/ReadoutColors.hpp"

namespace tarsel {
namespace {

QString qs(const std::string &text) { return QString::fromStdString(text); }

// The part of a headline before its first " · ": a change there is a change of state.
std::string firstPiece(const FeedReading &reading) {
    const std::string text = reading.text();
    const auto cut = text.find(" · ");
    return cut == std::string::npos ? text : text.substr(0, cut);
}

// Tooltips are rich text when Qt guesses so; the Core's sentences never are.
QString plainToolTip(const std::string &text) {
    return text.empty() ? QString() : Qt::convertFromPlainText(qs(text), Qt::WhiteSpaceNormal);
}

}  // namespace

ReadoutView::ReadoutView(QWidget *parent)
    : QWidget(parent),
      glyph_(new GlyphView(this)),
      state_(new MonoLabel(this)),
      proof_(new MonoLabel(this)),
      showLog_(new QPushButton(QStringLiteral("Show Log"), this)),
      restart_(new QPushButton(QStringLiteral("Restart Core"), this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    state_->setStyle(10.5, 1.89);
    proof_->setStyle(9.5, 1.9);
    proof_->setAttribute(Qt::WA_TransparentForMouseEvents);
    proof_->hide();
    // These two take mouse events, and this view filters them so that a left click on either opens
    // the sources.
    for (QWidget *clickable : {static_cast<QWidget *>(glyph_), static_cast<QWidget *>(state_)}) {
        clickable->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        clickable->setCursor(Qt::PointingHandCursor);
        clickable->installEventFilter(this);
    }
    showLog_->hide();
    restart_->hide();
    showLog_->setAutoDefault(false);
    restart_->setAutoDefault(false);
    // Once the state cross-fade ends, layout runs again so the label shrinks from the old text's
    // width to its own.
    connect(state_, &MonoLabel::fadeFinished, this, &ReadoutView::layOut);
    connect(showLog_, &QPushButton::clicked, this, &ReadoutView::showLogPressed);
    connect(restart_, &QPushButton::clicked, this, &ReadoutView::restartPressed);
    layOut();
}

void ReadoutView::show(const FeedReading &reading) {
    if (shown_ && shown_->spans == reading.spans && shown_->strong == reading.strong) {
        shown_ = reading;
        follow(reading);
        return;
    }
    // The first reading has no previous text to fade from; a change only after the first " · "
    // redraws without fading.
    const bool animated =
        shown_ && (firstPiece(*shown_) != firstPiece(reading) || shown_->strong != reading.strong);
    shown_ = reading;
    draw(reading, animated);
}

void ReadoutView::setHint(std::optional<QString> hint) {
    // A new hint redraws the shown reading without a fade.
    if (hint == hint_) return;
    hint_ = std::move(hint);
    if (shown_) draw(*shown_, false);
}

void ReadoutView::setProofShown(bool shown) {
    if (shown == proofShown_) return;
    proofShown_ = shown;
    if (shown_) follow(*shown_);
    else layOut();
}

void ReadoutView::draw(const FeedReading &reading, bool animated) {
    ++redraws_;
    lastAnimated_ = animated;
    // The snapshot is taken before the runs change; it is skipped under reduced motion or while
    // the label has no size, and then no fade runs.
    const QPixmap before = animated && !reduceMotion_ && !state_->size().isEmpty() ? state_->grab() : QPixmap();

    const QColor plain = ReadoutColors::ink(reading.strong ? 0.92 : 0.82);
    QList<MonoLabel::Run> runs;
    for (const auto &span : reading.spans)
        runs.append({qs(span.text), span.failed ? ReadoutColors::failingRed() : plain});
    state_->setRuns(runs);
    state_->setAccessibleName(qs(reading.text()));
    if (!before.isNull()) state_->fadeFrom(before, 240);
    follow(reading);
}

void ReadoutView::follow(const FeedReading &reading) {
    glyph_->setState(reading.glyph);
    const QString tip = plainToolTip(reading.detail);
    state_->setToolTip(tip);
    glyph_->setToolTip(tip);
    showLog_->setVisible(reading.coreActions);
    restart_->setVisible(reading.coreActions);

    std::optional<QString> proof;
    // The proof line never shows alongside the Core buttons, and the hint replaces the proof only
    // while live.
    if (!reading.coreActions) {
        if (hint_ && reading.state == FeedState::live) proof = *hint_;
        else if (reading.proof) proof = qs(*reading.proof);
    }
    if (proof) proof_->setText(*proof, ReadoutColors::ink(reading.proofStrong ? 0.8 : 0.7));
    // The text is still set while setProofShown hides it, so showing it later needs no new
    // reading.
    proof_->setVisible(proof.has_value() && proofShown_);
    layOut();
}

void ReadoutView::layOut() {
    const double W = width(), H = height();
    glyph_->setGeometry(22, int(H) - 32, 14, 14);

    const bool buttons = showLog_->isVisibleTo(this);
    const bool proof = proof_->isVisibleTo(this);
    const QSizeF proofText = proof_->textSize();
    // The width kept clear right of the state line: 230 for the buttons, else the proof's width
    // plus a 22 margin and a 24 gap, else 22.
    const double margin = buttons ? 230 : proof ? 22 + 24 + proofText.width() : 22;

    const QSizeF stateText = state_->textSize();
    const double stateY = std::round(H - 25 - stateText.height() / 2);
    const double room = std::max(0.0, W - 46 - margin);
    // While the old line fades out it keeps the room it had, so it is not cut short.
    const double stateWidth =
        std::min(std::max(stateText.width() + 8, double(state_->fadingWidth())), room);
    // Width is the text plus 8, or the fading snapshot if wider, capped at the room; e.g. a
    // 300-wide view with buttons gives 300 − 46 − 230 = 24.
    state_->setGeometry(46, int(stateY), int(std::floor(stateWidth)), int(std::ceil(stateText.height())));

    // Aligns the proof's baseline with the state line's, since their fonts differ in ascent.
    const double proofY = std::round(stateY + state_->ascent() - proof_->ascent());
    const double proofWidth = std::ceil(proofText.width() + 4);
    proof_->setGeometry(int(std::round(W - 22 - proofText.width() - 4)), int(proofY), int(proofWidth),
                        int(std::ceil(proofText.height())));

    const QSize restartSize = restart_->sizeHint();
    const QSize showLogSize = showLog_->sizeHint();
    // Buttons sit 11 points above the bottom, restart 18 from the right and Show Log 8 to its
    // left, each at its size hint.
    const int bottom = int(H) - 11;
    restart_->setGeometry(int(W) - 18 - restartSize.width(), bottom - restartSize.height(), restartSize.width(),
                          restartSize.height());
    showLog_->setGeometry(restart_->x() - 8 - showLogSize.width(), bottom - showLogSize.height(),
                          showLogSize.width(), showLogSize.height());

    QRegion mask;
    for (QWidget *child : {static_cast<QWidget *>(glyph_), static_cast<QWidget *>(state_),
                           static_cast<QWidget *>(proof_), static_cast<QWidget *>(showLog_),
                           static_cast<QWidget *>(restart_)})
        if (child->isVisibleTo(this) && !child->geometry().isEmpty()) mask += child->geometry();
    // An empty mask would mean "no mask"; one pixel outside the view lets everything through.
    if (mask.isEmpty()) mask = QRegion(-1, -1, 1, 1);
    if (mask != this->mask()) setMask(mask);
}

void ReadoutView::stateClicked() {
    if (onOpenSources) onOpenSources();
}

void ReadoutView::showLogPressed() {
    if (onShowLog) onShowLog();
}

void ReadoutView::restartPressed() {
    if (onRestartCore) onRestartCore();
}

void ReadoutView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    layOut();
}

void ReadoutView::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Button sizes follow the style and font.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) layOut();
}

bool ReadoutView::eventFilter(QObject *watched, QEvent *event) {
    // A left press is consumed so it goes no further; the action fires on release.
    if ((watched == glyph_ || watched == state_) && event->type() == QEvent::MouseButtonPress)
        return static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
    if ((watched == glyph_ || watched == state_) && event->type() == QEvent::MouseButtonRelease) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        auto *widget = static_cast<QWidget *>(watched);
        // Counts only if released inside the same widget, so dragging off cancels the click.
        if (mouse->button() == Qt::LeftButton && widget->rect().contains(mouse->position().toPoint())) {
            stateClicked();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarsel
