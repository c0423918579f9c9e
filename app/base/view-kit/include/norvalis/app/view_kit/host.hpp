#pragma once

// The host of one view tree: it renders the tree the root function builds,
// keeps the tree's view-local state and animations by identity, answers
// pointer and key events, and says when the next frame is due.
//
// A render resolves the tree (components, buttons, timelines, environment),
// lays it out in the host's size (the root is offered the whole window and
// centred in it at the size it takes), and produces three outputs: the laid-out
// tree (`tree`), a display list (draw operations under transform, opacity,
// clip and mask stacks, in window points, y downward) and an accessibility
// tree. Nothing here knows how the display list is painted.
//
// Time. Every date and every animation comes from the injected clock: the
// timeline date is the clock's wall time in seconds since 2001-01-01
// (Unix 978307200); animations run on its uptime. `nextFrameTime` is the
// uptime at which the next frame is due: none while nothing moves (no
// unpaused timeline, no running animation), else at least the smallest
// minimum interval of the unpaused timelines (1/60 s for animations) after
// the previous render. Frames are rendered by whoever drives the host (the
// renderer, or the test harness), never by the host itself.
//
// Events (window coordinates). Hits go to the topmost drawn part or content
// shape under the point whose ancestors all allow hit testing, and to the
// buttons, drags and hover actions above it. A click on a disabled button
// does nothing; a drag starts only once the pointer has moved its minimum
// distance (a drag with high priority takes the press away from a button
// below it); Escape runs the first enabled button marked as the cancel
// shortcut. After every event that changed state the host renders again.
//
// Main thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/node.hpp"

namespace norvalis::app::view_kit {

// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double referenceDateOffset = 978307200;

double secondsSinceReferenceDate(std::chrono::system_clock::time_point wall);

// A node after a render: the content with its animated values as presented
// in this frame, its layout rectangle (window coordinates, offsets applied),
// and what is drawn on top of that rectangle.
struct ViewNode {
    Node::Content content;
    std::vector<ViewNode> children;
    std::string path;
    std::shared_ptr<const Environment> environment;
    Rect frame;
    // From the frame's coordinates to the window: the scales and rotations
    // of this node and its ancestors.
    Affine transform;
    // The product of this node's and its ancestors' opacities.
    double opacity = 1;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&content);
    }
    // The first node, depth first, for which `match` answers true.
    const ViewNode* find(const std::function<bool(const ViewNode&)>& match) const;
    // Every node, depth first, for which `match` answers true.
    std::vector<const ViewNode*> findAll(const std::function<bool(const ViewNode&)>& match) const;
    // The node carrying the accessibility identifier.
    const ViewNode* find(const std::string& identifier) const;
    template <class T>
    std::vector<const ViewNode*> all() const {
        return findAll([](const ViewNode& node) { return node.as<T>() != nullptr; });
    }
};

struct DisplayItem {
    enum class Kind {
        pushTransform,
        popTransform,
        pushOpacity,
        popOpacity,
        pushClip,
        popClip,
        pushMask,
        popMask,
        fillPath,
        strokePath,
        text,
        glyph
    };
    Kind kind = Kind::fillPath;
    Affine transform;                                          // pushTransform
    double opacity = 1;                                        // pushOpacity
    Path path;                                                 // clip, mask by a shape, fill, stroke, glyph
    std::variant<Color, LinearGradient> paint;                 // fill, stroke, mask by a gradient
    Rect rect;                                                 // extent of a gradient, text, glyph
    LayoutDirection direction = LayoutDirection::leftToRight;  // of a gradient
    StrokeStyle stroke;                                        // strokePath
    std::string text;                                          // text, glyph name
    Font font;                                                 // text
    bool singleLine = false;                                   // text: never wrapped
};

using DisplayList = std::vector<DisplayItem>;

struct AccessibilityElement {
    enum class Role { group, button, text, image };
    Role role = Role::group;
    std::optional<std::string> label, value, hint, identifier, help;
    bool isEnabled = true;
    Rect frame;
    std::vector<AccessibilityElement> children;

    const AccessibilityElement* find(const std::string& identifier) const;
};

struct HitRegion {
    Path outline;  // window coordinates
    std::string nodePath;
};

class ViewHost {
public:
    ViewHost(std::function<Node()> root, Size size, const ports::Clock& clock, const ports::TextMeasurer& measurer,
             Environment environment = {});
    ~ViewHost();
    ViewHost(const ViewHost&) = delete;
    ViewHost& operator=(const ViewHost&) = delete;

    void setSize(Size size);
    // Changes take effect at the next render.
    Environment& environment();

    void render();
    // True when state changed since the last render.
    bool needsRender() const;
    // Called at every state change that asks for a render, also one made
    // outside the host's own events (a state written by another window's
    // handler) and one made while it renders: the owner renders again at a
    // moment of its choosing, for which `needsRender` tells whether it must.
    void setInvalidationHandler(std::function<void()> handler);
    std::optional<std::chrono::nanoseconds> nextFrameTime() const;
    // Renders so far.
    std::size_t renderCount() const;

    const ViewNode& tree() const;
    const DisplayList& displayList() const;
    const AccessibilityElement& accessibility() const;
    const std::vector<HitRegion>& hitRegions() const;
    // The outlines the tree declares (`windowOutline`) in window
    // coordinates, as drawn: the insides of its subpaths together cover
    // what the window shows. None when the tree declares none.
    const std::optional<Path>& outline() const;

    // None: the pointer left the window.
    void pointerMoved(std::optional<Point> location);
    void pointerDown(Point location);
    void pointerDragged(Point location);
    void pointerUp(Point location);
    // Answers whether a cancel shortcut took the key.
    bool escape();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvalis::app::view_kit
