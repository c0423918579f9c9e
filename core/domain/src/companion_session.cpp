/*
 * This code takes a companion session from raw JSON messages to checked requests, and builds the
 * answers and notifications that go back. A message passes through read_message, which looks at
 * the message alone, then parse_message, which judges it against the offer, the session and the
 * clock. The session moves from Fresh to Initializing in initialize, and note_initialize_answer
 * then makes it Negotiated or Failed. Requests other than initialize, and notifications, need a
 * Negotiated session. Outgoing answers and notifications are checked for content and frame size
 * before they are returned.
 */
#include "norvalis/domain/companion_session.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "companion_json.hpp"
#include "norvalis/domain/audio_sources.hpp"
#include "norvalis/domain/companion_projection.hpp"
#include "norvalis/domain/control_frame.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/semver.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "rfc3339.hpp"
#include "saturating_time.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

using recording_control_stream_framing::encode_frame;
using timing::distance;

// Gives the text that notification() sends as the "resource" of a workspace change.
constexpr auto kWorkspaceResources =
    companion_json::words<CompanionWorkspaceResource>("CompanionWorkspaceResource", "calendar", "notes");

// The full set of top-level keys a request may have; decode_request refuses a message with another
// key.
constexpr std::array<std::string_view, 5> kRequestMembers = {"id", "jsonrpc", "meta", "method", "params"};
// These limits count bytes, not characters, so a text with multi-byte UTF-8 characters reaches
// them sooner.
constexpr std::size_t kMaxContextTextBytes = 512;
constexpr std::size_t kMaxOccurrenceStartBytes = 64;
constexpr std::size_t kMaxVexilAppVersionBytes = 128;
constexpr std::size_t kMaxClientVersionBytes = 64;

// On success out points into object, so it is valid only while object lives and is not changed. On
// failure out is left as it was.
bool is_string_member(const nlohmann::json& object, const char* key, const nlohmann::json*& out) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    out = &*found;
    return true;
}

template <class T>
std::optional<CompanionParams> decode_params(const nlohmann::json& params) {
    auto document = read_document<T>(params);
    // The reason for a failed decode is dropped; read_message reports it as InvalidArguments.
    if (!document) return std::nullopt;
    return CompanionParams(std::move(*document));
}

std::optional<CompanionParams> decode_params_for(CompanionMethod method, const nlohmann::json& params) {
    // The alternative chosen here is the one method_check later takes out with std::get, which
    // throws on a mismatch. A change of a method's params type has to be made in both switches.
    switch (method) {
        case CompanionMethod::Initialize: return decode_params<CompanionInitializeParams>(params);
        case CompanionMethod::GetState:
        case CompanionMethod::RecheckPermissions: return decode_params<CompanionEmptyParams>(params);
        case CompanionMethod::SetClientContext: return decode_params<CompanionClientContextParams>(params);
        case CompanionMethod::StartRecording: return decode_params<CompanionStartParams>(params);
        case CompanionMethod::StopRecording: return decode_params<CompanionStopParams>(params);
        case CompanionMethod::GetUploads: return decode_params<CompanionGetUploadsParams>(params);
        case CompanionMethod::RetryUpload: return decode_params<CompanionRetryUploadParams>(params);
        case CompanionMethod::RequestPermission:
        case CompanionMethod::OpenSystemSettings: return decode_params<CompanionPermissionParams>(params);
        case CompanionMethod::GetSettings: return decode_params<CompanionAccountScopeParams>(params);
        case CompanionMethod::UpdateSettings: return decode_params<CompanionUpdateSettingsParams>(params);
        case CompanionMethod::GetHomeSnapshot: return decode_params<CompanionGetHomeSnapshotParams>(params);
        case CompanionMethod::QuitForUpdate: return decode_params<CompanionQuitForUpdateParams>(params);
    }
    return std::nullopt;
}

// The whole message as a request of `method`: its five members only, "params"
// always, "meta" exactly when the method is not initialize.
std::optional<CompanionRequest> decode_request(const nlohmann::json& message, CompanionMethod method) {
    for (const auto& [key, value] : message.items()) {
        // The JSON library's find and at would ignore extra keys, so they are looked for
        // explicitly.
        if (std::find(kRequestMembers.begin(), kRequestMembers.end(), key) == kRequestMembers.end()) {
            return std::nullopt;
        }
    }
    const auto params = message.find("params");
    if (params == message.end()) return std::nullopt;
    CompanionRequest request;
    // at() throws when a key is missing and get when it has another type. read_message has already
    // established that both members are strings, so this function must not be called before those
    // checks.
    request.jsonrpc = message.at("jsonrpc").get<std::string>();
    request.id = message.at("id").get<std::string>();
    request.method = method;
    auto decoded = decode_params_for(method, *params);
    if (!decoded) return std::nullopt;
    request.params = std::move(*decoded);
    const auto meta = message.find("meta");
    // Equal sides mean a refusal. Initialize with meta gives true == true, and getState without
    // meta gives false == false. What passes is meta on other methods and no meta on initialize,
    // and parse_message relies on this when it dereferences the metadata.
    if ((meta != message.end()) == (method == CompanionMethod::Initialize)) return std::nullopt;
    if (meta != message.end()) {
        auto read = read_document<CompanionReplayMetadata>(*meta);
        if (!read) return std::nullopt;
        request.meta = std::move(*read);
    }
    return request;
}

bool text_without_controls(std::string_view text, std::size_t max_bytes) {
    // The limit is inclusive: with a maximum of 512, a text of 512 bytes passes and one of 513
    // does not. An empty text passes too, so a caller that needs content must test for it.
    return text.size() <= max_bytes && !support::contains_control_character(text);
}

std::optional<CompanionErrorKind> calendar_context_check(const CompanionSession& session,
                                                         const CompanionCalendarRecordingContext& context) {
    // Tested before the contents, so a client without the capability gets UnsupportedCapability
    // even when the context is malformed as well.
    if (!has_capability(session.capabilities, CompanionCapability::RecordingCalendarContextV1)) {
        return CompanionErrorKind::UnsupportedCapability;
    }
    // The event id must hold more than white space, while the title may be empty. The start must
    // parse as an RFC 3339 date-time, and its length is tested before the parser sees it.
    const bool valid = is_account_scope_fingerprint(context.account_scope_fingerprint) &&
                       !support::trim_unicode_white_space(context.event_id).empty() &&
                       text_without_controls(context.event_id, kMaxContextTextBytes) &&
                       text_without_controls(context.title, kMaxContextTextBytes) &&
                       context.occurrence_start.size() <= kMaxOccurrenceStartBytes &&
                       rfc3339::parse_date_time(context.occurrence_start).has_value() &&
                       !support::contains_control_character(context.occurrence_start);
    if (!valid) return CompanionErrorKind::InvalidArguments;
    return std::nullopt;
}

// The checks of step 12, for the methods that have any.
std::optional<CompanionErrorKind> method_check(const CompanionControlOffer& offer, const CompanionSession& session,
                                               const CompanionRequest& request) {
    const auto& params = request.params;
    switch (request.method) {
        case CompanionMethod::StartRecording: {
            const auto& start = std::get<CompanionStartParams>(params);
            // A start without a calendar context has nothing further to check and does not need
            // the calendar capability.
            if (start.calendar_context) return calendar_context_check(session, *start.calendar_context);
            return std::nullopt;
        }
        case CompanionMethod::SetClientContext: {
            const auto& version = std::get<CompanionClientContextParams>(params).vexil_app_version;
            // The length is tested first, so an overlong text never reaches the version parser.
            if (version.size() > kMaxVexilAppVersionBytes || !support::parse_semantic_version(version)) {
                return CompanionErrorKind::InvalidArguments;
            }
            return std::nullopt;
        }
        case CompanionMethod::GetUploads: {
            const auto& uploads = std::get<CompanionGetUploadsParams>(params);
            // Integers above kMaxSafeInteger are refused, the same bound that applies to the
            // sequence number and issue time in the metadata.
            if (!is_account_scope_fingerprint(uploads.account_scope_fingerprint) || uploads.offset > kMaxSafeInteger) {
                return CompanionErrorKind::InvalidArguments;
            }
            return std::nullopt;
        }
        case CompanionMethod::RetryUpload: {
            const auto& retry = std::get<CompanionRetryUploadParams>(params);
            // Only the form of the two values is checked here, not whether such a recording
            // exists.
            if (!is_account_scope_fingerprint(retry.account_scope_fingerprint) ||
                !is_recording_id(retry.recording_id)) {
                return CompanionErrorKind::InvalidArguments;
            }
            return std::nullopt;
        }
        case CompanionMethod::UpdateSettings: {
            const auto& changes = std::get<CompanionUpdateSettingsParams>(params).changes;
            // Pairs the presence of each change with the capability it needs. A request that sets
            // only the sound effects skips the first two rows and needs just
            // SettingsSoundEffectsV1.
            const std::pair<bool, CompanionCapability> fields[] = {
                {changes.calendar_reminders_enabled.has_value(), CompanionCapability::SettingsRemindersV1},
                {changes.meeting_detection_enabled.has_value(), CompanionCapability::SettingsMeetingDetectionV1},
                {changes.sound_effects_enabled.has_value(), CompanionCapability::SettingsSoundEffectsV1}};
            bool any = false;
            for (const auto& [present, capability] : fields) {
                if (!present) continue;
                any = true;
                // One change without its capability refuses the whole request, so no part of an
                // update goes through on its own.
                if (!has_capability(session.capabilities, capability)) return CompanionErrorKind::UnsupportedCapability;
            }
            // An update that sets none of the three fields is refused as well, with the same error
            // kind as a missing capability.
            if (!any) return CompanionErrorKind::UnsupportedCapability;
            return std::nullopt;
        }
        case CompanionMethod::QuitForUpdate: {
            const auto& quit = std::get<CompanionQuitForUpdateParams>(params);
            // Only the bootstrap recovery reason needs this extra capability; the one for the
            // method itself was checked in step 11.
            if (quit.reason == CompanionQuitForUpdateReason::BootstrapRecovery &&
                !has_capability(session.capabilities, CompanionCapability::LifecycleBootstrapRecoveryV1)) {
                return CompanionErrorKind::UnsupportedCapability;
            }
            // The epoch inside the params is separate from the one in the metadata, and both must
            // match the offer. This ties the quit to the owner the client believes it is talking
            // to.
            if (quit.expected_owner_epoch != offer.owner_epoch) return CompanionErrorKind::OwnerChanged;
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// Compares every pair, so the cost grows with the square of the length: 4 names need up to 6
// comparisons. initialize tests the length against kMaxCapabilities first, which keeps this
// bounded.
bool has_duplicates(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return true;
        }
    }
    return false;
}

nlohmann::json notification_message(CompanionNotificationMethod method, nlohmann::json params) {
    // A JSON-RPC notification carries no id, which tells the receiver that no answer is expected.
    return {{"jsonrpc", "2.0"}, {"method", std::string(notification_row(method).name)}, {"params", std::move(params)}};
}

}  // namespace

std::string_view word(CompanionWorkspaceResource value) noexcept { return kWorkspaceResources.word(value); }

nlohmann::json write_params(const CompanionParams& params) {
    // The alternative held by the variant selects the write_json overload, so a new params type
    // needs an overload of its own before this compiles.
    return std::visit([](const auto& document) { return write_json(document); }, params);
}

nlohmann::json write_json(const CompanionRequest& request) {
    nlohmann::json out = {{"id", request.id},
                          {"jsonrpc", request.jsonrpc},
                          {"method", std::string(method_name(request.method))},
                          {"params", write_params(request.params)}};
    // meta is left out, not written as null, when absent. decode_request counts a present key of
    // any value as metadata and would refuse an initialize request that had one.
    if (request.meta) out["meta"] = write_json(*request.meta);
    return out;
}

// For callers that do not yet know whether the message fits a frame; it encodes the message once
// to find out.
ParseOutcome read_message(const nlohmann::json& message) {
    return read_message(message, encode_frame(message).has_value());
}

ParseOutcome read_message(const nlohmann::json& message, bool framable) {
    // framable must be the true result of encoding this very message. Builds with assertions
    // encode again to verify it, while builds with NDEBUG rely on the caller and skip that work.
    assert(framable == encode_frame(message).has_value());
    // 1-5: without a framable object holding a string token id, a string
    // method and "jsonrpc" "2.0" there is nothing to answer.
    if (!framable) return NotARequest{};
    if (!message.is_object()) return NotARequest{};
    const nlohmann::json* id = nullptr;
    const nlohmann::json* method_name_value = nullptr;
    const nlohmann::json* jsonrpc = nullptr;
    // The id comes first because a refusal has to name it. A message without a usable id gets
    // NotARequest and never a ProtocolError, since there would be nothing to address the answer
    // to.
    if (!is_string_member(message, "id", id) || !is_token(id->get_ref<const std::string&>())) return NotARequest{};
    if (!is_string_member(message, "method", method_name_value)) return NotARequest{};
    if (!is_string_member(message, "jsonrpc", jsonrpc) || *jsonrpc != "2.0") return NotARequest{};
    // Refers to the string inside message, which outlives this call. From here on a failure can be
    // answered, so it becomes a ProtocolError with this id.
    const std::string& request_id = id->get_ref<const std::string&>();
    const auto refuse = [&](CompanionErrorKind kind) { return ParseOutcome(ProtocolError{request_id, kind}); };

    // 6
    const auto method = find_method(method_name_value->get_ref<const std::string&>());
    // An unknown method name counts as a missing capability, not as bad arguments.
    if (!method) return refuse(CompanionErrorKind::UnsupportedCapability);
    // 7
    auto request = decode_request(message, *method);
    if (!request) return refuse(CompanionErrorKind::InvalidArguments);

    ParsedRequest parsed;
    parsed.id = request_id;
    parsed.method = *method;
    // The metadata is copied out before the request is moved into parsed at the end; after that
    // move, request->meta could no longer be relied on.
    parsed.meta = request->meta;
    // The whole message is kept beside the decoded form because replay_key passes it on when it
    // builds the key.
    parsed.message = message;
    parsed.replay_kind = replay_kind(*method);
    parsed.request = std::move(*request);
    return parsed;
}

ParseOutcome parse_message(const CompanionControlOffer& offer, const CompanionSession& session, ParseOutcome reading,
                           std::uint64_t now_millis) {
    auto* read = std::get_if<ParsedRequest>(&reading);
    // NotARequest and errors found while reading pass through unchanged, so callers can hand over
    // any outcome of read_message.
    if (read == nullptr) return reading;
    // parsed refers into reading, so returning reading at the end returns this same request.
    ParsedRequest& parsed = *read;
    const auto refuse = [&](CompanionErrorKind kind) { return ParseOutcome(ProtocolError{parsed.id, kind}); };
    // 8
    const SessionState wanted =
        parsed.method == CompanionMethod::Initialize ? SessionState::Fresh : SessionState::Negotiated;
    // Initialize is accepted only on a Fresh session and the other methods only on a Negotiated
    // one. While a session is Initializing or Failed, every method is refused, including a second
    // initialize.
    if (session.state != wanted) return refuse(CompanionErrorKind::UnsupportedProtocol);
    // 9
    if (parsed.method != CompanionMethod::Initialize) {
        // 10
        const CompanionReplayMetadata& meta = *parsed.meta;
        // The metadata must name both the current owner epoch and the client that initialized this
        // session. A client still using an earlier epoch gets OwnerChanged here, before its
        // arguments are looked at further.
        if (!is_token(meta.client_id) || meta.owner_epoch != offer.owner_epoch || meta.client_id != session.client_id) {
            return refuse(CompanionErrorKind::OwnerChanged);
        }
        // Zero is refused along with values above kMaxSafeInteger, for the sequence number as well
        // as for the issue time.
        const auto safe = [](std::uint64_t value) { return value >= 1 && value <= kMaxSafeInteger; };
        if (!safe(meta.sequence) || !safe(meta.issued_at_millis)) return refuse(CompanionErrorKind::InvalidArguments);
        // The bound is inclusive: a distance of exactly kReplayWindowMillis still passes, and one
        // millisecond more is refused.
        if (distance(meta.issued_at_millis, now_millis) > kReplayWindowMillis) {
            return refuse(CompanionErrorKind::InvalidArguments);
        }
        // 11
        const auto& required = method_row(parsed.method).required_capability;
        // A row without a required capability skips this test. Initialize is the only such row,
        // and it never enters this block.
        if (required && !has_capability(session.capabilities, *required)) {
            return refuse(CompanionErrorKind::UnsupportedCapability);
        }
        // 12
        if (const auto kind = method_check(offer, session, parsed.request)) return refuse(*kind);
    }
    // 13
    return reading;
}

ParseOutcome parse_message(const CompanionControlOffer& offer, const CompanionSession& session,
                           const nlohmann::json& message, std::uint64_t now_millis) {
    return parse_message(offer, session, read_message(message), now_millis);
}

// Checks the client's offer of terms, settles the common capabilities and returns the result to
// send. The session is changed only after the checks have passed, so NotFresh, Unacceptable and
// InconsistentState leave it as it was. On success the caller must report through
// note_initialize_answer whether the answer was written, or the session stays Initializing and
// accepts no requests.
std::expected<nlohmann::json, SessionError> initialize(const CompanionControlOffer& offer, CompanionSession& session,
                                                       const CompanionInitializeParams& params,
                                                       const CompanionState& state) {
    if (session.state != SessionState::Fresh) return std::unexpected(SessionError::NotFresh);
    const auto& client = params.client;
    // The order matters at the end: the count of requested capabilities is limited before
    // has_duplicates compares them pairwise.
    if (params.protocol_version != kProtocolVersion || client.kind != kClientKind || !is_token(client.id) ||
        client.version.empty() || client.version.size() > kMaxClientVersionBytes ||
        params.requested_capabilities.size() > kMaxCapabilities || has_duplicates(params.requested_capabilities)) {
        return std::unexpected(SessionError::Unacceptable);
    }
    if (!state_consistent(state)) return std::unexpected(SessionError::InconsistentState);

    CompanionCapabilities negotiated;
    std::vector<std::string> names;
    // Walking the offer, not the request, fixes the order and ignores names this side does not
    // offer. An offer of recording.control.v2, home.snapshot.v1 and settings.v2, met by a request
    // for settings.v2, an unknown name and recording.control.v2, gives recording.control.v2 and
    // then settings.v2.
    for (const CompanionCapability capability : offer.capabilities) {
        const std::string_view name = word(capability);
        const auto& requested = params.requested_capabilities;
        if (std::find(requested.begin(), requested.end(), name) == requested.end()) continue;
        negotiated.push_back(capability);
        names.emplace_back(name);
    }
    // Recording control is the minimum: without it in common there is no session, whatever else
    // matches.
    if (!has_capability(negotiated, CompanionCapability::RecordingControlV2)) {
        return std::unexpected(SessionError::Unacceptable);
    }

    CompanionInitializeResult result;
    result.protocol_version = kProtocolVersion;
    result.owner_epoch = offer.owner_epoch;
    result.companion_version = offer.companion_version;
    result.capabilities = std::move(names);
    // The state is filtered to the negotiated capabilities. This has to happen before negotiated
    // is moved into the session below.
    result.state = filter_state(state, negotiated);

    session.client_id = client.id;
    session.capabilities = std::move(negotiated);
    const auto version = support::parse_semantic_version(client.version);
    // A client version that does not parse is not an error; the session then simply has no client
    // version. One that parses is stored in the form to_string gives it, not as the client wrote
    // it.
    session.client_version = version ? std::optional<std::string>(support::to_string(*version)) : std::nullopt;
    session.state = SessionState::Initializing;

    nlohmann::json written = write_json(result);
    // Here the session is already Initializing, so after Unwritable it cannot be initialized
    // again. note_initialize_answer with written = false takes it to Failed.
    if (!support::dump_compact(written)) return std::unexpected(SessionError::Unwritable);
    return written;
}

std::expected<void, SessionError> note_initialize_answer(CompanionSession& session, bool written) {
    if (session.state != SessionState::Initializing) return std::unexpected(SessionError::NotInitializing);
    // The session opens only once the answer has been written, so no later request is accepted on
    // terms the client was never sent. Nothing in this code leads out of Failed.
    session.state = written ? SessionState::Negotiated : SessionState::Failed;
    return {};
}

std::expected<nlohmann::json, SessionError> success_response(const CompanionControlOffer& offer,
                                                             const ParsedRequest& request,
                                                             const nlohmann::json& result) {
    nlohmann::json answer = {{"id", request.id}, {"jsonrpc", "2.0"}, {"result", result}};
    // The result is held to the rules a receiver would apply. The offer is needed because an
    // accepted quit must carry its owner epoch.
    if (!answer_acceptable(answer, request, offer)) return std::unexpected(SessionError::AnswerUnacceptable);
    // Content is checked before size, so a result that fails both is reported as
    // AnswerUnacceptable.
    if (!fits_frame(answer)) return std::unexpected(SessionError::DoesNotFitFrame);
    return answer;
}

std::expected<nlohmann::json, SessionError> error_response(std::string_view request_id, CompanionErrorKind kind) {
    if (!is_token(request_id)) return std::unexpected(SessionError::InvalidRequestId);
    // The doubled braces around "kind" make data an object with one member; a single pair would
    // produce the array ["kind", ...]. answer_acceptable demands an object there.
    nlohmann::json answer = {{"error",
                              {{"code", kErrorCode},
                               {"data", {{"kind", std::string(word(kind))}}},
                               {"message", std::string(error_message(kind))}}},
                             {"id", std::string(request_id)},
                             {"jsonrpc", "2.0"}};
    if (!fits_frame(answer)) return std::unexpected(SessionError::DoesNotFitFrame);
    return answer;
}

// Encodes the message in full just to learn whether it can be framed; the encoded bytes are
// discarded.
bool fits_frame(const nlohmann::json& message) { return encode_frame(message).has_value(); }

// Tells whether the parts of a state can be true together. Rules that hold in any phase come
// first, then the switch adds those of the current phase. It guards states in both directions:
// those decoded from a result and those about to be sent by initialize or notification.
bool state_consistent(const CompanionState& state) {
    const auto& p = state.recording;
    const bool start = p.controls.start.enabled;
    const bool stop = p.controls.stop.enabled;
    const bool replacement = state.lifecycle.replacement.allowed;
    if (state.revision > kMaxSafeInteger) return false;
    if (state.account_scope_fingerprint && !is_account_scope_fingerprint(*state.account_scope_fingerprint)) {
        return false;
    }
    // Start may be enabled only if the policy finds a capture plan for the two audio sources. A
    // state that carries no audio sources is not held to this.
    if (start && p.audio_sources &&
        !audio_sources::evaluate_policy(p.audio_sources->microphone, p.audio_sources->system_audio).capture_plan) {
        return false;
    }
    // Bootstrap recovery fits only a state at rest: phase Unavailable, no session, neither control
    // enabled, nothing capturing in the summary and no replacement allowed. A missing summary is
    // accepted.
    if (state.lifecycle.bootstrap_recovery &&
        (p.phase != CompanionRecordingPhase::Unavailable || p.session || start || stop ||
         (state.recording_summary && state.recording_summary->capturing != 0) || replacement)) {
        return false;
    }
    // Stop needs a session to act on. Of the phases below, this matters for Stopping, where stop
    // may be either on or off.
    if (stop && !p.session) return false;
    // Where a session is present, in whichever phase, it needs a token id and a start time that is
    // not empty; the time's format is not checked here.
    if (p.session && (!is_token(p.session->id) || p.session->started_at.empty())) return false;
    // Replacement is possible only in Idle. A state in phase Recording with a session, start off
    // and stop on is consistent, but turns inconsistent as soon as replacement is allowed.
    switch (p.phase) {
        case CompanionRecordingPhase::Idle: return !p.session && !stop;
        // A session may be present or absent while starting, so it is not tested.
        case CompanionRecordingPhase::Starting: return !start && !stop && !replacement;
        case CompanionRecordingPhase::Recording: return p.session && !start && stop && !replacement;
        case CompanionRecordingPhase::Stopping: return p.session && !start && !replacement;
        case CompanionRecordingPhase::Unavailable: return !p.session && !start && !stop && !replacement;
    }
    // Reached only for a phase value outside the five cases.
    return false;
}

std::expected<nlohmann::json, SessionError> notification(const CompanionSession& session,
                                                         const CompanionNotification& value) {
    // 1: the content must keep its rule, whoever receives it.
    CompanionNotificationMethod method = CompanionNotificationMethod::StateChanged;
    // This chain sets method along with the content check, and the later steps depend on it for
    // the capability and the name.
    if (const auto* state = std::get_if<CompanionState>(&value)) {
        if (!state_consistent(*state)) return std::unexpected(SessionError::InvalidNotification);
    } else if (const auto* completion = std::get_if<CompanionRecordingCompletion>(&value)) {
        method = CompanionNotificationMethod::RecordingCompleted;
        // Only a saved recording is announced; another outcome makes the notification invalid.
        if (completion->outcome != "saved" || !is_token(completion->session_id)) {
            return std::unexpected(SessionError::InvalidNotification);
        }
    } else {
        method = CompanionNotificationMethod::WorkspaceChanged;
        if (!is_account_scope_fingerprint(std::get<CompanionWorkspaceChanged>(value).account_scope_fingerprint)) {
            return std::unexpected(SessionError::InvalidNotification);
        }
    }
    // 2: only a negotiated session with the notification's capability receives it.
    if (session.state != SessionState::Negotiated ||
        !has_capability(session.capabilities, notification_row(method).required_capability)) {
        // Returned both for a session that is not negotiated and for one that lacks the
        // capability, so the caller cannot tell the two apart by the error.
        return std::unexpected(SessionError::NotNegotiated);
    }
    // 3
    nlohmann::json params;
    if (const auto* state = std::get_if<CompanionState>(&value)) {
        // The full state was checked above, and the client receives only what its capabilities
        // cover. Filtering comes last so that the rules are applied to the complete state.
        params = write_json(filter_state(*state, session.capabilities));
    } else if (const auto* completion = std::get_if<CompanionRecordingCompletion>(&value)) {
        params = write_json(*completion);
    } else {
        const auto& workspace = std::get<CompanionWorkspaceChanged>(value);
        params = {{"resource", std::string(word(workspace.resource))},
                  {"accountScopeFingerprint", workspace.account_scope_fingerprint}};
    }
    // 4
    nlohmann::json message = notification_message(method, std::move(params));
    // Even valid content can be too large for a frame; the notification is then refused as a
    // whole, not shortened.
    if (!fits_frame(message)) return std::unexpected(SessionError::DoesNotFitFrame);
    return message;
}

std::expected<nlohmann::json, SessionError> state_changed_notification(const CompanionSession& session,
                                                                       const CompanionState& state) {
    return notification(session, CompanionNotification(state));
}

std::expected<nlohmann::json, SessionError> recording_completed_notification(const CompanionSession& session,
                                                                             std::string_view session_id) {
    // The outcome is fixed to "saved", so the only content error left is a session id that is not
    // a token.
    return notification(session, CompanionNotification(CompanionRecordingCompletion{std::string(session_id), "saved"}));
}

std::optional<recording_control_stream_replay::ReplayKey> replay_key(std::uint32_t peer_process_id,
                                                                     const ParsedRequest& request) {
    // A request without metadata, which after read_message means initialize, has no client id or
    // sequence and therefore no replay key.
    if (!request.meta) return std::nullopt;
    return recording_control_stream_replay::make_replay_key(peer_process_id, request.meta->client_id, request.id,
                                                            request.message, request.meta->sequence,
                                                            request.meta->issued_at_millis, request.method);
}

// Rebuilds the key from the peer and the request, so both must be the ones the entry was made
// with. Returns false when the request has no key, and otherwise whatever the cache reports.
bool release_replay_entry(recording_control_stream_replay::ControlReplayCache& cache, std::uint32_t peer_process_id,
                          const ParsedRequest& request) {
    const auto key = replay_key(peer_process_id, request);
    return key && cache.release(*key);
}

}  // namespace norvalis::domain::companion_control_v2_session
