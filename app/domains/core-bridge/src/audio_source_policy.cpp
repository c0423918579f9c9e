/*
 * Builds a JSON request from the observed audio sources and any active capture plan, passes it to
 * the core through a table of C functions, and decodes the JSON answer into an AudioSourcePolicy.
 * The typed entry point only encodes; it hands its text to the entry point that takes raw text,
 * which makes the call and looks after the response buffer. Once the call has been made, every
 * path gives that buffer back exactly once, after the last read of its bytes.
 */
#include "norvalis/app/core_bridge/audio_source_policy.hpp"

#include <utility>

#include "c_bytes.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<AudioCapturePlan> decodeJSON(std::type_identity<AudioCapturePlan>, const support::JSON& value,
                                              const support::CodingPath& path) {
    AudioCapturePlan out;
    support::RecordReader in(value, path);
    in.required("microphone", out.microphone);
    in.required("systemAudio", out.systemAudio);
    return in.finish(out);
}

support::OrderedJSON encodeJSON(const AudioCapturePlan& value) {
    support::ObjectEncoder out;
    out.encode("microphone", value.microphone);
    out.encode("systemAudio", value.systemAudio);
    return std::move(out).finish();
}

support::OrderedJSON encodeJSON(const AudioSourceObservation& value) {
    support::ObjectEncoder out;
    out.encode("permission", value.permission);
    out.encode("availability", value.availability);
    return std::move(out).finish();
}

support::OrderedJSON encodeJSON(const AudioSourceObservations& value) {
    support::ObjectEncoder out;
    out.encode("microphone", value.microphone);
    out.encode("systemAudio", value.systemAudio);
    return std::move(out).finish();
}

support::Decoded<AudioSourcePolicy> decodeJSON(std::type_identity<AudioSourcePolicy>, const support::JSON& value,
                                               const support::CodingPath& path) {
    AudioSourcePolicy out;
    support::RecordReader in(value, path);
    in.lenientOptional("capturePlan", out.capturePlan);
    // Of the four fields, "sources" is the one read as required, so an answer without it fails to
    // decode.
    in.required("sources", out.sources);
    in.lenientOptional("warningKind", out.warningKind);
    in.lenientOptional("startErrorKind", out.startErrorKind);
    return in.finish(std::move(out));
}

std::expected<AudioSourcePolicy, AudioSourcePolicyError> audioSourcePolicy(
    const AudioSourceObservations& observations, const std::optional<AudioCapturePlan>& activeCapturePlan,
    const CoreFunctions& functions) {
    support::ObjectEncoder request;
    request.encode("observations", observations);
    request.encodeIfPresent("activeCapturePlan", activeCapturePlan);
    return evaluateAudioSourcePolicy(support::encodeToText(std::move(request).finish()), functions);
}

std::expected<AudioSourcePolicy, AudioSourcePolicyError> evaluateAudioSourcePolicy(std::string_view request,
                                                                                   const CoreFunctions& functions) {
    // Value-initialised before the call, because the failure path below hands this struct to the
    // free function even when the core wrote nothing to it.
    CoreResponse response{};
    const std::uint32_t status =
        functions.companion_audio_source_policy_v1(bytesOf(request), request.size(), &response);
    if (status != 0) {
        // The core fills the buffer only on success; an empty one is released
        // all the same, which costs nothing.
        functions.companion_control_response_free(&response);
        return std::unexpected(AudioSourcePolicyError{BridgeError{BridgeError::liveControlStatus{status}}});
    }
    // These tests run before the bytes are read. An answer exactly as long as the maximum still
    // passes; one byte more is an invalid response.
    if (response.ptr == nullptr || response.len < 1 || response.len > audioSourcePolicyMaximumAnswerBytes) {
        functions.companion_control_response_free(&response);
        return std::unexpected(AudioSourcePolicyError{BridgeError{BridgeError::invalidResponse{}}});
    }
    // The view borrows the core's buffer, so the release has to follow the decoding; moved above
    // it, the decoder would read freed memory.
    auto decoded = support::decodeFromText<AudioSourcePolicy>(
        std::string_view(reinterpret_cast<const char*>(response.ptr), static_cast<std::size_t>(response.len)));
    functions.companion_control_response_free(&response);
    if (!decoded) return std::unexpected(AudioSourcePolicyError{std::move(decoded.error())});
    return std::move(*decoded);
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
