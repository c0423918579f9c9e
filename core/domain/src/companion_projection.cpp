/*
 * Turns the facts reported by the native capture side into the state shown to a companion client.
 * The JSON decoder checks the shape of the facts, then project_state checks that they agree with
 * one another, adjusts source statuses to the permissions, and picks one case that decides phase,
 * controls, notice and whether replacement is allowed. Facts that contradict each other give a
 * ProjectionFailure and no partial state. The filter functions work on a finished state and take
 * out what a client's capabilities do not cover, so they come after the projection.
 */
#include "norvalis/domain/companion_projection.hpp"

#include <cassert>
#include <initializer_list>
#include <utility>

#include "companion_json.hpp"
#include "companion_state_records.hpp"
#include "norvalis/domain/companion_session.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

using audio_sources::CapturePlan;
using support::RecordDecoder;
using Permission = audio_sources::Permission;
using Source = CompanionAudioSourceStatus;

// Words pair with enumerators by order, and the facts decoder also accepts a position in place of
// a word. Inserting a word in the middle would therefore change the meaning of numbers already in
// use.
constexpr auto kCaptureStatuses = companion_json::words<CompanionCaptureStatus>(
    "CompanionCaptureStatus", "idle", "preparing", "starting", "recording", "pausing", "paused", "resuming", "stopping",
    "finalization-failed", "offline", "ready", "settings-unavailable", "checking", "signed-out", "unavailable",
    "disabled", "needs-sign-in", "needs-attention", "not-implemented", "syncing", "queued", "completed", "unknown");
constexpr auto kPermissionWords = companion_json::words<Permission>("CompanionPermissionWord", "granted", "denied",
                                                                    "notDetermined", "unsupported", "unknown");
constexpr auto kSourceStatuses = companion_json::words<Source>(
    "CompanionAudioSourceStatus", "ready", "device-absent", "permission-denied", "permission-required", "unavailable");
constexpr auto kRecoveryStatuses = companion_json::words<CompanionBootstrapRecoveryStatus>(
    "CompanionBootstrapRecoveryStatus", "restartable", "restarting", "exhausted");
constexpr auto kStorageStopReasons =
    companion_json::words<StorageStopReason>("StorageStopReason", "disk-full", "disk-quota", "disk-error");

// ---------------------------------------------------------------------------
// Reading the facts at the C boundary

// Any JSON object or array, kept as its text.
support::Decoder<std::string> record_text_decoder() {
    // Checks only that the value is an object or array and keeps its raw text. The contents are
    // not interpreted here, so an unexpected member inside does not make the facts fail to decode.
    return support::Decoder<std::string>([](support::JsonReader& r) -> support::DecodeResult<std::string> {
        auto type = r.peek();
        if (!type) return std::unexpected(support::reader_failure(type.error()));
        if (*type != support::JsonType::Object && *type != support::JsonType::Array) {
            return std::unexpected(
                support::decode_failure("invalid type: " + std::string(support::json_type_name(*type)) +
                                        ", expected struct CompanionEligibilityCache"));
        }
        // The start has to be noted before skip_value moves the reader on, since the two positions
        // mark out the slice.
        const std::size_t start = r.position();
        if (auto ok = r.skip_value(); !ok) return std::unexpected(support::reader_failure(ok.error()));
        // Copies the slice, so the result does not depend on the reader's text staying alive.
        return std::string(r.text().substr(start, r.position() - start));
    });
}

const support::Decoder<CompanionAudioSources>& facts_sources_decoder() {
    using T = CompanionAudioSources;
    // Passing std::nullopt names no fallback status, unlike the capture status and permission
    // fields of the facts, which fall back to Unknown.
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionAudioSources")
            .field("microphone", &T::microphone, kSourceStatuses.word_or_position_decoder(std::nullopt))
            .field("systemAudio", &T::system_audio, kSourceStatuses.word_or_position_decoder(std::nullopt))
            .optional("warning", &T::warning);
    return decoder;
}

const support::Decoder<CapturePlan>& facts_plan_decoder() {
    // A plan with both flags false decodes here. It is project_state that refuses it, because the
    // rule concerns the facts as a whole.
    static const support::Decoder<CapturePlan> decoder = RecordDecoder<CapturePlan>("AudioCapturePlan")
                                                             .field("microphone", &CapturePlan::microphone)
                                                             .field("systemAudio", &CapturePlan::system_audio);
    return decoder;
}

const support::Decoder<CompanionBootstrapRecovery>& facts_recovery_decoder() {
    using T = CompanionBootstrapRecovery;
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionBootstrapRecovery")
            .field("status", &T::status, kRecoveryStatuses.word_or_position_decoder(std::nullopt));
    return decoder;
}

const support::Decoder<CompanionStorageStop>& facts_storage_stop_decoder() {
    using T = CompanionStorageStop;
    // The bound keeps kept_ms within the integers a double can hold exactly. From 2^53 on, a JSON
    // reader that stores numbers as doubles can no longer tell neighbouring values apart.
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionStorageStop")
            .field("reason", &T::reason, kStorageStopReasons.word_or_position_decoder(std::nullopt))
            .field("keptMs", &T::kept_ms)
            .check([](const T& stop) { return stop.kept_ms <= kMaxSafeInteger; }, "keptMs must be below 2^53");
    return decoder;
}

// "1 hour 5 seconds", "2 minutes", "Less than a second".
std::string kept_duration_words(std::uint64_t ms) {
    // Division drops the rest of a second, so 3,605,900 ms counts as 3605 seconds and reads "1
    // hour 5 seconds".
    const std::uint64_t seconds = ms / 1000;
    if (seconds == 0) return "Less than a second";
    // Hours have no upper limit and there is no day unit: 90,000 seconds gives "25 hours". Minutes
    // and seconds are reduced to 0 through 59.
    const std::pair<std::uint64_t, std::string_view> parts[] = {
        {seconds / 3600, "hour"}, {seconds / 60 % 60, "minute"}, {seconds % 60, "second"}};
    std::string words;
    for (const auto& [count, unit] : parts) {
        // Zero parts are left out, so 3605 seconds does not mention "0 minutes". At least one part
        // remains because a total of zero seconds has already returned.
        if (count == 0) continue;
        if (!words.empty()) words += ' ';
        words += std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
    }
    return words;
}

const support::Decoder<CompanionRecordingSummary>& facts_summary_decoder() {
    static const support::Decoder<CompanionRecordingSummary> decoder = recording_summary_record();
    return decoder;
}

// ---------------------------------------------------------------------------
// Projection

enum class Case : std::uint8_t { Idle, Starting, Recording, Stopping, FinalizationFailed, Unavailable };

// Reduces the many capture statuses to the few cases the projection tells apart. Pausing, paused
// and resuming all count as recording, so a paused session can still be stopped.
Case case_of(CompanionCaptureStatus status) {
    using enum CompanionCaptureStatus;
    switch (status) {
        case Preparing:
        case Starting: return Case::Starting;
        case Recording:
        case Pausing:
        case Paused:
        case Resuming: return Case::Recording;
        case Stopping: return Case::Stopping;
        case FinalizationFailed: return Case::FinalizationFailed;
        case Unavailable:
        case Disabled:
        case NotImplemented:
        case Unknown: return Case::Unavailable;
        // Anything not named above is shown as idle, for instance the statuses for "offline",
        // "signed-out" or "queued". Because of this default, the compiler will not point out a new
        // enumerator missing from the switch, and it would be treated as a state in which
        // recording may start.
        default: return Case::Idle;
    }
}

// Covers exactly the statuses that case_of maps to Recording, Stopping or FinalizationFailed, the
// cases that need a session. Preparing and Starting are left out, so an active capture plan
// reported with either of them is refused. Keep the two functions in step.
bool capturing_status(CompanionCaptureStatus status) {
    using enum CompanionCaptureStatus;
    return status == Recording || status == Pausing || status == Paused || status == Resuming || status == Stopping ||
           status == FinalizationFailed;
}

std::optional<std::uint64_t> checked_sum(std::initializer_list<std::uint64_t> values) {
    std::uint64_t sum = 0;
    for (const auto value : values) {
        // On overflow the builtin stores the wrapped sum and returns true. Giving up here prevents
        // a wrapped sum from matching the total by chance.
        if (__builtin_add_overflow(sum, value, &sum)) return std::nullopt;
    }
    return sum;
}

// Every recording must be counted once by capture and once by delivery. With total 3, capturing 1
// and stopped 2 is consistent only if the six delivery counts also add up to 3, say streaming 1
// and delivered 2.
bool summary_adds_up(const CompanionRecordingSummary& s) {
    if (s.total > kMaxSafeInteger) return false;
    const auto by_capture = checked_sum({s.capturing, s.stopped});
    const auto by_delivery =
        checked_sum({s.waiting_for_auth, s.creating_stream, s.streaming, s.finalizing, s.delivered, s.blocked});
    // An overflowed sum is an empty optional, which compares unequal to any total, so it needs no
    // separate test.
    return by_capture == s.total && by_delivery == s.total;
}

// Recovery is accepted only while nothing is being captured: the owner is not ready, the status is
// idle, and there is no session, start time or meeting. Without recovery facts there is nothing to
// check.
bool recovery_facts_hold(const CompanionNativeStateFacts& facts) {
    if (!facts.bootstrap_recovery) return true;
    if (facts.owner_ready || facts.status != CompanionCaptureStatus::Idle) return false;
    if (facts.session_id || facts.started_at || facts.meeting_id) return false;
    // A missing summary passes; only a summary that reports an active capture contradicts
    // recovery.
    if (facts.recording_summary && facts.recording_summary->capturing != 0) return false;
    // An update fence may be up during Restarting. With any other recovery status the fence makes
    // the facts inconsistent.
    return facts.bootstrap_recovery->status == CompanionBootstrapRecoveryStatus::Restarting || !facts.update_fenced;
}

// A source's status as its permission allows it to be.
Source corrected(Source status, Permission permission) {
    // A denied permission replaces whatever the device reported, even an absent device. The other
    // permissions only take back a Ready status: NotDetermined turns Ready into PermissionRequired
    // but leaves DeviceAbsent alone, since asking for permission would not bring the device back.
    switch (permission) {
        case Permission::Denied: return Source::PermissionDenied;
        case Permission::NotDetermined: return status == Source::Ready ? Source::PermissionRequired : status;
        case Permission::Unsupported:
        case Permission::Unknown: return status == Source::Ready ? Source::Unavailable : status;
        case Permission::Granted: break;
    }
    return status;
}

std::string_view source_name(CompanionPermissionKind source) {
    return source == CompanionPermissionKind::Microphone ? "Microphone" : "System audio";
}

// Differs from source_name in the system audio wording: messages about device access say "Output
// audio", those about permissions say "System audio".
std::string_view device_name(CompanionPermissionKind source) {
    return source == CompanionPermissionKind::Microphone ? "Microphone" : "Output audio";
}

// Reports the first source that is not granted, with the microphone checked before system audio.
// If both are denied, the user sees the microphone notice first and the other one once that is
// settled. project_state uses this only when the facts carry no audio sources.
std::optional<ProjectedNotice> permission_notice(const CompanionRecordingPermissions& permissions) {
    const std::pair<CompanionPermissionKind, const CompanionPermission*> sources[] = {
        {CompanionPermissionKind::Microphone, &permissions.microphone},
        {CompanionPermissionKind::SystemAudio, &permissions.system_audio}};
    for (const auto& [kind, permission] : sources) {
        switch (permission->status) {
            // This continues the for loop, not the switch, and so moves on to the next source.
            case CompanionPermissionStatus::Granted: continue;
            case CompanionPermissionStatus::Promptable:
                return ProjectedNotice{{CompanionRecordingNoticeKind::PermissionRequired,
                                        permission_required_message(kind), CompanionRequestPermissionAction{kind}},
                                       CompanionStartDisabledReason::PermissionRequired};
            case CompanionPermissionStatus::Denied:
                return ProjectedNotice{{CompanionRecordingNoticeKind::PermissionDenied, permission_denied_message(kind),
                                        CompanionOpenSystemSettingsAction{kind}},
                                       CompanionStartDisabledReason::PermissionDenied};
            case CompanionPermissionStatus::Unsupported:
            case CompanionPermissionStatus::Unknown:
                return ProjectedNotice{{CompanionRecordingNoticeKind::RecordingUnavailable,
                                        source_unavailable_message(kind), std::nullopt},
                                       CompanionStartDisabledReason::RecordingUnavailable};
        }
    }
    return std::nullopt;
}

// Builds a fresh presentation, so assigning it discards whatever the old one held. project_state
// puts the permissions and audio sources back afterwards.
CompanionRecordingPresentation unavailable_presentation(std::string_view message) {
    CompanionRecordingPresentation p;
    p.phase = CompanionRecordingPhase::Unavailable;
    p.controls.start = {false, CompanionStartDisabledReason::CompanionUnavailable};
    p.notice = CompanionRecordingNotice{CompanionRecordingNoticeKind::CompanionUnavailable, std::string(message),
                                        std::nullopt};
    return p;
}

}  // namespace

std::string_view word(CompanionCaptureStatus value) noexcept { return kCaptureStatuses.word(value); }

// For a full disk with 65,000 ms kept, the text reads "The disk is full, so the recording stopped.
// 1 minute 5 seconds of audio was kept and will be uploaded once there is space again." Each
// opening sentence ends in a space because more text always follows.
std::string storage_stop_message(const CompanionStorageStop& stop) {
    std::string message;
    switch (stop.reason) {
        case StorageStopReason::DiskFull: message = "The disk is full, so the recording stopped. "; break;
        case StorageStopReason::DiskQuota: message = "The disk quota is used up, so the recording stopped. "; break;
        case StorageStopReason::DiskError: message = "The disk could not be written, so the recording stopped. "; break;
    }
    // Tests the milliseconds and not the rounded seconds, so 500 ms is still reported as "Less
    // than a second of audio was kept" and only an exact 0 says that nothing was.
    if (stop.kept_ms == 0) return message + "No audio was kept.";
    message += kept_duration_words(stop.kept_ms) + " of audio was kept and will be uploaded ";
    message += stop.reason == StorageStopReason::DiskError ? "once the disk can be written again."
                                                           : "once there is space again.";
    return message;
}

// The permission wordings serve permission_notice, while the device access wordings further down
// serve audio_source_notice. Which set a user sees depends on whether the facts include audio
// sources.
std::string permission_required_message(CompanionPermissionKind source) {
    return std::string(source_name(source)) + " permission is required";
}
std::string permission_denied_message(CompanionPermissionKind source) {
    return std::string(source_name(source)) + " permission was denied";
}
std::string source_unavailable_message(CompanionPermissionKind source) {
    return std::string(source_name(source)) + " recording is unavailable";
}
std::string device_access_required_message(CompanionPermissionKind source) {
    return std::string(device_name(source)) + " access is required. Allow access to start recording.";
}
std::string device_access_denied_message(CompanionPermissionKind source) {
    return std::string(device_name(source)) + " access is denied. Allow access in system settings, then try again.";
}

const support::Decoder<CompanionNativeStateFacts>& json_decoder(std::type_identity<CompanionNativeStateFacts>) {
    using T = CompanionNativeStateFacts;
    // Checks each field by itself; contradictions between fields are left to project_state. An
    // unrecognised capture status or permission becomes Unknown, so a newer word does not make the
    // whole record unreadable. Flags declared as defaulted read as false when missing. The order
    // of the calls matters for the positional array form, so new members belong at the end.
    static const support::Decoder<T> decoder =
        RecordDecoder<T>("CompanionNativeStateFacts")
            .optional("norvalisEligibilityCache", &T::norvalis_eligibility_cache, record_text_decoder())
            .field("revision", &T::revision)
            .field("status", &T::status, kCaptureStatuses.word_or_position_decoder(CompanionCaptureStatus::Unknown))
            .optional("sessionId", &T::session_id)
            .optional("startedAt", &T::started_at)
            .optional("meetingId", &T::meeting_id)
            .field("microphone", &T::microphone, kPermissionWords.word_or_position_decoder(Permission::Unknown))
            .field("systemAudio", &T::system_audio, kPermissionWords.word_or_position_decoder(Permission::Unknown))
            .optional("audioSources", &T::audio_sources, facts_sources_decoder())
            .optional("activeAudioCapturePlan", &T::active_audio_capture_plan, facts_plan_decoder())
            .field("ownerReady", &T::owner_ready)
            .defaulted("databaseTooNew", &T::database_too_new, false)
            .optional("bootstrapRecovery", &T::bootstrap_recovery, facts_recovery_decoder())
            .field("updateFenced", &T::update_fenced)
            .defaulted("retainsVolatileRecordings", &T::retains_volatile_recordings, false)
            .defaulted("clientPolicyBlocksStart", &T::client_policy_blocks_start, false)
            .optional("accountScopeFingerprint", &T::account_scope_fingerprint)
            .optional("recordingSummary", &T::recording_summary, facts_summary_decoder())
            .defaulted("unavailable", &T::unavailable, {})
            .optional_defaulted("storageExhaustion", &T::storage_exhaustion, facts_storage_stop_decoder());
    return decoder;
}

// Accepts a fingerprint with or without the "v1:" prefix and returns the bare form. The prefix is
// removed once, and what remains must pass the fingerprint check.
std::optional<std::string> normalize_account_scope(std::string_view text) {
    if (text.starts_with("v1:")) text.remove_prefix(3);
    if (!is_account_scope_fingerprint(text)) return std::nullopt;
    return std::string(text);
}

// Only the expected side may carry the prefix: "v1:F" matches an actual value of "F", but an
// actual value is compared exactly as given. With no expected account the answer is false, so a
// caller that names no account never matches.
bool account_scope_matches(const std::optional<std::string>& expected, std::string_view actual) {
    if (!expected) return false;
    const auto normalized = normalize_account_scope(*expected);
    return normalized && *normalized == actual && is_account_scope_fingerprint(actual);
}

// Extracts the session and refuses it if the id, the start time or the meeting does not hold up.
// project_state calls it to fill in the session and also to validate the facts behind an active
// capture plan.
std::expected<CompanionRecordingSession, ProjectionFailure> recording_session(const CompanionNativeStateFacts& facts) {
    if (!facts.session_id || !is_token(*facts.session_id)) return std::unexpected(ProjectionFailure{});
    if (!facts.started_at) return std::unexpected(ProjectionFailure{});
    const std::string& started_at = *facts.started_at;
    // This tests the rough shape of a timestamp and does not parse it: 1 to 64 bytes, a 'T'
    // somewhere and no control characters. Code that needs a real time value still has to handle a
    // parse failure.
    if (started_at.empty() || started_at.size() > 64 || started_at.find('T') == std::string::npos ||
        support::contains_control_character(started_at)) {
        return std::unexpected(ProjectionFailure{});
    }
    // A meeting has to belong to an account. A meeting id without a fingerprint fails the whole
    // session; the id is not quietly dropped.
    if (facts.meeting_id && (!facts.account_scope_fingerprint || !is_token(*facts.meeting_id))) {
        return std::unexpected(ProjectionFailure{});
    }
    return CompanionRecordingSession{*facts.session_id, started_at, facts.meeting_id};
}

// The flag in second place is true only for NotDetermined. Unknown leaves the switch and shares
// the final return with any value outside the enum.
CompanionPermission permission_projection(PermissionWord word) {
    switch (word) {
        case Permission::Granted: return {CompanionPermissionStatus::Granted, false};
        case Permission::Denied: return {CompanionPermissionStatus::Denied, false};
        case Permission::NotDetermined: return {CompanionPermissionStatus::Promptable, true};
        case Permission::Unsupported: return {CompanionPermissionStatus::Unsupported, false};
        case Permission::Unknown: break;
    }
    return {CompanionPermissionStatus::Unknown, false};
}

std::optional<ProjectedNotice> audio_source_notice(const CompanionAudioSources& sources) {
    // A capture plan from the policy means recording can go ahead, so no notice is given even if
    // one source is not ready.
    if (audio_sources::evaluate_policy(sources.microphone, sources.system_audio).capture_plan) return std::nullopt;
    // Permission problems on either source come before device problems, because the user can act
    // on them. With an absent microphone and denied system audio, the notice is about the denied
    // output audio. The microphone goes first when both have a permission problem.
    const std::pair<CompanionPermissionKind, Source> order[] = {
        {CompanionPermissionKind::Microphone, sources.microphone},
        {CompanionPermissionKind::SystemAudio, sources.system_audio}};
    for (const auto& [kind, status] : order) {
        if (status == Source::PermissionDenied) {
            return ProjectedNotice{{CompanionRecordingNoticeKind::PermissionDenied, device_access_denied_message(kind),
                                    CompanionOpenSystemSettingsAction{kind}},
                                   CompanionStartDisabledReason::PermissionDenied};
        }
        if (status == Source::PermissionRequired) {
            return ProjectedNotice{{CompanionRecordingNoticeKind::PermissionRequired,
                                    device_access_required_message(kind), CompanionRequestPermissionAction{kind}},
                                   CompanionStartDisabledReason::PermissionRequired};
        }
    }
    std::string_view message;
    // From here no status is a permission problem. The two tests on pairs must come before the
    // plain test for an absent microphone, which would otherwise catch both of them.
    if (sources.microphone == Source::DeviceAbsent && sources.system_audio == Source::Unavailable) {
        message = kMessageOutputUnavailable;
    } else if (sources.microphone == Source::DeviceAbsent && sources.system_audio == Source::DeviceAbsent) {
        message = kMessageNoAudioDevices;
    } else if (sources.microphone == Source::DeviceAbsent) {
        message = kMessageAudioDevicesUnavailable;
    } else if (sources.microphone == Source::Unavailable) {
        // When both sources are unavailable, the message names the microphone because this test
        // runs first.
        message = kMessageMicrophoneUnavailable;
    } else if (sources.system_audio == Source::Unavailable) {
        message = kMessageOutputUnavailable;
    } else {
        // What reaches this branch is a ready microphone with system audio ready or absent, for
        // which the policy still found no plan.
        message = kMessageAudioDevicesUnavailable;
    }
    return ProjectedNotice{
        {CompanionRecordingNoticeKind::RecordingUnavailable, std::string(message), CompanionRecheckAudioAction{}},
        CompanionStartDisabledReason::RecordingUnavailable};
}

// Builds the state in a fixed order: consistency checks, copied fields, corrected sources, then
// the case. The input facts are never changed, and each refusal returns the same empty failure, so
// a caller learns that the facts were rejected but not which rule they broke.
std::expected<CompanionState, ProjectionFailure> project_state(const CompanionNativeStateFacts& facts) {
    const auto refuse = std::unexpected(ProjectionFailure{});
    // 1-5: the facts must hang together.
    if (facts.revision > kMaxSafeInteger) return refuse;
    if (facts.recording_summary && !summary_adds_up(*facts.recording_summary)) return refuse;
    if (!recovery_facts_hold(facts)) return refuse;
    std::optional<std::string> fingerprint;
    // The state carries the normalised fingerprint, so account_scope_matches can compare against
    // it directly. A fingerprint that is present but malformed is refused and not treated as a
    // missing account.
    if (facts.account_scope_fingerprint) {
        fingerprint = normalize_account_scope(*facts.account_scope_fingerprint);
        if (!fingerprint) return refuse;
    }
    // An active plan says that capture is running. It must name at least one source and come with
    // source statuses, a capturing status and a valid session. The session is checked here too
    // because an unready owner leads to the Unavailable case, which never looks at it.
    if (const auto& plan = facts.active_audio_capture_plan) {
        if (!plan->microphone && !plan->system_audio) return refuse;
        if (!facts.audio_sources || !capturing_status(facts.status)) return refuse;
        if (!recording_session(facts)) return refuse;
    }

    CompanionState state;
    state.revision = facts.revision;
    state.account_scope_fingerprint = fingerprint;
    state.recording_summary = facts.recording_summary;
    state.lifecycle.bootstrap_recovery = facts.bootstrap_recovery;
    state.unavailable = facts.unavailable;

    // 6: sources, corrected by their permissions before the policy sees them.
    if (facts.audio_sources) {
        // Without this correction, a microphone reported as Ready while its permission is denied
        // would let the policy plan a recording with it.
        const audio_sources::SourceStatuses statuses{corrected(facts.audio_sources->microphone, facts.microphone),
                                                     corrected(facts.audio_sources->system_audio, facts.system_audio)};
        // During capture the policy is applied to the plan already in use; otherwise it works out
        // what could be captured now.
        const auto policy = facts.active_audio_capture_plan
                                ? audio_sources::policy_with_notice(statuses, *facts.active_audio_capture_plan)
                                : audio_sources::evaluate_policy(statuses.microphone, statuses.system_audio);
        state.recording.audio_sources = policy.sources;
    }
    // 7
    const CompanionRecordingPermissions permissions{permission_projection(facts.microphone),
                                                    permission_projection(facts.system_audio)};

    // 8: a database too new wins over an unready owner, which wins over the status.
    CompanionRecordingPresentation& p = state.recording;
    // Held as a copy because the Unavailable case replaces the whole presentation, sources
    // included. The copy is also what the idle case reads.
    const auto audio = p.audio_sources;
    using Reason = CompanionStartDisabledReason;
    using Blocked = CompanionReplacementBlockedReason;
    // For example, a Recording status with an unready owner is shown as Unavailable, without a
    // session or a stop control.
    const Case shown = facts.database_too_new ? Case::Unavailable
                       : !facts.owner_ready   ? Case::Unavailable
                                              : case_of(facts.status);
    switch (shown) {
        case Case::Unavailable:
            p = unavailable_presentation(facts.database_too_new ? kMessageDatabaseTooNew
                                                                : kMessageCompanionUnavailable);
            state.lifecycle.replacement = {false, Blocked::OwnerUnavailable};
            break;
        // No session is required here, so a recording that is still starting may lack an id or
        // start time without being refused.
        case Case::Starting:
            p.phase = CompanionRecordingPhase::Starting;
            p.controls.start = {false, Reason::RecordingActive};
            state.lifecycle.replacement = {false, Blocked::RecordingStarting};
            break;
        case Case::Recording:
        case Case::Stopping:
        case Case::FinalizationFailed: {
            // These three cases have to show a session, so facts without a usable one are refused
            // even though the status itself is valid.
            auto session = recording_session(facts);
            if (!session) return refuse;
            p.session = std::move(*session);
            p.controls.start = {false, Reason::RecordingActive};
            if (shown == Case::Recording) {
                p.phase = CompanionRecordingPhase::Recording;
                p.controls.stop.enabled = true;
                state.lifecycle.replacement = {false, Blocked::RecordingActive};
            } else {
                p.phase = CompanionRecordingPhase::Stopping;
                // Stop is disabled while a stop is under way and enabled again after finalization
                // has failed, which goes with the retry action in the notice below.
                p.controls.stop.enabled = shown == Case::FinalizationFailed;
                state.lifecycle.replacement = {false, Blocked::RecordingStopping};
                if (shown == Case::FinalizationFailed) {
                    p.notice =
                        CompanionRecordingNotice{CompanionRecordingNoticeKind::FinalizationFailed,
                                                 std::string(kMessageFinalizationFailed), CompanionRetryStopAction{}};
                }
            }
            break;
        }
        case Case::Idle: {
            // 9
            p.phase = CompanionRecordingPhase::Idle;
            // With audio sources known, one usable source can be enough, because the policy
            // decides. Without them the permissions alone decide, and both must be granted.
            const auto notice = audio ? audio_source_notice(*audio) : permission_notice(permissions);
            if (notice) {
                p.notice = notice->notice;
            } else if (facts.storage_exhaustion) {
                // A source notice takes precedence over this one. The storage message only
                // informs: it does not disable the start control.
                p.notice = CompanionRecordingNotice{CompanionRecordingNoticeKind::RecordingUnavailable,
                                                    storage_stop_message(*facts.storage_exhaustion), std::nullopt};
            }
            // The update reason outranks the one from the notice, but the notice set above stays.
            // A denied microphone during an update therefore shows the permission notice while
            // start is disabled with UpdateInProgress.
            if (facts.update_fenced || facts.client_policy_blocks_start) {
                p.controls.start = {false, Reason::UpdateInProgress};
            } else if (notice) {
                p.controls.start = {false, notice->start_reason};
            } else {
                p.controls.start = {true, std::nullopt};
            }
            // Replacement is judged apart from the start control: retained volatile recordings
            // block it even when a new recording may start.
            state.lifecycle.replacement = facts.retains_volatile_recordings
                                              ? CompanionReplacementAvailability{false, Blocked::OwnerUnavailable}
                                              : CompanionReplacementAvailability{true, std::nullopt};
            break;
        }
    }
    // 10
    p.permissions = permissions;
    // Puts back the copy taken before the switch, which the Unavailable case would otherwise have
    // lost.
    p.audio_sources = audio;
    // An assert is compiled out when NDEBUG is defined, so bad input has to be refused earlier
    // with a ProjectionFailure and not left to this line.
    assert(state_consistent(state) && "a projected state is always consistent");
    return state;
}

// Hides the audio source details from a client that did not declare the capability. Dropping the
// field is not enough, since the notice and the start control may depend on it.
void filter_audio_sources(CompanionState& state, std::span<const CompanionCapability> capabilities) {
    if (has_capability(capabilities, CompanionCapability::RecordingAudioSourcesV1)) return;
    auto& p = state.recording;
    // Only the recheck action is taken away. The notice text stays, so the client still learns why
    // recording is unavailable.
    if (p.notice && p.notice->action &&
        action_kind(*p.notice->action) == CompanionRecordingNoticeActionKind::RecheckAudio) {
        p.notice->action.reset();
    }
    // Takes the old value while clearing the member, since the next test still needs the statuses
    // the client will not see.
    const auto removed = std::exchange(p.audio_sources, std::nullopt);
    // Applies only when an idle state would offer start with a source missing. With a ready
    // microphone and an absent output device, start is switched off for this client; with both
    // sources ready it stays on.
    if (removed && p.phase == CompanionRecordingPhase::Idle && p.controls.start.enabled &&
        (removed->microphone != Source::Ready || removed->system_audio != Source::Ready)) {
        // An older client would start expecting both sources: it is told to update instead.
        p.controls.start = {false, CompanionStartDisabledReason::RecordingUnavailable};
        // Replaces any notice already there, such as the one about a storage stop, so that the
        // text explains the disabled start control.
        p.notice = CompanionRecordingNotice{CompanionRecordingNoticeKind::RecordingUnavailable,
                                            std::string(kMessageUpdateForAudioSource), std::nullopt};
    }
}

// Takes the state by value, so the caller's copy stays complete and can be filtered again for a
// client with other capabilities.
CompanionState filter_state(CompanionState state, std::span<const CompanionCapability> capabilities) {
    if (!has_capability(capabilities, CompanionCapability::NorvalisEligibilityV1)) state.norvalis_eligibility.reset();
    if (!has_capability(capabilities, CompanionCapability::LifecycleBootstrapRecoveryV1)) {
        state.lifecycle.bootstrap_recovery.reset();
    }
    filter_audio_sources(state, capabilities);
    return state;
}

// Works in place and returns false when the settings belong to another account. In that case
// nothing has been filtered, so the caller must not pass the settings on.
bool filter_settings_state(CompanionSettingsState& settings, const std::optional<std::string>& expected_account,
                           std::span<const CompanionCapability> capabilities) {
    if (!account_scope_matches(expected_account, settings.account_scope_fingerprint)) return false;
    // Value and availability are removed together, so a client never receives one half of a
    // setting it did not ask for. The same pairing holds for the two settings below.
    if (!has_capability(capabilities, CompanionCapability::SettingsRemindersV1)) {
        settings.values.calendar_reminders_enabled.reset();
        settings.availability.reminders.reset();
    }
    if (!has_capability(capabilities, CompanionCapability::SettingsMeetingDetectionV1)) {
        settings.values.meeting_detection_enabled.reset();
        settings.availability.meeting_detection.reset();
    }
    if (!has_capability(capabilities, CompanionCapability::SettingsSoundEffectsV1)) {
        settings.values.sound_effects_enabled.reset();
        settings.availability.sound_effects.reset();
    }
    // Updating is only ever switched off here. A Ready status leaves can_update as it was and does
    // not grant it.
    if (settings.status != CompanionSettingsStatus::Ready) settings.can_update = false;
    return true;
}

// Reads a projected state and allows a restart only when recovery is Restartable and nothing
// suggests a live recording. A status of Restarting gives false, so a restart in progress does not
// permit another. Ask this before filter_state, which clears the recovery facts for clients
// without that capability and would make the answer false. A missing recording summary counts as
// no active capture.
bool bootstrap_restart_allowed(const CompanionState& state) {
    const auto& p = state.recording;
    return state.lifecycle.bootstrap_recovery &&
           state.lifecycle.bootstrap_recovery->status == CompanionBootstrapRecoveryStatus::Restartable &&
           p.phase == CompanionRecordingPhase::Unavailable && !p.session && !p.controls.start.enabled &&
           !p.controls.stop.enabled && (!state.recording_summary || state.recording_summary->capturing == 0) &&
           !state.lifecycle.replacement.allowed;
}

}  // namespace norvalis::domain::companion_control_v2_session
