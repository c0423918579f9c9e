/*
 * Turns the text of a notification request into a typed request and writes the arbiter's response
 * back as compact JSON. The decoders nest: the request decoder uses the evidence decoder for
 * "observe", which in turn uses the recording and candidate decoders. Each is a function-local
 * static, built on first use and then shared, so the inner ones are ready whenever an outer one is
 * being built. The writer is plain string concatenation and keeps no state.
 */
#include "notification_documents.hpp"

#include <utility>
#include <vector>

#include "request_words.hpp"
#include <norvalis/support/json.hpp>

namespace norvalis::ffi {

namespace {

namespace notifications = domain::notifications;
using support::Decoder;
using support::RecordDecoder;
using support::TaggedDecoder;

// Builds one flat NotificationRecording from three differently shaped statuses; the status itself
// is set here by hand, since no field of the record carries it.
const Decoder<notifications::NotificationRecording>& recording_decoder() {
    using Recording = notifications::NotificationRecording;
    static const Decoder<Recording> decoder = [] {
        TaggedDecoder<Recording> tagged("NotificationRecording", "status");
        // Positions follow the order of the registrations below: 0 is idle, 1 is recording and 2
        // is busy. Moving one of them changes what a numeric status means.
        tagged.tags_by_position();
        tagged.unit("idle", Recording{});
        tagged.variant("recording",
                       RecordDecoder<Recording>("recording")
                           .field("session_id", &Recording::session_id)
                           .field("started_at_ms", &Recording::started_at_ms)
                           .optional("occurrence_key", &Recording::occurrence_key),
                       [](Recording recording) {
                           // The record decoder fills only the three data fields, so the status
                           // has to be set afterwards; without this step a decoded recording would
                           // keep its default status.
                           recording.status = Recording::Status::Recording;
                           return recording;
                       });
        Recording busy;
        busy.status = Recording::Status::Busy;
        tagged.unit("busy", std::move(busy));
        return Decoder<Recording>(std::move(tagged));
    }();
    return decoder;
}

// The order of the field calls is the order of the array form, so a new field belongs at the end.
// Only starts_at_ms may be missing there: an array may stop after event_end_ms, which itself has
// to be given, if only as null.
const Decoder<notifications::NotificationCandidate>& candidate_decoder() {
    using Candidate = notifications::NotificationCandidate;
    using Kind = notifications::CandidateKind;
    static const Decoder<Candidate> decoder =
        RecordDecoder<Candidate>("NotificationCandidate")
            .field("key", &Candidate::key)
            .field("kind", &Candidate::kind,
                   unit_word<Kind>("NotificationCandidateKind", {{"calendar", Kind::Calendar},
                                                                 {"detected_meeting", Kind::DetectedMeeting},
                                                                 {"activity", Kind::Activity},
                                                                 {"urgent_activity", Kind::UrgentActivity},
                                                                 {"next_meeting", Kind::NextMeeting}}))
            .field("expires_at_ms", &Candidate::expires_at_ms)
            .optional("event_end_ms", &Candidate::event_end_ms)
            .optional_defaulted("starts_at_ms", &Candidate::starts_at_ms);
    return decoder;
}

// A missing "recording" becomes a default-constructed NotificationRecording, the same value the
// "idle" status yields, so evidence without it reads as idle.
const Decoder<notifications::NotificationEvidence>& evidence_decoder() {
    using Evidence = notifications::NotificationEvidence;
    static const Decoder<Evidence> decoder =
        RecordDecoder<Evidence>("NotificationEvidence")
            .optional("scope", &Evidence::scope)
            .defaulted("recording", &Evidence::recording, notifications::NotificationRecording{}, recording_decoder())
            .field("candidates", &Evidence::candidates, support::list_of(candidate_decoder()))
            .field("can_present", &Evidence::can_present)
            .field("action_in_progress", &Evidence::action_in_progress);
    return decoder;
}

// Writes null for an absent time rather than dropping the member, so the answer has the same
// members for every candidate.
void append_optional_time(std::string& out, const std::optional<std::int64_t>& time) {
    if (time) {
        out += std::to_string(*time);
    } else {
        out += "null";
    }
}

}  // namespace

const Decoder<notifications::NotificationRequest>& notification_request_decoder() {
    using Request = notifications::NotificationRequest;
    using Outcome = notifications::SwitchOutcome;
    static const Decoder<Request> decoder = [] {
        TaggedDecoder<Request> tagged("NotificationRequest", "kind");
        // As with the recording status, the registration order gives the numbers: observe is 0,
        // switch_stopped is 5 and failed is 8. A new kind has to go after "failed" to leave the
        // existing numbers unchanged.
        tagged.tags_by_position();
        tagged.variant("observe", RecordDecoder<notifications::ObserveRequest>("observe")
                                      .field("evidence", &notifications::ObserveRequest::evidence, evidence_decoder())
                                      .field("now_ms", &notifications::ObserveRequest::now_ms));
        tagged.variant(
            "shown", RecordDecoder<notifications::ShownRequest>("shown").field("id", &notifications::ShownRequest::id));
        tagged.variant("dismiss", RecordDecoder<notifications::DismissRequest>("dismiss")
                                      .field("id", &notifications::DismissRequest::id)
                                      .field("now_ms", &notifications::DismissRequest::now_ms));
        tagged.variant("begin_action", RecordDecoder<notifications::BeginActionRequest>("begin_action")
                                           .field("id", &notifications::BeginActionRequest::id));
        tagged.variant("begin_switch", RecordDecoder<notifications::BeginSwitchRequest>("begin_switch")
                                           .field("id", &notifications::BeginSwitchRequest::id)
                                           .field("session_id", &notifications::BeginSwitchRequest::session_id));
        // The session id comes back with the outcome, and both are required. The outcome is one of
        // two exact words, so an unknown word fails the whole request instead of being taken as a
        // failed switch.
        tagged.variant("switch_stopped",
                       RecordDecoder<notifications::SwitchStoppedRequest>("switch_stopped")
                           .field("id", &notifications::SwitchStoppedRequest::id)
                           .field("session_id", &notifications::SwitchStoppedRequest::session_id)
                           .field("outcome", &notifications::SwitchStoppedRequest::outcome,
                                  unit_word<Outcome>("NotificationSwitchOutcome",
                                                     {{"finalized", Outcome::Finalized}, {"failed", Outcome::Failed}}))
                           .field("now_ms", &notifications::SwitchStoppedRequest::now_ms));
        tagged.variant("finish_action", RecordDecoder<notifications::FinishActionRequest>("finish_action")
                                            .field("id", &notifications::FinishActionRequest::id)
                                            .field("completed", &notifications::FinishActionRequest::completed)
                                            .field("now_ms", &notifications::FinishActionRequest::now_ms));
        tagged.variant("hidden", RecordDecoder<notifications::HiddenRequest>("hidden")
                                     .field("id", &notifications::HiddenRequest::id)
                                     .field("now_ms", &notifications::HiddenRequest::now_ms));
        tagged.variant("failed", RecordDecoder<notifications::FailedRequest>("failed")
                                     .field("id", &notifications::FailedRequest::id)
                                     .field("now_ms", &notifications::FailedRequest::now_ms));
        return Decoder<Request>(std::move(tagged));
    }();
    return decoder;
}

// Drops the decoder's error, so a caller learns only that the text could not be read, not which
// member was at fault.
std::optional<notifications::NotificationRequest> read_notification_request(std::string_view text) {
    auto request = support::decode_json(text, notification_request_decoder());
    if (!request) return std::nullopt;
    return std::move(*request);
}

// Builds the answer in a fixed member order. With accepted true, no current prompt and no
// suppressed keys, the result is {"accepted":true,"current":null,"suppressed_keys":[]}.
std::string write_notification_response(const notifications::NotificationResponse& response) {
    std::string out = response.accepted ? R"({"accepted":true,"current":)" : R"({"accepted":false,"current":)";
    if (const auto& current = response.current) {
        const auto& candidate = current->candidate;
        out += R"({"id":)" + std::to_string(current->id) + R"(,"candidate":{"key":)";
        // The key is free text from the request, so it goes through the JSON string writer, which
        // adds the quotes and escapes. The kind and phase names are put between literal quotes as
        // they are, so those names must never need escaping.
        support::append_json_string(out, candidate.key);
        out += R"(,"kind":")";
        out += notifications::candidate_kind_name(candidate.kind);
        out += R"(","expires_at_ms":)" + std::to_string(candidate.expires_at_ms) + R"(,"event_end_ms":)";
        append_optional_time(out, candidate.event_end_ms);
        out += R"(,"starts_at_ms":)";
        append_optional_time(out, candidate.starts_at_ms);
        // The first brace closes the candidate object; the phase belongs to the prompt around it.
        out += R"(},"phase":")";
        out += notifications::prompt_phase_name(current->phase);
        out += R"("})";
    } else {
        out += "null";
    }
    out += R"(,"suppressed_keys":[)";
    for (std::size_t i = 0; i < response.suppressed_keys.size(); ++i) {
        // The comma goes before each key except the first, so keys a and b give ["a","b"] and an
        // empty list gives [].
        if (i > 0) out += ',';
        support::append_json_string(out, response.suppressed_keys[i]);
    }
    out += "]}";
    return out;
}

}  // namespace norvalis::ffi
