/*
 * Turns the companion state into JSON and back, and can also write it straight to text. Each enum
 * has one word table, which the word functions, the table decoders and both kinds of writer share.
 * Reading goes through json_decoder overloads, where a record names its members and each member's
 * type leads to its own decoder. Writing goes either through write_json into a value tree or
 * through text_of and TextObject into a string with the same members. A key added to a record
 * therefore has to be entered in its decoder and in both writers.
 */
#include "norvalis/domain/companion_state.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "companion_json.hpp"
#include "companion_state_records.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

using companion_json::object_only;
using companion_json::or_null;
using companion_json::put_if;
using companion_json::same;
using companion_json::table_decoder;
using companion_json::word_json;
using companion_json::words;
using companion_json::write_record;
using support::RecordDecoder;

// No enumerator is named in these tables, so a word belongs to its enumerator by position alone.
// Reordering the words or the enum on one side only would swap meanings without a compile error.
// The tables are constexpr because table_decoder takes them as template arguments.
constexpr auto kRecordingPhases = words<CompanionRecordingPhase>("CompanionRecordingPhase", "idle", "starting",
                                                                 "recording", "stopping", "unavailable");
constexpr auto kStartDisabledReasons = words<CompanionStartDisabledReason>(
    "CompanionStartDisabledReason", "recording-active", "permission-required", "permission-denied",
    "companion-unavailable", "recording-unavailable", "update-in-progress");
// One set of words serves both the microphone and the system audio permission.
constexpr auto kPermissionStatuses = words<CompanionPermissionStatus>("CompanionPermissionStatus", "granted",
                                                                      "promptable", "denied", "unsupported", "unknown");
constexpr auto kNoticeKinds =
    words<CompanionRecordingNoticeKind>("CompanionRecordingNoticeKind", "permission-required", "permission-denied",
                                        "recording-unavailable", "finalization-failed", "companion-unavailable");
// This order has a second duty: action_kind turns a variant index into this enum, so the words,
// the enumerators and the alternatives of CompanionRecordingNoticeAction must all run in the same
// order.
constexpr auto kNoticeActionKinds = words<CompanionRecordingNoticeActionKind>(
    "CompanionRecordingNoticeActionKind", "request-permission", "open-system-settings", "retry-stop", "recheck-audio");
// Shared by the microphone and systemAudio members of CompanionAudioSources, so a word added here
// becomes possible for both.
constexpr auto kAudioSourceStatuses = words<CompanionAudioSourceStatus>(
    "CompanionAudioSourceStatus", "ready", "device-absent", "permission-denied", "permission-required", "unavailable");
constexpr auto kReplacementBlockedReasons =
    words<CompanionReplacementBlockedReason>("CompanionReplacementBlockedReason", "recording-active",
                                             "recording-starting", "recording-stopping", "owner-unavailable");
constexpr auto kBootstrapRecoveryStatuses = words<CompanionBootstrapRecoveryStatus>(
    "CompanionBootstrapRecoveryStatus", "restartable", "restarting", "exhausted");
constexpr auto kEligibilityStatuses =
    words<CompanionEligibilityStatus>("CompanionEligibilityStatus", "unresolved", "resolved", "error");
constexpr auto kEligibilityUpdateStatuses =
    words<CompanionEligibilityUpdateStatus>("CompanionEligibilityUpdateStatus", "none", "warning", "required");
constexpr auto kEligibilityCapacities =
    words<CompanionEligibilityCapacity>("CompanionEligibilityCapacity", "off", "warning", "blocked");
// From here on some words are spelled with underscores, while the tables above use hyphens. The
// spelling is what goes into the JSON, so it must not be evened out.
constexpr auto kEligibilityAvailabilities =
    words<CompanionEligibilityAvailability>("CompanionEligibilityAvailability", "available", "coming_soon");
constexpr auto kEligibilityReasons =
    words<CompanionEligibilityReason>("CompanionEligibilityReason", "capacity", "availability", "app_update",
                                      "vexil_update", "plugin_update", "context_unavailable");
constexpr auto kEligibilityPlatforms =
    words<CompanionEligibilityPlatform>("CompanionEligibilityPlatform", "macos", "windows");
// Back to hyphens. These words name the part in each entry of the state's unavailable list.
constexpr auto kUnavailableParts = words<CompanionUnavailablePart>("CompanionUnavailablePart", "sound-server",
                                                                   "system-bus", "secret-service", "recording-store");

}  // namespace

// The overloads share one name so that generic code such as TextObject::word_of can pass in an
// enum and let its type pick the table. A new enum that is to be written that way needs its own
// overload.
std::string_view word(CompanionRecordingPhase value) noexcept { return kRecordingPhases.word(value); }
std::string_view word(CompanionStartDisabledReason value) noexcept { return kStartDisabledReasons.word(value); }
std::string_view word(CompanionPermissionStatus value) noexcept { return kPermissionStatuses.word(value); }
std::string_view word(CompanionRecordingNoticeKind value) noexcept { return kNoticeKinds.word(value); }
std::string_view word(CompanionRecordingNoticeActionKind value) noexcept { return kNoticeActionKinds.word(value); }
std::string_view word(CompanionAudioSourceStatus value) noexcept { return kAudioSourceStatuses.word(value); }
std::string_view word(CompanionReplacementBlockedReason value) noexcept {
    return kReplacementBlockedReasons.word(value);
}
std::string_view word(CompanionBootstrapRecoveryStatus value) noexcept {
    return kBootstrapRecoveryStatuses.word(value);
}
std::string_view word(CompanionEligibilityStatus value) noexcept { return kEligibilityStatuses.word(value); }
std::string_view word(CompanionEligibilityUpdateStatus value) noexcept {
    return kEligibilityUpdateStatuses.word(value);
}
std::string_view word(CompanionEligibilityCapacity value) noexcept { return kEligibilityCapacities.word(value); }
std::string_view word(CompanionEligibilityAvailability value) noexcept {
    return kEligibilityAvailabilities.word(value);
}
std::string_view word(CompanionEligibilityReason value) noexcept { return kEligibilityReasons.word(value); }
std::string_view word(CompanionEligibilityPlatform value) noexcept { return kEligibilityPlatforms.word(value); }
std::string_view word(CompanionUnavailablePart value) noexcept { return kUnavailableParts.word(value); }

// The kind is not stored in the action but taken from which alternative is held. Index 2, for
// example, becomes the third enumerator, whose word is "retry-stop". Inserting an alternative
// anywhere but at the matching place in the enum and in kNoticeActionKinds would write the wrong
// kind.
CompanionRecordingNoticeActionKind action_kind(const CompanionRecordingNoticeAction& action) noexcept {
    return static_cast<CompanionRecordingNoticeActionKind>(action.index());
}

// ---------------------------------------------------------------------------
// Readers

const support::Decoder<CompanionRecordingPhase>& json_decoder(std::type_identity<CompanionRecordingPhase>) {
    // Overloads cannot differ by return type alone, so the empty type_identity argument carries
    // the wanted type and selects the decoder.
    return table_decoder<kRecordingPhases>();
}
const support::Decoder<CompanionStartDisabledReason>& json_decoder(std::type_identity<CompanionStartDisabledReason>) {
    return table_decoder<kStartDisabledReasons>();
}
const support::Decoder<CompanionPermissionStatus>& json_decoder(std::type_identity<CompanionPermissionStatus>) {
    return table_decoder<kPermissionStatuses>();
}
const support::Decoder<CompanionRecordingNoticeKind>& json_decoder(std::type_identity<CompanionRecordingNoticeKind>) {
    return table_decoder<kNoticeKinds>();
}
const support::Decoder<CompanionAudioSourceStatus>& json_decoder(std::type_identity<CompanionAudioSourceStatus>) {
    return table_decoder<kAudioSourceStatuses>();
}
const support::Decoder<CompanionReplacementBlockedReason>& json_decoder(
    std::type_identity<CompanionReplacementBlockedReason>) {
    return table_decoder<kReplacementBlockedReasons>();
}
const support::Decoder<CompanionBootstrapRecoveryStatus>& json_decoder(
    std::type_identity<CompanionBootstrapRecoveryStatus>) {
    return table_decoder<kBootstrapRecoveryStatuses>();
}
const support::Decoder<CompanionEligibilityStatus>& json_decoder(std::type_identity<CompanionEligibilityStatus>) {
    return table_decoder<kEligibilityStatuses>();
}
const support::Decoder<CompanionEligibilityUpdateStatus>& json_decoder(
    std::type_identity<CompanionEligibilityUpdateStatus>) {
    return table_decoder<kEligibilityUpdateStatuses>();
}
const support::Decoder<CompanionEligibilityCapacity>& json_decoder(std::type_identity<CompanionEligibilityCapacity>) {
    return table_decoder<kEligibilityCapacities>();
}
const support::Decoder<CompanionEligibilityAvailability>& json_decoder(
    std::type_identity<CompanionEligibilityAvailability>) {
    return table_decoder<kEligibilityAvailabilities>();
}
const support::Decoder<CompanionEligibilityReason>& json_decoder(std::type_identity<CompanionEligibilityReason>) {
    return table_decoder<kEligibilityReasons>();
}
const support::Decoder<CompanionEligibilityPlatform>& json_decoder(std::type_identity<CompanionEligibilityPlatform>) {
    return table_decoder<kEligibilityPlatforms>();
}

// meetingId is the one member that may be missing, and both writers leave its key out when the
// session has none.
const support::Decoder<CompanionRecordingSession>& json_decoder(std::type_identity<CompanionRecordingSession>) {
    using T = CompanionRecordingSession;
    // The function-local static is built on the first call, which the language makes thread-safe,
    // and later calls return the same object. The returned reference therefore stays valid after
    // the call. The other record decoders follow the same pattern.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionRecordingSession")
                                                .field("id", &T::id)
                                                .field("startedAt", &T::started_at)
                                                .optional("meetingId", &T::meeting_id));
    return decoder;
}

// disabledReason is registered as optional, yet both writers put it out as null rather than
// dropping the key. Nothing here ties the reason to enabled, so a disabled control without a
// reason can be represented.
const support::Decoder<CompanionStartControl>& json_decoder(std::type_identity<CompanionStartControl>) {
    using T = CompanionStartControl;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionStartControl")
                                                .field("enabled", &T::enabled)
                                                .optional("disabledReason", &T::disabled_reason));
    return decoder;
}

const support::Decoder<CompanionStopControl>& json_decoder(std::type_identity<CompanionStopControl>) {
    using T = CompanionStopControl;
    // Unlike the start control, stopping carries no reason, so enabled is the whole record.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionStopControl").field("enabled", &T::enabled));
    return decoder;
}

// Only member pointers are given for start and stop; their decoders follow from the member types,
// so a change of member type also changes what is read.
const support::Decoder<CompanionRecordingControls>& json_decoder(std::type_identity<CompanionRecordingControls>) {
    using T = CompanionRecordingControls;
    static const auto decoder =
        object_only(RecordDecoder<T>("CompanionRecordingControls").field("start", &T::start).field("stop", &T::stop));
    return decoder;
}

const support::Decoder<CompanionPermission>& json_decoder(std::type_identity<CompanionPermission>) {
    using T = CompanionPermission;
    static const auto decoder = object_only(
        RecordDecoder<T>("CompanionPermission").field("status", &T::status).field("canRequest", &T::can_request));
    return decoder;
}

const support::Decoder<CompanionRecordingPermissions>& json_decoder(std::type_identity<CompanionRecordingPermissions>) {
    using T = CompanionRecordingPermissions;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionRecordingPermissions")
                                                .field("microphone", &T::microphone)
                                                .field("systemAudio", &T::system_audio));
    return decoder;
}

// The one lenient record: "kind" picks the form, unknown keys are passed over.
const support::Decoder<CompanionRecordingNoticeAction>& json_decoder(
    std::type_identity<CompanionRecordingNoticeAction>) {
    using V = CompanionRecordingNoticeAction;
    using Request = CompanionRequestPermissionAction;
    using Open = CompanionOpenSystemSettingsAction;
    // The kind strings are spelled out here as tag values instead of coming from
    // kNoticeActionKinds, so the two must agree word for word. If they drift apart, an action that
    // the writers put out no longer matches a variant on the way in. The two permission forms read
    // one extra member, while the two unit forms yield a ready-made value with nothing more to
    // read.
    static const auto decoder =
        object_only(support::TaggedDecoder<V>("CompanionRecordingNoticeAction", "kind")
                        .variant("request-permission",
                                 RecordDecoder<Request>("CompanionRequestPermissionAction", support::UnknownKeys::Skip)
                                     .field("permission", &Request::permission))
                        .variant("open-system-settings",
                                 RecordDecoder<Open>("CompanionOpenSystemSettingsAction", support::UnknownKeys::Skip)
                                     .field("permission", &Open::permission))
                        .unit("retry-stop", CompanionRetryStopAction{})
                        .unit("recheck-audio", CompanionRecheckAudioAction{}),
                    "CompanionRecordingNoticeAction");
    return decoder;
}

// The kind here is the notice's own word from kNoticeKinds; the action inside has a separate kind
// with its own set of words, although "permission-required" and "request-permission" look alike.
const support::Decoder<CompanionRecordingNotice>& json_decoder(std::type_identity<CompanionRecordingNotice>) {
    using T = CompanionRecordingNotice;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionRecordingNotice")
                                                .field("kind", &T::kind)
                                                .field("message", &T::message)
                                                .optional("action", &T::action));
    return decoder;
}

const support::Decoder<CompanionAudioSources>& json_decoder(std::type_identity<CompanionAudioSources>) {
    using T = CompanionAudioSources;
    // The two statuses are required and share one word set; only the warning text is optional.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionAudioSources")
                                                .field("microphone", &T::microphone)
                                                .field("systemAudio", &T::system_audio)
                                                .optional("warning", &T::warning));
    return decoder;
}

const support::Decoder<CompanionRecordingPresentation>& json_decoder(
    std::type_identity<CompanionRecordingPresentation>) {
    using T = CompanionRecordingPresentation;
    // Three members are optional, but the writers treat them differently: session and notice are
    // written as null when empty, audioSources is left out. Optional is the registration used for
    // both forms.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionRecordingPresentation")
                                                .field("phase", &T::phase)
                                                .optional("session", &T::session)
                                                .field("controls", &T::controls)
                                                .field("permissions", &T::permissions)
                                                .optional("notice", &T::notice)
                                                .optional("audioSources", &T::audio_sources));
    return decoder;
}

// Hands out the bare record by value, before object_only wraps it, so the list of nine keys stands
// in one place for any code that needs the record itself. The same nine keys must appear in
// write_json and text_of for this type.
support::RecordDecoder<CompanionRecordingSummary> recording_summary_record() {
    using T = CompanionRecordingSummary;
    return RecordDecoder<T>("CompanionRecordingSummary")
        .field("total", &T::total)
        .field("capturing", &T::capturing)
        .field("stopped", &T::stopped)
        .field("waitingForAuth", &T::waiting_for_auth)
        .field("creatingStream", &T::creating_stream)
        .field("streaming", &T::streaming)
        .field("finalizing", &T::finalizing)
        .field("delivered", &T::delivered)
        .field("blocked", &T::blocked);
}

const support::Decoder<CompanionRecordingSummary>& json_decoder(std::type_identity<CompanionRecordingSummary>) {
    static const auto decoder = object_only(recording_summary_record());
    return decoder;
}

// blockedReason is written as null when absent, in the same way as disabledReason on the start
// control.
const support::Decoder<CompanionReplacementAvailability>& json_decoder(
    std::type_identity<CompanionReplacementAvailability>) {
    using T = CompanionReplacementAvailability;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionReplacementAvailability")
                                                .field("allowed", &T::allowed)
                                                .optional("blockedReason", &T::blocked_reason));
    return decoder;
}

const support::Decoder<CompanionBootstrapRecovery>& json_decoder(std::type_identity<CompanionBootstrapRecovery>) {
    using T = CompanionBootstrapRecovery;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionBootstrapRecovery").field("status", &T::status));
    return decoder;
}

const support::Decoder<CompanionLifecycleState>& json_decoder(std::type_identity<CompanionLifecycleState>) {
    using T = CompanionLifecycleState;
    // bootstrapRecovery is left out by the writers when absent, whereas replacement is a required
    // member of each lifecycle.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionLifecycleState")
                                                .field("replacement", &T::replacement)
                                                .optional("bootstrapRecovery", &T::bootstrap_recovery));
    return decoder;
}

// All four members are required, including the versions, and the writers put them out whatever the
// status is. A status of "none" does not drop the version strings.
const support::Decoder<CompanionEligibilityUpdate>& json_decoder(std::type_identity<CompanionEligibilityUpdate>) {
    using T = CompanionEligibilityUpdate;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionEligibilityUpdate")
                                                .field("status", &T::status)
                                                .field("currentVersion", &T::current_version)
                                                .field("minimumVersion", &T::minimum_version)
                                                .field("warningVersion", &T::warning_version));
    return decoder;
}

// The app, the plugin and vexil each carry a full update record of the same shape, and none of
// them may be left out.
const support::Decoder<CompanionEligibilityUpdates>& json_decoder(std::type_identity<CompanionEligibilityUpdates>) {
    using T = CompanionEligibilityUpdates;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionEligibilityUpdates")
                                                .field("app", &T::app)
                                                .field("plugin", &T::plugin)
                                                .field("vexil", &T::vexil));
    return decoder;
}

// vexilVersion is the optional one; the writers omit its key instead of writing null or an empty
// string.
const support::Decoder<CompanionEligibilityClient>& json_decoder(std::type_identity<CompanionEligibilityClient>) {
    using T = CompanionEligibilityClient;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionEligibilityClient")
                                                .field("pluginVersion", &T::plugin_version)
                                                .optional("vexilVersion", &T::vexil_version));
    return decoder;
}

const support::Decoder<CompanionNorvalisEligibilityDecision>& json_decoder(
    std::type_identity<CompanionNorvalisEligibilityDecision>) {
    using T = CompanionNorvalisEligibilityDecision;
    // reason is optional and its key is omitted by the writers when there is none. The decoder
    // does not tie it to canUseNorvalis, so code that reads a decision must cope with a refusal
    // that has no reason.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionNorvalisEligibilityDecision")
                                                .field("canUseNorvalis", &T::can_use_norvalis)
                                                .optional("reason", &T::reason)
                                                .field("serviceCapacity", &T::service_capacity)
                                                .field("pluginAvailability", &T::plugin_availability)
                                                .field("requiredUpdates", &T::required_updates)
                                                .field("platform", &T::platform)
                                                .field("client", &T::client));
    return decoder;
}

// The status and the decision are read independently. The decoder itself does not demand a
// decision when the status is "resolved", so check the optional before using it.
const support::Decoder<CompanionNorvalisEligibility>& json_decoder(std::type_identity<CompanionNorvalisEligibility>) {
    using T = CompanionNorvalisEligibility;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionNorvalisEligibility")
                                                .field("status", &T::status)
                                                .optional("decision", &T::decision));
    return decoder;
}

const support::Decoder<CompanionUnavailablePart>& json_decoder(std::type_identity<CompanionUnavailablePart>) {
    return table_decoder<kUnavailableParts>();
}

const support::Decoder<CompanionUnavailable>& json_decoder(std::type_identity<CompanionUnavailable>) {
    using T = CompanionUnavailable;
    // part comes from a fixed set of words, while reason is free text.
    static const auto decoder =
        object_only(RecordDecoder<T>("CompanionUnavailable").field("part", &T::part).field("reason", &T::reason));
    return decoder;
}

const support::Decoder<CompanionState>& json_decoder(std::type_identity<CompanionState>) {
    using T = CompanionState;
    // The list of unavailable parts has an empty list as its default, which pairs with the
    // writers: they drop the key when the list is empty, so a state with nothing unavailable comes
    // back the same after a round trip.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionState")
                                                .optional("norvalisEligibility", &T::norvalis_eligibility)
                                                .field("revision", &T::revision)
                                                .optional("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                .field("recording", &T::recording)
                                                .optional("recordingSummary", &T::recording_summary)
                                                .field("lifecycle", &T::lifecycle)
                                                .defaulted("unavailable", &T::unavailable, {}));
    return decoder;
}

// ---------------------------------------------------------------------------
// Writers

nlohmann::json write_json(const CompanionRecordingSession& value) {
    // nlohmann makes an object from a braced list only when each element is a pair that starts
    // with a string. An entry of another shape would turn the whole result into an array, so keep
    // each one as key and value.
    nlohmann::json out = {{"id", value.id}, {"startedAt", value.started_at}};
    // put_if adds the key only when the optional holds a value, while or_null, used further down,
    // always writes the key and gives null for an empty one. Which of the two is used is part of
    // the format, and the text writer makes the same choice for each member.
    put_if(out, "meetingId", value.meeting_id, same);
    return out;
}

nlohmann::json write_json(const CompanionStartControl& value) {
    // An enabled control without a reason comes out with disabledReason as null, so the key is
    // present in both cases.
    return {{"enabled", value.enabled}, {"disabledReason", or_null(value.disabled_reason, word_json)}};
}

nlohmann::json write_json(const CompanionStopControl& value) { return {{"enabled", value.enabled}}; }

nlohmann::json write_json(const CompanionRecordingControls& value) {
    return {{"start", write_json(value.start)}, {"stop", write_json(value.stop)}};
}

nlohmann::json write_json(const CompanionPermission& value) {
    return {{"status", word_json(value.status)}, {"canRequest", value.can_request}};
}

nlohmann::json write_json(const CompanionRecordingPermissions& value) {
    return {{"microphone", write_json(value.microphone)}, {"systemAudio", write_json(value.system_audio)}};
}

// The variant is flattened: kind and permission end up side by side in one object, which is the
// shape the tagged decoder reads.
nlohmann::json write_json(const CompanionRecordingNoticeAction& value) {
    nlohmann::json out = {{"kind", word_json(action_kind(value))}};
    // Only two alternatives carry data. For the retry and recheck actions neither get_if matches,
    // and the object stays with kind alone.
    if (const auto* request = std::get_if<CompanionRequestPermissionAction>(&value)) {
        out["permission"] = word_json(request->permission);
    } else if (const auto* open = std::get_if<CompanionOpenSystemSettingsAction>(&value)) {
        out["permission"] = word_json(open->permission);
    }
    return out;
}

nlohmann::json write_json(const CompanionRecordingNotice& value) {
    // An absent action is written as null, not dropped.
    return {
        {"kind", word_json(value.kind)}, {"message", value.message}, {"action", or_null(value.action, write_record)}};
}

nlohmann::json write_json(const CompanionAudioSources& value) {
    return {{"microphone", word_json(value.microphone)},
            {"systemAudio", word_json(value.system_audio)},
            {"warning", or_null(value.warning, same)}};
}

// Here both ways of writing an empty optional meet in one record: session and notice become null,
// and audioSources disappears.
nlohmann::json write_json(const CompanionRecordingPresentation& value) {
    nlohmann::json out = {{"phase", word_json(value.phase)},
                          {"session", or_null(value.session, write_record)},
                          {"controls", write_json(value.controls)},
                          {"permissions", write_json(value.permissions)},
                          {"notice", or_null(value.notice, write_record)}};
    put_if(out, "audioSources", value.audio_sources, write_record);
    return out;
}

nlohmann::json write_json(const CompanionRecordingSummary& value) {
    // The counts are copied as they are; total is a stored member and is not computed from the
    // others, so whoever fills the summary has to keep it in step.
    return {{"total", value.total},
            {"capturing", value.capturing},
            {"stopped", value.stopped},
            {"waitingForAuth", value.waiting_for_auth},
            {"creatingStream", value.creating_stream},
            {"streaming", value.streaming},
            {"finalizing", value.finalizing},
            {"delivered", value.delivered},
            {"blocked", value.blocked}};
}

nlohmann::json write_json(const CompanionReplacementAvailability& value) {
    return {{"allowed", value.allowed}, {"blockedReason", or_null(value.blocked_reason, word_json)}};
}

nlohmann::json write_json(const CompanionBootstrapRecovery& value) { return {{"status", word_json(value.status)}}; }

nlohmann::json write_json(const CompanionLifecycleState& value) {
    // A lifecycle without a recovery is therefore an object with the single key replacement.
    nlohmann::json out = {{"replacement", write_json(value.replacement)}};
    put_if(out, "bootstrapRecovery", value.bootstrap_recovery, write_record);
    return out;
}

nlohmann::json write_json(const CompanionEligibilityUpdate& value) {
    return {{"status", word_json(value.status)},
            {"currentVersion", value.current_version},
            {"minimumVersion", value.minimum_version},
            {"warningVersion", value.warning_version}};
}

nlohmann::json write_json(const CompanionEligibilityUpdates& value) {
    return {{"app", write_json(value.app)}, {"plugin", write_json(value.plugin)}, {"vexil", write_json(value.vexil)}};
}

nlohmann::json write_json(const CompanionEligibilityClient& value) {
    nlohmann::json out = {{"pluginVersion", value.plugin_version}};
    put_if(out, "vexilVersion", value.vexil_version, same);
    return out;
}

nlohmann::json write_json(const CompanionNorvalisEligibilityDecision& value) {
    // reason is added afterwards because it is the only member that can be missing. Its place in
    // the code does not matter, since the object's map orders members by key.
    nlohmann::json out = {{"canUseNorvalis", value.can_use_norvalis},
                          {"serviceCapacity", word_json(value.service_capacity)},
                          {"pluginAvailability", word_json(value.plugin_availability)},
                          {"requiredUpdates", write_json(value.required_updates)},
                          {"platform", word_json(value.platform)},
                          {"client", write_json(value.client)}};
    put_if(out, "reason", value.reason, word_json);
    return out;
}

nlohmann::json write_json(const CompanionNorvalisEligibility& value) {
    nlohmann::json out = {{"status", word_json(value.status)}};
    put_if(out, "decision", value.decision, write_record);
    return out;
}

nlohmann::json write_json(const CompanionUnavailable& value) {
    return {{"part", word_json(value.part)}, {"reason", value.reason}};
}

nlohmann::json write_json(const CompanionState& value) {
    // revision, recording and lifecycle are always written, and accountScopeFingerprint is too, as
    // null when there is none. The keys added below appear only when there is something to say.
    nlohmann::json out = {{"revision", value.revision},
                          {"accountScopeFingerprint", or_null(value.account_scope_fingerprint, same)},
                          {"recording", write_json(value.recording)},
                          {"lifecycle", write_json(value.lifecycle)}};
    put_if(out, "norvalisEligibility", value.norvalis_eligibility, write_record);
    put_if(out, "recordingSummary", value.recording_summary, write_record);
    // An empty list is left out altogether, and the decoder's default restores it.
    if (!value.unavailable.empty()) {
        // Started as an explicit array, so the entries are appended to a list and not merged into
        // an object.
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& part : value.unavailable) parts.push_back(write_json(part));
        out["unavailable"] = std::move(parts);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The text writer: the same members as the writers above, written straight
// into text. Each object puts its members in and sorts them by key when it
// closes, the order the value writers' map gives.

namespace {

// Collects the members of one JSON object as finished text and joins them in close. A nested
// object is closed first and passed in as the text of its parent's member. Keys are held as views,
// so they must outlive the object, which the string literals used here do. Each key may be added
// only once, because unlike a map this keeps every entry it is given.
class TextObject {
public:
    // The value must already be valid JSON text, since it is copied into the output unchanged.
    // Plain strings go through string instead, which quotes them.
    TextObject& text(std::string_view key, std::string value) {
        // Callers must stay within the array's twelve places. The assert checks this only in
        // builds that keep assertions, so a record that grows past twelve members needs a larger
        // array first.
        assert(count_ < members_.size());
        members_[count_++] = Member{key, std::move(value)};
        return *this;
    }
    TextObject& string(std::string_view key, std::string_view value) { return text(key, support::json_quote(value)); }
    // The overload of the free function word is picked by the enum's type. A member named word in
    // this class would hide those free functions, so the name has to differ.
    template <class E>
    TextObject& word_of(std::string_view key, E value) {
        return string(key, word(value));
    }
    TextObject& boolean(std::string_view key, bool value) { return text(key, value ? "true" : "false"); }
    // Written as bare decimal digits without quotes, so that it reads back as a JSON number.
    TextObject& number(std::string_view key, std::uint64_t value) { return text(key, std::to_string(value)); }
    TextObject& null(std::string_view key) { return text(key, "null"); }

    // Sorts the members by key and joins them without spaces. A notice added as kind, message,
    // action comes out as action, kind, message. With no members the result is just the two
    // braces.
    std::string close() {
        // Only the filled places take part. The unused ones have empty keys, which would sort to
        // the front and be written out as members.
        const auto members = std::span(members_).first(count_);
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
        // Two bytes for the braces, then for each member four more than its key and text: two
        // quotes, a colon and a comma. The first member has no comma, so this is one byte too
        // many. For disabledReason null and enabled true it gives 2 + 22 + 15 = 39, and the text
        // takes 38. The string thus never has to grow while it is filled.
        std::size_t size = 2;
        for (const auto& member : members) size += member.key.size() + member.text.size() + 4;
        std::string out;
        out.reserve(size);
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ',';
            // Keys are not escaped, so they must not contain quotes, backslashes or control
            // characters.
            out += '"';
            out.append(members[i].key);
            out += "\":";
            out.append(members[i].text);
        }
        out += '}';
        return out;
    }

private:
    // The key is only a view, but the text is owned, because it is usually a temporary built for
    // this one member.
    struct Member {
        std::string_view key;
        std::string text;
    };
    // Held in place: the largest object written here has nine members, and
    // a state is written on every answer that carries one.
    std::array<Member, 12> members_;
    // Number of places in use, and also the index where the next member goes.
    std::size_t count_ = 0;
};

// The text_of overloads stand with the inner records first, since an ordinary function can call
// only what is declared above it.
std::string text_of(const CompanionRecordingSession& value) {
    TextObject out;
    out.string("id", value.id).string("startedAt", value.started_at);
    if (value.meeting_id) out.string("meetingId", *value.meeting_id);
    return out.close();
}

std::string text_of(const CompanionPermission& value) {
    // The unnamed TextObject lives until the end of the whole expression, and close returns a
    // string of its own, so chaining on it leaves nothing dangling.
    return TextObject().word_of("status", value.status).boolean("canRequest", value.can_request).close();
}

// Writes the start and stop controls in place. Without a reason, start becomes
// {"disabledReason":null,"enabled":true}, the same members that write_json gives.
std::string text_of(const CompanionRecordingControls& value) {
    TextObject start;
    start.boolean("enabled", value.start.enabled);
    if (value.start.disabled_reason) {
        start.word_of("disabledReason", *value.start.disabled_reason);
    } else {
        start.null("disabledReason");
    }
    return TextObject()
        .text("start", start.close())
        .text("stop", TextObject().boolean("enabled", value.stop.enabled).close())
        .close();
}

std::string text_of(const CompanionRecordingNoticeAction& value) {
    TextObject out;
    // The kind is derived from the held alternative by action_kind, just as in the value writer,
    // so both stay in step when the variant changes.
    out.word_of("kind", action_kind(value));
    if (const auto* request = std::get_if<CompanionRequestPermissionAction>(&value)) {
        out.word_of("permission", request->permission);
    } else if (const auto* open = std::get_if<CompanionOpenSystemSettingsAction>(&value)) {
        out.word_of("permission", open->permission);
    }
    return out.close();
}

std::string text_of(const CompanionRecordingNotice& value) {
    TextObject out;
    out.word_of("kind", value.kind).string("message", value.message);
    // The branch to null mirrors or_null in write_json. Dropping the else would make the two
    // writers disagree for a notice without an action.
    if (value.action) {
        out.text("action", text_of(*value.action));
    } else {
        out.null("action");
    }
    return out.close();
}

std::string text_of(const CompanionAudioSources& value) {
    TextObject out;
    out.word_of("microphone", value.microphone).word_of("systemAudio", value.system_audio);
    // A missing warning is null, whereas an empty warning string would be written as an empty
    // string; the two stay distinct.
    if (value.warning) {
        out.string("warning", *value.warning);
    } else {
        out.null("warning");
    }
    return out.close();
}

std::string text_of(const CompanionRecordingPresentation& value) {
    TextObject out;
    out.word_of("phase", value.phase);
    if (value.session) {
        out.text("session", text_of(*value.session));
    } else {
        out.null("session");
    }
    out.text("controls", text_of(value.controls));
    // The permissions record has no text_of of its own; it is put together here from the two
    // permission texts.
    out.text("permissions", TextObject()
                                .text("microphone", text_of(value.permissions.microphone))
                                .text("systemAudio", text_of(value.permissions.system_audio))
                                .close());
    if (value.notice) {
        out.text("notice", text_of(*value.notice));
    } else {
        out.null("notice");
    }
    // No else branch here: this mirrors put_if, and an absent value must leave no key behind.
    if (value.audio_sources) out.text("audioSources", text_of(*value.audio_sources));
    return out.close();
}

// With nine members this is the largest object, three short of what TextObject can hold.
std::string text_of(const CompanionRecordingSummary& value) {
    return TextObject()
        .number("total", value.total)
        .number("capturing", value.capturing)
        .number("stopped", value.stopped)
        .number("waitingForAuth", value.waiting_for_auth)
        .number("creatingStream", value.creating_stream)
        .number("streaming", value.streaming)
        .number("finalizing", value.finalizing)
        .number("delivered", value.delivered)
        .number("blocked", value.blocked)
        .close();
}

std::string text_of(const CompanionLifecycleState& value) {
    // The replacement is built in its own object first, because its text must be complete before
    // the outer object can take it.
    TextObject replacement;
    replacement.boolean("allowed", value.replacement.allowed);
    if (value.replacement.blocked_reason) {
        replacement.word_of("blockedReason", *value.replacement.blocked_reason);
    } else {
        replacement.null("blockedReason");
    }
    TextObject out;
    out.text("replacement", replacement.close());
    // Left out when absent, unlike blockedReason above, which turns into null.
    if (value.bootstrap_recovery) {
        out.text("bootstrapRecovery", TextObject().word_of("status", value.bootstrap_recovery->status).close());
    }
    return out.close();
}

std::string text_of(const CompanionEligibilityUpdate& value) {
    return TextObject()
        .word_of("status", value.status)
        .string("currentVersion", value.current_version)
        .string("minimumVersion", value.minimum_version)
        .string("warningVersion", value.warning_version)
        .close();
}

std::string text_of(const CompanionNorvalisEligibilityDecision& value) {
    // Built ahead of the chain because vexilVersion is conditional and needs a statement of its
    // own.
    TextObject client;
    client.string("pluginVersion", value.client.plugin_version);
    if (value.client.vexil_version) client.string("vexilVersion", *value.client.vexil_version);
    TextObject out;
    out.boolean("canUseNorvalis", value.can_use_norvalis)
        .word_of("serviceCapacity", value.service_capacity)
        .word_of("pluginAvailability", value.plugin_availability)
        .text("requiredUpdates", TextObject()
                                     .text("app", text_of(value.required_updates.app))
                                     .text("plugin", text_of(value.required_updates.plugin))
                                     .text("vexil", text_of(value.required_updates.vexil))
                                     .close())
        .word_of("platform", value.platform)
        .text("client", client.close());
    // Added last, yet close moves it to its sorted place, between pluginAvailability (or platform)
    // and requiredUpdates.
    if (value.reason) out.word_of("reason", *value.reason);
    return out.close();
}

std::string text_of(const CompanionNorvalisEligibility& value) {
    TextObject out;
    out.word_of("status", value.status);
    // A status without a decision gives an object with status alone.
    if (value.decision) out.text("decision", text_of(*value.decision));
    return out.close();
}

// The state around its recording and lifecycle texts.
std::string state_text(const CompanionState& value, std::string recording, std::string lifecycle) {
    TextObject out;
    out.number("revision", value.revision);
    if (value.account_scope_fingerprint) {
        out.string("accountScopeFingerprint", *value.account_scope_fingerprint);
    } else {
        out.null("accountScopeFingerprint");
    }
    // Both strings are owned by this call and are moved in, which spares a second copy of what are
    // nested objects.
    out.text("recording", std::move(recording)).text("lifecycle", std::move(lifecycle));
    if (value.norvalis_eligibility) out.text("norvalisEligibility", text_of(*value.norvalis_eligibility));
    if (value.recording_summary) out.text("recordingSummary", text_of(*value.recording_summary));
    if (!value.unavailable.empty()) {
        std::string parts = "[";
        for (const auto& part : value.unavailable) {
            // The text starts with the opening bracket, so its size is 1 before the first entry
            // and no comma is added. From the second entry on the size is larger and a comma goes
            // in between.
            if (parts.size() > 1) parts += ',';
            parts += TextObject().word_of("part", part.part).string("reason", part.reason).close();
        }
        // The array text goes in through text, not string, which would quote it and turn the list
        // into a JSON string.
        out.text("unavailable", parts + "]");
    }
    return out.close();
}

}  // namespace

// Builds each part afresh; use the overload with an earlier state when its texts are at hand.
std::string write_text(const CompanionState& value) {
    return state_text(value, text_of(value.recording), text_of(value.lifecycle));
}

// Produces the two texts that the three-argument write_text can reuse. Keep them together with the
// state they were made from, because they carry nothing that tells which state that was.
CompanionStateMemberTexts write_member_texts(const CompanionState& value) {
    return CompanionStateMemberTexts{text_of(value.recording), text_of(value.lifecycle)};
}

// Gives the same text as the one-argument form, but skips the work for members equal to those in
// ahead. The texts must come from write_member_texts on that very state, as only the states are
// compared and never the texts. If two states differ only in revision, say 7 and 8, both member
// texts are reused and just the surrounding object is written anew.
std::string write_text(const CompanionState& value, const CompanionState& ahead,
                       const CompanionStateMemberTexts& ahead_texts) {
    // Recording and lifecycle are decided separately, so a change in one does not cost the other
    // its reuse. A reused text is copied, not moved out, which leaves ahead_texts intact for
    // further states.
    return state_text(value, value.recording == ahead.recording ? ahead_texts.recording : text_of(value.recording),
                      value.lifecycle == ahead.lifecycle ? ahead_texts.lifecycle : text_of(value.lifecycle));
}

}  // namespace norvalis::domain::companion_control_v2_session
