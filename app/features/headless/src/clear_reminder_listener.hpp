#pragma once

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What the widget clear tells the reminders above it once it accepted a
// clear: no reminder of the account being cleared stays on screen (awaited).
class ClearReminderListener {
public:
    virtual runtime::Async<void> withdrawRemindersForClear() = 0;

protected:
    ~ClearReminderListener() = default;
};

}  // namespace norvalis::app::headless
