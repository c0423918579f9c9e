/*
 * Supplies the words, messages and JSON shapes in which sync results and transitions are reported.
 * A calendar status is reduced to a form with a textual phase and non-negative numbers, which a
 * sync result may carry and write out. That textual phase is read again when a placeholder message
 * has to be replaced by a real outcome. Transition lookups index one constant table by enum value,
 * so the order of the table and of the enum must agree.
 */
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"

#include <algorithm>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::settings {

using support::rawValue;

namespace {

// For example -3 becomes 0 and 7 stays 7. The explicit template argument is needed because the
// literal 0 is an int and deduction would fail.
constexpr std::int64_t notBelowZero(std::int64_t value) { return std::max<std::int64_t>(value, 0); }

// The placeholder text some sync paths report when they could not tell the
// outcome; `normalized` replaces it with what the calendar phase says.
constexpr std::string_view cannotVerifyKey = "native.setup.cannot_verify_enabled";

struct TransitionEntry {
    std::string_view domain;
    std::string_view word;
};

// The position is the key: value 3 reads auth and unavailable, value 4 reads sync and coalesced.
// An entry inserted in the middle shifts the meaning of those behind it, so the enum has to change
// in step. Too many entries fail to compile, but too few would leave empty words at the end.
constexpr std::array<TransitionEntry, headlessTransitionCount> transitionTable{{
    {"auth", "checking"},   {"auth", "ready"},        {"auth", "signed-out"},    {"auth", "unavailable"},
    {"sync", "coalesced"},  {"sync", "disabled"},     {"sync", "needs-sign-in"}, {"sync", "needs-attention"},
    {"sync", "started"},    {"sync", "queued"},       {"sync", "completed"},     {"sync", "unavailable"},
    {"widget", "loading"},  {"widget", "ready"},      {"widget", "empty"},       {"widget", "needs-sign-in"},
    {"widget", "error"},    {"recurring", "started"}, {"recurring", "armed"},    {"recurring", "disabled"},
    {"recurring", "fired"}, {"recurring", "stopped"},
}};

}  // namespace

// The refreshing flag of the source is not carried over. The phase is copied into an owned string,
// so the result does not depend on the enum any more.
VelmoraNorvalisCalendarSyncSafeStatus VelmoraNorvalisCalendarSyncSafeStatus::from(
    const VelmoraNorvalisCalendarSyncStatus& status) {
    return {
        .phase = std::string(rawValue(status.phase)),
        .connected = status.connected,
        .eventCount = notBelowZero(status.eventCount),
        .skippedEventCount = notBelowZero(status.skippedEventCount),
        .lastAttemptAtMs = notBelowZero(status.lastAttemptAtMs),
        .lastSuccessfulSyncAtMs = notBelowZero(status.lastSuccessfulSyncAtMs),
        .retainedLastGood = status.retainedLastGood,
        .scopeBound = status.scopeBound,
    };
}

// Uses the same keys as the full status encoding, apart from refreshing.
support::OrderedJSON VelmoraNorvalisCalendarSyncSafeStatus::dictionary() const {
    support::OrderedJSON object = support::OrderedJSON::object();
    object["phase"] = phase;
    object["connected"] = connected;
    object["eventCount"] = eventCount;
    object["skippedEventCount"] = skippedEventCount;
    object["lastAttemptAtMs"] = lastAttemptAtMs;
    object["lastSuccessfulSyncAtMs"] = lastSuccessfulSyncAtMs;
    object["retainedLastGood"] = retainedLastGood;
    object["scopeBound"] = scopeBound;
    return object;
}

std::string VelmoraNorvalisHeadlessSyncResult::localizedMessage(recording_contract::RecordingHeadlessSyncStatus state) {
    using S = recording_contract::RecordingHeadlessSyncStatus;
    // Stays empty for a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state lacks a message.
    std::string_view key;
    switch (state) {
        case S::idle: key = "sync.status.no_sync_requested"; break;
        case S::disabled: key = "sync.status.disabled"; break;
        case S::needsSignIn: key = "sync.action.sign_in_to_sync_meetings"; break;
        case S::needsAttention: key = "sync.status.needs_attention"; break;
        case S::notImplemented: key = "sync.status.not_available"; break;
        case S::syncing: key = "sync.status.syncing_meetings"; break;
        case S::queued: key = "sync.status.waiting_for_meeting_notes"; break;
        case S::completed: key = "sync.status.completed"; break;
        case S::unknown: key = "sync.status.not_available"; break;
    }
    return support::norvalis_l10n::string(key);
}

// Built on the first call and shared afterwards, so its message keeps the wording looked up at
// that moment. The language makes this first construction thread-safe.
const VelmoraNorvalisHeadlessSyncResult& VelmoraNorvalisHeadlessSyncResult::initial() {
    static const VelmoraNorvalisHeadlessSyncResult value{
        recording_contract::RecordingHeadlessSyncStatus::idle,
        localizedMessage(recording_contract::RecordingHeadlessSyncStatus::idle), std::nullopt, std::nullopt};
    return value;
}

support::OrderedJSON VelmoraNorvalisHeadlessSyncResult::dictionary() const {
    support::OrderedJSON object = support::OrderedJSON::object();
    object["status"] = std::string(rawValue(state));
    object["message"] = message;
    // A missing calendar is written as null, so readers find the same four keys in each result.
    object["calendar"] = calendar ? calendar->dictionary() : support::OrderedJSON(nullptr);
    object["markdown"] = nullptr;
    return object;
}

// Recognises the placeholder by its localized text, not by a flag, so a message with any other
// wording passes through unchanged. When it matches, the previous state is ignored and a new one
// is derived from the calendar phase: "auth-unavailable" gives needsSignIn, "unavailable" gives
// needsAttention, and another phase or no calendar gives completed.
VelmoraNorvalisHeadlessSyncResult VelmoraNorvalisHeadlessSyncResult::normalized() const {
    if (message != support::norvalis_l10n::string(cannotVerifyKey)) return *this;
    recording_contract::RecordingHeadlessSyncStatus derived =
        recording_contract::RecordingHeadlessSyncStatus::completed;
    if (calendar && calendar->phase == "auth-unavailable")
        derived = recording_contract::RecordingHeadlessSyncStatus::needsSignIn;
    if (calendar && calendar->phase == "unavailable")
        derived = recording_contract::RecordingHeadlessSyncStatus::needsAttention;
    return {derived, localizedMessage(derived), calendar, std::nullopt};
}

// The index is not range-checked, so the transition must be one of the declared values. The
// returned view points at a literal and does not expire.
std::string_view domain(VelmoraNorvalisHeadlessTransition transition) noexcept {
    return transitionTable[static_cast<std::size_t>(transition)].domain;
}

std::string_view phaseWord(VelmoraNorvalisHeadlessTransition transition) noexcept {
    return transitionTable[static_cast<std::size_t>(transition)].word;
}

}  // namespace norvalis::app::settings
