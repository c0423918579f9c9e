/*
 * Keeps callbacks by token and runs them after publishChange(): at once when there is no executor,
 * otherwise from a posted task that also covers further changes made before it runs.
 */
#include "norvalis/app/view_kit/observable.hpp"

#include <boost/asio/post.hpp>

namespace norvalis::app::view_kit {

ObservableObject::ObservableObject(std::optional<boost::asio::any_io_executor> executor)
    : executor_(std::move(executor)), self_(std::make_shared<ObservableObject*>(this)) {}

ObservableObject::~ObservableObject() {
    // A notification already posted finds the object gone and does nothing.
    *self_ = nullptr;
}

ObservationToken ObservableObject::observe(std::function<void()> observer) {
    auto token = next_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void ObservableObject::removeObserver(ObservationToken token) { observers_.erase(token); }

void ObservableObject::publishChange() {
    ++changes_;
    if (!executor_) {
        notify();
        return;
    }
    // Three changes before the task runs raise changes_ by 3 but lead to one notify().
    if (scheduled_) return;
    scheduled_ = true;
    std::weak_ptr<ObservableObject*> weak = self_;
    boost::asio::post(*executor_, [weak] {
        auto self = weak.lock();
        if (!self || *self == nullptr) return;
        (*self)->scheduled_ = false;
        (*self)->notify();
    });
}

void ObservableObject::notify() {
    ++notifications_;
    // An observer may remove itself or others while it runs.
    auto observers = observers_;
    for (auto& [token, observer] : observers) {
        // Checks the live map, so an observer removed earlier in this pass is skipped; one added
        // during the pass is absent from the copy and waits for the next.
        if (observers_.contains(token)) observer();
    }
}

}  // namespace norvalis::app::view_kit
