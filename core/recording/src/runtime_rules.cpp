#include "runtime_rules.hpp"

#include "delivery_failure.hpp"
#include "norvalis/support/hash.hpp"

namespace norvalis::recording {

std::string public_recording_id(std::string_view recording_id) {
    std::string text = "recording:";
    text += recording_id;
    return "recording-" + support::sha256_hex(text);
}

std::string derive_permanent_failure_code(const store::recording_stream::RecordingStreamState& state) {
    std::optional<DeliveryFailure> current;
    if (state.recovery_failure) current = parse_delivery_failure_code(*state.recovery_failure);
    DeliveryFailure derived;
    derived.has_status = false;
    derived.status = 0;
    derived.stage = current && current->stage == FailureStage::Upload ? FailureStage::Upload : FailureStage::Recovery;
    derived.kind = FailureKind::Internal;
    derived.retryable = false;
    derived.permanent = true;
    derived.attempt = current ? current->attempt : 0;
    return encode_delivery_failure_code(derived, true);
}

}  // namespace norvalis::recording
