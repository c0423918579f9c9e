#pragma once

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What the notice tells the reminders above it when its gates move: the
// refresh loop stopped, the presented reminders revoked (awaited) or
// withdrawn (not awaited), and their state refreshed.
class ReminderGateListener {
public:
    virtual void stopReminderRefresh() = 0;
    virtual runtime::Async<void> revokeReminders() = 0;
    virtual void withdrawReminders() = 0;
    virtual runtime::Async<void> refreshReminders() = 0;

protected:
    ~ReminderGateListener() = default;
};

}  // namespace norvalis::app::headless
