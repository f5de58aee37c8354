#pragma once
// One request to the Core, run off the main thread: its result (or its error text) is
// applied on the main thread only when the task was not cancelled meanwhile and its
// owner still exists. Cancelling asks the request to stop and never waits for it.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

namespace tarsel {

class CoreTask {
public:
    CoreTask() = default;
    CoreTask(CoreTask &&other) noexcept = default;
    CoreTask &operator=(CoreTask &&other) noexcept {
        cancel();
        stop_ = std::move(other.stop_);
        return *this;
    }
    ~CoreTask() { cancel(); }

    // `work` runs on a thread of its own with a stop token; `done` gets its value or the
    // error's text on `owner`'s thread.
    template <class Work, class Done>
    static CoreTask start(QObject *owner, Work work, Done done) {
        CoreTask task;
        task.stop_ = std::make_shared<std::stop_source>();
        std::thread([stop = task.stop_, owner = QPointer<QObject>(owner), work = std::move(work),
                     done = std::move(done)]() mutable {
            using Value = decltype(work(stop->get_token()));
            std::variant<Value, std::string> result{std::in_place_index<1>};
            try {
                result.template emplace<0>(work(stop->get_token()));
            } catch (const std::exception &error) {
                result.template emplace<1>(error.what());
            }
            if (stop->stop_requested()) return;
            // The owner is looked at only on the main thread, where it is deleted.
            QMetaObject::invokeMethod(
                qApp,
                [stop, owner, done = std::move(done), result = std::move(result)]() mutable {
                    if (!stop->stop_requested() && owner) done(std::move(result));
                },
                Qt::QueuedConnection);
        }).detach();
        return task;
    }

    void cancel() {
        if (stop_) stop_->request_stop();
        stop_.reset();
    }

private:
    std::shared_ptr<std::stop_source> stop_;
};

}  // namespace tarsel
