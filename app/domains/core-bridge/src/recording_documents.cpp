// The consent countdown and automation timing requests of the recording
// handle: documents the bridge writes itself and the answers it reads.

#include <array>
#include <utility>

#include "norvalis/app/core_bridge/core_recording.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::decodeJSON;

namespace {

using Phase = ConsentCountdownSnapshot::Phase;

// The words must match the answer exactly, case included. The array size is spelled out, so a
// further row needs the 3 raised with it; raising it without a row would leave an entry with an
// empty word.
constexpr std::array<std::pair<Phase, std::string_view>, 3> kConsentPhaseWords{{
    {Phase::awaitingPresentation, "awaitingPresentation"},
    {Phase::countingDown, "countingDown"},
    {Phase::ready, "ready"},
}};

support::Decoded<Phase> decodeConsentPhase(const support::JSON& value, const support::CodingPath& path) {
    // Has to come before get_ref, which throws when the value is not a string; here a wrong type
    // becomes an ordinary decoding error with its path.
    if (!value.is_string()) return std::unexpected(typeMismatch(path, "string", value));
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [phase, word] : kConsentPhaseWords) {
        if (word == text) return phase;
    }
    // An unlisted word fails the decoding instead of falling back to some phase, so "Ready" is an
    // error while "ready" is not.
    return std::unexpected(unknownWordError(path, "ConsentCountdownSnapshot.Phase", text));
}

RecordingDocumentError documentError(BridgeError error) { return RecordingDocumentError{std::move(error)}; }

// Starts the inner request; callers add the fields their kind needs before it is wrapped and sent.
support::JSON consentRequest(std::string_view kind) {
    support::JSON inner = support::JSON::object();
    inner["kind"] = kind;
    return inner;
}

// The answer as a generic tree; a lone null, Boolean or number is an answer.
std::expected<support::JSON, RecordingDocumentError> parseAnswer(const std::string& answer) {
    auto tree = support::parseJSON(answer, {.fragmentsAllowed = true});
    if (!tree) return std::unexpected(RecordingDocumentError{std::move(tree.error())});
    return std::move(*tree);
}

}  // namespace

// The type_identity argument carries no data and only selects this overload. The results of the
// single reads are not looked at here; finish decides whether the caller gets the record or an
// error.
support::Decoded<ConsentCountdownSnapshot> decodeJSON(std::type_identity<ConsentCountdownSnapshot>,
                                                      const support::JSON& value, const support::CodingPath& path) {
    support::RecordReader in(value, path);
    ConsentCountdownSnapshot out;
    in.required("attemptId", out.attemptID);
    in.required("durationSeconds", out.durationSeconds);
    in.required("remainingMilliseconds", out.remainingMilliseconds);
    in.required("phase", out.phase, &decodeConsentPhase);
    return in.finish(out);
}

// Shared path of the requests answered by a snapshot. A begin with 5 seconds goes out as
// {"operation":"consent_countdown","request":{"kind":"begin","seconds":5}}. Callers must tell
// apart an error, a success without a snapshot, and a snapshot.
std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> Recording::consentCountdown(
    const support::JSON& inner) {
    support::JSON document = support::JSON::object();
    document["operation"] = "consent_countdown";
    document["request"] = inner;
    auto answer = request(document.dump());
    if (!answer) return std::unexpected(documentError(answer.error()));
    auto tree = parseAnswer(*answer);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // Null is a successful answer without a countdown. It must be caught before decoding, because
    // the snapshot decoder requires a record with four fields.
    if (tree->is_null()) return std::optional<ConsentCountdownSnapshot>{};
    auto snapshot = support::decodeValue<ConsentCountdownSnapshot>(*tree);
    if (!snapshot) return std::unexpected(RecordingDocumentError{std::move(snapshot.error())});
    return std::optional<ConsentCountdownSnapshot>{*snapshot};
}

std::expected<ConsentCountdownSnapshot, RecordingDocumentError> Recording::beginConsentCountdown(std::int64_t seconds) {
    support::JSON inner = consentRequest("begin");
    inner["seconds"] = seconds;
    auto snapshot = consentCountdown(inner);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // The outer result was checked above; this tests the inner optional. The other requests pass a
    // null answer on, but a begin has to yield a snapshot, so null becomes invalidResponse.
    if (!*snapshot) return std::unexpected(documentError(BridgeError{BridgeError::invalidResponse{}}));
    return **snapshot;
}

std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError>
Recording::resetConsentCountdownPresentation(std::uint64_t attemptID) {
    support::JSON inner = consentRequest("reset_presentation");
    inner["attempt_id"] = attemptID;
    return consentCountdown(inner);
}

// The caller supplies the time in milliseconds; no clock is read here, nor for the presented and
// confirm requests.
std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> Recording::consentCountdownSnapshot(
    std::uint64_t attemptID, std::uint64_t nowMs) {
    support::JSON inner = consentRequest("snapshot");
    inner["attempt_id"] = attemptID;
    inner["now_ms"] = nowMs;
    return consentCountdown(inner);
}

std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> Recording::markConsentCountdownPresented(
    std::uint64_t attemptID, std::uint64_t nowMs) {
    support::JSON inner = consentRequest("presented");
    inner["attempt_id"] = attemptID;
    inner["now_ms"] = nowMs;
    return consentCountdown(inner);
}

std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> Recording::confirmConsentCountdown(
    std::uint64_t attemptID, std::uint64_t nowMs) {
    support::JSON inner = consentRequest("confirm");
    inner["attempt_id"] = attemptID;
    inner["now_ms"] = nowMs;
    return consentCountdown(inner);
}

// Builds its own envelope instead of using consentCountdown, because the answer is a Boolean,
// which the snapshot decoder would reject.
std::expected<void, RecordingDocumentError> Recording::cancelConsentCountdown(std::uint64_t attemptID) {
    support::JSON inner = consentRequest("cancel");
    inner["attempt_id"] = attemptID;
    support::JSON document = support::JSON::object();
    document["operation"] = "consent_countdown";
    document["request"] = std::move(inner);
    auto answer = request(document.dump());
    if (!answer) return std::unexpected(documentError(answer.error()));
    auto tree = parseAnswer(*answer);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // Only the type of the answer is checked; its value is not passed on to the caller.
    auto accepted = support::decodeValue<bool>(*tree);
    if (!accepted) return std::unexpected(RecordingDocumentError{std::move(accepted.error())});
    return {};
}

std::expected<void, RecordingDocumentError> Recording::setAutomationTiming(std::optional<std::string_view> timing) {
    support::JSON config = nullptr;
    if (timing) {
        // Checked before parsing, so oversized text costs no parse. Text of exactly
        // kMaxRecordingRequestBytes still passes.
        if (timing->size() > kMaxRecordingRequestBytes) {
            return std::unexpected(documentError(BridgeError{BridgeError::inputTooLarge{}}));
        }
        auto parsed = support::parseJSON(*timing, {.fragmentsAllowed = true});
        if (!parsed) return std::unexpected(RecordingDocumentError{std::move(parsed.error())});
        config = std::move(*parsed);
    }
    if (audioEncryptionOverride_) {
        // Setting a string key on an array or a number would throw, and without timing the config
        // is null. An object keeps its other members, and the override replaces an
        // audio_encryption_enabled already in it. With no timing and an override of true, the
        // config is {"audio_encryption_enabled":true}.
        if (!config.is_object()) config = support::JSON::object();
        config["audio_encryption_enabled"] = *audioEncryptionOverride_;
    }
    support::JSON document = support::JSON::object();
    document["operation"] = "set_automation_timing";
    document["config"] = std::move(config);
    // Only a failed request is reported; the text of a successful answer is not read.
    auto answer = request(document.dump());
    if (!answer) return std::unexpected(documentError(answer.error()));
    return {};
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
