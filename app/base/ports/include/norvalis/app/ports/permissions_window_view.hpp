#pragma once

// The permissions window as product code drives it: one small dialog that
// lists the two permissions a recording needs, one line of guidance under
// them and a cancel button. Every text arrives already localized; the view
// decides nothing and shows what the last `render` gave it.
//
// `PermissionsWindowViewFactory(actions)` makes a new, hidden window whose
// user actions call `actions` on the main executor:
//   - `cancel`: the cancel button, Escape, or the window manager's close
//     button (the window stays up until the controller destroys the view).
// `render(content)` replaces what the window shows. `show(centred)` shows it
// without blocking (never a nested event loop), centred on the screen when
// asked, raised and holding the keyboard focus. Destroying the view closes
// the window; no action fires from then on, and a view may be destroyed from
// inside one of its own actions.
//
// The Qt adapter is a dialog shown with `open()` (app/adapters/qt); tests
// of the controller use `norvalis::app::fakes::FakePermissionsWindowView`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvalis::app::ports {

struct PermissionsWindowRow {
    std::string title;
    std::string detail;
    std::string status;
    bool granted = false;
    // The permission the window is about now.
    bool active = false;
    friend bool operator==(const PermissionsWindowRow&, const PermissionsWindowRow&) = default;
};

struct PermissionsWindowContent {
    // A new identifier is a new presentation: the view may start it afresh
    // (its focus back on the default button).
    std::uint64_t presentationID = 0;
    std::string title;
    std::vector<PermissionsWindowRow> rows;
    std::string message;
    // A request or a settings launch is under way.
    bool busy = false;
    std::string cancelLabel;
    friend bool operator==(const PermissionsWindowContent&, const PermissionsWindowContent&) = default;
};

class PermissionsWindowView {
public:
    struct Actions {
        std::function<void()> cancel;
    };
    virtual ~PermissionsWindowView() = default;
    virtual void render(const PermissionsWindowContent& content) = 0;
    virtual void show(bool centred) = 0;
};

using PermissionsWindowViewFactory =
    std::function<std::unique_ptr<PermissionsWindowView>(PermissionsWindowView::Actions)>;

}  // namespace norvalis::app::ports
