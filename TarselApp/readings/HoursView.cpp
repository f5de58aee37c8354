/*
 * Draws one bar per hour with optional duration and hour labels above and below a fixed base line.
 * It also exposes the strip to screen readers through an accessibility factory registered the
 * first time any HoursView is built. setHours stores the hours and refreshes the accessible name.
 * The pure columns function computes all the geometry, and paintEvent draws whatever columns
 * returns, so the tests and the painting share one layout.
 */
#include "readings/HoursView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "readings/ReadingText.hpp"
#include "readings/Typeset.hpp"
#include "readout/ReadoutColors.hpp"

namespace tarsel {
namespace {

// Hour labels are drawn from y 82, just below this line, and duration labels sit 12 above each
// bar's top.
constexpr double kBase = 78;     // the bars stand on this line
constexpr double kFull = 64;     // a bar's height for an hour or more
constexpr double kHourMs = 3'600'000;

class HoursAccessible : public QAccessibleWidget {
public:
    explicit HoursAccessible(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Grouping) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return HoursView::accessibleText(static_cast<const HoursView *>(widget())->hours());
        return QAccessibleWidget::text(t);
    }
};

// Qt passes in the meta-object class name, so only widgets of this class get the custom interface.
// Every other widget gets null and falls back to Qt's defaults.
QAccessibleInterface *hoursAccessible(const QString &className, QObject *object) {
    if (className == QLatin1String("tarsel::HoursView") && object && object->isWidgetType())
        return new HoursAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

QString twoDigits(std::int64_t value) { return QString::asprintf("%02lld", static_cast<long long>(value)); }

}  // namespace

HoursView::HoursView(QWidget *parent) : QWidget(parent) {
    // The function-local static makes the factory install happen exactly once per process, however
    // many views are built.
    static const bool installed = [] {
        QAccessible::installFactory(hoursAccessible);
        return true;
    }();
    (void)installed;
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void HoursView::setHours(const std::vector<TodayReading::Hour> &hours) {
    if (hours == hours_) return;
    hours_ = hours;
    setAccessibleName(accessibleText(hours_));
    update();
}

std::vector<HoursView::Column> HoursView::columns(const std::vector<TodayReading::Hour> &hours, double width) {
    std::vector<Column> out;
    const auto n = static_cast<double>(hours.size());
    if (hours.empty()) return out;
    // Bars share the width with 3-point gaps and are never narrower than 2. Example: 24 hours at
    // width 300 gives w = (300 − 69) / 24 ≈ 9.6 and a pitch of 12.6. That labels every third hour
    // and shows no durations. At width 700 the pitch is about 29.3, so every hour is labelled and
    // durations appear.
    const double w = std::max((width - 3 * (n - 1)) / n, 2.0);
    const double pitch = w + 3;
    const std::size_t every = pitch >= 26 ? 1 : pitch >= 13 ? 2 : 3;
    out.reserve(hours.size());
    for (std::size_t i = 0; i < hours.size(); ++i) {
        const TodayReading::Hour &hour = hours[i];
        const double ms = std::isnan(hour.computeMs) ? 0 : hour.computeMs;
        // A NaN or zero time still gets a 1-point stub, so empty hours stay visible. Half an hour
        // (1,800,000 ms) gives 32 points, and an hour or more is capped at 64.
        const double b = ms >= kHourMs ? kFull : std::max(kFull * ms / kHourMs, 1.0);
        Column column;
        column.bar = QRectF(pitch * double(i), kBase - b, w, b);
        column.bright = hour.peak >= 2;
        // Durations need at least a minute of compute and a pitch of 26 or more, since narrower
        // columns cannot fit the text.
        column.durationShown = ms >= 60'000 && pitch >= 26;
        column.hourShown = i % every == 0;
        out.push_back(column);
    }
    return out;
}

QString HoursView::accessibleText(const std::vector<TodayReading::Hour> &hours) {
    QStringList parts;
    for (const TodayReading::Hour &hour : hours)
        parts << QStringLiteral("%1:00, %2 in flight, %3 runs")
                     .arg(twoDigits(hour.hour), durationText(hour.computeMs), QString::number(hour.runs));
    return parts.join(QStringLiteral("; "));
}

void HoursView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFont font = monoFont(8, 8 * 0.04);
    painter.setFont(font);
    const std::vector<Column> cols = columns(hours_, width());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const Column &column = cols[i];
        painter.fillRect(column.bar, ReadoutColors::ink(column.bright ? 0.66 : 0.4));
        // Centred texts get 8 points either side so a label wider than its column still centres.
        const double left = column.bar.left() - 8, wide = column.bar.width() + 16;
        if (column.durationShown) {
            painter.setPen(ReadoutColors::ink(0.7));
            painter.drawText(QRectF(left, column.bar.top() - 12, wide, 11), Qt::AlignHCenter | Qt::AlignVCenter,
                             durationText(hours_[i].computeMs));
        }
        if (column.hourShown) {
            painter.setPen(ReadoutColors::ink(0.6));
            painter.drawText(QRectF(left, 82, wide, 11), Qt::AlignHCenter | Qt::AlignTop, twoDigits(hours_[i].hour));
        }
    }
}

}  // namespace tarsel
