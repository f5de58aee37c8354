/*
 * Builds the inspector's right-hand column from an InspectorContent. A reading is passed whole to
 * the reading view. A selection or the sources is first turned into a flat list of Blocks by
 * render, header and group. layOutDocument then places those blocks top-down as fresh child labels
 * and rules in the document view. After any layout or visibility change, updateChips stacks the
 * lazily created chips at the foot. content_, the privacy filter, revealPath_ and mainShown_ are
 * shared between these steps, so render must run before layOutDocument and ensureChips before
 * updateChips.
 */
#include "inspector/InspectorController.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QKeySequence>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "readings/StatusColor.hpp"
#include "readings/Typeset.hpp"
#include "readout/ReadoutColors.hpp"

namespace tarsel {
namespace {

using ReadoutColors::ink;

TextStyle textStyle(double size, double kern) { return TextStyle{size, kern}; }

// Only lowers the alpha, never raises it. A colour at alpha 1.0 with a cap of 0.9 comes back at
// 0.9, and one at 0.5 stays at 0.5.
QColor cappedAlpha(QColor color, double cap) {
    color.setAlphaF(float(std::min<double>(color.alphaF(), cap)));
    return color;
}

}  // namespace

// ---- InspectorValueLabel

InspectorValueLabel::InspectorValueLabel(QWidget *parent) : QLabel(parent) {
    // Plain text keeps markup-like characters in Core or selection strings from being interpreted,
    // and the selection flags let the user mark part of the value for copying.
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setWordWrap(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setMargin(0);
    setIndent(0);
    setCursor(Qt::IBeamCursor);
}

// The value is cleaned and flattened to a single line, then middle-elided to the given width. The
// label's height becomes ascent plus descent plus one, rounded up, so each row is exactly one line
// tall. A negative width is treated as zero.
void InspectorValueLabel::setValue(const QString &value, const QFont &font, const QColor &color, int width) {
    value_ = cleanText(value);
    value_.replace(QChar::LineSeparator, QLatin1Char(' '));
    setFont(font);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
    const QFontMetricsF metrics(font);
    const QString fitted = metrics.elidedText(value_, Qt::ElideMiddle, std::max(width, 0));
    // Comparing the fitted text with the full value is how a cut is detected. An ellipsis that was
    // already in the original text does not set it.
    cut_ = fitted != value_;
    setText(fitted);
    resize(std::max(width, 0), int(std::ceil(metrics.ascent() + metrics.descent() + 1)));
}

void InspectorValueLabel::keyPressEvent(QKeyEvent *event) {
    // A copy is taken over only when the value was cut and the selection includes the ellipsis
    // (U+2026). In that case the whole untruncated value goes to the clipboard; any other copy
    // falls through to QLabel's normal selection copy.
    if (event == QKeySequence::Copy && cut_ && hasSelectedText() && selectedText().contains(QChar(0x2026))) {
        QGuiApplication::clipboard()->setText(value_);
        return;
    }
    QLabel::keyPressEvent(event);
}

// ---- InspectorController

InspectorController::InspectorController(QWidget *parent)
    : QWidget(parent), document_(new FlippedView(this)), reading_(new ReadingView(this)) {
    // The width limits keep the column between 280 and 320 wide regardless of what the split asks
    // for.
    resize(preferredWidth, 600);
    setMinimumWidth(minimumWidth);
    setMaximumWidth(maximumWidth);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    setSizePolicy(policy);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(8, 9, 12));
    setPalette(p);
    // Both views cover the whole widget. Only one is visible at a time, and the reading view stays
    // hidden until render receives a reading.
    document_->setGeometry(rect());
    reading_->setGeometry(rect());
    reading_->hide();
}

void InspectorController::showContent(const InspectorContent &content) {
    // Skipping equal content avoids deleting and rebuilding every label, which would also throw
    // away the user's current text selection.
    if (content_ && *content_ == content) return;
    content_ = content;
    render();
}

void InspectorController::setPrivacy(bool enabled, DisplayText displayText) {
    privacyEnabled_ = enabled;
    displayText_ = std::move(displayText);
    reading_->setDisplayText(displayText_);
    // The content is unchanged, but every displayed string depends on the filter, so the blocks
    // must be rebuilt.
    render();
}

void InspectorController::setShowInField(bool showInField) {
    showInField_ = showInField;
    // Only the chips' visibility and position change, so no relayout is needed.
    updateChips();
}

// The eyebrow and title are each followed by a 6-point gap. The state line is added only if at
// least one of its paragraphs has text, so an empty state leaves no blank line.
void InspectorController::header(const StyledText &eyebrow, const StyledText &title, const StyledText &state) {
    blocks_.push_back(Block::textBlock(eyebrow, 6));
    blocks_.push_back(Block::textBlock(title, 6));
    bool empty = true;
    for (const StyledParagraph &paragraph : state)
        if (!paragraph.text().isEmpty()) empty = false;
    if (!empty) blocks_.push_back(Block::textBlock(state, 0));
}

// Each group opens with 18 points of space, a rule, 14 points, then the title. Rows are separated
// by 8 points. Value colour: with no tone, metadata rows get 0.66 ink and others 0.82; the tone
// "absent" gives 0.6; any other tone goes through statusColor.
void InspectorController::group(const std::string &title, bool metadata, const std::vector<Inspection::Row> &rows) {
    blocks_.push_back(Block::gap(18));
    blocks_.push_back(Block::rule());
    blocks_.push_back(Block::gap(14));
    blocks_.push_back(Block::textBlock(styledText(displayed(title), textStyle(8, 1.92), ink(0.6)), 10));
    bool first = true;
    for (const Inspection::Row &row : rows) {
        if (!first) blocks_.push_back(Block::gap(8));
        first = false;
        QColor color;
        if (!row.tone) color = ink(metadata ? 0.66 : 0.82);
        else if (*row.tone == "absent") color = ink(0.6);
        else color = statusColor(*row.tone);
        Block block;
        block.kind = Block::Kind::row;
        block.text = styledText(displayed(row.key), textStyle(10, 1.2), ink(0.7));
        // Metadata values use a tighter kern (0.6 instead of 1.2), so long identifiers lose less
        // to the middle cut.
        block.value = styledText(displayed(row.value), textStyle(10, metadata ? 0.6 : 1.2), color);
        if (row.note) block.note = displayed(*row.note);
        blocks_.push_back(std::move(block));
    }
}

void InspectorController::render() {
    if (!content_) return;
    // A reading hides the document and both chips and returns early. blocks_ keeps the previous
    // content's blocks, and updateChips also returns early while a reading is shown.
    if (const ReadingContent *reading = content_->reading()) {
        document_->hide();
        if (button_) button_->hide();
        if (fieldButton_) fieldButton_->hide();
        reading_->setGeometry(rect());
        reading_->show();
        reading_->setContent(*reading);
        return;
    }
    reading_->hide();
    document_->show();
    blocks_.clear();
    auto eyebrow = [](const QString &text) { return styledText(text, textStyle(8.5, 2.21), ink(0.6)); };
    auto title = [](const QString &text) { return styledText(text, textStyle(13, 2.6), ink(0.92)); };

    if (const InspectorContent::Selection *selection = content_->selection()) {
        const StyledText state =
            styledText(displayed(selection->state), textStyle(9, 1.98), cappedAlpha(statusColor(selection->status), 0.9));
        header(eyebrow(displayed(selection->eyebrow)), title(displayed(selection->title)), state);
        for (const Inspection::Group &g : selection->groups) group(g.title, g.metadata, g.rows);
        if (selection->failure) {
            blocks_.push_back(Block::gap(18));
            blocks_.push_back(
                Block::textBlock(styledText(displayed(*selection->failure), textStyle(9.5, 0.57), ReadoutColors::failingRed()), 0));
        }
        // The reveal path is cleared on every render and set again only when privacy is off and
        // the path exists on disk right now. That way a hidden or deleted path never offers the
        // file-manager chip.
        revealPath_.reset();
        if (!privacyEnabled_ && selection->reveal) {
            const QString path = QString::fromStdString(*selection->reveal);
            if (!path.isEmpty() && QFileInfo::exists(path)) revealPath_ = path;
        }
        ensureChips();
        button_->setTitle(QString::fromLatin1(revealTitle));
        // For a selection, the main chip appears only with a path to reveal. The sources view
        // below always shows it as "Show Log".
        mainShown_ = revealPath_.has_value();
    } else if (const InspectorContent::Sources *sources = content_->sources()) {
        QString heading = QStringLiteral("SOURCES");
        if (sources->entries) {
            const auto n = qsizetype(sources->entries->size());
            const auto failed = std::count_if(sources->entries->begin(), sources->entries->end(),
                                              [](const SourceEntry &e) { return e.presence == "failed"; });
            // With 5 entries of which 1 failed, the heading is "4 / 5 SOURCES". With none failed
            // it is "5 SOURCES", and with no entry list it stays "SOURCES".
            heading = failed == 0 ? QStringLiteral("%1 SOURCES").arg(n)
                                  : QStringLiteral("%1 / %2 SOURCES").arg(n - failed).arg(n);
        }
        // The state is one paragraph holding one run per span, with failed spans in red. Mixed
        // outcomes can therefore share a single line.
        StyledParagraph state{{}, textStyle(9, 1.98)};
        if (sources->reading)
            for (const FeedReading::Span &span : sources->reading->spans)
                state.runs.append({displayed(span.text), span.failed ? ReadoutColors::failingRed() : ink(0.82)});
        header(eyebrow(QStringLiteral("Tarsel · OBSERVATION")), title(heading), StyledText{state});
        // The detail text is added only for the stale, source-error and core-error states.
        if (sources->reading && (sources->reading->state == FeedState::stale ||
                                 sources->reading->state == FeedState::sourceError ||
                                 sources->reading->state == FeedState::coreError)) {
            blocks_.push_back(Block::gap(10));
            blocks_.push_back(
                Block::textBlock(styledText(displayed(sources->reading->detail), textStyle(9.5, 0.38), ink(0.8)), 0));
        }
        if (sources->entries) {
            std::vector<Inspection::Row> rows;
            rows.reserve(sources->entries->size());
            for (const SourceEntry &entry : *sources->entries) rows.push_back(sourceRow(entry));
            group("SOURCES", false, rows);
        }
        if (!sources->core.empty()) group("CORE — DOES NOT SHAPE FIELD", true, sources->core);
        revealPath_.reset();
        ensureChips();
        button_->setTitle(QStringLiteral("Show Log"));
        mainShown_ = true;
    }
    layOutDocument();
}

// laidOut_ records the size used, so resizeEvent can skip relayouts that change nothing. All
// previous children are cleared and recreated. y is never checked against the height, so blocks
// past the bottom are simply cut off.
void InspectorController::layOutDocument() {
    laidOut_ = size();
    document_->setGeometry(rect());
    document_->clear();
    const double W = width();
    double y = 52;
    for (const Block &block : blocks_) {
        switch (block.kind) {
        case Block::Kind::text: {
            auto *label = new StyledLabel(document_);
            // Text blocks ignore the mouse so clicks and selection reach only the row values.
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            label->setText(block.text, std::max(W - 40, 1.0));
            label->move(20, int(std::lround(y)));
            label->show();
            y += label->height() + block.after;
            break;
        }
        case Block::Kind::row: {
            auto *key = new StyledLabel(document_);
            key->setText(block.text, 88);
            key->move(20, int(std::lround(y)));
            if (block.note) key->setToolTip(plainToolTip(*block.note));
            key->show();
            auto *value = new InspectorValueLabel(document_);
            // Only the first paragraph of a row value is shown, coloured by its first run, with
            // 0.82 ink when there are no runs.
            const StyledParagraph paragraph = block.value.isEmpty() ? StyledParagraph{} : block.value.first();
            const QColor color = paragraph.runs.isEmpty() ? ink(0.82) : paragraph.runs.first().color;
            // Value labels start at x 114 and leave 20 on the right. At a width of 300 a value
            // gets 300 − 134 = 166 pixels before it is middle-cut.
            value->setValue(paragraph.text(), paragraph.style.font(), color, std::max(int(W) - 134, 0));
            value->move(114, int(std::lround(y)));
            // The tooltip gives the note when there is one, otherwise the full value. This is how
            // a cut value can still be read in full.
            value->setToolTip(plainToolTip(block.note ? *block.note : value->value()));
            value->show();
            // A row advances by the taller of its key and value labels. It gets no trailing gap;
            // group inserts 8-point gaps between rows.
            y += std::max(key->height(), value->height());
            break;
        }
        case Block::Kind::gap:
            y += block.after;
            break;
        case Block::Kind::rule: {
            auto *rule = new RuleView(false, document_);
            rule->setGeometry(22, int(std::lround(y)), std::max(int(W) - 44, 0), 1);
            rule->show();
            y += 1;
            break;
        }
        }
    }
    updateChips();
}

// Each chip is created once and starts hidden. Stacking the chips under the reading view keeps
// them covered whenever a reading fills the widget.
void InspectorController::ensureChips() {
    if (!button_) {
        button_ = new Chip(QStringLiteral("Show Log"), false, [this](Chip &) { mainPressed(); }, this);
        button_->hide();
    }
    if (!fieldButton_) {
        fieldButton_ = new Chip(QStringLiteral("Show in FIELD"), false, [this](Chip &) { if (onShowInField) onShowInField(); }, this);
        fieldButton_->hide();
    }
    button_->stackUnder(reading_);
    fieldButton_->stackUnder(reading_);
}

// A reveal path takes priority over the log. Either callback may be unset, in which case the press
// does nothing.
void InspectorController::mainPressed() {
    if (revealPath_) {
        if (onReveal) onReveal(*revealPath_);
    } else if (onShowLog) {
        onShowLog();
    }
}

// The chips stack upward from 20 pixels above the bottom edge, with the main chip lowest and the
// FIELD chip 8 pixels above it. When the main chip is hidden, the FIELD chip takes the bottom
// slot. The FIELD chip is shown only for a selection.
void InspectorController::updateChips() {
    if (!content_ || content_->reading() || !button_ || !fieldButton_) return;
    const bool field = showInField_ && content_->selection() != nullptr;
    double bottom = height() - 20;
    button_->setVisible(mainShown_);
    if (mainShown_) {
        button_->move(22, int(std::lround(bottom - button_->height())));
        bottom = button_->y() - 8;
    }
    fieldButton_->setVisible(field);
    if (field) fieldButton_->move(22, int(std::lround(bottom - fieldButton_->height())));
}

void InspectorController::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The reading view is refitted on every resize. The document is rebuilt only when the size
    // actually changed and no reading is shown.
    reading_->setGeometry(rect());
    if (size() == laidOut_) return;
    if (content_ && !content_->reading()) layOutDocument();
    else {
        // Recording the size here avoids a needless rebuild on the next resize after a reading is
        // replaced by other content.
        laidOut_ = size();
        document_->setGeometry(rect());
    }
}

}  // namespace tarsel
