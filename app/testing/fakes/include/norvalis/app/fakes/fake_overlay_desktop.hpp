#pragma once

// Fakes of the overlay's desktop ports: the pointer and event monitors,
// workspace notifications, application visibility and the accessibility
// announcer. Each records what it was asked and answers what the test set;
// `send…` delivers an event or notification to every monitor or observer
// registered for it, as the desktop would, on the calling thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/ports/accessibility_announcer.hpp"
#include "norvalis/app/ports/application_visibility.hpp"
#include "norvalis/app/ports/overlay_workspace_notifications.hpp"
#include "norvalis/app/ports/pointer_and_event_monitors.hpp"

namespace norvalis::app::fakes {

class FakePointerAndEventMonitors final : public ports::PointerAndEventMonitors {
public:
    ports::ScreenPoint mouseLocation() const override { return location_; }
    ports::EventMonitorToken addLocalMonitor(std::uint64_t mask,
                                             std::function<bool(const ports::MonitoredEvent&)> handler) override {
        auto token = next_++;
        local_.emplace(token, Local{mask, std::move(handler)});
        return token;
    }
    ports::EventMonitorToken addGlobalMonitor(std::uint64_t mask,
                                              std::function<void(const ports::MonitoredEvent&)> handler) override {
        auto token = next_++;
        global_.emplace(token, Global{mask, std::move(handler)});
        return token;
    }
    void removeMonitor(ports::EventMonitorToken token) override {
        local_.erase(token);
        global_.erase(token);
        removed_.push_back(token);
    }

    void setMouseLocation(ports::ScreenPoint location) { location_ = location; }
    // An event to this application: the local monitors whose mask takes it
    // see it in the order they were added; true when one swallowed it (the
    // later ones do not see it then).
    bool sendLocalEvent(const ports::MonitoredEvent& event) {
        auto monitors = local_;
        for (auto& [token, monitor] : monitors) {
            if ((monitor.mask & ports::eventMaskBit(event.kind)) == 0 || !local_.contains(token)) continue;
            if (monitor.handler(event)) return true;
        }
        return false;
    }
    // An event to another application.
    void sendGlobalEvent(const ports::MonitoredEvent& event) {
        auto monitors = global_;
        for (auto& [token, monitor] : monitors) {
            if ((monitor.mask & ports::eventMaskBit(event.kind)) == 0 || !global_.contains(token)) continue;
            monitor.handler(event);
        }
    }
    // The masks of the monitors in place.
    std::vector<std::uint64_t> localMasks() const { return masks(local_); }
    std::vector<std::uint64_t> globalMasks() const { return masks(global_); }
    const std::vector<ports::EventMonitorToken>& removed() const { return removed_; }

private:
    struct Local {
        std::uint64_t mask;
        std::function<bool(const ports::MonitoredEvent&)> handler;
    };
    struct Global {
        std::uint64_t mask;
        std::function<void(const ports::MonitoredEvent&)> handler;
    };
    template <class M>
    static std::vector<std::uint64_t> masks(const M& monitors) {
        std::vector<std::uint64_t> result;
        for (const auto& [token, monitor] : monitors) result.push_back(monitor.mask);
        return result;
    }

    ports::ScreenPoint location_;
    ports::EventMonitorToken next_ = 1;
    std::map<ports::EventMonitorToken, Local> local_;
    std::map<ports::EventMonitorToken, Global> global_;
    std::vector<ports::EventMonitorToken> removed_;
};

class FakeWorkspaceNotifications final : public ports::WorkspaceNotifications {
public:
    ports::WorkspaceObserverToken addObserver(
        std::function<void(ports::OverlayWorkspaceNotification)> observer) override {
        auto token = next_++;
        observers_.emplace(token, std::move(observer));
        return token;
    }
    void removeObserver(ports::WorkspaceObserverToken token) override { observers_.erase(token); }

    void send(ports::OverlayWorkspaceNotification notification) {
        auto observers = observers_;
        for (auto& [token, observer] : observers) {
            if (observers_.contains(token)) observer(notification);
        }
    }
    std::size_t observerCount() const { return observers_.size(); }

private:
    ports::WorkspaceObserverToken next_ = 1;
    std::map<ports::WorkspaceObserverToken, std::function<void(ports::OverlayWorkspaceNotification)>> observers_;
};

class FakeApplicationVisibility final : public ports::ApplicationVisibility {
public:
    bool isHidden() const override { return hidden_; }
    void unhideWithoutActivation() override {
        ++unhides_;
        hidden_ = false;
    }

    void setHidden(bool hidden) { hidden_ = hidden; }
    int unhides() const { return unhides_; }

private:
    bool hidden_ = false;
    int unhides_ = 0;
};

class FakeAccessibilityAnnouncer final : public ports::AccessibilityAnnouncer {
public:
    struct Announcement {
        std::string text;
        ports::AccessibilityElementReference element;
        int priority = 0;
        friend bool operator==(const Announcement&, const Announcement&) = default;
    };

    void announce(const std::string& text, const ports::AccessibilityElementReference& element, int priority) override {
        announcements_.push_back({text, element, priority});
    }
    const std::vector<Announcement>& announcements() const { return announcements_; }

private:
    std::vector<Announcement> announcements_;
};

}  // namespace norvalis::app::fakes
