#pragma once

// What recording looks like to a companion client right now (the "recording"
// member of the companion state), and the parameters with which a client
// starts a recording. The core's companion control owner produces the
// presentation; the application decodes the audio sources of the core's
// audio-source answer and the parameters of "recording.start".
//
// Reading (every record): an object; unknown keys ignored; a required key
// missing is keyNotFound, null valueNotFound, another JSON type typeMismatch;
// an optional key missing or null is absent, but a present one must read, so
// a notice whose kind is outside its list fails the presentation and with it
// the state; a word must be exactly one of its own list, with no fallback:
// "update-in-progress" is a start-disabled reason and nothing else,
// "device-absent" an audio-source status, "promptable" the permission status
// of a permission not decided yet. No member is checked against another (an
// idle phase may carry a session, an enabled start a disabled reason).
// The calendar context's five texts are taken as they are (empty ones too).
//
// Writing: every required key, an optional one only with a value, never null
// (an empty warning is a value and is written).

#include <optional>
#include <string>

#include "norvalis/app/companion_contract/companion_requests.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionPermissionStatus { granted, promptable, denied, unsupported, unknown };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionPermissionStatus> {
    using E = companion_contract::CompanionPermissionStatus;
    static constexpr std::string_view typeName = "CompanionPermissionStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::granted, "granted"},
        {E::promptable, "promptable"},
        {E::denied, "denied"},
        {E::unsupported, "unsupported"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionStartDisabledReason {
    recordingActive,
    permissionRequired,
    permissionDenied,
    companionUnavailable,
    recordingUnavailable,
    updateInProgress,
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionStartDisabledReason> {
    using E = companion_contract::CompanionStartDisabledReason;
    static constexpr std::string_view typeName = "CompanionStartDisabledReason";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::recordingActive, "recording-active"},
        {E::permissionRequired, "permission-required"},
        {E::permissionDenied, "permission-denied"},
        {E::companionUnavailable, "companion-unavailable"},
        {E::recordingUnavailable, "recording-unavailable"},
        {E::updateInProgress, "update-in-progress"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionRecordingPhase { idle, starting, recording, stopping, unavailable };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionRecordingPhase> {
    using E = companion_contract::CompanionRecordingPhase;
    static constexpr std::string_view typeName = "CompanionRecordingPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::idle, "idle"},
        {E::starting, "starting"},
        {E::recording, "recording"},
        {E::stopping, "stopping"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionRecordingNoticeKind {
    permissionRequired,
    permissionDenied,
    recordingUnavailable,
    finalizationFailed,
    companionUnavailable,
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionRecordingNoticeKind> {
    using E = companion_contract::CompanionRecordingNoticeKind;
    static constexpr std::string_view typeName = "CompanionRecordingNoticeKind";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::permissionRequired, "permission-required"},
        {E::permissionDenied, "permission-denied"},
        {E::recordingUnavailable, "recording-unavailable"},
        {E::finalizationFailed, "finalization-failed"},
        {E::companionUnavailable, "companion-unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionRecordingNoticeActionKind { requestPermission, openSystemSettings, retryStop, recheckAudio };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionRecordingNoticeActionKind> {
    using E = companion_contract::CompanionRecordingNoticeActionKind;
    static constexpr std::string_view typeName = "CompanionRecordingNoticeActionKind";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::requestPermission, "request-permission"},
        {E::openSystemSettings, "open-system-settings"},
        {E::retryStop, "retry-stop"},
        {E::recheckAudio, "recheck-audio"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionAudioSourceStatus { ready, deviceAbsent, permissionDenied, permissionRequired, unavailable };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionAudioSourceStatus> {
    using E = companion_contract::CompanionAudioSourceStatus;
    static constexpr std::string_view typeName = "CompanionAudioSourceStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::ready, "ready"},
        {E::deviceAbsent, "device-absent"},
        {E::permissionDenied, "permission-denied"},
        {E::permissionRequired, "permission-required"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

struct CompanionPermission {
    CompanionPermissionStatus status = CompanionPermissionStatus::unknown;
    bool canRequest = false;
    friend bool operator==(const CompanionPermission&, const CompanionPermission&) = default;
};

struct CompanionRecordingPermissions {
    CompanionPermission microphone;
    CompanionPermission systemAudio;
    friend bool operator==(const CompanionRecordingPermissions&, const CompanionRecordingPermissions&) = default;
};

struct CompanionStartControl {
    bool enabled = false;
    std::optional<CompanionStartDisabledReason> disabledReason;
    friend bool operator==(const CompanionStartControl&, const CompanionStartControl&) = default;
};

struct CompanionStopControl {
    bool enabled = false;
    friend bool operator==(const CompanionStopControl&, const CompanionStopControl&) = default;
};

struct CompanionRecordingControls {
    CompanionStartControl start;
    CompanionStopControl stop;
    friend bool operator==(const CompanionRecordingControls&, const CompanionRecordingControls&) = default;
};

struct CompanionRecordingSession {
    std::string id;         // what "expectedSessionId" of "recording.stop" names
    std::string startedAt;  // as the producer writes it
    std::optional<std::string> meetingId;
    friend bool operator==(const CompanionRecordingSession&, const CompanionRecordingSession&) = default;
};

struct CompanionRecordingNoticeAction {
    CompanionRecordingNoticeActionKind kind = CompanionRecordingNoticeActionKind::recheckAudio;
    // Written by the producer with the two permission actions; not enforced here.
    std::optional<CompanionPermissionKind> permission;
    friend bool operator==(const CompanionRecordingNoticeAction&, const CompanionRecordingNoticeAction&) = default;
};

struct CompanionRecordingNotice {
    CompanionRecordingNoticeKind kind = CompanionRecordingNoticeKind::recordingUnavailable;
    std::string message;
    std::optional<CompanionRecordingNoticeAction> action;
    friend bool operator==(const CompanionRecordingNotice&, const CompanionRecordingNotice&) = default;
};

struct CompanionAudioSources {
    CompanionAudioSourceStatus microphone = CompanionAudioSourceStatus::unavailable;
    CompanionAudioSourceStatus systemAudio = CompanionAudioSourceStatus::unavailable;
    std::optional<std::string> warning;
    friend bool operator==(const CompanionAudioSources&, const CompanionAudioSources&) = default;
};

struct CompanionRecordingPresentation {
    CompanionRecordingPhase phase = CompanionRecordingPhase::idle;
    std::optional<CompanionRecordingSession> session;
    CompanionRecordingControls controls;
    CompanionRecordingPermissions permissions;
    std::optional<CompanionRecordingNotice> notice;
    std::optional<CompanionAudioSources> audioSources;
    friend bool operator==(const CompanionRecordingPresentation&, const CompanionRecordingPresentation&) = default;
};

// A calendar occurrence named by a client.
struct CompanionCalendarRecordingContext {
    std::string accountScopeFingerprint;
    std::string source;
    std::string eventId;
    std::string occurrenceStart;  // not parsed here
    std::string title;
    friend bool operator==(const CompanionCalendarRecordingContext&,
                           const CompanionCalendarRecordingContext&) = default;
};

// The parameters of "recording.start".
struct CompanionStartParams {
    std::optional<CompanionCalendarRecordingContext> calendarContext;
    friend bool operator==(const CompanionStartParams&, const CompanionStartParams&) = default;
};

support::Decoded<CompanionPermission> decodeJSON(std::type_identity<CompanionPermission>, const support::JSON& value,
                                                 const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionPermission& value);
support::Decoded<CompanionRecordingPermissions> decodeJSON(std::type_identity<CompanionRecordingPermissions>,
                                                           const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingPermissions& value);
support::Decoded<CompanionStartControl> decodeJSON(std::type_identity<CompanionStartControl>,
                                                   const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionStartControl& value);
support::Decoded<CompanionStopControl> decodeJSON(std::type_identity<CompanionStopControl>, const support::JSON& value,
                                                  const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionStopControl& value);
support::Decoded<CompanionRecordingControls> decodeJSON(std::type_identity<CompanionRecordingControls>,
                                                        const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingControls& value);
support::Decoded<CompanionRecordingSession> decodeJSON(std::type_identity<CompanionRecordingSession>,
                                                       const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingSession& value);
support::Decoded<CompanionRecordingNoticeAction> decodeJSON(std::type_identity<CompanionRecordingNoticeAction>,
                                                            const support::JSON& value,
                                                            const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingNoticeAction& value);
support::Decoded<CompanionRecordingNotice> decodeJSON(std::type_identity<CompanionRecordingNotice>,
                                                      const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingNotice& value);
support::Decoded<CompanionAudioSources> decodeJSON(std::type_identity<CompanionAudioSources>,
                                                   const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionAudioSources& value);
support::Decoded<CompanionRecordingPresentation> decodeJSON(std::type_identity<CompanionRecordingPresentation>,
                                                            const support::JSON& value,
                                                            const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRecordingPresentation& value);
support::Decoded<CompanionCalendarRecordingContext> decodeJSON(std::type_identity<CompanionCalendarRecordingContext>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionCalendarRecordingContext& value);
support::Decoded<CompanionStartParams> decodeJSON(std::type_identity<CompanionStartParams>, const support::JSON& value,
                                                  const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionStartParams& value);

}  // namespace norvalis::app::companion_contract
