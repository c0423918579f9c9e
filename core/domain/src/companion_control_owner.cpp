/*
 * Holds one companion owner's connections, client contexts, claims and replay cache, and turns
 * each operation into an answer or a typed error. Bytes pushed for a connection become messages. A
 * handshake runs through initialize and finish_initialize, and another request goes to begin,
 * which either answers it or opens a claim that complete, complete_error or abort ends. An
 * accepted quit for update keeps its claim until mark_update with finalize_update, or
 * cancel_update, settles it. prepare_operation needs no owner, so reading, hashing and text
 * writing can happen before the owner's lock is taken, and the overload taking a PreparedOperation
 * uses what it left.
 */
#include "norvalis/domain/companion_control_owner.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "norvalis/domain/companion_document.hpp"
#include "norvalis/domain/companion_results.hpp"
#include "norvalis/domain/companion_uploads.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_owner {

namespace {

namespace session = companion_control_v2_session;
namespace replay = recording_control_stream_replay;
using nlohmann::json;
using session::CompanionCapability;
using session::CompanionMethod;
using session::CompanionState;
using Kind = OwnerErrorKind;

std::unexpected<OwnerError> fail(Kind kind) { return std::unexpected(OwnerError{kind, std::nullopt}); }

// The code is kept as a bare byte that does not say which enumeration it came from.
// InvalidArgument, for one, carries codes from the health support, health commit and bootstrap
// recovery calls alike, so a reader needs the operation as well as the kind to interpret it.
template <class Code>
std::unexpected<OwnerError> fail(Kind kind, Code code) {
    return std::unexpected(OwnerError{kind, static_cast<std::uint8_t>(code)});
}

// Hands out the next identifier of a space that starts at 1; once the
// largest value was handed out the space is exhausted (0).
std::uint64_t take_next(std::uint64_t& next) {
    const std::uint64_t id = next;
    // Zero is the mark of exhaustion, so the largest value is still handed out and leaves 0
    // behind. A call made with next at 0 would return 0 and set next to 1, starting the space over
    // and repeating identifiers. Callers therefore test for 0 before they take one.
    next = id == std::numeric_limits<std::uint64_t>::max() ? 0 : id + 1;
    return id;
}

// The offer as decoded, with capabilities still as words. Nothing here has been checked for
// length, duplicates or known names; read_offer does that before it builds a
// CompanionControlOffer.
struct RawOffer {
    std::string owner_epoch;
    std::string companion_version;
    std::vector<std::string> capabilities;
};

const support::Decoder<RawOffer>& offer_decoder() {
    // Built on the first call and shared by later ones. The language makes the initialisation of a
    // local static happen once even when several threads arrive together, and the returned
    // reference stays valid for later calls.
    static const support::Decoder<RawOffer> decoder = support::RecordDecoder<RawOffer>("CompanionControlOffer")
                                                          .field("ownerEpoch", &RawOffer::owner_epoch)
                                                          .field("companionVersion", &RawOffer::companion_version)
                                                          .field("capabilities", &RawOffer::capabilities);
    return decoder;
}

// The method table decides this by the name of the result schema, so a method whose row says
// CompanionState takes the state path in both complete and refresh_answer. StopRecording has a
// branch of its own in both, because its state sits inside a larger result.
bool returns_state(CompanionMethod method) { return session::method_row(method).result_schema == "CompanionState"; }

// The account a request names, for the methods whose account is checked at admission.
std::optional<std::string_view> checked_account(const session::ParsedRequest& request) {
    // Each std::get below relies on the parser having paired the method with its own params type;
    // a mismatch would throw. The view returned points into the request, so it must be used before
    // the request is moved or destroyed.
    const auto& params = request.request.params;
    switch (request.method) {
        case CompanionMethod::RetryUpload:
            return std::get<session::CompanionRetryUploadParams>(params).account_scope_fingerprint;
        case CompanionMethod::GetSettings:
            return std::get<session::CompanionAccountScopeParams>(params).account_scope_fingerprint;
        case CompanionMethod::UpdateSettings:
            return std::get<session::CompanionUpdateSettingsParams>(params).account_scope_fingerprint;
        case CompanionMethod::GetHomeSnapshot:
            return std::get<session::CompanionGetHomeSnapshotParams>(params).account_scope_fingerprint;
        case CompanionMethod::StartRecording: {
            // A start names an account only through its calendar context. Without one there is
            // nothing to compare, and begin skips the account check for it.
            const auto& start = std::get<session::CompanionStartParams>(params);
            if (start.calendar_context) return start.calendar_context->account_scope_fingerprint;
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// What a client without the error capabilities may see of an uploads page;
// false when it may not see the page at all.
bool filter_uploads(session::CompanionUploadsResult& result, std::span<const CompanionCapability> capabilities) {
    using Category = session::CompanionUploadFailureCategory;
    // The two capabilities are judged separately. A client holding only the encryption one sees
    // EncryptionKeyMissing as it is but gets DatabaseTooNew as Internal; a client holding only the
    // database one gets the reverse.
    const bool encryption = session::has_capability(capabilities, CompanionCapability::RecordingEncryptionErrorsV1);
    const bool database = session::has_capability(capabilities, CompanionCapability::RecordingDatabaseVersionErrorsV1);
    auto& queue = result.queue;
    // A history failure withholds the whole page from a client without the encryption capability,
    // whatever the failure's category. Both callers then answer with a RecordingUnavailable error
    // in place of the page.
    if (queue.history_failure && !encryption) return false;
    auto generalise = [&](std::optional<session::CompanionUploadFailure>& failure) {
        if (!failure) return;
        if (failure->category == Category::DatabaseTooNew && !database) failure->category = Category::Internal;
        if ((failure->category == Category::EncryptionKeyMissing || failure->category == Category::DecryptionFailed) &&
            !encryption) {
            failure->category = Category::Internal;
        }
    };
    // A history failure that gets this far belongs to a client with the encryption capability,
    // because the early return took the others. Only the database rule can still change its
    // category.
    generalise(queue.history_failure);
    for (auto& item : queue.items) {
        generalise(item.failure);
        // This goes for items without a failure too: the member itself depends on the capability,
        // not on the category.
        if (!encryption) item.memory_only.reset();
    }
    return true;
}

json names(std::span<const CompanionCapability> capabilities) {
    // Starting from an explicit array makes an empty list come out as [] and not as null. The
    // words keep the order in which the capabilities are held.
    json out = json::array();
    for (auto capability : capabilities) out.push_back(std::string(session::word(capability)));
    return out;
}

std::expected<CompanionState, OwnerError> project(const CompanionNativeStateFacts& facts) {
    auto state = session::project_state(facts);
    // The projection's own reason is dropped here; callers get InvalidArgument without a code.
    if (!state) return fail(Kind::InvalidArgument);
    return std::move(*state);
}

// The eligibility cache the facts carry, read by the boundary's rules.
std::expected<std::optional<CompanionEligibilityCache>, OwnerError> facts_cache(
    const CompanionNativeStateFacts& facts) {
    // Two layers of absence are kept apart: facts without a cache succeed with an empty optional,
    // while a cache that is present but cannot be read is an error. Folding them together would
    // let a bad cache pass for a missing one.
    if (!facts.norvalis_eligibility_cache) return std::optional<CompanionEligibilityCache>();
    auto cache = companion_eligibility::read_eligibility_cache(*facts.norvalis_eligibility_cache);
    if (!cache) return fail(Kind::InvalidArgument);
    return std::optional<CompanionEligibilityCache>(std::move(*cache));
}

// The facts projected, with the eligibility decided for `client`.
std::expected<CompanionState, OwnerError> decided_state(
    const CompanionNativeStateFacts& facts, const std::optional<session::CompanionEligibilityClient>& client) {
    auto state = project(facts);
    if (!state) return state;
    auto cache = facts_cache(facts);
    if (!cache) return std::unexpected(cache.error());
    // The decision is made against the account in the projected state, so the projection has to
    // come first. An eligibility the projection may have set is replaced, and an empty client is
    // passed on as it is.
    state->norvalis_eligibility = companion_eligibility::decide(*cache, state->account_scope_fingerprint, client);
    return state;
}

// The state `projected_text` wrote last on this thread, with its text. A
// caller projects and then completes with the text as it stands on its own
// thread (a companion's getState), so a completion carrying that text holds
// this state, and it is not read out of the text once more; nor are its
// member texts written again for each such completion, once written for
// the first.
struct WrittenProjection {
    // Serves as the key: a completion is matched to this projection by comparing its whole text
    // with this one.
    std::string text;
    CompanionState state;
    // Empty until result_member_texts first needs them for this projection. A new projection
    // replaces the whole record, so texts of an older state cannot linger beside a newer one.
    std::optional<session::CompanionStateMemberTexts> member_texts;
};
// One slot for each thread, so it needs no lock. A completion handled on another thread, or after
// a second projection on this one, finds no match and has its text decoded in the ordinary way.
thread_local std::optional<WrittenProjection> last_written_projection;

// A projection's answer as its compact text: the state written straight to
// text, as a dump of its value would write it, without building the value.
// Nothing when the projection fails or the text is not one a dump would
// write (a string that is not UTF-8): the value's way answers those.
std::optional<std::string> projected_text(const operation::ProjectState& op) {
    auto state = session::project_state(op.state);
    if (!state) return std::nullopt;
    auto text = session::write_text(*state);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    assert(support::dump_compact(session::write_json(*state)) == text);
    // The text is copied because it is also the return value, while the state is moved and must
    // not be read after this line. The failures above return before it, so they leave the previous
    // projection in place.
    last_written_projection = WrittenProjection{text, std::move(*state), std::nullopt};
    return text;
}

// The success answer carrying a state the owner has just read under its
// strict rules: what `success_response` checks, without reading the state
// once more, written straight into the text that the replay cache stores and
// the caller is answered. The shape is checked on the answer with an empty
// result: a state is an object, whatever it holds, and holds no fraction.
// `ahead`, `ahead_texts`: a state whose member texts were written
// beforehand (outside the owner's lock), if one was; the members `state`
// shares with it are not written again.
std::expected<std::string, session::SessionError> state_answer(const session::ParsedRequest& request,
                                                               const CompanionState& state, const CompanionState* ahead,
                                                               const session::CompanionStateMemberTexts* ahead_texts) {
    // Checked before anything is written: an inconsistent state gives AnswerUnacceptable, whereas
    // an id or text that cannot be sent gives DoesNotFitFrame.
    if (!session::state_consistent(state)) return std::unexpected(session::SessionError::AnswerUnacceptable);
    // Of a response holding a result, the shape check looks at the id alone:
    // a string of 1 to 256 bytes.
    const bool id_fits = !request.id.empty() && request.id.size() <= 256;
    assert(id_fits == recording_control_stream_framing::check_message(
                          json{{"id", request.id}, {"jsonrpc", "2.0"}, {"result", json::object()}})
                          .has_value());
    if (!id_fits) return std::unexpected(session::SessionError::DoesNotFitFrame);
    // The id comes from the client and may hold quotes or control characters, so it is quoted and
    // escaped, unlike the fixed parts around it.
    const std::string id = support::json_quote(request.id);
    // The shorter way needs both the earlier state and its texts. With either one missing, all
    // members of the state are written afresh and the outcome is the same text.
    const std::string result =
        ahead && ahead_texts ? session::write_text(state, *ahead, *ahead_texts) : session::write_text(state);
    // The members stand in ascending key order, id, jsonrpc, result, because a dump of the same
    // value sorts them so. Another order would make the stored text differ from what the value's
    // path produces.
    constexpr std::string_view kHead = R"({"id":)";
    constexpr std::string_view kMiddle = R"(,"jsonrpc":"2.0","result":)";
    // Written into one buffer of the answer's size: a state is the most of it.
    std::string text;
    // The final 1 is for the closing brace. With the id a, which quotes to 3 bytes, and a state
    // text of 1000 bytes, this reserves 6 + 3 + 26 + 1000 + 1 = 1036 bytes, exactly what is
    // appended below.
    text.reserve(kHead.size() + id.size() + kMiddle.size() + result.size() + 1);
    text.append(kHead).append(id).append(kMiddle).append(result);
    text += '}';
    // The limit applies to the whole body, envelope included, so a state that fits by itself can
    // still be refused here. The UTF-8 check covers both the id and the strings inside the state.
    if (text.size() > recording_control_stream_framing::kMaxFrameBody || !support::is_valid_utf8(text)) {
        return std::unexpected(session::SessionError::DoesNotFitFrame);
    }
    assert(support::dump_compact(
               json{{"id", request.id}, {"jsonrpc", "2.0"}, {"result", session::write_json(state)}}) == text);
    return text;
}

// The completion's answer {"response", "updateStaged": false} around the
// response's compact text, as a dump of that value would write it.
std::string completed_text(std::string_view response_text) {
    constexpr std::string_view kHead = R"({"response":)";
    constexpr std::string_view kTail = R"(,"updateStaged":false})";
    std::string out;
    out.reserve(kHead.size() + response_text.size() + kTail.size());
    // The response is inserted as it stands, without being parsed, so it must already be one
    // compact JSON value. state_answer's result meets that.
    out.append(kHead).append(response_text).append(kTail);
    return out;
}

// The answer admitting a request.
json admitted_value(std::uint64_t claim_id, const session::ParsedRequest& request, bool partial_sources) {
    // The order of members here does not matter to the output, since the value sorts its keys.
    // admitted_text writes them by hand and has to follow that sorted order.
    return json{{"disposition", "admitted"},
                {"claimId", claim_id},
                {"requestId", request.id},
                {"method", std::string(session::method_name(request.method))},
                {"params", session::write_params(request.request.params)},
                {"allowsPartialAudioSources", partial_sources}};
}

// The same answer as its compact text, around the params written beforehand
// (outside the owner's lock): only the claim and the flag are the owner's.
std::string admitted_text(std::uint64_t claim_id, const session::ParsedRequest& request, std::string_view params_text,
                          bool partial_sources) {
    // Method names are plain ASCII: quoted, they are written as they stand.
    const auto method = session::method_name(request.method);
    assert(support::json_quote(method) == "\"" + std::string(method) + "\"");
    // The first member is a flag with two possible values, so the opening is picked whole. For
    // claim 7 without partial sources the text begins
    // {"allowsPartialAudioSources":false,"claimId":7,"disposition":"admitted". A member added to
    // admitted_value must be added here at its sorted place; begin compares the two in debug
    // builds.
    std::string text = partial_sources ? R"({"allowsPartialAudioSources":true,"claimId":)"
                                       : R"({"allowsPartialAudioSources":false,"claimId":)";
    text += std::to_string(claim_id);
    text += R"(,"disposition":"admitted","method":")";
    text += method;
    text += R"(","params":)";
    // Inserted unchecked: it must be the compact dump of this same request's params, as
    // prepare_operation writes it.
    text += params_text;
    text += R"(,"requestId":)";
    text += support::json_quote(request.id);
    text += '}';
    return text;
}

// The completion's result as a value: the one given, or the one its kept
// text reads as (that text is what a dump of the value writes, so it reads).
json built_result(const operation::Complete& op) {
    // When a kept text is present it takes precedence and op.result is not looked at. Callers that
    // want the value therefore go through here instead of reading op.result directly.
    if (!op.result_text) return op.result;
    auto value = support::parse_json(*op.result_text);
    assert(value && support::dump_compact(*value) == *op.result_text);
    return value ? std::move(*value) : json();
}

// The completion's result read as a companion state. A kept text is what the
// value's dump writes, and reading a document out of a value reads that
// dump: the state is read from the text as it stands.
support::DecodeResult<CompanionState> read_result_state(const operation::Complete& op) {
    if (!op.result_text) return session::read_document<CompanionState>(op.result);
    // The match is on the exact bytes. A text with the same meaning but other spacing or key order
    // misses and is decoded below, which costs time but gives the same state.
    if (last_written_projection && last_written_projection->text == *op.result_text) {
        assert(support::decode_json<CompanionState>(*op.result_text) ==
               support::DecodeResult<CompanionState>(last_written_projection->state));
        // Returned as a copy, so the projection stays available to further completions that carry
        // the same text.
        return last_written_projection->state;
    }
    auto state = support::decode_json<CompanionState>(*op.result_text);
#ifndef NDEBUG
    // Debug builds also read the state through the value and require the same outcome from both
    // ways, failure included. This guards the assumption that the kept text is exactly a dump of
    // the value.
    const auto general = session::read_document<CompanionState>(built_result(op));
    assert(state.has_value() == general.has_value() && (!state || *state == *general));
#endif
    return state;
}

// The member texts of a completion's state read by `read_result_state`: the
// ones kept with the projection it was read from, when it was, else written.
session::CompanionStateMemberTexts result_member_texts(const operation::Complete& op, const CompanionState& state) {
    if (op.result_text && last_written_projection && last_written_projection->text == *op.result_text) {
        assert(state == last_written_projection->state);
        // Taken by reference so that the first write stays in the thread's record. The next
        // completion with this text finds the member texts there, and the caller gets its own
        // copy.
        auto& kept = last_written_projection->member_texts;
        if (!kept) kept = session::write_member_texts(last_written_projection->state);
        return *kept;
    }
    return session::write_member_texts(state);
}

}  // namespace

json value_of(OwnerAnswer answer) {
    // json::parse throws on malformed text, so the string alternative has to hold one complete
    // JSON value.
    if (auto* text = std::get_if<std::string>(&answer)) return json::parse(*text);
    return std::move(std::get<json>(answer));
}

std::expected<json, OwnerError> value_of(std::expected<OwnerAnswer, OwnerError> answer) {
    if (!answer) return std::unexpected(answer.error());
    return value_of(std::move(*answer));
}

std::expected<CompanionControlOffer, OwnerError> read_offer(std::string_view text) {
    auto raw = support::decode_json(text, offer_decoder());
    if (!raw) return fail(Kind::InvalidInput);
    // Each check refuses the offer as a whole; no part of a bad offer is kept or repaired.
    if (!session::is_token(raw->owner_epoch)) return fail(Kind::InvalidInput);
    // The limit counts bytes, not characters: 1 to 64 are accepted, and a version with multi-byte
    // characters reaches the limit sooner.
    if (raw->companion_version.empty() || raw->companion_version.size() > 64) return fail(Kind::InvalidInput);
    if (raw->capabilities.empty() || raw->capabilities.size() > session::kMaxCapabilities) {
        return fail(Kind::InvalidInput);
    }
    CompanionControlOffer offer{std::move(raw->owner_epoch), std::move(raw->companion_version), {}};
    for (const auto& name : raw->capabilities) {
        auto capability = session::find_capability(name);
        // An unknown name is an error and not skipped, and so is a repeated one. The check runs
        // against the list built so far, so for two equal names the first is added and the second
        // refuses the offer.
        if (!capability || session::has_capability(offer.capabilities, *capability)) return fail(Kind::InvalidInput);
        offer.capabilities.push_back(*capability);
    }
    // Required whatever else is offered: a list of known, distinct capabilities without this one
    // is still refused.
    if (!session::has_capability(offer.capabilities, CompanionCapability::RecordingControlV2)) {
        return fail(Kind::InvalidInput);
    }
    return offer;
}

// health_ takes the epoch from offer_ and not from the parameter, which has been moved from by
// then. Members are initialised in the order the class declares them, so offer_ has to be declared
// before health_.
CompanionControlOwner::CompanionControlOwner(CompanionControlOffer offer)
    : offer_(std::move(offer)), health_(offer_.owner_epoch) {}

std::expected<CompanionControlOwner, OwnerError> CompanionControlOwner::open(std::string_view offer_text) {
    auto offer = read_offer(offer_text);
    if (!offer) return std::unexpected(offer.error());
    return CompanionControlOwner(std::move(*offer));
}

std::expected<std::vector<json>, OwnerError> CompanionControlOwner::push_bytes(std::uint64_t connection_id,
                                                                               std::span<const std::uint8_t> bytes) {
    // Without frames read ahead, the decoder reads the bytes itself.
    return push_bytes(connection_id, bytes, std::nullopt);
}

std::expected<std::vector<json>, OwnerError> CompanionControlOwner::push_bytes(
    std::uint64_t connection_id, std::span<const std::uint8_t> bytes, std::optional<std::vector<json>>&& read_ahead) {
    // An empty push is an error, not a no-op, and the size is judged before the connection is
    // looked up. A push over the limit therefore gives InvalidArgument even for an unknown
    // connection.
    if (bytes.empty() || bytes.size() > kMaxPushBytes) return fail(Kind::InvalidArgument);
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    // The decoder belongs to the connection and keeps its position between pushes, so bytes of one
    // connection must be pushed in the order they arrived. Frames read ahead are handed over to it
    // along with the bytes they came from.
    auto messages = recording_control_stream_framing::decode_frames(it->second.decoder, bytes, std::move(read_ahead));
    if (!messages) return fail(Kind::FrameError, messages.error());
    return std::move(*messages);
}

std::expected<bool, OwnerError> CompanionControlOwner::takes_whole_frames(std::uint64_t connection_id,
                                                                          std::span<const std::uint8_t> bytes) const {
    if (bytes.empty() || bytes.size() > kMaxPushBytes) return fail(Kind::InvalidArgument);
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    const auto& decoder = it->second.decoder;
    // Only a decoder at a frame boundary and in good order reads the bytes as they would read by
    // themselves. With a partial frame pending, the first bytes belong to that frame, and reading
    // them separately would give other messages.
    const bool takes = !decoder.poisoned() && !decoder.has_partial_frame();
#ifndef NDEBUG
    if (takes) {
        // The check works on a copy, since decoding would advance the connection's own decoder. It
        // also states the caller's duty: the bytes given must consist of whole frames, with
        // nothing left over.
        auto reading = decoder;
        const auto read = recording_control_stream_framing::decode_frames(reading, bytes);
        const auto whole = recording_control_stream_framing::read_whole_frames(bytes);
        assert(read && whole && *read == *whole && !reading.has_partial_frame() && !reading.poisoned());
    }
#endif
    return takes;
}

std::expected<std::vector<std::uint8_t>, OwnerError> CompanionControlOwner::encode_message(const json& message) const {
    auto frame = recording_control_stream_framing::encode_frame(message);
    if (!frame) return fail(Kind::FrameError, frame.error());
    return std::move(*frame);
}

std::expected<json, OwnerError> CompanionControlOwner::apply_operation(const CompanionOwnerOperation& operation) {
    // The branches are chosen at compile time from the type held. The last else takes whatever is
    // not named above it, so a new alternative needs its own branch or it goes to
    // workspace_changed_notification. Classify, begin and complete get nothing read ahead here,
    // and their answers are turned into values.
    return std::visit(
        [this](const auto& op) -> Result {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, operation::HealthCheckSupport>) return health_check_support(op);
            else if constexpr (std::is_same_v<T, operation::HealthCheck>) return health_check(op);
            else if constexpr (std::is_same_v<T, operation::HealthCheckCommit>) return health_check_commit(op);
            else if constexpr (std::is_same_v<T, operation::HealthCheckAbort>) return health_check_abort(op);
            else if constexpr (std::is_same_v<T, operation::BootstrapRecovery>) return bootstrap_recovery(op);
            else if constexpr (std::is_same_v<T, operation::OpenConnection>) return open_connection(op);
            else if constexpr (std::is_same_v<T, operation::CloseConnection>) return close_connection(op);
            else if constexpr (std::is_same_v<T, operation::ConnectionStatus>) return connection_status(op);
            else if constexpr (std::is_same_v<T, operation::ClientContext>) return client_context(op);
            else if constexpr (std::is_same_v<T, operation::RetireClientContexts>) return retire_client_contexts(op);
            else if constexpr (std::is_same_v<T, operation::Classify>) return value_of(classify(op));
            else if constexpr (std::is_same_v<T, operation::Initialize>) return initialize(op);
            else if constexpr (std::is_same_v<T, operation::FinishInitialize>) return finish_initialize(op);
            else if constexpr (std::is_same_v<T, operation::Begin>)
                return value_of(begin(op, nullptr, nullptr, nullptr));
            else if constexpr (std::is_same_v<T, operation::Complete>)
                return value_of(complete(op, nullptr, nullptr, nullptr));
            else if constexpr (std::is_same_v<T, operation::CompleteError>) return complete_error(op);
            else if constexpr (std::is_same_v<T, operation::MarkUpdate>) return mark_update(op);
            else if constexpr (std::is_same_v<T, operation::FinalizeUpdate>) return finalize_update(op);
            else if constexpr (std::is_same_v<T, operation::CancelUpdate>) return cancel_update(op);
            else if constexpr (std::is_same_v<T, operation::Abort>) return abort(op);
            else if constexpr (std::is_same_v<T, operation::ProjectState>) return project_state(op);
            else if constexpr (std::is_same_v<T, operation::StateNotification>) return state_notification(op);
            else if constexpr (std::is_same_v<T, operation::RecordingCompletedNotification>)
                return recording_completed_notification(op);
            else return workspace_changed_notification(op);
        },
        operation);
}

PreparedOperation prepare_operation(CompanionOwnerOperation operation) {
    // The values are given by position and must follow the field order of PreparedOperation; a
    // field inserted there has to be matched here.
    PreparedOperation prepared{std::move(operation), std::nullopt, std::nullopt, false,       std::nullopt,
                               std::nullopt,         std::nullopt, std::nullopt, std::nullopt};
    if (auto* complete = std::get_if<operation::Complete>(&prepared.operation)) {
        // The claim, and with it the method, is known to the owner alone, so the result is simply
        // tried as a state. Failing to read is no error here: a settings or uploads result takes
        // the other branch, and complete decides what the method requires.
        auto state = read_result_state(*complete);
        if (state) {
            prepared.result_state = std::move(*state);
            prepared.result_state_texts = result_member_texts(*complete, *prepared.result_state);
            assert(prepared.result_state_texts->recording ==
                       session::write_member_texts(*prepared.result_state).recording &&
                   prepared.result_state_texts->lifecycle ==
                       session::write_member_texts(*prepared.result_state).lifecycle);
        } else if (complete->result_text) {
            // Not a state: the methods left read the result as a value, built
            // here rather than under the owner's lock.
            complete->result = built_result(*complete);
            // Cleared once the value is built, because a remaining text would take precedence and
            // be parsed again under the lock. The order matters: built_result reads this very
            // text.
            complete->result_text.reset();
        }
    } else if (const auto* projection = std::get_if<operation::ProjectState>(&prepared.operation)) {
        // A projection uses none of the owner's state, so its entire answer can be made here. When
        // no text comes out, the field stays empty and project_state answers, including with the
        // error.
        prepared.projected_state_text = projected_text(*projection);
    } else if (const auto* classify = std::get_if<operation::Classify>(&prepared.operation)) {
        // Read outside the owner's lock, the framing rule from the text as
        // given when there is one.
        const bool framable =
            classify->request_text
                ? recording_control_stream_framing::frame_body(classify->request, *classify->request_text).has_value()
                : recording_control_stream_framing::encode_frame(classify->request).has_value();
        // Only the part of the reading that depends on the message alone is done here.
        // parse_message finishes it later with the connection's session and the time, which are
        // not available at this point.
        prepared.request_reading = session::read_message(classify->request, framable);
    } else if (const auto* begin = std::get_if<operation::Begin>(&prepared.operation)) {
        // The request admitted is the message as given: its fingerprint is
        // this one. Its frame body, written once (or taken as given), serves
        // both the fingerprint and the reading's framing rule.
        const auto body = begin->request_text
                              ? recording_control_stream_framing::frame_body(begin->request, *begin->request_text)
                              : recording_control_stream_framing::frame_body(begin->request);
        // A message that cannot be framed has no body text to hash, so its fingerprint is taken
        // from the value. Both ways must agree for the same message, or a retry would not be
        // recognised as the same request.
        prepared.request_fingerprint =
            body ? replay::request_fingerprint_of_text(*body) : replay::request_fingerprint(begin->request);
        assert(prepared.request_fingerprint == replay::request_fingerprint(begin->request));
        // A flag of its own is needed because the fingerprint is itself optional: an empty one may
        // be the computed outcome, which must not be confused with one that was not computed.
        prepared.request_fingerprinted = true;
        prepared.request_reading = session::read_message(begin->request, body.has_value());
        // Only a request that parsed has params to write. If they cannot be dumped the text stays
        // empty, and begin answers with the value instead.
        if (const auto* request = std::get_if<session::ParsedRequest>(&*prepared.request_reading)) {
            if (auto params = support::dump_compact(session::write_params(request->request.params))) {
                prepared.request_params_text = std::move(*params);
            }
        }
    }
    return prepared;
}

std::expected<OwnerAnswer, OwnerError> CompanionControlOwner::apply_operation(PreparedOperation&& prepared) {
    if (const auto* op = std::get_if<operation::Complete>(&prepared.operation)) {
        // The pointers refer into prepared, which the caller keeps alive through the call.
        // released_request receives the finished claim's request, so that its destruction can wait
        // until the caller has let go of the lock.
        return complete(*op, prepared.result_state ? &*prepared.result_state : nullptr,
                        prepared.result_state_texts ? &*prepared.result_state_texts : nullptr,
                        &prepared.released_request);
    }
    if (const auto* op = std::get_if<operation::Begin>(&prepared.operation)) {
        return begin(*op, prepared.request_fingerprinted ? &prepared.request_fingerprint : nullptr,
                     prepared.request_reading ? &*prepared.request_reading : nullptr,
                     prepared.request_params_text ? &*prepared.request_params_text : nullptr);
    }
    if (const auto* op = std::get_if<operation::Classify>(&prepared.operation)) {
        return classify(*op, prepared.request_reading ? &*prepared.request_reading : nullptr);
    }
    if (const auto* op = std::get_if<operation::ConnectionStatus>(&prepared.operation)) {
        return connection_status_text(*op);
    }
    // Checked after the operations above, none of which sets this field. A projection that yielded
    // no text falls through to the general dispatch below.
    if (prepared.projected_state_text) {
        assert(std::holds_alternative<operation::ProjectState>(prepared.operation));
        return OwnerAnswer(std::move(*prepared.projected_state_text));
    }
    return apply_operation(prepared.operation);
}

// ---------------------------------------------------------------------------
// Health channel and bootstrap recovery

CompanionControlOwner::Result CompanionControlOwner::health_check_support(const operation::HealthCheckSupport& op) {
    // The namespace is spelled out because the member of the same name would otherwise hide the
    // free function, and the call would look up this method instead.
    auto support = companion_control_v2_owner::health_check_support(offer_.owner_epoch, op.pid);
    if (!support) return fail(Kind::InvalidArgument, support.error());
    return write_json(*support);
}

CompanionControlOwner::Result CompanionControlOwner::health_check(const operation::HealthCheck& op) {
    // This has no error path: whatever the request text holds, the health channel's response is
    // what the caller gets.
    return write_json(health_.health_check(op.request_json, op.now_millis));
}

CompanionControlOwner::Result CompanionControlOwner::health_check_commit(const operation::HealthCheckCommit& op) {
    auto response = health_.commit(op.request_id, op.endpoint, op.now_millis);
    if (!response) return fail(Kind::InvalidArgument, response.error());
    return write_commit_result(*response);
}

CompanionControlOwner::Result CompanionControlOwner::health_check_abort(const operation::HealthCheckAbort& op) {
    // The answer is an empty object for any request id, so the caller cannot tell from it whether
    // something was withdrawn.
    health_.abort(op.request_id);
    return json::object();
}

CompanionControlOwner::Result CompanionControlOwner::bootstrap_recovery(const operation::BootstrapRecovery& op) {
    // The previous step comes in with the operation and the next one goes out in the answer. The
    // owner remembers nothing between calls, so the caller has to carry the step forward.
    auto transition = bootstrap_recovery_budget(op.action, op.executable_sha256, op.previous);
    if (!transition) return fail(Kind::InvalidArgument, transition.error());
    return write_json(*transition);
}

// ---------------------------------------------------------------------------
// Connections and client contexts

CompanionControlOwner::Result CompanionControlOwner::open_connection(const operation::OpenConnection&) {
    // Two limits apply: how many connections are open at once, and the identifier space. Closing a
    // connection makes room under the first but does not give its identifier back, so a stale id
    // finds nothing instead of a newer connection.
    if (connections_.size() >= kMaxConnections || next_connection_id_ == 0) return fail(Kind::ConnectionUnavailable);
    const std::uint64_t id = take_next(next_connection_id_);
    connections_.emplace(id, Connection{});
    return json{{"connectionId", id}};
}

CompanionControlOwner::Result CompanionControlOwner::close_connection(const operation::CloseConnection& op) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    // Read before the erase, which destroys the decoder. Closing in the middle of a frame, or
    // after the decoder was poisoned, reports clean as false. Claims begun on this connection
    // stay, since they hold their own copies of what completion needs, and so do its client
    // contexts.
    const bool clean = !it->second.decoder.poisoned() && !it->second.decoder.has_partial_frame();
    connections_.erase(it);
    return json{{"clean", clean}};
}

CompanionControlOwner::Result CompanionControlOwner::connection_status(const operation::ConnectionStatus& op) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    const Connection& connection = it->second;
    return json{{"negotiated", connection.session.state == session::SessionState::Negotiated},
                {"capabilities", names(connection.session.capabilities)},
                {"pendingInput", connection.decoder.has_partial_frame()}};
}

// Asked after every read and every answer: written straight into its text.
std::expected<OwnerAnswer, OwnerError> CompanionControlOwner::connection_status_text(
    const operation::ConnectionStatus& op) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    const Connection& connection = it->second;
    // One buffer for the whole text: the quoted names, their commas and the
    // members around them.
    constexpr std::string_view kHead = R"({"capabilities":[)";
    constexpr std::string_view kLongestTail = R"(],"negotiated":false,"pendingInput":false})";
    std::size_t size = kHead.size() + kLongestTail.size();
    // The 3 is for two quotes and a comma, so a word of 10 bytes counts as 13. The first name has
    // no comma and true is shorter than false, which makes this an upper bound and not the exact
    // size.
    for (auto capability : connection.session.capabilities) size += session::word(capability).size() + 3;
    std::string text;
    text.reserve(size);
    text += kHead;
    bool first = true;
    for (auto capability : connection.session.capabilities) {
        if (!first) text += ',';
        first = false;
        // The words are plain ASCII: quoted, they are written as they stand.
        const auto name = session::word(capability);
        assert(support::json_quote(name) == "\"" + std::string(name) + "\"");
        text += '"';
        text += name;
        text += '"';
    }
    text += connection.session.state == session::SessionState::Negotiated ? R"(],"negotiated":true,)"
                                                                          : R"(],"negotiated":false,)";
    text += connection.decoder.has_partial_frame() ? R"("pendingInput":true})" : R"("pendingInput":false})";
    assert(text.size() <= size);
    assert(support::dump_compact(*connection_status(op)) == text);
    return OwnerAnswer(std::move(text));
}

bool CompanionControlOwner::context_capacity_refuses(const ContextKey& key) const {
    // A full table refuses new keys but still takes updates for keys it holds. An exhausted
    // revision counter refuses both, because a further observation could not be given a distinct
    // revision.
    return context_revision_ == 0 || (!contexts_.contains(key) && contexts_.size() >= kMaxClientContexts);
}

bool CompanionControlOwner::record_context(const ContextKey& key, std::optional<std::string> plugin_version,
                                           std::optional<std::string> vexil_app_version) {
    // Nothing to store and no record to refresh: this is not a capacity refusal, so the flag below
    // stays untouched. A known key without new versions does go on and receives a fresh revision.
    if (!plugin_version && !vexil_app_version && !contexts_.contains(key)) return false;
    if (context_capacity_refuses(key)) {
        // The flag stays set once raised: no method here clears it, not even after contexts are
        // retired. client_context reports it, so a full table remains visible later.
        context_capacity_exceeded_ = true;
        return false;
    }
    ContextRecord& record = contexts_[key];
    // A missing version leaves the stored one alone. The handshake supplies the plugin version and
    // client.setContext the app version, so the two build up one record without erasing each
    // other.
    if (plugin_version) record.plugin_version = std::move(plugin_version);
    if (vexil_app_version) record.vexil_app_version = std::move(vexil_app_version);
    // Each accepted observation gets a larger revision than the last, even when the versions did
    // not change. retire_client_contexts depends on this to notice that a process was seen again.
    record.observation_revision = take_next(context_revision_);
    return true;
}

CompanionControlOwner::Result CompanionControlOwner::client_context(const operation::ClientContext& op) {
    const ContextRecord* asking = nullptr;
    if (op.connection_id) {
        // The connection id and the process id come as a pair or not at all. With neither, the
        // answer holds the observed totals and a null vexilAppVersion.
        if (!op.peer_process_id || *op.peer_process_id == 0) return fail(Kind::InvalidArgument);
        auto it = connections_.find(*op.connection_id);
        // The connection must have finished its handshake and be pinned to the very process that
        // asks. The answer tells what that client reported, so another process must not obtain it
        // through a borrowed connection id.
        if (it == connections_.end() || it->second.session.state != session::SessionState::Negotiated ||
            it->second.peer_process_id != op.peer_process_id) {
            return fail(Kind::ConnectionUnavailable);
        }
        auto record = contexts_.find(ContextKey{*op.peer_process_id, it->second.session.client_id});
        // A client without a record is no error; its vexilAppVersion simply comes out as null.
        if (record != contexts_.end()) asking = &record->second;
    } else if (op.peer_process_id) {
        return fail(Kind::InvalidArgument);
    }

    // Sets, so a version reported by several clients is listed once and the lists come out sorted.
    std::set<std::string> vexil_versions;
    std::set<std::string> plugin_versions;
    std::map<std::uint32_t, std::uint64_t> peers;
    for (const auto& [key, record] : contexts_) {
        if (record.vexil_app_version) vexil_versions.insert(*record.vexil_app_version);
        if (record.plugin_version) plugin_versions.insert(*record.plugin_version);
        auto& revision = peers[key.first];
        // A process may hold several clients, and its highest revision stands for all of them.
        // With clients at revisions 3 and 8, the process is reported with 8, which is the value
        // retire_client_contexts expects back.
        revision = std::max(revision, record.observation_revision);
    }
    json observed_peers = json::array();
    for (const auto& [peer, revision] : peers) {
        observed_peers.push_back({{"peerProcessId", peer}, {"observationRevision", revision}});
    }
    json vexil = asking && asking->vexil_app_version ? json(*asking->vexil_app_version) : json(nullptr);
    return json{{"vexilAppVersion", std::move(vexil)},       {"observedVexilAppVersions", vexil_versions},
                {"observedPluginVersions", plugin_versions}, {"contextCapacityExceeded", context_capacity_exceeded_},
                {"retainedClientCount", contexts_.size()},   {"observedPeers", std::move(observed_peers)}};
}

CompanionControlOwner::Result CompanionControlOwner::retire_client_contexts(const operation::RetireClientContexts& op) {
    if (op.dead_peers.size() > kMaxDeadPeers) return fail(Kind::InvalidArgument);
    for (const auto& peer : op.dead_peers) {
        // All entries are checked before the loop that erases, so one bad entry refuses the
        // operation with no context removed.
        if (peer.peer_process_id == 0 || peer.observation_revision == 0) return fail(Kind::InvalidArgument);
    }
    std::uint64_t retired = 0;
    for (const auto& peer : op.dead_peers) {
        // An open connection pinned to the process overrides the report that it is dead, and its
        // contexts are kept.
        const bool alive = std::ranges::any_of(
            connections_, [&](const auto& entry) { return entry.second.peer_process_id == peer.peer_process_id; });
        if (alive) continue;
        // Keys are ordered by process first and client id second, and the empty string sorts
        // before any other. The search therefore lands on the first context of this process, and
        // the loop runs to its last.
        auto first = contexts_.lower_bound(ContextKey{peer.peer_process_id, std::string()});
        auto last = first;
        std::uint64_t highest = 0;
        while (last != contexts_.end() && last->first.first == peer.peer_process_id) {
            highest = std::max(highest, last->second.observation_revision);
            ++last;
        }
        // A different revision means the process number was observed again after the caller
        // looked, perhaps by a new process with the same number. If 8 was reported and the highest
        // is now 9, the contexts stay. A process listed twice finds nothing the second time.
        if (first == last || highest != peer.observation_revision) continue;
        contexts_.erase(first, last);
        // Counts processes, not contexts: one process with three clients adds 1.
        ++retired;
    }
    return json{{"retired", retired}};
}

// ---------------------------------------------------------------------------
// The request life cycle

namespace {

// A classified request's answer as its compact text, the members in
// ascending key order as a dump of {"kind", "method", "requestId"} writes
// them; the kinds and the method names are plain ASCII, written as they
// stand once quoted.
std::string classified_text(std::string_view kind, const session::ParsedRequest& request) {
    const auto method = session::method_name(request.method);
    assert(support::json_quote(method) == "\"" + std::string(method) + "\"");
    assert(support::json_quote(kind) == "\"" + std::string(kind) + "\"");
    std::string text = R"({"kind":")";
    text += kind;
    text += R"(","method":")";
    text += method;
    text += R"(","requestId":)";
    text += support::json_quote(request.id);
    text += '}';
    assert(support::dump_compact(json{{"kind", kind}, {"requestId", request.id}, {"method", std::string(method)}}) ==
           text);
    return text;
}

}  // namespace

std::expected<OwnerAnswer, OwnerError> CompanionControlOwner::classify(const operation::Classify& op,
                                                                       session::ParseOutcome* reading) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    // The reading made ahead is moved from and cannot be used again. The debug check below parses
    // op.request once more for that reason, and compares only which kind of outcome came out.
    auto outcome = reading ? session::parse_message(offer_, it->second.session, std::move(*reading), op.now_millis)
                           : session::parse_message(offer_, it->second.session, op.request, op.now_millis);
    assert(!reading ||
           outcome.index() == session::parse_message(offer_, it->second.session, op.request, op.now_millis).index());
    if (std::holds_alternative<session::NotARequest>(outcome)) {
        return fail(Kind::InvalidInput, session::SessionError::NotARequest);
    }
    if (const auto* refused = std::get_if<session::ProtocolError>(&outcome)) {
        // A protocol refusal is a successful operation: the caller receives a finished error
        // response to send. Only a message that cannot be answered as a request comes back as an
        // owner error.
        auto answer = session::error_response(refused->request_id, refused->kind);
        if (!answer) return fail(Kind::InvalidInput, answer.error());
        return json{{"kind", "protocolError"}, {"requestId", refused->request_id}, {"response", std::move(*answer)}};
    }
    const auto& request = std::get<session::ParsedRequest>(outcome);
    // Classifying opens no claim and touches no replay entry; it tells the caller which way to
    // take. The request must still go through initialize or begin, which parse it again against
    // the session of that moment.
    std::string_view kind = "ordinary";
    if (request.method == CompanionMethod::Initialize) kind = "initialize";
    if (request.method == CompanionMethod::StopRecording) kind = "stop";
    if (request.method == CompanionMethod::QuitForUpdate) kind = "quitForUpdate";
    return OwnerAnswer(classified_text(kind, request));
}

CompanionControlOwner::Result CompanionControlOwner::initialize(const operation::Initialize& op) {
    if (op.peer_process_id == 0) return fail(Kind::InvalidArgument);
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    Connection& connection = it->second;

    auto outcome = session::parse_message(offer_, connection.session, op.request, op.now_millis);
    if (std::holds_alternative<session::NotARequest>(outcome)) {
        return fail(Kind::InvalidInput, session::SessionError::NotARequest);
    }
    if (const auto* refused = std::get_if<session::ProtocolError>(&outcome)) {
        auto answer = session::error_response(refused->request_id, refused->kind);
        if (!answer) return fail(Kind::InvalidInput, answer.error());
        // The refusal is an answer to be sent, and nothing on the connection has changed yet, so
        // negotiated is reported as false.
        return json{{"response", std::move(*answer)}, {"negotiated", false}};
    }
    const auto& request = std::get<session::ParsedRequest>(outcome);
    if (request.method != CompanionMethod::Initialize) return fail(Kind::InvalidArgument);
    const auto& params = std::get<session::CompanionInitializeParams>(request.request.params);

    // The version as the client gave it: the decision reports what it was told.
    const session::CompanionEligibilityClient client{params.client.version, std::nullopt};
    // The client starts without an app version; that arrives later through client.setContext. The
    // eligibility in this first state is therefore decided from the client's own version alone.
    auto state = decided_state(op.state, client);
    if (!state) return std::unexpected(state.error());

    // Worked on a copy, so that a refusal leaves the connection as it was.
    session::CompanionSession negotiated = connection.session;
    auto result = session::initialize(offer_, negotiated, params, *state);
    if (!result) return fail(Kind::InvalidInput, result.error());
    auto answer = session::success_response(offer_, request, *result);
    if (!answer) return fail(Kind::InvalidInput, answer.error());

    // Taken over after the last step that can fail. The session, the eligibility client and the
    // process change together, so a failed handshake cannot leave a negotiated session without its
    // process.
    connection.session = std::move(negotiated);
    connection.eligibility_client = client;
    connection.peer_process_id = op.peer_process_id;
    return json{{"response", std::move(*answer)}, {"negotiated", true}};
}

CompanionControlOwner::Result CompanionControlOwner::finish_initialize(const operation::FinishInitialize& op) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    Connection& connection = it->second;
    // The session learns first whether its answer reached the client. If it refuses the note, the
    // operation ends here and no context is recorded.
    if (auto noted = session::note_initialize_answer(connection.session, op.written); !noted) {
        return fail(Kind::InvalidInput, noted.error());
    }
    bool accepted = false;
    // A handshake whose answer was not written leaves no trace in the contexts. The process id and
    // a non-empty client id are needed because together they form the key.
    if (op.written && connection.peer_process_id && !connection.session.client_id.empty()) {
        accepted = record_context(ContextKey{*connection.peer_process_id, connection.session.client_id},
                                  connection.session.client_version, std::nullopt);
    }
    // The two flags are independent: with a full context table the handshake stands, and only
    // clientContextAccepted is false.
    return json{{"negotiated", op.written}, {"clientContextAccepted", accepted}};
}

std::expected<json, OwnerError> CompanionControlOwner::refresh_answer(
    json answer, const session::ParsedRequest& request, const Connection& connection,
    const std::optional<std::string>& current_account) const {
    // The answer is taken by value, so the changes below do not reach the cached one. An error
    // answer has no result and goes back as it was stored.
    if (!answer.is_object() || !answer.contains("result")) return answer;
    const auto& capabilities = connection.session.capabilities;

    auto refresh_state = [&](json& document) {
        auto state = session::read_document<CompanionState>(document);
        if (!state) return;
        if (state->norvalis_eligibility) {
            const auto& decision = state->norvalis_eligibility->decision;
            const auto state_account = state->account_scope_fingerprint
                                           ? session::normalize_account_scope(*state->account_scope_fingerprint)
                                           : std::nullopt;
            // Both accounts are normalised before they are compared, so spelling differences that
            // normalisation removes do not count as a change. If both are absent they are equal.
            const auto current = current_account ? session::normalize_account_scope(*current_account) : std::nullopt;
            const bool other_account = state_account != current;
            // A decision made for another client must not be replayed as this one's. Without a
            // decision there is no client to compare, and a connection with no eligibility client
            // differs from any decision.
            const bool other_client =
                decision && (!connection.eligibility_client || decision->client != *connection.eligibility_client);
            if (other_account || other_client) {
                // Replaced by what is decided from no cache, no account and no client. If the
                // answer was stored under one account and is asked for under another, that earlier
                // eligibility is not shown.
                state->norvalis_eligibility = companion_eligibility::decide(std::nullopt, std::nullopt, std::nullopt);
            }
        }
        // Filtered by the capabilities of the connection asking now, which may be fewer than those
        // held when the answer was stored.
        document = session::write_json(session::filter_state(std::move(*state), capabilities));
    };

    json& result = answer["result"];
    if (request.method == CompanionMethod::StopRecording) {
        if (result.is_object() && result.contains("state")) refresh_state(result["state"]);
    } else if (request.method == CompanionMethod::GetUploads) {
        auto uploads = session::read_document<session::CompanionUploadsResult>(result);
        if (uploads) {
            if (!filter_uploads(*uploads, capabilities)) {
                // The entire answer is replaced, not just its result, so a client that may not see
                // the page receives an ordinary error under its own request id.
                auto refused = session::error_response(request.id, CompanionErrorKind::RecordingUnavailable);
                if (!refused) return fail(Kind::InvalidInput, refused.error());
                return std::move(*refused);
            }
            result = session::write_json(*uploads);
        }
    } else if (returns_state(request.method)) {
        refresh_state(result);
    }
    return answer;
}

std::expected<OwnerAnswer, OwnerError> CompanionControlOwner::begin(
    const operation::Begin& op, const std::optional<support::Sha256Digest>* fingerprint, session::ParseOutcome* reading,
    const std::string* params_text) {
    // 1.
    if (op.peer_process_id == 0) return fail(Kind::InvalidArgument);
    auto it = connections_.find(op.connection_id);
    // A connection not yet pinned accepts any non-zero process; a pinned one must be used by the
    // same process. A mismatch looks to the caller exactly like an unknown connection.
    if (it == connections_.end() || (it->second.peer_process_id && *it->second.peer_process_id != op.peer_process_id)) {
        return fail(Kind::ConnectionUnavailable);
    }
    Connection& connection = it->second;

    // 2.
    auto outcome = reading ? session::parse_message(offer_, connection.session, std::move(*reading), op.now_millis)
                           : session::parse_message(offer_, connection.session, op.request, op.now_millis);
    assert(!reading ||
           outcome.index() == session::parse_message(offer_, connection.session, op.request, op.now_millis).index());
    if (std::holds_alternative<session::NotARequest>(outcome)) {
        return fail(Kind::InvalidInput, session::SessionError::NotARequest);
    }
    if (const auto* refused = std::get_if<session::ProtocolError>(&outcome)) {
        // Refused before the replay cache is consulted and before the connection is pinned, so a
        // malformed or out-of-place request leaves neither an entry nor a pin.
        auto answer = session::error_response(refused->request_id, refused->kind);
        if (!answer) return fail(Kind::InvalidInput, answer.error());
        return json{{"disposition", "error"}, {"response", std::move(*answer)}};
    }
    const auto& request = std::get<session::ParsedRequest>(outcome);
    // The handshake goes through initialize, never through admission.
    if (request.method == CompanionMethod::Initialize) return fail(Kind::ConnectionUnavailable);

    // Builds the answer without storing it. A branch that uses it after admission has to give the
    // replay entry back first.
    auto error_answer = [&](CompanionErrorKind kind) -> Result {
        auto answer = session::error_response(request.id, kind);
        if (!answer) return fail(Kind::InvalidInput, answer.error());
        return json{{"disposition", "error"}, {"response", std::move(*answer)}};
    };

    // 3. recording.getUploads is left to the page, which names its own account.
    if (auto account = checked_account(request);
        account && !session::account_scope_matches(op.current_account, *account)) {
        // This comes ahead of the replay lookup, so a cached answer is not handed out for a
        // request naming an account other than the current one.
        return error_answer(CompanionErrorKind::AccountChanged);
    }

    // 4. The pin holds whatever happens next.
    connection.peer_process_id = op.peer_process_id;

    // 5.
    assert(!fingerprint || *fingerprint == replay::request_fingerprint(request.message));
    // With a fingerprint computed ahead, only the cheap parts of the key are put together here.
    // Without one, or for a request without meta, the key is derived from the whole request,
    // hashing included.
    auto key = fingerprint && request.meta
                   ? std::optional(replay::make_replay_key_from_fingerprint(
                         op.peer_process_id, request.meta->client_id, request.id, *fingerprint, request.meta->sequence,
                         request.meta->issued_at_millis, request.method))
                   : session::replay_key(op.peer_process_id, request);
    assert(key);
    // From an Admitted result on, the cache holds an entry for this request. Each exit below has
    // to store an answer, give the entry back or leave a claim that will settle it; otherwise
    // retries would keep finding it in flight.
    const auto admission = replay_.admit(*key, op.now_millis);
    switch (admission.result) {
        case replay::AdmitResult::InFlight: return json{{"disposition", "inFlight"}};
        case replay::AdmitResult::Rejected: return json{{"disposition", "rejected"}};
        case replay::AdmitResult::Cached: {
            auto answer = refresh_answer(admission.answer, request, connection, op.current_account);
            if (!answer) return std::unexpected(answer.error());
            bool changed = false;
            // A repeated client.setContext is answered from the cache and does not reach step 6.
            // If the client has reconnected, its new eligibility client lacks the app version, so
            // it is taken from the record the first call left for the same process and client id.
            if (request.method == CompanionMethod::SetClientContext && answer->contains("result") &&
                connection.eligibility_client && !connection.eligibility_client->vexil_version) {
                auto record = contexts_.find(ContextKey{op.peer_process_id, connection.session.client_id});
                if (record != contexts_.end() && record->second.vexil_app_version) {
                    connection.eligibility_client->vexil_version = record->second.vexil_app_version;
                    changed = true;
                }
            }
            return json{{"disposition", "cached"}, {"response", std::move(*answer)}, {"clientContextChanged", changed}};
        }
        case replay::AdmitResult::Admitted: break;
    }

    auto give_back = [&] { session::release_replay_entry(replay_, op.peer_process_id, request); };

    // 6. The owner answers client.setContext itself.
    if (request.method == CompanionMethod::SetClientContext) {
        const ContextKey context_key{op.peer_process_id, connection.session.client_id};
        const auto& params = std::get<session::CompanionClientContextParams>(request.request.params);
        // Decided before anything is stored, so the answer and the later record agree. With the
        // table full, a new client gets OperationCancelled, while one already recorded is
        // accepted.
        const bool refused = context_capacity_refuses(context_key);
        if (refused) context_capacity_exceeded_ = true;
        auto answer = refused ? session::error_response(request.id, CompanionErrorKind::OperationCancelled)
                              : session::success_response(offer_, request, json{{"accepted", true}});
        if (!answer) {
            give_back();
            return fail(Kind::InvalidInput, answer.error());
        }
        // Either answer, acceptance or refusal, is stored so that a repeat receives the same one.
        // The connection and the contexts are changed after this succeeds, so a conflict leaves
        // both as they were.
        if (!replay_.complete(*key, *answer, op.now_millis)) {
            give_back();
            return fail(Kind::ClaimConflict);
        }
        bool changed = false;
        if (!refused) {
            if (connection.eligibility_client &&
                connection.eligibility_client->vexil_version != params.vexil_app_version) {
                connection.eligibility_client->vexil_version = params.vexil_app_version;
                // Reported only when the version really differs, including the step from none to
                // some. Sending the same version again records a new observation but leaves this
                // false.
                changed = true;
            }
            record_context(context_key, std::nullopt, params.vexil_app_version);
        }
        // The disposition is the same as for a replay because it means the same to the caller: the
        // response is complete and there is no claim to finish.
        return json{{"disposition", "cached"}, {"response", std::move(*answer)}, {"clientContextChanged", changed}};
    }

    const bool partial_sources =
        session::has_capability(connection.session.capabilities, CompanionCapability::RecordingAudioSourcesV1);

    // 7.
    if (request.method == CompanionMethod::StartRecording) {
        bool refuse = false;
        if (!op.state) {
            // Without a state the sources cannot be judged. The start is then refused if the owner
            // offers the audio source capability at all, whatever this client negotiated.
            refuse = session::has_capability(offer_.capabilities, CompanionCapability::RecordingAudioSourcesV1);
        } else if (!partial_sources && op.state->audio_sources) {
            // A client without the capability cannot be told that a source is missing, so both
            // must be ready. With a ready microphone but system audio not ready, it is refused,
            // while a client with the capability is admitted.
            refuse = op.state->audio_sources->microphone != session::CompanionAudioSourceStatus::Ready ||
                     op.state->audio_sources->system_audio != session::CompanionAudioSourceStatus::Ready;
        }
        if (refuse) {
            // The entry is released and the refusal is not stored, since readiness may change; a
            // stored answer would repeat the refusal after the sources had become ready.
            give_back();
            return error_answer(CompanionErrorKind::RecordingUnavailable);
        }
    }

    // 8.
    if (request.method == CompanionMethod::QuitForUpdate &&
        std::get<session::CompanionQuitForUpdateParams>(request.request.params).reason) {
        // Denied unless shown otherwise: a missing state, or one that cannot be projected, refuses
        // a quit that gives a reason. A quit without a reason skips this check.
        bool allowed = false;
        if (op.state) {
            auto state = session::project_state(*op.state);
            allowed = state && session::bootstrap_restart_allowed(*state);
        }
        if (!allowed) {
            give_back();
            return error_answer(CompanionErrorKind::InvalidArguments);
        }
    }

    // 9.
    if (next_claim_id_ == 0) {
        give_back();
        return fail(Kind::ClaimUnavailable);
    }
    // Taken after the last refusal, so a refused request uses up no identifier.
    const std::uint64_t claim_id = take_next(next_claim_id_);
    // Written before the claim takes the request over, because both ways read from it. The claim
    // also copies the capabilities, eligibility client and account as they are now, so completion
    // is filtered by what held at admission even if the connection changes or closes.
    OwnerAnswer result = params_text ? OwnerAnswer(admitted_text(claim_id, request, *params_text, partial_sources))
                                     : OwnerAnswer(admitted_value(claim_id, request, partial_sources));
    assert(!params_text ||
           support::dump_compact(admitted_value(claim_id, request, partial_sources)) == std::get<std::string>(result));
    // The parsed request is not used past this point: the claim takes it over.
    claims_.emplace(claim_id, Claim{std::move(std::get<session::ParsedRequest>(outcome)),
                                    connection.session.capabilities, connection.eligibility_client, op.current_account,
                                    op.peer_process_id, false, false, std::move(*key)});
    return result;
}

CompanionControlOwner::Result CompanionControlOwner::store_error_answer(std::uint64_t claim_id, CompanionErrorKind kind,
                                                                        std::uint64_t now_millis) {
    auto it = claims_.find(claim_id);
    if (it == claims_.end()) return fail(Kind::ClaimUnavailable);
    const Claim& claim = it->second;
    auto answer = session::error_response(claim.request.id, kind);
    if (!answer) return fail(Kind::InvalidInput, answer.error());
    // The answer enters the replay cache before the claim is dropped. On a conflict the claim is
    // still there and the caller can settle it another way.
    if (!replay_.complete(claim.replay_key, *answer, now_millis)) return fail(Kind::ClaimConflict);
    // Ends the life of the claim reference above; the answer was built from it beforehand and does
    // not depend on it.
    claims_.erase(it);
    return json{{"response", std::move(*answer)}, {"updateStaged", false}};
}

std::expected<OwnerAnswer, OwnerError> CompanionControlOwner::complete(
    const operation::Complete& op, const CompanionState* read_ahead,
    const session::CompanionStateMemberTexts* read_ahead_texts, std::optional<session::ParsedRequest>* released) {
    // 1.
    auto it = claims_.find(op.claim_id);
    // A staged claim already has its answer and waits for the update hand-off, so it cannot be
    // completed a second time. The failures further down that return before the claim is erased
    // leave it open, and the caller can still use complete_error or abort.
    if (it == claims_.end() || it->second.update_staged) return fail(Kind::ClaimUnavailable);
    Claim& claim = it->second;

    auto complete_state =
        [&](support::DecodeResult<CompanionState> state) -> std::expected<CompanionState, OwnerError> {
        if (!state) return fail(Kind::InvalidArgument);
        // Whatever eligibility the given state carries is overwritten by the decision made here,
        // for the client recorded at admission. Filtering comes afterwards so that it also covers
        // the new decision.
        state->norvalis_eligibility = companion_eligibility::decide(
            op.eligibility_cache, state->account_scope_fingerprint, claim.eligibility_client);
        return session::filter_state(std::move(*state), claim.capabilities);
    };
    // Set when the result is a state the owner read itself: its answer is
    // written straight from it.
    std::optional<CompanionState> answered_state;

    // The result as a value, built from its kept text only for the methods
    // that read it as one.
    std::optional<json> built;
    auto result_value = [&]() -> const json& {
        if (!op.result_text) return op.result;
        // Built at most once and kept for the rest of the method, so the returned reference stays
        // valid across repeated calls.
        if (!built) built = built_result(op);
        return *built;
    };

    // 2. The result is copied only where it is passed on as given: for the
    // other methods it is rebuilt from what was read out of it.
    json result;
    switch (claim.request.method) {
        case CompanionMethod::GetSettings:
        case CompanionMethod::UpdateSettings: {
            auto settings = session::read_document<session::CompanionSettingsState>(result_value());
            // The filter works in place on what was read, so the result is written from it
            // afterwards. If it refuses the settings for the claim's account, the operation fails
            // and the claim stays open.
            if (!settings || !session::filter_settings_state(*settings, claim.current_account, claim.capabilities)) {
                return fail(Kind::InvalidArgument);
            }
            result = session::write_json(*settings);
            break;
        }
        case CompanionMethod::StopRecording: {
            auto stop = session::read_document<session::CompanionStopRecordingResult>(result_value());
            if (!stop) return fail(Kind::InvalidArgument);
            // The nested state is written out and read back as a document so that it passes the
            // same reading rules as a state that is the whole result.
            auto state = complete_state(session::read_document<CompanionState>(session::write_json(stop->state)));
            if (!state) return std::unexpected(state.error());
            result = session::write_json(*stop);
            // Put in after the rest was written, replacing the state as given with the decided and
            // filtered one.
            result["state"] = session::write_json(*state);
            break;
        }
        case CompanionMethod::GetUploads: {
            auto uploads = session::read_document<session::CompanionUploadsResult>(result_value());
            if (!uploads) return fail(Kind::InvalidArgument);
            if (!filter_uploads(*uploads, claim.capabilities)) {
                // This call finds the claim again by its id and erases it, so neither the iterator
                // nor the claim reference may be used afterwards; the method returns at once.
                auto refused = store_error_answer(op.claim_id, CompanionErrorKind::RecordingUnavailable, op.now_millis);
                if (!refused) return std::unexpected(refused.error());
                return OwnerAnswer(std::move(*refused));
            }
            result = session::write_json(*uploads);
            break;
        }
        default:
            if (returns_state(claim.request.method)) {
                assert(!read_ahead || read_result_state(op) == *read_ahead);
                // The state read ahead is copied, because the original is still needed below to
                // tell which member texts can be reused.
                auto state = complete_state(read_ahead ? support::DecodeResult<CompanionState>(*read_ahead)
                                                       : read_result_state(op));
                if (!state) return std::unexpected(state.error());
                // The written state reads back as the same state, so the answer
                // check need not read it a second time under the lock.
                assert(session::read_document<CompanionState>(session::write_json(*state)) == *state);
                // Setting this selects the text path in step 3 and leaves result empty.
                answered_state = std::move(*state);
            } else {
                result = result_value();
            }
            break;
    }

    // 3.
    const auto& key = claim.replay_key;
    if (answered_state) {
        // The state answer is written once: its text is checked against the
        // frame, stored for replays and returned.
        auto answer = state_answer(claim.request, *answered_state, read_ahead, read_ahead_texts);
        if (!answer) return fail(Kind::InvalidInput, answer.error());
        assert(claim.request.method != CompanionMethod::QuitForUpdate);
        // Built before the answer is moved into the cache on the next line; the other order would
        // wrap an emptied string.
        std::string completed = completed_text(*answer);
        if (!replay_.complete_text(key, std::move(*answer))) return fail(Kind::ClaimConflict);
        // The request goes to the caller, whose lock may be released before
        // it is torn down.
        if (released) *released = std::move(claim.request);
        claims_.erase(it);
        return OwnerAnswer(std::move(completed));
    }
    auto answer = session::success_response(offer_, claim.request, result);
    if (!answer) return fail(Kind::InvalidInput, answer.error());

    // 4. An accepted update is held until the hand-off is settled.
    if (claim.request.method == CompanionMethod::QuitForUpdate) {
        const json* disposition = answer->contains("result") ? &(*answer)["result"] : nullptr;
        // Only an object whose disposition is the string accepted counts as accepted. An answer
        // without a result, or with a result that is not an object, does not stage the update.
        const bool accepted =
            disposition && disposition->is_object() && disposition->value("disposition", "") == "accepted";
        if (accepted) {
            if (!replay_.stage_update(key, *answer)) return fail(Kind::ClaimConflict);
            // The claim is deliberately not erased: mark_update, finalize_update and cancel_update
            // look it up by the same id and require this flag.
            claim.update_staged = true;
            return json{{"response", std::move(*answer)}, {"updateStaged", true}};
        }
        if (!replay_.block_update(key, *answer)) return fail(Kind::ClaimConflict);
    } else if (!replay_.complete(key, *answer, op.now_millis)) {
        return fail(Kind::ClaimConflict);
    }
    claims_.erase(it);
    return json{{"response", std::move(*answer)}, {"updateStaged", false}};
}

CompanionControlOwner::Result CompanionControlOwner::complete_error(const operation::CompleteError& op) {
    return store_error_answer(op.claim_id, op.kind, op.now_millis);
}

CompanionControlOwner::Result CompanionControlOwner::abort(const operation::Abort& op) {
    auto it = claims_.find(op.claim_id);
    if (it == claims_.end()) return fail(Kind::ClaimUnavailable);
    // A staged update cannot be dropped this way, because its stored answer has to be withdrawn or
    // settled in the cache as well. cancel_update does that.
    if (it->second.update_staged) return fail(Kind::ClaimConflict);
    // Releasing stores no answer, unlike complete_error: the request ends as though it had not
    // been admitted.
    if (!replay_.release(it->second.replay_key)) return fail(Kind::ClaimConflict);
    claims_.erase(it);
    return json{{"aborted", true}};
}

// ---------------------------------------------------------------------------
// The update hand-off

CompanionControlOwner::Result CompanionControlOwner::mark_update(const operation::MarkUpdate& op) {
    auto it = claims_.find(op.claim_id);
    // Delivery is reported once. A claim that is not staged, or was already marked delivered, is
    // refused just like an unknown id.
    if (it == claims_.end() || !it->second.update_staged || it->second.update_delivered) {
        return fail(Kind::ClaimUnavailable);
    }
    const auto& key = it->second.replay_key;
    switch (replay_.deliver_update(key, op.written)) {
        case replay::DeliverResult::Delivered:
            it->second.update_delivered = true;
            return json{{"disposition", "delivered"}};
        // A withdrawn update ends here and the claim goes with it. After Delivered the claim
        // stays, since finalize_update or cancel_update still has to settle it.
        case replay::DeliverResult::Withdrawn: claims_.erase(it); return json{{"disposition", "aborted"}};
        case replay::DeliverResult::NotFound: break;
    }
    return fail(Kind::ClaimConflict);
}

CompanionControlOwner::Result CompanionControlOwner::finalize_update(const operation::FinalizeUpdate& op) {
    auto it = claims_.find(op.claim_id);
    // Settling needs a delivered answer, so mark_update must have succeeded first; an undelivered
    // update can be ended through cancel_update.
    if (it == claims_.end() || !it->second.update_staged || !it->second.update_delivered) {
        return fail(Kind::ClaimUnavailable);
    }
    const auto& key = it->second.replay_key;
    switch (replay_.settle_update(key, op.commit)) {
        case replay::SettleResult::Committed: claims_.erase(it); return json{{"disposition", "committed"}};
        case replay::SettleResult::Aborted: claims_.erase(it); return json{{"disposition", "aborted"}};
        // An entry the cache does not know gives ClaimConflict, and the claim is left in place.
        case replay::SettleResult::NotFound: break;
    }
    return fail(Kind::ClaimConflict);
}

CompanionControlOwner::Result CompanionControlOwner::cancel_update(const operation::CancelUpdate& op) {
    auto it = claims_.find(op.claim_id);
    if (it == claims_.end() || !it->second.update_staged) return fail(Kind::ClaimUnavailable);
    const auto& key = it->second.replay_key;
    // The cache withdraws an update differently at each stage: after delivery it is settled
    // without a commit, before delivery it is reported as not written. Another result than the
    // expected one is a conflict and keeps the claim.
    const bool ended = it->second.update_delivered
                           ? replay_.settle_update(key, false) == replay::SettleResult::Aborted
                           : replay_.deliver_update(key, false) == replay::DeliverResult::Withdrawn;
    if (!ended) return fail(Kind::ClaimConflict);
    claims_.erase(it);
    return json{{"disposition", "aborted"}};
}

// ---------------------------------------------------------------------------
// States and notifications

CompanionControlOwner::Result CompanionControlOwner::project_state(const operation::ProjectState& op) {
    auto state = project(op.state);
    if (!state) return std::unexpected(state.error());
    // The plain projection: no eligibility is decided here, because no connection or client is
    // named. state_notification and initialize add that step.
    return session::write_json(*state);
}

CompanionControlOwner::Result CompanionControlOwner::state_notification(const operation::StateNotification& op) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    // Decided anew for the connection addressed, so the same facts may give different
    // notifications to two clients. The client includes the app version once client.setContext has
    // supplied it.
    auto state = decided_state(op.state, it->second.eligibility_client);
    if (!state) return std::unexpected(state.error());
    auto message = session::state_changed_notification(it->second.session, *state);
    // The session may refuse to build the notification, and its reason is passed on as the code.
    // Nothing on the connection is changed by this method itself.
    if (!message) return fail(Kind::InvalidInput, message.error());
    return std::move(*message);
}

CompanionControlOwner::Result CompanionControlOwner::recording_completed_notification(
    const operation::RecordingCompletedNotification& op) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    auto message = session::recording_completed_notification(it->second.session, op.session_id);
    if (!message) return fail(Kind::InvalidInput, message.error());
    return std::move(*message);
}

CompanionControlOwner::Result CompanionControlOwner::workspace_changed_notification(
    const operation::WorkspaceChangedNotification& op) {
    auto it = connections_.find(op.connection_id);
    if (it == connections_.end()) return fail(Kind::ConnectionUnavailable);
    auto message = session::notification(it->second.session,
                                         session::CompanionWorkspaceChanged{op.resource, op.account_scope_fingerprint});
    if (!message) return fail(Kind::InvalidInput, message.error());
    return std::move(*message);
}

// The tag argument carries the type without needing a value of it, and it also lets
// argument-dependent lookup find this overload through the namespace of the type it names.
const support::Decoder<CompanionClientContextPeer>& json_decoder(std::type_identity<CompanionClientContextPeer>) {
    using T = CompanionClientContextPeer;
    static const support::Decoder<T> decoder = support::RecordDecoder<T>("CompanionClientContextPeer")
                                                   .field("peerProcessId", &T::peer_process_id)
                                                   .field("observationRevision", &T::observation_revision);
    return decoder;
}

}  // namespace norvalis::domain::companion_control_v2_owner
