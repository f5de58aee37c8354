/*
 * Runs a QThread with its own event loop and a QObject context moved onto it, so that calls queued
 * to that object execute on the thread. performAndWait runs the block inline when the thread is
 * not running or is the caller, because a blocking queued call to the same thread would wait on
 * itself.
 */
#include "present/RenderThread.hpp"

#include <QMetaObject>
#include <QSemaphore>

namespace tarsel {

RenderThread::RenderThread() : context_(std::make_unique<QObject>()) {
    thread_.setObjectName(name);
}

RenderThread::~RenderThread() {
    if (thread_.isRunning()) {
        // The context belongs to the thread: it is deleted there when the thread finishes.
        context_.release()->deleteLater();
        thread_.quit();
        thread_.wait();
    }
}

void RenderThread::startAndWait() {
    if (thread_.isRunning()) return;
    // moveToThread must be called from the object's current thread, and it happens before start so
    // the context already belongs to the new thread when its loop begins.
    context_->moveToThread(&thread_);
    QSemaphore ready;
    // DirectConnection runs the lambda on the new thread as it emits started, releasing the
    // semaphore this thread waits on.
    QObject::connect(&thread_, &QThread::started, context_.get(), [&ready] { ready.release(); },
                     Qt::DirectConnection);
    thread_.start(QThread::HighestPriority);
    ready.acquire();
    // The connection is removed because the lambda refers to ready, a local that ends with this
    // call.
    QObject::disconnect(&thread_, &QThread::started, context_.get(), nullptr);
}

void RenderThread::perform(std::function<void()> block) {
    QMetaObject::invokeMethod(context_.get(), std::move(block), Qt::QueuedConnection);
}

void RenderThread::performAndWait(const std::function<void()> &block) {
    if (!thread_.isRunning() || isCurrent()) return block();
    QMetaObject::invokeMethod(context_.get(), block, Qt::BlockingQueuedConnection);
}

bool RenderThread::isCurrent() const { return QThread::currentThread() == &thread_; }

}  // namespace tarsel
