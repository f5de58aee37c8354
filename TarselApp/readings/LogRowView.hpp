#pragma once
// How one LOG row is drawn: the cells of the shared column layout, the selected run's
// background and marker, the bottom line and the token rule. A table delegate paints
// it (it draws no system selection or focus), and `drawing` lets tests read a row.
#include <QColor>
#include <QList>
#include <QRectF>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>

#include "readings/DisplayText.hpp"
#include "readings/LogLayout.hpp"
#include "readings/Typeset.hpp"

namespace tarsel {

// The token rule of T tokens across (x, y, w): a track always; a fill from 10k (none)
// to 100M (full), at least 2 points once T > 0; an end stop past 100M.
struct TokenRule {
    QRectF track;
    std::optional<QRectF> fill;
    std::optional<QRectF> endStop;
    static TokenRule at(double x, double y, double width, double tokens);
};

class LogRowView : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Where the delegate finds a shown row, the layout and the text filter.
    struct Source {
        std::function<const LogReading::Row *(int)> row;
        std::function<const LogLayout &()> layout;
        std::function<const DisplayText &()> displayText;
    };

    LogRowView(Source source, QObject *parent = nullptr);

    struct Drawing {
        std::map<LogColumn, QList<TextRun>> cells;
        std::optional<TokenRule> rule;
    };
    // What a row of `width` shows under `layout`.
    Drawing drawing(const LogReading::Row &row, const LogLayout &layout, bool selectedRun,
                    const DisplayText &displayText) const;
    static void paintRow(QPainter &painter, const QRectF &rect, const Drawing &drawing, const LogLayout &layout,
                         bool selectedRun);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    Source source_;
    QFont text_, status_, dash_;
};

// The token scale under the TOKENS title: ticks at 10k, 100k, 1M, 10M and an end tick.
class AxisTicksView : public QWidget {
    Q_OBJECT
public:
    explicit AxisTicksView(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

}  // namespace tarsel
