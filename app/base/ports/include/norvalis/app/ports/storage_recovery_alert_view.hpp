#pragma once

// The storage-recovery alert as product code drives it: a title, a message,
// an acknowledgment box, a line of status, and three buttons (reset, keep
// trying, not now). Every text arrives already localized; which control is
// enabled and whether the box is ticked come from the content, so the view
// itself enables nothing: ticking the box only reports the tick.
//
// `StorageRecoveryAlertViewFactory(actions)` makes a new, hidden alert whose
// user actions call `actions` on the main executor:
//   - `acknowledgmentChanged(ticked)`: the user ticked or cleared the box;
//   - `reset`, `keepTrying`: those buttons;
//   - `notNow`: the not-now button, Escape, or the window manager's close
//     button.
// `render(content)` replaces what the alert shows. `show()` shows it without
// blocking (never a nested event loop), raised and holding the keyboard
// focus. Destroying the view closes the alert; no action fires from then on,
// and a view may be destroyed from inside one of its own actions.
//
// The Qt adapter is a dialog shown with `open()` (app/adapters/qt); tests
// of the presenter use `norvalis::app::fakes::FakeStorageRecoveryAlertView`.

#include <functional>
#include <memory>
#include <string>

namespace norvalis::app::ports {

struct StorageRecoveryAlertContent {
    std::string title;
    std::string message;
    std::string acknowledgmentLabel;
    bool acknowledged = false;
    bool acknowledgmentEnabled = true;
    std::string resetLabel;
    bool resetEnabled = false;
    std::string keepTryingLabel;
    std::string notNowLabel;
    // Progress or the outcome of a reset; empty for none.
    std::string status;
    friend bool operator==(const StorageRecoveryAlertContent&, const StorageRecoveryAlertContent&) = default;
};

class StorageRecoveryAlertView {
public:
    struct Actions {
        std::function<void(bool ticked)> acknowledgmentChanged;
        std::function<void()> reset;
        std::function<void()> keepTrying;
        std::function<void()> notNow;
    };
    virtual ~StorageRecoveryAlertView() = default;
    virtual void render(const StorageRecoveryAlertContent& content) = 0;
    virtual void show() = 0;
};

using StorageRecoveryAlertViewFactory =
    std::function<std::unique_ptr<StorageRecoveryAlertView>(StorageRecoveryAlertView::Actions)>;

}  // namespace norvalis::app::ports
