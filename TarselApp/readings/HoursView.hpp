#pragma once
// TODAY's hour-by-hour strip: one column per hour, its bar the compute time (a full
// hour or more fills it), brighter when more than one run was in flight at once.
// Screen readers get it as one group whose name lists every hour.
#include <QWidget>
#include <vector>

#include "records/TodayReading.hpp"

namespace tarsel {

class HoursView : public QWidget {
    Q_OBJECT
public:
    explicit HoursView(QWidget *parent = nullptr);

    void setHours(const std::vector<TodayReading::Hour> &hours);
    const std::vector<TodayReading::Hour> &hours() const { return hours_; }

    // The geometry of the strip at width W, exposed for the view's tests.
    struct Column {
        QRectF bar;
        bool bright = false;
        bool durationShown = false;
        bool hourShown = false;
    };
    static std::vector<Column> columns(const std::vector<TodayReading::Hour> &hours, double width);
    // "%02d:00, <duration> in flight, <runs> runs" per hour, joined by "; ".
    static QString accessibleText(const std::vector<TodayReading::Hour> &hours);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<TodayReading::Hour> hours_;
};

}  // namespace tarsel
