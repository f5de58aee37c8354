#pragma once
// The scripted run of a demonstration or capture: the command line's steps, timed from
// the moment the FIELD is first shown, each on the main thread and skipped when the
// controller is gone.
#include <QObject>
#include <functional>

namespace tarsel {

class AppDelegate;

class ScriptedRun : public QObject {
    Q_OBJECT
public:
    explicit ScriptedRun(AppDelegate &app);
    // Starts the steps the first time it is called; later calls do nothing.
    void startOnce();
    bool started() const { return started_; }

private:
    void after(double seconds, std::function<void()> step);
    void inspectorStep();
    void selectAndKeep();
    void capture();

    AppDelegate &app_;
    bool started_ = false;
};

}  // namespace tarsel
