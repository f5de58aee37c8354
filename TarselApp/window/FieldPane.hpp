#pragma once
// The left pane: the FIELD, the launch view, TODAY and the LOG, the readout and the
// section words, stacked in that order over a dark ground gradient that shows while
// the FIELD is hidden.
#include <QWidget>
#include <array>

namespace tarsel {

class FieldView;
class LaunchView;
class ReadoutView;
class ViewWords;
class TodayView;
class LogView;

class FieldPane : public QWidget {
    Q_OBJECT
public:
    explicit FieldPane(FieldView *field, QWidget *parent = nullptr);

    FieldView *field() const { return field_; }
    LaunchView *launch() const { return launch_; }
    ReadoutView *readout() const { return readout_; }
    TodayView *today() const { return today_; }
    LogView *log() const { return log_; }
    ViewWords *words() const { return words_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    // Back to front.
    std::array<QWidget *, 6> layers() const;

    FieldView *field_;
    LaunchView *launch_;
    TodayView *today_;
    LogView *log_;
    ReadoutView *readout_;
    ViewWords *words_;
};

}  // namespace tarsel
