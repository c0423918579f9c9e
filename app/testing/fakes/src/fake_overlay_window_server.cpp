/*
 * Simulates a window server for overlay panels, with frames, stacking order, key and main status
 * and parent links all held in memory. makePanel registers a record and returns a panel that holds
 * little more than its number; each operation looks the record up in the shared state. A typical
 * operation logs itself, changes the record under the mutex, then delivers events with the mutex
 * released, so a handler can call back into the panel. Tests read the records and the log, and can
 * script answers or send events themselves.
 */
#include "norvalis/app/fakes/fake_overlay_window_server.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace norvalis::app::fakes {

namespace {

std::string describeRect(const ports::ScreenRect& rect) {
    char text[128];
    // %g drops trailing zeros and keeps six significant digits, so the log reads like "10,20
    // 300x200.5". Tests that compare log entries depend on this form.
    std::snprintf(text, sizeof text, "%g,%g %gx%g", rect.x, rect.y, rect.width, rect.height);
    return text;
}

}  // namespace

struct FakeOverlayWindowServer::State {
    mutable std::mutex mutex;  // windowIsOnScreen may be asked from another thread
    // Records are never erased, not even on close, so `at` keeps working for a closed panel and
    // the size is the number of panels made.
    std::map<ports::WindowNumber, PanelRecord> panels;
    std::map<ports::WindowNumber, std::function<void(ports::OverlayWindowEvent)>> handlers;
    // Answers set here take the place of what windowIsOnScreen would work out from the record.
    std::map<ports::WindowNumber, ports::WindowOnScreen> scripted;
    std::vector<ports::WindowNumber> order;  // frontmost first
    std::vector<std::string> calls;
    ports::WindowNumber next = 1;

    // Takes the mutex itself, so it must not be called with the mutex held.
    void record(ports::WindowNumber number, std::string what) {
        std::lock_guard lock(mutex);
        calls.push_back("#" + std::to_string(number) + " " + std::move(what));
    }
    // Runs `change` under the lock, so that must not call `record` or `deliver`. The result is
    // returned by value, so no reference into the record escapes the lock. An unknown number makes
    // `at` throw.
    template <class F>
    auto withPanel(ports::WindowNumber number, F change) {
        std::lock_guard lock(mutex);
        return change(panels.at(number));
    }
    void deliver(ports::WindowNumber number, ports::OverlayWindowEvent event) {
        // The handler is copied out and called unlocked. It may then change the panel, or even
        // replace itself, while the copy keeps the running function alive.
        std::function<void(ports::OverlayWindowEvent)> handler;
        {
            std::lock_guard lock(mutex);
            auto it = handlers.find(number);
            if (it != handlers.end()) handler = it->second;
        }
        if (handler) handler(event);
    }
};

namespace {

class FakePanel final : public ports::OverlayPanel {
public:
    FakePanel(std::shared_ptr<FakeOverlayWindowServer::State> state, ports::WindowNumber number,
              const ports::OverlayPanelPolicy& policy)
        : state_(std::move(state)), number_(number), policy_(policy) {}
    ~FakePanel() override {
        // Ends event delivery for this number only. The record stays, so a test can still inspect
        // a panel after its owner has dropped it.
        std::lock_guard lock(state_->mutex);
        state_->handlers.erase(number_);
    }

    ports::WindowNumber windowNumber() const override { return number_; }
    ports::ScreenRect frame() const override {
        return state_->withPanel(number_, [](auto& panel) { return panel.frame; });
    }
    void setFrame(ports::ScreenRect proposed) override {
        // The policy has its say before the call is logged, so the log shows the frame that
        // results, not the one asked for.
        auto frame = policy_.constrainFrame(proposed, std::nullopt);
        state_->record(number_, "setFrame " + describeRect(frame));
        apply(frame);
    }
    void setFrameOrigin(double x, double y) override {
        auto current = frame();
        auto frame = policy_.constrainFrame({x, y, current.width, current.height}, std::nullopt);
        state_->record(number_, "setFrameOrigin " + describeRect(frame));
        apply(frame);
    }
    void setContentSize(double width, double height) override {
        // The top-left corner stays, as a window's does when its content
        // size changes: y upward, so the origin moves down by the growth.
        auto current = frame();
        // Keeps y + height constant. A panel at y 100 with height 200 that grows to 300 gets y 0,
        // and its top stays at 300.
        ports::ScreenRect proposed{current.x, current.y + current.height - height, width, height};
        auto frame = policy_.constrainFrame(proposed, std::nullopt);
        state_->record(number_, "setContentSize " + describeRect(frame));
        apply(frame);
    }

    void orderFrontRegardless() override {
        state_->record(number_, "orderFrontRegardless");
        bool changed = false;
        {
            std::lock_guard lock(state_->mutex);
            auto& panel = state_->panels.at(number_);
            // A closed panel cannot be shown again; the attempt is in the log all the same.
            if (panel.closed) return;
            // A panel that is already visible still moves to the front below, but sends no
            // occlusion event.
            changed = !panel.visible;
            panel.visible = true;
            auto& order = state_->order;
            // Taking the number out first keeps it in the list at most once.
            order.erase(std::remove(order.begin(), order.end(), number_), order.end());
            order.insert(order.begin(), number_);
        }
        if (changed) state_->deliver(number_, ports::OverlayWindowEvent::occlusionChanged);
    }
    void orderOut() override {
        state_->record(number_, "orderOut");
        bool changed = false;
        {
            std::lock_guard lock(state_->mutex);
            auto& panel = state_->panels.at(number_);
            // Hiding a panel that is already hidden sends no event, though the call is logged.
            changed = panel.visible;
            panel.visible = false;
            panel.key = false;
            panel.main = false;
            auto& order = state_->order;
            order.erase(std::remove(order.begin(), order.end(), number_), order.end());
        }
        if (changed) state_->deliver(number_, ports::OverlayWindowEvent::occlusionChanged);
    }
    void close() override {
        // A second close is silent: no log entry and no event.
        if (state_->withPanel(number_, [](auto& panel) { return panel.closed; })) return;
        state_->record(number_, "close");
        // Sent before the record changes, so the handler still finds the panel in its old state,
        // with its parent link and its place in the order.
        state_->deliver(number_, ports::OverlayWindowEvent::willClose);
        std::lock_guard lock(state_->mutex);
        auto& panel = state_->panels.at(number_);
        panel.visible = false;
        panel.closed = true;
        panel.key = false;
        panel.main = false;
        auto& order = state_->order;
        order.erase(std::remove(order.begin(), order.end(), number_), order.end());
        // Both ends of the link have to go, or the parent would go on listing a closed child.
        if (panel.parent) {
            auto& siblings = state_->panels.at(*panel.parent).children;
            std::erase_if(siblings, [this](const auto& child) { return child.first == number_; });
            panel.parent.reset();
        }
    }
    bool isVisible() const override {
        return state_->withPanel(number_, [](auto& panel) { return panel.visible; });
    }

    bool isKeyWindow() const override {
        return state_->withPanel(number_, [](auto& panel) { return panel.key; });
    }
    bool isMainWindow() const override {
        return state_->withPanel(number_, [](auto& panel) { return panel.main; });
    }
    void makeKeyWindow() override {
        state_->record(number_, "makeKeyWindow");
        if (!policy_.canBecomeKeyWindow()) return;
        // The policy is asked before locking, so its code does not run with the mutex held.
        bool main = policy_.canBecomeMainWindow();
        std::lock_guard lock(state_->mutex);
        if (state_->panels.at(number_).closed) return;
        // Clears the key flag on the other panels in the same pass, which keeps at most one key
        // panel. The main flag moves only if the policy allows it; otherwise the current main
        // panel keeps it.
        for (auto& [number, panel] : state_->panels) {
            panel.key = number == number_;
            if (main) panel.main = number == number_;
        }
    }
    void resignKeyWindow() override {
        state_->record(number_, "resignKeyWindow");
        // Only the key flag is given up; a main panel stays main.
        state_->withPanel(number_, [](auto& panel) { panel.key = false; });
    }

    void addChildWindow(ports::OverlayPanel& child, ports::ChildWindowOrder order) override {
        auto childNumber = child.windowNumber();
        state_->record(number_, std::string("addChildWindow #") + std::to_string(childNumber) +
                                    (order == ports::ChildWindowOrder::above ? " above" : " below"));
        std::lock_guard lock(state_->mutex);
        auto& children = state_->panels.at(number_).children;
        // Adding a child again moves it to the end with its new order instead of listing it twice.
        std::erase_if(children, [&](const auto& entry) { return entry.first == childNumber; });
        children.emplace_back(childNumber, order);
        // The child must come from the same server, because its number is looked up in this
        // server's records.
        state_->panels.at(childNumber).parent = number_;
    }
    void removeChildWindow(ports::OverlayPanel& child) override {
        auto childNumber = child.windowNumber();
        state_->record(number_, "removeChildWindow #" + std::to_string(childNumber));
        std::lock_guard lock(state_->mutex);
        std::erase_if(state_->panels.at(number_).children,
                      [&](const auto& entry) { return entry.first == childNumber; });
        state_->panels.at(childNumber).parent.reset();
    }
    std::vector<ports::WindowNumber> childWindows() const override {
        return state_->withPanel(number_, [](auto& panel) {
            std::vector<ports::WindowNumber> numbers;
            numbers.reserve(panel.children.size());
            for (const auto& entry : panel.children) numbers.push_back(entry.first);
            return numbers;
        });
    }

    void setEventHandler(std::function<void(ports::OverlayWindowEvent)> handler) override {
        std::lock_guard lock(state_->mutex);
        // Replaces the former handler, and is not logged.
        state_->handlers[number_] = std::move(handler);
    }

    void setIgnoresMouseEvents(bool ignores) override {
        state_->record(number_, std::string("setIgnoresMouseEvents ") + (ignores ? "true" : "false"));
        state_->withPanel(number_, [ignores](auto& panel) { panel.options.ignoresMouseEvents = ignores; });
    }
    void setMovable(bool movable) override {
        state_->record(number_, std::string("setMovable ") + (movable ? "true" : "false"));
        state_->withPanel(number_, [movable](auto& panel) { panel.movable = movable; });
    }

private:
    // Shared end of the three frame setters. It stores the frame and sends only the events that
    // the difference calls for: from 0,0 100x50 to 10,0 100x80 gives `moved`, then `resized`, and
    // an equal frame gives none. A closed panel keeps its frame and sends nothing.
    void apply(const ports::ScreenRect& frame) {
        ports::ScreenRect before;
        bool closed = false;
        {
            std::lock_guard lock(state_->mutex);
            auto& panel = state_->panels.at(number_);
            before = panel.frame;
            closed = panel.closed;
            if (!closed) panel.frame = frame;
        }
        if (closed) return;
        if (before.x != frame.x || before.y != frame.y) state_->deliver(number_, ports::OverlayWindowEvent::moved);
        if (before.width != frame.width || before.height != frame.height) {
            state_->deliver(number_, ports::OverlayWindowEvent::resized);
        }
    }

    std::shared_ptr<FakeOverlayWindowServer::State> state_;
    ports::WindowNumber number_;
    // Held by reference, so the policy must outlive the panel.
    const ports::OverlayPanelPolicy& policy_;
};

}  // namespace

FakeOverlayWindowServer::FakeOverlayWindowServer() : state_(std::make_shared<State>()) {}
FakeOverlayWindowServer::~FakeOverlayWindowServer() = default;

std::unique_ptr<ports::OverlayPanel> FakeOverlayWindowServer::makePanel(const ports::OverlayPanelOptions& options,
                                                                        const ports::OverlayPanelPolicy& policy) {
    ports::WindowNumber number = 0;
    {
        std::lock_guard lock(state_->mutex);
        number = state_->next++;
        PanelRecord record;
        record.options = options;
        // The first frame is taken as given; the policy constrains only later changes.
        record.frame = options.contentRect;
        state_->panels.emplace(number, record);
    }
    // Comes after the block, since `record` locks the same mutex.
    state_->record(number, "makePanel " + describeRect(options.contentRect));
    return std::make_unique<FakePanel>(state_, number, policy);
}

ports::WindowOnScreen FakeOverlayWindowServer::windowIsOnScreen(ports::WindowNumber number) const {
    std::lock_guard lock(state_->mutex);
    // A scripted answer comes first, even for a closed panel or a number that was never made.
    if (auto it = state_->scripted.find(number); it != state_->scripted.end()) return it->second;
    auto it = state_->panels.find(number);
    // A closed panel counts as unknown, not as off screen; only one that is open but hidden is off
    // screen.
    if (it == state_->panels.end() || it->second.closed) return ports::WindowOnScreen::unknown;
    return it->second.visible ? ports::WindowOnScreen::onScreen : ports::WindowOnScreen::offScreen;
}

std::optional<FakeOverlayWindowServer::PanelRecord> FakeOverlayWindowServer::panel(ports::WindowNumber number) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->panels.find(number);
    if (it == state_->panels.end()) return std::nullopt;
    // A copy, so later changes to the panel do not show in it. Closed panels are still found.
    return it->second;
}

std::vector<ports::WindowNumber> FakeOverlayWindowServer::orderedWindows() const {
    std::lock_guard lock(state_->mutex);
    return state_->order;
}

std::optional<ports::WindowNumber> FakeOverlayWindowServer::keyWindow() const {
    std::lock_guard lock(state_->mutex);
    for (const auto& [number, panel] : state_->panels) {
        if (panel.key) return number;
    }
    return std::nullopt;
}

std::vector<std::string> FakeOverlayWindowServer::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

void FakeOverlayWindowServer::clearCalls() {
    std::lock_guard lock(state_->mutex);
    // Empties the log only; panels, order and scripted answers stay.
    state_->calls.clear();
}

std::size_t FakeOverlayWindowServer::panelsMade() const {
    std::lock_guard lock(state_->mutex);
    // Includes panels that have since been closed or destroyed.
    return state_->panels.size();
}

void FakeOverlayWindowServer::scriptOnScreen(ports::WindowNumber number, ports::WindowOnScreen answer) {
    std::lock_guard lock(state_->mutex);
    state_->scripted[number] = answer;
}

void FakeOverlayWindowServer::sendEvent(ports::WindowNumber number, ports::OverlayWindowEvent event) {
    // Reaches the handler without touching the record: sending `moved` leaves the frame as it was.
    // Without a handler the event is dropped.
    state_->deliver(number, event);
}

void FakeOverlayWindowServer::activateOtherWindow() {
    std::lock_guard lock(state_->mutex);
    // Takes key and main status from every panel, as when a window outside the fake becomes
    // active. Visibility and order stay, and no event is sent.
    for (auto& [number, panel] : state_->panels) {
        panel.key = false;
        panel.main = false;
    }
}

}  // namespace norvalis::app::fakes
