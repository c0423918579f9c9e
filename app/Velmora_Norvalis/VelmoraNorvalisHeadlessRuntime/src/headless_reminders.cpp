// Settings reads, the settings generation, and the entry that refreshes the
// meeting-detection scope (the reminders' own).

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

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;

}  // namespace

// ---- settings ---------------------------------------------------------------

rt::Async<std::optional<VelmoraNorvalisSettings>> Runtime::loadSettings() {
    const auto store = collaborators_.settingsStore;
    if (!store) co_return std::nullopt;
    // The store does its file work under its own lock, off the actor: other
    // calls of the runtime may run meanwhile, so every caller re-checks its
    // generations after the read.
    auto read = [store] { return store->load(); };
    auto loaded = co_await rt::runBlocking(placement_.blocking, std::move(read));
    if (!loaded) co_return std::nullopt;
    co_return std::move(*loaded);
}

std::uint64_t Runtime::advanceSettingsMutationGeneration() {
    const std::uint64_t generation = settingsGenerationFence_->advance();
    settingsMutationGeneration_ = generation;
    widgetPublication_->setWidgetPublicationGeneration(generation);
    return generation;
}

// ---- availability -------------------------------------------------------------

rt::Async<std::optional<VelmoraAuthScopeFingerprint>> Runtime::refreshMeetingDetectionScope() {
    return upcomingReminders_->refreshMeetingDetectionScope();
}

}  // namespace norvalis::app
