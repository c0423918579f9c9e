#pragma once

// Observable view models: objects whose published properties tell their
// observers of every change, so that the view hosting them renders again.
//
// A `Published<T>` belongs to one `ObservableObject`; every assignment (also
// of an equal value: a write is a change to the observers) counts one
// change and wakes the object. Observers are not called inside the write:
// the first change after a notification schedules one notification on the
// object's executor, and all changes made before it runs are delivered
// together, once per executor turn, with the values as they are then. An
// object without an executor notifies at once, inside each write.
//
// Main thread only: the executor is the main executor, and properties are
// read and written there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

namespace norvalis::app::view_kit {

using ObservationToken = std::uint64_t;

class ObservableObject {
public:
    explicit ObservableObject(std::optional<boost::asio::any_io_executor> executor = std::nullopt);
    virtual ~ObservableObject();
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;

    ObservationToken observe(std::function<void()> observer);
    void removeObserver(ObservationToken token);

    // Changes published since the object was made.
    std::size_t changeCount() const { return changes_; }
    // Notifications delivered to the observers.
    std::size_t notificationCount() const { return notifications_; }

    void publishChange();

private:
    void notify();

    std::optional<boost::asio::any_io_executor> executor_;
    std::map<ObservationToken, std::function<void()>> observers_;
    ObservationToken next_ = 1;
    std::size_t changes_ = 0;
    std::size_t notifications_ = 0;
    bool scheduled_ = false;
    std::shared_ptr<ObservableObject*> self_;
};

template <class T>
class Published {
public:
    Published(ObservableObject& owner, T initial) : owner_(&owner), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    const T* operator->() const { return &value_; }

    Published& operator=(T value) {
        value_ = std::move(value);
        owner_->publishChange();
        return *this;
    }

private:
    ObservableObject* owner_;
    T value_;
};

}  // namespace norvalis::app::view_kit
