#pragma once

// The storage-recovery alert, as the control bridge drives it
// (`NorvalisStorageRecoveryPresenting`), over an alert view
// (`norvalis::app::ports::StorageRecoveryAlertView`). Main executor only. Without a display
// the application makes no presenter and the bridge shows no alert.
//
// One alert at a time, for one token. `present(token, recordingsMayBeDeleted,
// interruptedReset, completion)` does nothing while an alert for the same
// token and flags is up; otherwise it tears the previous alert down (its
// completion is released unanswered) and shows a new one. The texts follow
// the flags: the full storage texts when recordings may be deleted, the
// cache texts otherwise, and the interruption's note after the message when
// an earlier reset was interrupted.
//
// The acknowledgment gate: the reset button is enabled only while the
// acknowledgment box is ticked; a reset the view reports without the tick
// is ignored. Reset disables the box and the button, shows
// "storage_recovery.preparing", keeps the alert up and answers the
// completion with reset true (the completion stays with the alert). Keep
// trying, not now, Escape or closing the alert tear the alert down first and
// then answer reset false.
//
// `presentFailure` shows the outcome of a reset that did not complete on the
// alert that is up: "storage_recovery.incomplete" when the alert is about an
// interrupted reset (the storage is still part-way through one), else
// "storage_recovery.failed"; the box comes back unticked so that the user
// may choose again. `tearDownAlert` closes the alert and releases its
// completion; `token` is the token of the alert that is up.

#include <cstdint>
#include <memory>
#include <optional>

#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/ports/storage_recovery_alert_view.hpp"

namespace norvalis::app::lifecycle {

class NorvalisStorageRecoveryPresenter final : public control_bridge::NorvalisStorageRecoveryPresenting,
                                               public std::enable_shared_from_this<NorvalisStorageRecoveryPresenter> {
    struct Private {};

public:
    NorvalisStorageRecoveryPresenter(Private, ports::StorageRecoveryAlertViewFactory makeView);
    static std::shared_ptr<NorvalisStorageRecoveryPresenter> make(ports::StorageRecoveryAlertViewFactory makeView);

    std::optional<std::uint64_t> token() const override;
    void present(std::uint64_t token, bool recordingsMayBeDeleted, bool interruptedReset,
                 Completion completion) override;
    void presentFailure() override;
    void tearDownAlert() override;

private:
    struct Alert {
        std::uint64_t token = 0;
        bool recordingsMayBeDeleted = false;
        bool interruptedReset = false;
        Completion completion;
        ports::StorageRecoveryAlertContent content;
        std::unique_ptr<ports::StorageRecoveryAlertView> view;
    };

    // The alert of that generation, when it is still the one up.
    Alert* current(std::uint64_t generation);
    void acknowledgmentChanged(std::uint64_t generation, bool ticked);
    void resetPressed(std::uint64_t generation);
    void declined(std::uint64_t generation);

    ports::StorageRecoveryAlertViewFactory makeView_;
    std::optional<Alert> alert_;
    std::uint64_t generation_ = 0;
};

}  // namespace norvalis::app::lifecycle
