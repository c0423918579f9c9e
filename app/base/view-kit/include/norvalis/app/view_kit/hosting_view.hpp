#pragma once

// A panel's content: one root view built from observable view models, shown
// by whatever draws the panel (the display).
//
// `bind(model)` makes the hosting view follow the model: every change
// notification of a bound model (at most one per executor turn, see
// observable.hpp) hands the root to the display again, so the panel renders
// the model as it is then. `attach(display)` installs the root on a display
// at once; `detach()` leaves the display alone from then on (the view can be
// attached to a new panel later, as when a lost window is replaced). A
// hosting view without a display does nothing on a change.
//
// The frame is the content's rectangle within the panel (origin and size in
// view points); the owner keeps it equal to the panel's content size.
//
// Main thread only. Bound models must outlive the hosting view or be
// unbound first; the destructor removes its observers.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "norvalis/app/view_kit/geometry.hpp"
#include "norvalis/app/view_kit/node.hpp"
#include "norvalis/app/view_kit/observable.hpp"

namespace norvalis::app::view_kit {

class HostingView {
public:
    using Root = std::function<Node()>;
    using Display = std::function<void(const Root&)>;

    explicit HostingView(Root root, Rect frame = {});
    ~HostingView();
    HostingView(const HostingView&) = delete;
    HostingView& operator=(const HostingView&) = delete;

    void bind(ObservableObject& model);
    void unbind(ObservableObject& model);

    void attach(Display display);
    void detach();
    bool isAttached() const { return static_cast<bool>(display_); }

    // Hands the root to the display now (nothing without one).
    void refresh();

    const Root& root() const { return root_; }
    const Rect& frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }

    // Times the root was handed to a display.
    std::size_t refreshCount() const { return refreshes_; }

private:
    Root root_;
    Rect frame_;
    Display display_;
    std::vector<std::pair<ObservableObject*, ObservationToken>> bindings_;
    std::size_t refreshes_ = 0;
};

}  // namespace norvalis::app::view_kit
