#pragma once

// The small values the headless runtime reports sign-in and sync with.
//
// `VelmoraNorvalisCalendarSyncSafeStatus` is the publishable form of a
// calendar sync status: the phase word and the counters, every negative
// number raised to 0, without the `refreshing` flag. Its dictionary holds
// exactly "phase", "connected", "eventCount", "skippedEventCount",
// "lastAttemptAtMs", "lastSuccessfulSyncAtMs", "retainedLastGood" and
// "scopeBound".
//
// `VelmoraNorvalisHeadlessSyncResult` is a sync state with its localized
// message. Its dictionary is {"status", "message", "calendar" (object or
// null), "markdown": null}: the legacy markdown part never leaves the
// process. `normalized` turns the placeholder message "Setup could not be
// verified" (key native.setup.cannot_verify_enabled) into the state the
// calendar phase implies.
//
// Readiness, enqueue dispositions and legacy Markdown phases read back only
// from their exact words.
// The 22 transitions keep their order; words repeat across domains, so a
// report names the domain next to the word.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::settings {

using norvalis::app::support::rawValue;

struct VelmoraNorvalisCalendarSyncSafeStatus {
    std::string phase;
    bool connected = false;
    std::int64_t eventCount = 0;
    std::int64_t skippedEventCount = 0;
    std::int64_t lastAttemptAtMs = 0;
    std::int64_t lastSuccessfulSyncAtMs = 0;
    bool retainedLastGood = false;
    bool scopeBound = false;

    static VelmoraNorvalisCalendarSyncSafeStatus from(const VelmoraNorvalisCalendarSyncStatus& status);
    support::OrderedJSON dictionary() const;
    friend bool operator==(const VelmoraNorvalisCalendarSyncSafeStatus&,
                           const VelmoraNorvalisCalendarSyncSafeStatus&) = default;
};

enum class VelmoraNorvalisLegacyMarkdownSyncPhase {
    idle,
    disabled,
    syncing,
    synced,
    waitingForProjection,
    needsSignIn,
    needsAttention,
};

}  // namespace norvalis::app::settings

namespace norvalis::app::support {

template <>
struct EnumWords<settings::VelmoraNorvalisLegacyMarkdownSyncPhase> {
    using E = settings::VelmoraNorvalisLegacyMarkdownSyncPhase;
    static constexpr std::string_view typeName = "VelmoraNorvalisLegacyMarkdownSyncPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 7> words{{
        {E::idle, "idle"},
        {E::disabled, "disabled"},
        {E::syncing, "syncing"},
        {E::synced, "synced"},
        {E::waitingForProjection, "waiting-for-projection"},
        {E::needsSignIn, "needs-sign-in"},
        {E::needsAttention, "needs-attention"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::settings {

// The legacy meeting-notes export's progress, owned by the headless runtime;
// carried by a sync result but never published.
struct VelmoraNorvalisLegacyMarkdownSyncStatus {
    VelmoraNorvalisLegacyMarkdownSyncPhase phase = VelmoraNorvalisLegacyMarkdownSyncPhase::idle;
    std::int64_t receiptCount = 0;
    std::int64_t projectedCount = 0;
    std::int64_t writtenCount = 0;
    std::int64_t waitingCount = 0;
    std::string message;
    friend bool operator==(const VelmoraNorvalisLegacyMarkdownSyncStatus&,
                           const VelmoraNorvalisLegacyMarkdownSyncStatus&) = default;
};

struct VelmoraNorvalisHeadlessSyncResult {
    recording_contract::RecordingHeadlessSyncStatus state = recording_contract::RecordingHeadlessSyncStatus::idle;
    std::string message;
    std::optional<VelmoraNorvalisCalendarSyncSafeStatus> calendar;
    std::optional<VelmoraNorvalisLegacyMarkdownSyncStatus> markdown;

    static std::string localizedMessage(recording_contract::RecordingHeadlessSyncStatus state);
    // Idle, "no sync requested", nothing else; built once.
    static const VelmoraNorvalisHeadlessSyncResult& initial();
    support::OrderedJSON dictionary() const;
    VelmoraNorvalisHeadlessSyncResult normalized() const;

    friend bool operator==(const VelmoraNorvalisHeadlessSyncResult& a, const VelmoraNorvalisHeadlessSyncResult& b) {
        return rawValue(a.state) == rawValue(b.state) && a.message == b.message && a.calendar == b.calendar &&
               a.markdown == b.markdown;
    }
};

enum class VelmoraNorvalisAuthReadiness { checking, ready, signedOut, unavailable };

}  // namespace norvalis::app::settings

namespace norvalis::app::support {

template <>
struct EnumWords<settings::VelmoraNorvalisAuthReadiness> {
    using E = settings::VelmoraNorvalisAuthReadiness;
    static constexpr std::string_view typeName = "VelmoraNorvalisAuthReadiness";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::checking, "checking"},
        {E::ready, "ready"},
        {E::signedOut, "signed-out"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::settings {

enum class VelmoraNorvalisSyncEnqueueDisposition { queued, alreadyRunning, suppressed };

}  // namespace norvalis::app::settings

namespace norvalis::app::support {

template <>
struct EnumWords<settings::VelmoraNorvalisSyncEnqueueDisposition> {
    using E = settings::VelmoraNorvalisSyncEnqueueDisposition;
    static constexpr std::string_view typeName = "VelmoraNorvalisSyncEnqueueDisposition";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::queued, "queued"},
        {E::alreadyRunning, "already-running"},
        {E::suppressed, "suppressed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::settings {

enum class VelmoraNorvalisHeadlessTransition {
    authChecking,
    authReady,
    authSignedOut,
    authUnavailable,
    syncCoalesced,
    syncDisabled,
    syncNeedsSignIn,
    syncNeedsAttention,
    syncStarted,
    syncQueued,
    syncCompleted,
    syncUnavailable,
    widgetLoading,
    widgetReady,
    widgetEmpty,
    widgetNeedsSignIn,
    widgetError,
    recurringStarted,
    recurringArmed,
    recurringDisabled,
    recurringFired,
    recurringStopped,
};

inline constexpr std::size_t headlessTransitionCount = 22;

// "auth", "sync", "widget" or "recurring".
std::string_view domain(VelmoraNorvalisHeadlessTransition transition) noexcept;
std::string_view phaseWord(VelmoraNorvalisHeadlessTransition transition) noexcept;

}  // namespace norvalis::app::settings
