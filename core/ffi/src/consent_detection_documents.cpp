#include "consent_detection_documents.hpp"

#include <utility>

namespace norvalis::ffi {

namespace {

namespace consent = domain::consent_countdown;
namespace detection = domain::meeting_detection;
using support::Decoder;
using support::RecordDecoder;
using support::TaggedDecoder;

template <class T>
std::optional<T> read_whole(std::string_view text, const Decoder<T>& decoder) {
    auto request = support::decode_json(text, decoder);
    if (!request) return std::nullopt;
    return std::move(*request);
}

std::string_view boolean(bool value) { return value ? "true" : "false"; }

std::string snapshot_answer(const std::optional<consent::Snapshot>& snapshot) {
    if (!snapshot) return "null";
    std::string out = R"({"attemptId":)" + std::to_string(snapshot->attempt_id) + R"(,"durationSeconds":)" +
                      std::to_string(snapshot->duration_seconds) + R"(,"phase":")";
    out += consent::phase_name(snapshot->phase);
    out += R"(","remainingMilliseconds":)" + std::to_string(snapshot->remaining_milliseconds) + "}";
    return out;
}

std::string offer_answer(const detection::DetectionState& state,
                         const std::optional<detection::DetectionOffer>& offer) {
    if (!offer) return "null";
    const auto duration = state.presentation_timeout_ms(offer->token);
    std::string out = R"({"duration_ms":)";
    out += duration ? std::to_string(*duration) : "null";
    out += R"(,"provider":)" + std::to_string(offer->provider) + R"(,"token":)" + std::to_string(offer->token) + "}";
    return out;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

const Decoder<ConsentCountdownRequest>& consent_countdown_request_decoder() {
    namespace r = consent_request;
    static const Decoder<ConsentCountdownRequest> decoder = [] {
        TaggedDecoder<ConsentCountdownRequest> tagged("ConsentCountdownRequest", "kind");
        tagged.tags_by_position();
        tagged.variant("begin", RecordDecoder<r::Begin>("begin").field("seconds", &r::Begin::seconds));
        tagged.variant("presented", RecordDecoder<r::Presented>("presented")
                                        .field("attempt_id", &r::Presented::attempt_id)
                                        .field("now_ms", &r::Presented::now_ms));
        tagged.variant("confirm", RecordDecoder<r::Confirm>("confirm")
                                      .field("attempt_id", &r::Confirm::attempt_id)
                                      .field("now_ms", &r::Confirm::now_ms));
        tagged.variant("snapshot", RecordDecoder<r::Snapshot>("snapshot")
                                       .field("attempt_id", &r::Snapshot::attempt_id)
                                       .field("now_ms", &r::Snapshot::now_ms));
        tagged.variant("reset_presentation", RecordDecoder<r::ResetPresentation>("reset_presentation")
                                                 .field("attempt_id", &r::ResetPresentation::attempt_id));
        tagged.variant("cancel", RecordDecoder<r::Cancel>("cancel").field("attempt_id", &r::Cancel::attempt_id));
        return Decoder<ConsentCountdownRequest>(std::move(tagged));
    }();
    return decoder;
}

const Decoder<DetectionRequest>& detection_request_decoder() {
    namespace r = detection_request;
    static const Decoder<DetectionRequest> decoder = [] {
        TaggedDecoder<DetectionRequest> tagged("DetectionRequest", "kind");
        tagged.tags_by_position();
        tagged.variant("observe", RecordDecoder<r::Observe>("observe")
                                      .optional("scope", &r::Observe::scope)
                                      .optional("provider", &r::Observe::provider)
                                      .field("identity", &r::Observe::identity)
                                      .field("available", &r::Observe::available)
                                      .optional("microphone_active", &r::Observe::microphone_active)
                                      .optional("output_active", &r::Observe::output_active)
                                      .field("now_ms", &r::Observe::now_ms));
        tagged.variant("snooze", RecordDecoder<r::Snooze>("snooze")
                                     .field("token", &r::Snooze::token)
                                     .field("now_ms", &r::Snooze::now_ms)
                                     .field("wall_ms", &r::Snooze::wall_ms));
        tagged.variant("snooze_document",
                       RecordDecoder<r::SnoozeDocument>("snooze_document").field("now_ms", &r::SnoozeDocument::now_ms));
        tagged.variant("restore_snoozes", RecordDecoder<r::RestoreSnoozes>("restore_snoozes")
                                              .field("document", &r::RestoreSnoozes::document)
                                              .field("now_ms", &r::RestoreSnoozes::now_ms)
                                              .field("wall_ms", &r::RestoreSnoozes::wall_ms));
        tagged.unit("interrupt_quiet", r::InterruptQuiet{});
        tagged.unit("next_check", r::NextCheck{});
        tagged.variant("needs_quiet",
                       RecordDecoder<r::NeedsQuiet>("needs_quiet").field("identity", &r::NeedsQuiet::identity));
        tagged.variant("presented", RecordDecoder<r::Presented>("presented")
                                        .field("token", &r::Presented::token)
                                        .field("now_ms", &r::Presented::now_ms));
        tagged.variant("current", RecordDecoder<r::Current>("current").field("token", &r::Current::token));
        tagged.variant("can_disable",
                       RecordDecoder<r::CanDisable>("can_disable").field("token", &r::CanDisable::token));
        tagged.variant("dismiss", RecordDecoder<r::Dismiss>("dismiss").field("token", &r::Dismiss::token));
        tagged.variant("retry", RecordDecoder<r::Retry>("retry").field("token", &r::Retry::token));
        return Decoder<DetectionRequest>(std::move(tagged));
    }();
    return decoder;
}

std::optional<ConsentCountdownRequest> read_consent_countdown_request(std::string_view text) {
    return read_whole(text, consent_countdown_request_decoder());
}

std::optional<DetectionRequest> read_detection_request(std::string_view text) {
    return read_whole(text, detection_request_decoder());
}

std::string answer_consent_countdown(consent::ConsentCountdown& countdown, const ConsentCountdownRequest& request) {
    namespace r = consent_request;
    return std::visit(
        Overloaded{
            [&](const r::Begin& q) { return snapshot_answer(countdown.begin(q.seconds)); },
            [&](const r::Presented& q) { return snapshot_answer(countdown.mark_presented(q.attempt_id, q.now_ms)); },
            [&](const r::Confirm& q) { return snapshot_answer(countdown.confirm(q.attempt_id, q.now_ms)); },
            [&](const r::Snapshot& q) { return snapshot_answer(countdown.snapshot(q.attempt_id, q.now_ms)); },
            [&](const r::ResetPresentation& q) { return snapshot_answer(countdown.reset_presentation(q.attempt_id)); },
            [&](const r::Cancel& q) { return std::string(boolean(countdown.cancel(q.attempt_id))); },
        },
        request);
}

std::string answer_meeting_detection(detection::DetectionState& state, const DetectionRequest& request) {
    namespace r = detection_request;
    return std::visit(
        Overloaded{
            [&](const r::Observe& q) { return offer_answer(state, state.observe(q)); },
            [&](const r::Snooze& q) { return std::string(boolean(state.snooze(q.token, q.now_ms, q.wall_ms))); },
            [&](const r::SnoozeDocument& q) {
                return detection::write_snooze_document(state.snooze_document(q.now_ms));
            },
            [&](const r::RestoreSnoozes& q) {
                return std::string(boolean(state.restore_snoozes(q.document, q.now_ms, q.wall_ms)));
            },
            [&](const r::InterruptQuiet&) {
                state.interrupt_quiet();
                return std::string("true");
            },
            [&](const r::NextCheck&) {
                const auto next = state.next_check();
                return next ? std::to_string(*next) : std::string("null");
            },
            [&](const r::NeedsQuiet& q) { return std::string(boolean(state.needs_quiet(q.identity))); },
            [&](const r::Presented& q) { return std::string(boolean(state.mark_presented(q.token, q.now_ms))); },
            [&](const r::Current& q) { return std::string(boolean(state.is_current(q.token))); },
            [&](const r::CanDisable& q) { return std::string(boolean(state.can_disable(q.token))); },
            [&](const r::Dismiss& q) { return std::string(boolean(state.dismiss(q.token))); },
            [&](const r::Retry& q) { return std::string(boolean(state.retry(q.token))); },
        },
        request);
}

}  // namespace norvalis::ffi
