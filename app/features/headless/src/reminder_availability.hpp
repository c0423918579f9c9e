#pragma once

// Reminder availability: each source (calendar reminders, meeting
// detection) is available or unavailable for exactly one reason, tested in a
// fixed order: lifecycle, settings, the user's switch, readiness, authority,
// then the policy. Every change is told to the usage sink (calendar first):
// `unavailable` on entering or changing a reason, `recovered` only on
// becoming available; the whole verdict is logged once per change
// ("calendar:reminder:availability", eight keys).
//
// A plain object inside the runtime, run on its actor, above the values and
// the notice it reads: it reads each fact only when the order above reaches
// it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "meeting_detection_suppression.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"
#include "norvalis/app/settings/settings_store.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class FeatureFlagNotice;

class ReminderAvailability {
public:
    using Source = observability::VelmoraNorvalisReminderSource;
    using Reason = observability::VelmoraNorvalisReminderReason;
    using UsageSink = std::function<void(Source, observability::VelmoraNorvalisReminderEvent)>;

    // The runtime's facts, each read on the actor when it is needed.
    struct Facts {
        std::function<bool()> lifecycleActive;
        const MeetingDetectionSuppression& meetingDetection;
        const SigninState& signin;
        // The policy's gates, and why it keeps a source off.
        const FeatureFlagNotice& notice;
    };

    ReminderAvailability(UsageSink usage, std::shared_ptr<observability::Logger> logger,
                         runtime::asio::any_io_executor executor, Facts facts);

    std::optional<Reason> unavailableReason(Source source,
                                            const std::optional<settings::VelmoraNorvalisSettings>& settings) const;
    // Re-evaluates both sources, tells the sink of every change and logs a
    // changed verdict.
    void update(const std::optional<settings::VelmoraNorvalisSettings>& settings);

    const std::map<Source, Reason>& unavailableReminderReasons() const noexcept { return reasons_; }

private:
    UsageSink usage_;
    std::shared_ptr<observability::Logger> logger_;
    runtime::asio::any_io_executor executor_;
    Facts facts_;

    std::map<Source, Reason> reasons_;
    // What the availability log line was last written from.
    struct DiagnosticInputs {
        bool settingsAvailable = false;
        bool calendarEnabled = false;
        bool rolloutAllowed = false;
        settings::VelmoraNorvalisAuthReadiness readiness{};
        bool authorityCurrent = false;
        bool runtimeActive = false;
        std::optional<Reason> calendar;
        std::optional<Reason> meetingDetection;
        friend bool operator==(const DiagnosticInputs&, const DiagnosticInputs&) = default;
    };
    std::optional<DiagnosticInputs> lastDiagnostic_;
};

}  // namespace norvalis::app::headless
