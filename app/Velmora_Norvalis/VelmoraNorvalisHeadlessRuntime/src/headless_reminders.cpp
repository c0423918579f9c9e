// The entry that refreshes the meeting-detection scope (the reminders' own).

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "meeting_notes_sync.hpp"
#include "upcoming_reminders.hpp"
#include "feature_flag_notice.hpp"
#include "reminder_availability.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/rt/one_shot.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "settings_changes.hpp"
#include "widget_publication.hpp"
#include "runtime_core.hpp"

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;

}  // namespace

// ---- availability -------------------------------------------------------------

rt::Async<std::optional<VelmoraAuthScopeFingerprint>> Runtime::refreshMeetingDetectionScope() {
    return core_->parts.upcomingReminders->refreshMeetingDetectionScope();
}

}  // namespace norvalis::app
