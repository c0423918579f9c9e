#pragma once

#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {

// What the notice tells the reminders above it when its gates move: the
// refresh loop stopped, the presented reminders revoked (awaited) or
// withdrawn (not awaited), and their state refreshed.
class ReminderGateListener {
public:
    virtual void stopReminderRefresh() = 0;
    virtual rt::Async<void> revokeReminders() = 0;
    virtual void withdrawReminders() = 0;
    virtual rt::Async<void> refreshReminders() = 0;

protected:
    ~ReminderGateListener() = default;
};

}  // namespace norvalis::app::headless
