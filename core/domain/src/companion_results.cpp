/*
 * Answers to companion requests are decoded, written and checked here. answer_acceptable tests the
 * JSON-RPC envelope first, then hands an error to error_acceptable or a result to
 * result_acceptable, which picks the expected type by the request's method. Those checks read the
 * JSON through the json_decoder overloads, then apply rules a decoder does not express, such as a
 * consistent state or a matching owner epoch. The write_json overloads build the same shapes in
 * the other direction, so a key changed in a decoder must change in its writer too.
 */
#include "norvalis/domain/companion_results.hpp"

#include "companion_json.hpp"
#include "norvalis/domain/companion_home.hpp"
#include "norvalis/domain/companion_session.hpp"
#include "norvalis/domain/companion_uploads.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

using companion_json::object_only;
using companion_json::put_if;
using companion_json::same;
using companion_json::table_decoder;
using companion_json::word_json;
using companion_json::write_record;
using support::RecordDecoder;

// The texts are matched to the enumerators of CompanionSettingsStatus. Decoder and writer both use
// this one table, so the two directions cannot drift apart.
constexpr auto kSettingsStatuses =
    companion_json::words<CompanionSettingsStatus>("CompanionSettingsStatus", "ready", "saving", "unavailable");

template <class T>
std::optional<T> read(const nlohmann::json& value) {
    // Turns a failed read into nullopt and drops the reason, since the callers only need to know
    // whether the JSON fits T.
    auto document = read_document<T>(value);
    if (!document) return std::nullopt;
    return std::move(*document);
}

bool error_acceptable(const nlohmann::json& error) {
    if (!error.is_object()) return false;
    const auto code = error.find("code");
    // The JSON library counts unsigned values as integers too, hence the separate unsigned test.
    // Without it a huge unsigned code could wrap to a negative number in the conversion to
    // int64_t: 18446744073709551615 would read as -1.
    if (code == error.end() || !code->is_number_integer() || code->is_number_unsigned() ||
        code->get<std::int64_t>() != kErrorCode) {
        return false;
    }
    const auto message = error.find("message");
    if (message == error.end() || !message->is_string()) return false;
    const auto data = error.find("data");
    if (data == error.end() || !data->is_object()) return false;
    const auto kind = data->find("kind");
    // The kind must be one of the words in the error table; an unknown word makes the whole error
    // unacceptable. The message need only be a string and is not compared with the table's text.
    return kind != data->end() && kind->is_string() && find_error_kind(kind->get_ref<const std::string&>());
}

bool state_acceptable(const nlohmann::json& result) {
    const auto state = read<CompanionState>(result);
    // Decoding proves only the shape; state_consistent then checks that phase, session and
    // controls agree with each other.
    return state && state_consistent(*state);
}

bool result_acceptable(const nlohmann::json& result, const ParsedRequest& request, const CompanionControlOffer& offer) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new method here.
    switch (request.method) {
        case CompanionMethod::Initialize: return read<CompanionInitializeResult>(result).has_value();
        case CompanionMethod::SetClientContext:
        case CompanionMethod::RetryUpload: {
            const auto answer = read<CompanionRetryUploadResult>(result);
            // An answer of accepted = false is refused even though it decodes: for these two
            // methods a success result means the request was accepted.
            return answer && answer->accepted;
        }
        case CompanionMethod::GetState:
        case CompanionMethod::StartRecording:
        case CompanionMethod::RecheckPermissions:
        case CompanionMethod::RequestPermission:
        case CompanionMethod::OpenSystemSettings: return state_acceptable(result);
        case CompanionMethod::StopRecording: {
            const auto answer = read<CompanionStopRecordingResult>(result);
            // The state nested in a stop result must keep the same rules as a state sent on its
            // own.
            if (!answer || !state_consistent(answer->state)) return false;
            // A stop may be answered without a completion. When there is one, it must say "saved"
            // and name a session by a valid token; another outcome makes the answer unacceptable.
            return !answer->completion ||
                   (answer->completion->outcome == "saved" && is_token(answer->completion->session_id));
        }
        case CompanionMethod::GetUploads: {
            // The uploads answer is checked against the scope and offset that were asked for.
            // get_if yields null when the request holds other params, and the answer is then
            // refused instead of an exception being thrown.
            const auto* params = std::get_if<CompanionGetUploadsParams>(&request.request.params);
            return params && uploads_answer_acceptable(result, params->account_scope_fingerprint, params->offset);
        }
        case CompanionMethod::GetSettings:
        case CompanionMethod::UpdateSettings: {
            const auto answer = read<CompanionSettingsState>(result);
            // Only the form of the fingerprint is checked here; it is not compared with the one in
            // the request.
            return answer && is_account_scope_fingerprint(answer->account_scope_fingerprint);
        }
        case CompanionMethod::GetHomeSnapshot: return home_snapshot_acceptable(result);
        case CompanionMethod::QuitForUpdate: {
            const auto answer = read<CompanionQuitForUpdateResult>(result);
            if (!answer) return false;
            const auto* accepted = std::get_if<CompanionQuitForUpdateAccepted>(&*answer);
            // A blocked answer passes once it decodes. An accepted one must also carry a token
            // handoff id, the epoch of the current offer and a true captureAdmissionFenced, so an
            // acceptance from another owner epoch is refused.
            return !accepted || (is_token(accepted->handoff_id) && accepted->owner_epoch == offer.owner_epoch &&
                                 accepted->capture_admission_fenced);
        }
    }
    // Reached only when method holds a value outside the enumerators handled above.
    return false;
}

}  // namespace

std::string_view word(CompanionSettingsStatus value) noexcept { return kSettingsStatuses.word(value); }

const support::Decoder<CompanionInitializeResult>& json_decoder(std::type_identity<CompanionInitializeResult>) {
    using T = CompanionInitializeResult;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes this initialization thread-safe. The other record decoders here
    // work the same way.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionInitializeResult")
                                                .field("protocolVersion", &T::protocol_version)
                                                .field("ownerEpoch", &T::owner_epoch)
                                                .field("companionVersion", &T::companion_version)
                                                .field("capabilities", &T::capabilities)
                                                .field("state", &T::state));
    return decoder;
}

const support::Decoder<CompanionRetryUploadResult>& json_decoder(std::type_identity<CompanionRetryUploadResult>) {
    using T = CompanionRetryUploadResult;
    static const auto decoder =
        object_only(RecordDecoder<T>("CompanionRetryUploadResult").field("accepted", &T::accepted));
    return decoder;
}

const support::Decoder<CompanionRecordingCompletion>& json_decoder(std::type_identity<CompanionRecordingCompletion>) {
    using T = CompanionRecordingCompletion;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionRecordingCompletion")
                                                .field("sessionId", &T::session_id)
                                                .field("outcome", &T::outcome));
    return decoder;
}

const support::Decoder<CompanionStopRecordingResult>& json_decoder(std::type_identity<CompanionStopRecordingResult>) {
    using T = CompanionStopRecordingResult;
    // completion is optional because a recording can stop without one; result_acceptable judges
    // its contents when it is present.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionStopRecordingResult")
                                                .field("state", &T::state)
                                                .optional("completion", &T::completion));
    return decoder;
}

const support::Decoder<CompanionSettingsStatus>& json_decoder(std::type_identity<CompanionSettingsStatus>) {
    return table_decoder<kSettingsStatuses>();
}

const support::Decoder<CompanionSettingsAvailability>& json_decoder(std::type_identity<CompanionSettingsAvailability>) {
    using T = CompanionSettingsAvailability;
    // The three flags are optional one by one, so an absent flag stays distinct from false.
    static const auto decoder = object_only(RecordDecoder<T>("CompanionSettingsAvailability")
                                                .optional("reminders", &T::reminders)
                                                .optional("meetingDetection", &T::meeting_detection)
                                                .optional("soundEffects", &T::sound_effects));
    return decoder;
}

const support::Decoder<CompanionSettingsState>& json_decoder(std::type_identity<CompanionSettingsState>) {
    using T = CompanionSettingsState;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionSettingsState")
                                                .field("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                .field("revision", &T::revision)
                                                .field("status", &T::status)
                                                .field("canUpdate", &T::can_update)
                                                .field("values", &T::values)
                                                .field("availability", &T::availability));
    return decoder;
}

// "disposition" picks the form; keys the form does not know are passed over.
const support::Decoder<CompanionQuitForUpdateResult>& json_decoder(std::type_identity<CompanionQuitForUpdateResult>) {
    using V = CompanionQuitForUpdateResult;
    using Accepted = CompanionQuitForUpdateAccepted;
    using Blocked = CompanionQuitForUpdateBlocked;
    static const auto decoder = object_only(
        support::TaggedDecoder<V>("CompanionQuitForUpdateResult", "disposition")
            .variant("accepted", RecordDecoder<Accepted>("CompanionQuitForUpdateAccepted", support::UnknownKeys::Skip)
                                     .field("handoffId", &Accepted::handoff_id)
                                     .field("ownerEpoch", &Accepted::owner_epoch)
                                     .field("captureAdmissionFenced", &Accepted::capture_admission_fenced))
            .variant("blocked", RecordDecoder<Blocked>("CompanionQuitForUpdateBlocked", support::UnknownKeys::Skip)
                                    .field("reason", &Blocked::reason)),
        "CompanionQuitForUpdateResult");
    return decoder;
}

nlohmann::json write_json(const CompanionInitializeResult& value) {
    // A braced list whose elements are pairs starting with a string becomes a JSON object, not an
    // array. The nested state goes through its own write_json overload.
    return {{"protocolVersion", value.protocol_version},
            {"ownerEpoch", value.owner_epoch},
            {"companionVersion", value.companion_version},
            {"capabilities", value.capabilities},
            {"state", write_json(value.state)}};
}

nlohmann::json write_json(const CompanionRecordingCompletion& value) {
    return {{"sessionId", value.session_id}, {"outcome", value.outcome}};
}

nlohmann::json write_json(const CompanionStopRecordingResult& value) {
    nlohmann::json out = {{"state", write_json(value.state)}};
    put_if(out, "completion", value.completion, write_record);
    return out;
}

nlohmann::json write_json(const CompanionSettingsAvailability& value) {
    // A default-constructed JSON value is null. Starting from an explicit object means that a
    // value with no flags set is written as {} and not as null.
    auto out = nlohmann::json::object();
    put_if(out, "reminders", value.reminders, same);
    put_if(out, "meetingDetection", value.meeting_detection, same);
    put_if(out, "soundEffects", value.sound_effects, same);
    return out;
}

nlohmann::json write_json(const CompanionSettingsState& value) {
    // status is written as its word, so that the decoder above can read it back.
    return {{"accountScopeFingerprint", value.account_scope_fingerprint},
            {"revision", value.revision},
            {"status", word_json(value.status)},
            {"canUpdate", value.can_update},
            {"values", write_json(value.values)},
            {"availability", write_json(value.availability)}};
}

// success_response runs its own answers through this check before sending them, so a rule
// tightened here also limits what this side can send.
bool answer_acceptable(const nlohmann::json& answer, const ParsedRequest& request, const CompanionControlOffer& offer) {
    if (!answer.is_object()) return false;
    const auto jsonrpc = answer.find("jsonrpc");
    if (jsonrpc == answer.end() || *jsonrpc != "2.0") return false;
    const auto id = answer.find("id");
    // The type is tested before get_ref, which throws on a value that is not a string. The id must
    // equal the request's exactly, so an answer to another request is refused.
    if (id == answer.end() || !id->is_string() || id->get_ref<const std::string&>() != request.id) return false;
    const auto error = answer.find("error");
    const auto result = answer.find("result");
    // Exactly one of the two members must be present. With both, the comparison is false == false;
    // with neither, it is true == true; either way the answer is refused.
    if ((error == answer.end()) == (result == answer.end())) return false;
    if (error != answer.end()) return error_acceptable(*error);
    return result_acceptable(*result, request, offer);
}

}  // namespace norvalis::domain::companion_control_v2_session
