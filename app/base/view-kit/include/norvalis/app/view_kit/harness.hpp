#pragma once

// The test harness of the view kit: a `ViewHost` driven by a clock the test
// moves, with pointer and key actions in window points. Views are checked
// as node trees (`tree`, `find`), their accessibility tree and their display
// list; nothing is painted.
//
// `advance(d)` renders first when state changed outside an action, then
// moves the clock by d and renders every frame the host asks for on the way, each at the moment it is due (`frames`
// counts them), so a paused timeline renders nothing and a running one at most once per its minimum interval. Every
// action renders when it changed state.
//
// The clock type is any `norvalis::app::ports::Clock` with `advance(nanoseconds)`
// (`norvalis::app::testing::VirtualClock`).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "norvalis/app/view_kit/host.hpp"

namespace norvalis::app::view_kit {

template <class AdvancingClock>
class ViewHarness {
public:
    ViewHarness(AdvancingClock& clock, const ports::TextMeasurer& measurer, std::function<Node()> root, Size size,
                Environment environment = {})
        : clock_(clock), host_(std::move(root), size, clock, measurer, std::move(environment)) {
        host_.render();
    }

    ViewHost& host() { return host_; }
    const ViewNode& tree() const { return host_.tree(); }
    const AccessibilityElement& accessibility() const { return host_.accessibility(); }
    const DisplayList& displayList() const { return host_.displayList(); }
    std::size_t frames() const { return frames_; }

    void render() { host_.render(); }

    // The node carrying the accessibility identifier; none when absent.
    const ViewNode* find(const std::string& identifier) const { return host_.tree().find(identifier); }

    // The centre of the identified node as drawn (after scales and rotations).
    Point centre(const std::string& identifier) const {
        const auto* node = find(identifier);
        return node == nullptr ? Point{-1, -1} : node->transform.apply(node->frame.center());
    }

    void hover(std::optional<Point> location) { host_.pointerMoved(location); }
    void press(Point location) { host_.pointerDown(location); }
    void release(Point location) { host_.pointerUp(location); }
    void click(Point location) {
        host_.pointerDown(location);
        host_.pointerUp(location);
    }
    void clickOn(const std::string& identifier) { click(centre(identifier)); }
    bool escape() { return host_.escape(); }
    // Press at `from`, move in `steps` equal steps to `to`, release there.
    void drag(Point from, Point to, int steps = 4) {
        host_.pointerDown(from);
        for (int i = 1; i <= steps; ++i) {
            const double f = static_cast<double>(i) / steps;
            host_.pointerDragged({from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f});
        }
        host_.pointerUp(to);
    }

    void advance(std::chrono::nanoseconds duration) {
        if (host_.needsRender()) {
            host_.render();
        }
        const auto end = clock_.uptime() + duration;
        while (true) {
            const auto due = host_.nextFrameTime();
            if (!due || *due > end) {
                break;
            }
            if (*due > clock_.uptime()) {
                clock_.advance(*due - clock_.uptime());
            }
            host_.render();
            ++frames_;
        }
        if (end > clock_.uptime()) {
            clock_.advance(end - clock_.uptime());
        }
    }

private:
    AdvancingClock& clock_;
    ViewHost host_;
    std::size_t frames_ = 0;
};

}  // namespace norvalis::app::view_kit
