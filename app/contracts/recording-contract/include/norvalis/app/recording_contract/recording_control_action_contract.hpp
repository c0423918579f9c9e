#pragma once

// The local control-action contract: the vocabulary with which a local
// controller names one action and hands over that action's arguments as one
// JSON object.
//
// - ControlAction: 21 actions by wire name (lower camel case); any other name
//   reads as `unknown`, which no platform offers and no check accepts.
// - ControlPlatform: six platform words; any other word reads as `unknown`.
//   isSupported answers from the Darwin list for the three Darwin words and
//   from the Windows list for the two Windows words; this build speaks the
//   Darwin dialect (hostPlatform).
// - The documents and the nine argument records. Their decoders check key
//   names and JSON types only: a record may hold a negative limit or an empty
//   title; value bounds are the separate check of verified_control_action.hpp.
//   Every decoder, nested documents included, first refuses any key the
//   record does not declare with dataCorrupted "Unexpected recording control
//   action argument" at the path of that object (the key is not named), and
//   only then reads the fields:
//     required               absent -> keyNotFound, null -> valueNotFound
//     required, may be null  absent -> keyNotFound, null -> no value
//                            (`cta`, ControlLocalCalendarEvent::meetingUrl)
//     optional               absent -> no value, null -> valueNotFound
//     three-state            absent, null and a string are kept apart
//   Writers write fields in declared order: required ones always, the
//   may-be-null ones always (null without a value), optional ones only with a
//   value, three-state ones as they were read. Writing then reading gives back
//   an equal record.
//   Key spellings are the field names: note `calendarID`,
//   `selectedLocalCalendarIDs`, `localCalendarThreadID` against `meetingId`,
//   `noteId`, `recordingId`, `expectedSessionId` and the device ids.
// - isValidOpaqueToken: 8 to 128 bytes, each an ASCII letter, digit, "_" or
//   "-". isValidCapabilityName: the recording status contract's check.
//
// Everything here is an immutable value or a pure function; the shared key
// sets are built once, thread-safely.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class ControlAction {
    status,
    getSettings,
    getLocalCalendar,
    listAudioDevices,
    updateSettings,
    requestMicrophone,
    requestSystemAudio,
    start,
    stop,
    pause,
    resume,
    dismissActivityWarning,
    retryUpload,
    retryUploadTarget,
    syncNow,
    syncAutomation,
    refreshHomeCache,
    getNoteDetail,
    openLogViewer,
    quitForUpdate,
    unknown,
};

enum class ControlPlatform { darwinUniversal, darwinArm64, darwinX64, windowsX64, windowsArm64, unknown };

}  // namespace norvalis::app::recording_contract

namespace norvalis::app::support {

template <>
struct EnumWords<recording_contract::ControlAction> {
    using A = recording_contract::ControlAction;
    static constexpr std::array<std::pair<A, std::string_view>, 21> words{{
        {A::status, "status"},
        {A::getSettings, "getSettings"},
        {A::getLocalCalendar, "getLocalCalendar"},
        {A::listAudioDevices, "listAudioDevices"},
        {A::updateSettings, "updateSettings"},
        {A::requestMicrophone, "requestMicrophone"},
        {A::requestSystemAudio, "requestSystemAudio"},
        {A::start, "start"},
        {A::stop, "stop"},
        {A::pause, "pause"},
        {A::resume, "resume"},
        {A::dismissActivityWarning, "dismissActivityWarning"},
        {A::retryUpload, "retryUpload"},
        {A::retryUploadTarget, "retryUploadTarget"},
        {A::syncNow, "syncNow"},
        {A::syncAutomation, "syncAutomation"},
        {A::refreshHomeCache, "refreshHomeCache"},
        {A::getNoteDetail, "getNoteDetail"},
        {A::openLogViewer, "openLogViewer"},
        {A::quitForUpdate, "quitForUpdate"},
        {A::unknown, "unknown"},
    }};
    static constexpr std::string_view typeName = "ControlAction";
    static constexpr A unknownCase = A::unknown;
};

template <>
struct EnumWords<recording_contract::ControlPlatform> {
    using P = recording_contract::ControlPlatform;
    static constexpr std::array<std::pair<P, std::string_view>, 6> words{{
        {P::darwinUniversal, "darwin-universal"},
        {P::darwinArm64, "darwin-arm64"},
        {P::darwinX64, "darwin-x64"},
        {P::windowsX64, "windows-x64"},
        {P::windowsArm64, "windows-arm64"},
        {P::unknown, "unknown"},
    }};
    static constexpr std::string_view typeName = "ControlPlatform";
    static constexpr P unknownCase = P::unknown;
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_contract {

namespace recording_control_action_contract {

inline constexpr std::string_view identifier = "velmora-norvalis.recording-control-actions";
inline constexpr std::int64_t schemaVersion = 1;
inline constexpr std::int64_t maximumSafeInteger = 9007199254740991;          // 2^53 - 1
inline constexpr std::int64_t maximumLocalCalendarWindowMillis = 3888000000;  // 45 days
inline constexpr std::int64_t maximumLocalCalendarLimit = 64;
inline constexpr std::string_view fingerprint = "64eefa0fcedaa37ea4a4b3c5565dff4b5f88708457886bd32a3e83cc433e9a20";
inline constexpr std::int64_t minimumOpaqueTokenLength = 8;
inline constexpr std::int64_t maximumOpaqueTokenLength = 128;
inline constexpr std::int64_t minimumCapabilityNameLength = 1;
inline constexpr std::int64_t maximumCapabilityNameLength = 128;

inline constexpr std::array<std::string_view, 18> darwinActionNames{
    "status",
    "getSettings",
    "getLocalCalendar",
    "updateSettings",
    "requestMicrophone",
    "requestSystemAudio",
    "start",
    "stop",
    "pause",
    "resume",
    "dismissActivityWarning",
    "retryUpload",
    "retryUploadTarget",
    "syncNow",
    "refreshHomeCache",
    "getNoteDetail",
    "openLogViewer",
    "quitForUpdate",
};
inline constexpr std::array<std::string_view, 18> windowsActionNames{
    "status",
    "getSettings",
    "getLocalCalendar",
    "listAudioDevices",
    "updateSettings",
    "requestMicrophone",
    "requestSystemAudio",
    "start",
    "stop",
    "pause",
    "resume",
    "dismissActivityWarning",
    "retryUpload",
    "syncNow",
    "syncAutomation",
    "getNoteDetail",
    "openLogViewer",
    "quitForUpdate",
};

// The platform word this build names itself with: the Darwin dialect, the
// one the companion clients speak to a desktop recorder other than Windows.
inline constexpr ControlPlatform hostPlatform = ControlPlatform::darwinX64;

inline constexpr std::string_view unexpectedArgumentDescription = "Unexpected recording control action argument";

bool isValidOpaqueToken(std::string_view text) noexcept;
bool isValidCapabilityName(std::string_view text);
bool isSupported(ControlAction action, ControlPlatform platform) noexcept;

}  // namespace recording_control_action_contract

// ---------------------------------------------------------------------------
// Documents

struct ControlAutomationFlags {
    bool autoRecordPopupsAllowed = false;
    std::optional<bool> meetingDetectionAllowed{};
    friend bool operator==(const ControlAutomationFlags&, const ControlAutomationFlags&) = default;
};

struct ControlAutomationPolicyCTA {
    std::string label{};
    std::string url{};
    friend bool operator==(const ControlAutomationPolicyCTA&, const ControlAutomationPolicyCTA&) = default;
};

struct ControlAutomationPolicy {
    std::string status{};
    std::string title{};
    std::string message{};
    std::string severity{};
    std::optional<ControlAutomationPolicyCTA> cta{};  // required, may be null
    ControlAutomationFlags automation;
    friend bool operator==(const ControlAutomationPolicy&, const ControlAutomationPolicy&) = default;
};

struct ControlAutomationEvent {
    std::string meetingId{};
    std::string title{};
    std::int64_t startAtMillis = 0;
    std::int64_t endAtMillis = 0;
    std::string responseStatus{};
    std::string meetingDecision{};
    std::string meetingUrl{};
    friend bool operator==(const ControlAutomationEvent&, const ControlAutomationEvent&) = default;
};

struct ControlAutomationCalendar {
    std::int64_t authorityIssuedAtMicros = 0;
    std::int64_t validatedAtMillis = 0;
    std::int64_t generatedAtMillis = 0;
    std::int64_t freshUntilMillis = 0;
    bool authoritative = false;
    bool hostedAutomationAllowed = false;
    bool localSetupComplete = false;
    std::vector<ControlAutomationEvent> events{};
    friend bool operator==(const ControlAutomationCalendar&, const ControlAutomationCalendar&) = default;
};

struct ControlLocalCalendarEvent {
    std::string id{};
    std::string title{};
    std::int64_t startAtMillis = 0;
    std::int64_t endAtMillis = 0;
    std::optional<std::string> meetingUrl{};  // required, may be null
    std::string calendarID{};
    friend bool operator==(const ControlLocalCalendarEvent&, const ControlLocalCalendarEvent&) = default;
};

struct ControlLocalCalendarQueryResult {
    std::vector<ControlLocalCalendarEvent> events{};
    friend bool operator==(const ControlLocalCalendarQueryResult&, const ControlLocalCalendarQueryResult&) = default;
};

// ---------------------------------------------------------------------------
// Argument records

struct EmptyActionArguments {
    friend bool operator==(const EmptyActionArguments&, const EmptyActionArguments&) = default;
};

// stop, pause, resume, dismissActivityWarning.
struct SessionFencedActionArguments {
    std::optional<std::string> expectedSessionId{};
    friend bool operator==(const SessionFencedActionArguments&, const SessionFencedActionArguments&) = default;
};

struct StartActionArguments {
    std::optional<std::string> meetingId{};
    std::optional<std::string> title{};
    std::optional<std::string> meetingUrl{};
    friend bool operator==(const StartActionArguments&, const StartActionArguments&) = default;
};

struct SyncNowActionArguments {
    bool automatic = false;
    friend bool operator==(const SyncNowActionArguments&, const SyncNowActionArguments&) = default;
};

struct UpdateSettingsActionArguments {
    std::optional<bool> backgroundEnabled{};
    std::optional<bool> calendarSyncEnabled{};
    std::optional<bool> calendarReminderEnabled{};
    std::optional<bool> meetingDetectionEnabled{};
    std::optional<std::string> expectedMeetingDetectionOwnerScopeFingerprint{};
    std::optional<bool> soundEffectsEnabled{};
    std::optional<bool> localCalendarSyncEnabled{};
    std::optional<std::vector<std::string>> selectedLocalCalendarIDs{};
    support::ThreeState<std::string> localCalendarThreadID{};
    std::optional<std::string> expectedLocalCalendarOwnerScopeFingerprint{};
    std::optional<std::int64_t> syncIntervalMinutes{};
    support::ThreeState<std::string> microphoneDeviceId{};
    support::ThreeState<std::string> systemAudioDeviceId{};
    friend bool operator==(const UpdateSettingsActionArguments&, const UpdateSettingsActionArguments&) = default;
};

struct GetLocalCalendarActionArguments {
    std::int64_t startAtMillis = 0;
    std::int64_t endAtMillis = 0;
    std::int64_t limit = 0;
    friend bool operator==(const GetLocalCalendarActionArguments&, const GetLocalCalendarActionArguments&) = default;
};

struct NoteDetailActionArguments {
    std::string noteId{};
    friend bool operator==(const NoteDetailActionArguments&, const NoteDetailActionArguments&) = default;
};

struct TargetedRetryActionArguments {
    std::string recordingId{};
    friend bool operator==(const TargetedRetryActionArguments&, const TargetedRetryActionArguments&) = default;
};

struct AutomationSyncActionArguments {
    std::string scopeFingerprint{};
    ControlAutomationPolicy policy;
    ControlAutomationCalendar calendar;
    friend bool operator==(const AutomationSyncActionArguments&, const AutomationSyncActionArguments&) = default;
};

#define NORVALIS_CONTROL_RECORD_CODING(T)                                             \
    support::Decoded<T> decodeJSON(std::type_identity<T>, const support::JSON& value, \
                                   const support::CodingPath& path);                  \
    support::OrderedJSON encodeJSON(const T& value);

NORVALIS_CONTROL_RECORD_CODING(ControlAutomationFlags)
NORVALIS_CONTROL_RECORD_CODING(ControlAutomationPolicyCTA)
NORVALIS_CONTROL_RECORD_CODING(ControlAutomationPolicy)
NORVALIS_CONTROL_RECORD_CODING(ControlAutomationEvent)
NORVALIS_CONTROL_RECORD_CODING(ControlAutomationCalendar)
NORVALIS_CONTROL_RECORD_CODING(ControlLocalCalendarEvent)
NORVALIS_CONTROL_RECORD_CODING(ControlLocalCalendarQueryResult)
NORVALIS_CONTROL_RECORD_CODING(EmptyActionArguments)
NORVALIS_CONTROL_RECORD_CODING(SessionFencedActionArguments)
NORVALIS_CONTROL_RECORD_CODING(StartActionArguments)
NORVALIS_CONTROL_RECORD_CODING(SyncNowActionArguments)
NORVALIS_CONTROL_RECORD_CODING(UpdateSettingsActionArguments)
NORVALIS_CONTROL_RECORD_CODING(GetLocalCalendarActionArguments)
NORVALIS_CONTROL_RECORD_CODING(NoteDetailActionArguments)
NORVALIS_CONTROL_RECORD_CODING(TargetedRetryActionArguments)
NORVALIS_CONTROL_RECORD_CODING(AutomationSyncActionArguments)

#undef NORVALIS_CONTROL_RECORD_CODING

// What marks a type as an action's argument record: it reads from and writes
// to one JSON object, and compares by value.
template <class T>
concept ControlActionArguments = support::Decodable<T> && std::equality_comparable<T> && requires(const T& value) {
    { encodeJSON(value) } -> std::same_as<support::OrderedJSON>;
};

}  // namespace norvalis::app::recording_contract
