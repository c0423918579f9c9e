/*
 * Test doubles that let a test inspect and drive two windows without drawing anything. A factory
 * call stores the caller's actions in a new record and returns a view holding that same record.
 * The view's `render` and `show` write to it, while the test reads it and fires the actions
 * through the record owner. The owner keeps each record after its view is destroyed, so a closed
 * window can still be examined.
 */
#pragma once

// Fakes of `norvalis::app::ports::PermissionsWindowView` and `norvalis::app::ports::StorageRecoveryAlertView`.
//
// Each records every window its factory made: the contents rendered, the
// shows, and whether the window is still open (its view not yet destroyed).
// The `press…`/`tick` calls act as the user would on the newest open window
// and, as the real views do, do nothing where the last content disables the
// control (a user cannot press a disabled button). Main executor only.

#include <memory>
#include <optional>
#include <vector>

#include "norvalis/app/ports/permissions_window_view.hpp"
#include "norvalis/app/ports/storage_recovery_alert_view.hpp"

namespace norvalis::app::fakes {

template <class View, class Content>
class FakeWindowRecord {
public:
    struct Window {
        typename View::Actions actions;
        std::vector<Content> renders;
        int shows = 0;
        // None until the first `show`; after that, the value passed to the latest one.
        std::optional<bool> centred;
        bool open = true;
        // Needs at least one render, since `back()` on an empty vector is undefined; `open()`
        // returns only windows that meet this.
        const Content& last() const { return renders.back(); }
    };

    std::size_t made() const { return windows_.size(); }
    // Counts from 0 in the order made, closed windows included; `at` throws for an index out of
    // range.
    const Window& window(std::size_t i) const { return *windows_.at(i); }
    // The newest window when it is still open.
    Window* open() const {
        // Older windows are not searched: with two made and the second closed, the answer is null
        // even if the first is still open. A window not yet rendered also gives null, which keeps
        // `last()` valid for the callers below.
        if (windows_.empty() || !windows_.back()->open || windows_.back()->renders.empty()) return nullptr;
        return windows_.back().get();
    }

protected:
    // Shared with the views, so an action that destroys its own view leaves the record it is
    // running from alive.
    std::vector<std::shared_ptr<Window>> windows_;
};

class FakePermissionsWindowView;
class FakeStorageRecoveryAlertView;

class FakePermissionsWindows final
    : public FakeWindowRecord<ports::PermissionsWindowView, ports::PermissionsWindowContent> {
public:
    ports::PermissionsWindowViewFactory factory();
    void pressCancel() {
        if (auto* w = open(); w && w->actions.cancel) w->actions.cancel();
    }
};

class FakeStorageRecoveryAlerts final
    : public FakeWindowRecord<ports::StorageRecoveryAlertView, ports::StorageRecoveryAlertContent> {
public:
    ports::StorageRecoveryAlertViewFactory factory();
    void tick(bool ticked = true) {
        // The latest render decides: enabled first and disabled in a second render means no call.
        // An unset action is skipped.
        if (auto* w = open(); w && w->last().acknowledgmentEnabled && w->actions.acknowledgmentChanged) {
            w->actions.acknowledgmentChanged(ticked);
        }
    }
    void pressReset() {
        if (auto* w = open(); w && w->last().resetEnabled && w->actions.reset) w->actions.reset();
    }
    void pressKeepTrying() {
        if (auto* w = open(); w && w->actions.keepTrying) w->actions.keepTrying();
    }
    void pressNotNow() {
        if (auto* w = open(); w && w->actions.notNow) w->actions.notNow();
    }
};

class FakePermissionsWindowView final : public ports::PermissionsWindowView {
public:
    explicit FakePermissionsWindowView(std::shared_ptr<FakePermissionsWindows::Window> window)
        : window_(std::move(window)) {}
    ~FakePermissionsWindowView() override { window_->open = false; }
    void render(const ports::PermissionsWindowContent& content) override { window_->renders.push_back(content); }
    void show(bool centred) override {
        ++window_->shows;
        window_->centred = centred;
    }

private:
    std::shared_ptr<FakePermissionsWindows::Window> window_;
};

class FakeStorageRecoveryAlertView final : public ports::StorageRecoveryAlertView {
public:
    explicit FakeStorageRecoveryAlertView(std::shared_ptr<FakeStorageRecoveryAlerts::Window> window)
        : window_(std::move(window)) {}
    ~FakeStorageRecoveryAlertView() override { window_->open = false; }
    void render(const ports::StorageRecoveryAlertContent& content) override { window_->renders.push_back(content); }
    void show() override { ++window_->shows; }

private:
    std::shared_ptr<FakeStorageRecoveryAlerts::Window> window_;
};

// The returned factory captures `this`, so this object must stay in place and outlive every call
// to it.
inline ports::PermissionsWindowViewFactory FakePermissionsWindows::factory() {
    return [this](ports::PermissionsWindowView::Actions actions) -> std::unique_ptr<ports::PermissionsWindowView> {
        auto window = std::make_shared<Window>();
        window->actions = std::move(actions);
        windows_.push_back(window);
        return std::make_unique<FakePermissionsWindowView>(window);
    };
}

inline ports::StorageRecoveryAlertViewFactory FakeStorageRecoveryAlerts::factory() {
    return
        [this](ports::StorageRecoveryAlertView::Actions actions) -> std::unique_ptr<ports::StorageRecoveryAlertView> {
            auto window = std::make_shared<Window>();
            window->actions = std::move(actions);
            windows_.push_back(window);
            return std::make_unique<FakeStorageRecoveryAlertView>(window);
        };
}

}  // namespace norvalis::app::fakes
