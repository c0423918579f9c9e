/*
 * Carries callables to the thread the loop object lives in by wrapping each one in a posted Qt
 * event, which the receiver unwraps and runs when the event loop delivers it.
 */
#include "norvalis/app/qt/main_executor.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace norvalis::app::qt {

namespace {

const QEvent::Type workEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(std::move_only_function<void()> work) : QEvent(workEventType), work(std::move(work)) {}
    std::move_only_function<void()> work;
};

}  // namespace

struct QtMainLoop::Receiver final : QObject {
    bool event(QEvent* event) override {
        if (event->type() != workEventType) {
            return QObject::event(event);
        }
        // The event is deleted after delivery, so the callable is moved out and runs from a local.
        auto work = std::move(static_cast<WorkEvent*>(event)->work);
        if (work) {
            work();
        }
        return true;
    }
};

QtMainLoop::QtMainLoop() : receiver_(std::make_unique<Receiver>()) {}

QtMainLoop::~QtMainLoop() {
    // Queued work dies with its events; nothing runs after this point.
    QCoreApplication::removePostedEvents(receiver_.get(), workEventType);
    receiver_.reset();
}

boost::asio::execution_context& QtMainExecutor::query(boost::asio::execution::context_t) const noexcept {
    return loop_->context();
}

void QtMainExecutor::post(std::move_only_function<void()> work) const {
    // postEvent takes ownership of the event and accepts calls from any thread; the work never
    // runs inside this call.
    QCoreApplication::postEvent(loop_->receiver_.get(), new WorkEvent(std::move(work)));
}

}  // namespace norvalis::app::qt
