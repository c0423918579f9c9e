/*
 * Looks up a recording's delivery state and returns its stored canceller figures, combined with
 * those of the canceller now in use if there is one.
 */
#include "aec_report.hpp"

#include <mutex>

namespace norvalis::recording {

std::expected<std::optional<audio::aec::AecDiagnostics>, RuntimeError> report_aec_diagnostics(
    RecordingRuntime& runtime, std::string_view recording_id) {
    // Held until return, so it covers the map lookup and each later read through the delivery
    // reference.
    std::unique_lock lock(runtime.runtime_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<audio::aec::AecDiagnostics>{};
    const auto found = runtime.core.deliveries.find(recording_id);
    if (found == runtime.core.deliveries.end()) return std::optional<audio::aec::AecDiagnostics>{};
    const DeliveryState& delivery = found->second;
    if (delivery.state.capture_phase == store::recording_stream::CapturePhase::Stopped) {
        return std::optional<audio::aec::AecDiagnostics>{};
    }
    audio::aec::AecDiagnostics merged = delivery.aec_diagnostics;
    if (delivery.echo_canceller)
        audio::aec::AecDiagnostics::merge(merged, delivery.echo_canceller->canceller.diagnostics());
    return std::optional<audio::aec::AecDiagnostics>(std::move(merged));
}

}  // namespace norvalis::recording
