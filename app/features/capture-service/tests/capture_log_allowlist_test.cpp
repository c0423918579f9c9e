// What the capture service logs under a key of the capture allowlist is a
// value the allowlist keeps: a value it drops would vanish from the log
// without a trace. The service's own logging calls are driven for every
// source and phase, and the upload failure words of the core's documents are
// walked, each through the policy.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_service_peers.hpp"
#include "capture_service_test_access.hpp"
#include "norvalis/app/companion_contract/companion_uploads.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/observability/diagnostics_policy.hpp"

namespace norvalis::app::capture_service {
namespace {

using capture_service::peers::CaptureServiceCorePeers;

// Every key of `metadata` that the allowlist knows keeps its value there.
void expectKept(const std::string& event, const observability::LogMetadata& metadata) {
    const observability::LogMetadata kept =
        observability::VelmoraNorvalisDiagnosticsPolicy::capture().sanitizedMetadata(event, metadata);
    for (const auto& [key, value] : metadata) {
        const auto found = kept.find(key);
        EXPECT_TRUE(found != kept.end() && found->second == value) << event << ": " << key << "=" << value;
    }
}

TEST(CaptureLogAllowlist, SourceRestartsAndRejectedFramesLogOnlyAllowedWords) {
    CaptureServiceCorePeers peers;
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    auto log = std::make_shared<observability::CollectingLogger>();
    CaptureService::Collaborators collaborators;
    collaborators.diagnostics.logger = log;
    auto service = peers.service(std::move(collaborators));
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));

    std::uint64_t generation = 1;
    for (const auto source :
         {recording_engine::RecordingAudioSource::microphone, recording_engine::RecordingAudioSource::systemAudio}) {
        // A rejected frame is logged once per recording: one recording per source.
        const std::string recording = "recording-" + std::to_string(generation);
        peers.on(service->isolated([&](CaptureService& s) {
            capture_service::TestAccess::setSharedActiveRecordingID(s, recording);
            capture_service::TestAccess::setRecordingLifecycleGeneration(s, generation);
            capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::recording);
        }));
        for (const auto phase : {recording_engine::RecordingSourceRestartPhase::starting,
                                 recording_engine::RecordingSourceRestartPhase::finished}) {
            peers.on(service->isolated([&](CaptureService& s) {
                return s.parts().audioPath.captureDiscontinuity(source, phase, recording, generation);
            }));
        }
        peers.on(service->isolated(
            [&](CaptureService& s) { return s.parts().audioPath.sourceFrameRejected(recording, generation, source); }));
        ++generation;
    }

    const auto entries = log->entries();
    // Per source: the two discontinuities (refused by the core, which knows
    // no such recording) and the rejected frame.
    ASSERT_EQ(entries.size(), 6u);
    for (const auto& entry : entries) {
        EXPECT_FALSE(entry.metadata.empty()) << entry.message;
        expectKept(entry.message, entry.metadata);
    }
}

TEST(CaptureLogAllowlist, UploadFailureWordsOfTheCoreAreAllowed) {
    const std::string event = "velmora-norvalis-upload:stream-failure";
    for (const auto& [stage, word] : support::EnumWords<companion_contract::CompanionUploadFailureStage>::words) {
        expectKept(event, observability::LogMetadata{{"stage", std::string(word)}});
        expectKept(event, observability::LogMetadata{{"failure_stage", std::string(word)}});
    }
    for (const auto& [category, word] : support::EnumWords<companion_contract::CompanionUploadFailureCategory>::words) {
        expectKept(event, observability::LogMetadata{{"category", std::string(word)}});
    }
    for (const char* outcome : {"retry-scheduled", "permanent"})
        expectKept(event, observability::LogMetadata{{"outcome", outcome}});
    for (int status = 100; status <= 599; ++status) {
        expectKept(event, observability::LogMetadata{{"httpStatus", std::to_string(status)}});
        expectKept(event, observability::LogMetadata{{"http_status", std::to_string(status)}});
    }
    for (int attempt : {0, 1, 9999})
        expectKept(event, observability::LogMetadata{{"attempt", std::to_string(attempt)}});
}

}  // namespace
}  // namespace norvalis::app::capture_service
