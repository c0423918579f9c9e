#pragma once

// What the application hands the settings-change component of the headless
// runtime. An empty function is an absent collaborator.

#include <functional>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

struct SettingsChangeCollaborators {
    using Hook = std::function<runtime::Async<void>()>;

    // Runs once an update is admitted, before its checks are repeated.
    Hook settingsUpdateAdmissionHook;
    // Runs after the write, before the update's follow-up steps.
    Hook settingsUpdateContinuationHook;
};

}  // namespace norvalis::app::headless
