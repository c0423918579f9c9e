/*
 * Works out whether calendar and meeting-detection reminders can be offered, and reports the
 * changes. An update takes the settings just read, derives for both sources the first reason that
 * blocks them, and compares it with the reason remembered from the update before. A difference
 * goes to the usage sink as an unavailable or recovered event. Separately, all the inputs are
 * compared as one record, and a changed record is written to the log in the background. The
 * remembered reasons and that last record are the state that keeps repeated updates silent.
 */
#include "reminder_availability.hpp"

#include <utility>

#include "feature_flag_notice.hpp"

namespace norvalis::app::headless {

using support::rawValue;

namespace {

constexpr std::string_view availabilityEvent = "calendar:reminder:availability";

std::string_view flagWord(bool value) { return value ? "true" : "false"; }

// The setting is optional, and comparing an unset one with false gives false, so unset counts as
// not switched off. Writing it with `!` would test for presence instead and turn that around.
bool meetingDetectionSwitchedOff(const settings::VelmoraNorvalisSettings& settings, bool suppressed) {
    return suppressed || settings.automaticMeetingDetectionEnabled == false;
}

// The arguments are taken by value because the write is spawned detached and runs on after the
// caller's locals are gone.
runtime::Async<void> writeInfo(std::shared_ptr<observability::Logger> logger, std::string event,
                               observability::LogMetadata metadata) {
    co_await logger->info(std::move(event), std::move(metadata));
}

}  // namespace

ReminderAvailability::ReminderAvailability(UsageSink usage, std::shared_ptr<observability::Logger> logger,
                                           runtime::asio::any_io_executor executor, Facts facts)
    : usage_(std::move(usage)), logger_(std::move(logger)), executor_(std::move(executor)), facts_(std::move(facts)) {}

// The order of the tests decides which reason is reported when several apply: with calendar
// reminders switched off and the user signed out, the answer is disabled, not authUnavailable. No
// value means available.
std::optional<ReminderAvailability::Reason> ReminderAvailability::unavailableReason(
    Source source, const std::optional<settings::VelmoraNorvalisSettings>& settings) const {
    if (!facts_.lifecycleActive()) return Reason::lifecycleInactive;
    if (!settings) return Reason::settingsUnavailable;
    const bool switchedOff = source == Source::calendar
                                 ? !settings->calendarReminderEnabled
                                 : meetingDetectionSwitchedOff(*settings, facts_.meetingDetection.suppressed());
    if (switchedOff) return Reason::disabled;
    if (facts_.signin.readiness != settings::VelmoraNorvalisAuthReadiness::ready) return Reason::authUnavailable;
    if (!facts_.signin.isCompositeAuthorityCurrent()) return Reason::authorityUnavailable;
    // The sources are gated differently: the calendar by the rollout, meeting detection by whether
    // the policy yields a scope. When either is refused, the reason comes from the same policy
    // call below.
    const bool allowed = source == Source::calendar ? facts_.notice.rolloutAllowed()
                                                    : facts_.notice.policyMeetingDetectionScope().has_value();
    if (allowed) return std::nullopt;
    return facts_.notice.policyReminderReason();
}

void ReminderAvailability::update(const std::optional<settings::VelmoraNorvalisSettings>& settings) {
    DiagnosticInputs inputs{settings.has_value(),
                            settings && settings->calendarReminderEnabled,
                            facts_.notice.rolloutAllowed(),
                            facts_.signin.readiness,
                            facts_.signin.isCompositeAuthorityCurrent(),
                            facts_.lifecycleActive(),
                            std::nullopt,
                            std::nullopt};
    // Fills the two empty places at the end of the record, which must happen before it is compared
    // with the last one.
    for (const Source source : {Source::calendar, Source::meetingDetection}) {
        const auto reason = unavailableReason(source, settings);
        (source == Source::calendar ? inputs.calendar : inputs.meetingDetection) = reason;
        // A source without an entry counts as available, so a first update that finds it available
        // sends nothing, while one that finds it blocked sends an unavailable event.
        const auto stored = reasons_.find(source);
        const std::optional<Reason> previous =
            stored == reasons_.end() ? std::nullopt : std::optional<Reason>(stored->second);
        if (reason == previous) continue;
        observability::VelmoraNorvalisReminderEvent event;
        if (reason) {
            // Entering a reason, or one reason replacing another: never a
            // recovery in between.
            reasons_[source] = *reason;
            event.value = observability::reminder_event::Unavailable{*reason};
        } else {
            // `previous` surely holds a value here, since it differs from an empty reason, and it
            // is a copy that survives the erase. Going from disabled to authUnavailable and then
            // to available sends two unavailable events and one recovery, which names
            // authUnavailable.
            reasons_.erase(source);
            event.value = observability::reminder_event::Recovered{*previous};
        }
        // The sink may be empty; the reasons have been updated by then, so the bookkeeping does
        // not depend on it.
        if (usage_) usage_(source, event);
    }
    // Every published snapshot asks again: the log line is made only when
    // what it says changed.
    if (inputs == lastDiagnostic_) return;
    // Stored before the logger is looked at, so the record follows the state even when nothing is
    // written.
    lastDiagnostic_ = inputs;
    if (!logger_) return;
    const auto availability = [](const std::optional<Reason>& reason) {
        return reason ? std::string(rawValue(*reason)) : std::string("available");
    };
    const std::map<std::string, std::string> diagnostic{
        {"settingsAvailable", std::string(flagWord(inputs.settingsAvailable))},
        {"calendarEnabled", std::string(flagWord(inputs.calendarEnabled))},
        {"rolloutAllowed", std::string(flagWord(inputs.rolloutAllowed))},
        {"authReadiness", std::string(rawValue(inputs.readiness))},
        {"authorityCurrent", std::string(flagWord(inputs.authorityCurrent))},
        {"runtimeActive", std::string(flagWord(inputs.runtimeActive))},
        {"calendarAvailability", availability(inputs.calendar)},
        {"meetingDetectionAvailability", availability(inputs.meetingDetection)},
    };
    // Update itself does not wait for the write. The logger pointer, the event name and the
    // metadata are handed over as the task's own copies.
    runtime::spawnDetached(executor_, writeInfo(logger_, std::string(availabilityEvent),
                                                observability::LogMetadata(diagnostic.begin(), diagnostic.end())));
}

}  // namespace norvalis::app::headless
