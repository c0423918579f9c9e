#pragma once

// The pure functions that shape what companion clients see of the
// application's live state: merging the headless projection into the capture
// payload, scoping a payload to one connection's access, the capability list,
// the throttling of state publications with their canonical texts, the facts
// handed to the core's state projection, and the "home.getSnapshot" result.
// None keeps state; the bridge passes in what it last published.
//
// Payloads are JSON objects. Keys not named here pass through unchanged; a
// value of the wrong kind under a named key counts as missing, never as an
// error.
//
// Canonical text: compact JSON with keys sorted by their bytes and "/"
// unescaped. A text that is not UTF-8 cannot be written: the preparation then
// fails with the writer's error and nothing is published.
//
// Publication throttling (`prepareLiveStatePublication`, intervals 15000 and
// 1000 ms from the bridge): an unchanged payload is republished once the
// full interval has passed; a change that only touches "recording"
// "mixedBytes" while "status" is "recording" goes out once the passive
// interval has passed; any other change goes out at once; a forced
// publication always does. An elapsed time that is negative (the clock went
// back) or does not fit 64 bits never suppresses a publication.
//
// Home snapshot: at most 100 calendar events and 20 notes are converted;
// events and notes that do not convert are dropped. Only "https://" join
// links reach a companion.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/companion_contract/companion_lifecycle.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::control_transport::norvalis_capture_control_utilities {

inline constexpr std::int64_t fullStatePublicationIntervalMillis = 15000;
inline constexpr std::int64_t passiveStatePublicationIntervalMillis = 1000;
inline constexpr std::size_t homeSnapshotEventLimit = 100;
inline constexpr std::size_t homeSnapshotNoteLimit = 20;

struct LiveStatePublicationPreparation {
    support::JSON payload;
    std::string canonicalPayload;
    std::string canonicalPassivePayload;
    std::int64_t issuedAtMillis = 0;
    bool carriesProtectedProjection = false;
    friend bool operator==(const LiveStatePublicationPreparation&, const LiveStatePublicationPreparation&) = default;
};

// What one connection may see.
struct StateAccessScope {
    bool fullAccess = false;
    bool noteDetailAvailable = false;
    std::string scopeRevision;
};

support::JSON mergeHeadlessProjection(support::JSON capturePayload, const support::JSON& headlessProjection,
                                      const std::optional<std::string>& currentProjectionMarker,
                                      const std::optional<std::string>& expectedProjectionMarker,
                                      bool handoffQuiescent);

std::optional<std::string> projectionRevision(const support::JSON& payload);

support::JSON scopedStatePayload(const StateAccessScope& scope, support::JSON payload);

support::JSON withCapabilities(support::JSON payload);

std::expected<std::string, norvalis::support::JsonError> canonicalText(const support::JSON& payload);

// None when the publication is not due. `lastPublishedPayload`, when given,
// is the prepared payload whose canonical text `lastCanonicalPayload` is:
// a payload equal to it repeats that text, and is found so without writing
// the text again.
std::expected<std::optional<LiveStatePublicationPreparation>, norvalis::support::JsonError> prepareLiveStatePublication(
    support::JSON payload, bool force, std::int64_t nowMillis, const std::optional<std::string>& lastCanonicalPayload,
    const std::optional<std::string>& lastCanonicalPassivePayload, std::int64_t lastPublicationAtMillis,
    std::int64_t fullIntervalMillis = fullStatePublicationIntervalMillis,
    std::int64_t passiveIntervalMillis = passiveStatePublicationIntervalMillis,
    const support::JSON* lastPublishedPayload = nullptr);

// The members of the live-state payload that the state facts take over, as
// they stand; nothing else of the payload is read.
inline constexpr std::array<const char*, 4> nativeStatePayloadMembers{"audioSources", "activeAudioCapturePlan",
                                                                      "databaseTooNew", "storageExhaustion"};

support::JSON nativeStateFacts(
    support::JSON baseFacts, const support::JSON& statePayload,
    const std::optional<companion_contract::CompanionRecordingSummary>& recordingSummary,
    const std::optional<std::string>& meetingID,
    const std::optional<companion_contract::CompanionBootstrapRecoveryStatus>& bootstrapRecoveryStatus,
    const std::optional<std::string>& accountScopeFingerprint, bool retainsVolatileRecordings);

// A calendar time: milliseconds since 1970, times before 1970 as 0.
using CompanionDateParser = std::function<std::optional<std::uint64_t>(const support::JSON& value)>;
// The ISO 8601 reading: with fractional seconds, then without; none for a
// value that is not a text or does not parse.
std::optional<std::uint64_t> companionDateMillis(const support::JSON& value);

std::optional<support::JSON> companionCalendarEvents(const support::JSON& event, const CompanionDateParser& parseDate);
std::optional<support::JSON> companionNoteRows(const support::JSON& note, bool includePageBindings,
                                               const std::optional<std::string>& notesSource);

support::JSON homeSnapshotPayload(const support::JSON& homeCache, const std::string& accountScopeFingerprint,
                                  const std::optional<std::string>& notesSource, bool includePageBindings);

}  // namespace norvalis::app::control_transport::norvalis_capture_control_utilities
