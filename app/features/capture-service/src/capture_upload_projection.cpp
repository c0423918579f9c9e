#include "norvalis/app/capture_service/capture_upload_projection.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "json_text.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_service {
namespace {

const support::JSON* memberOf(const support::JSON& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Booleans are never numbers and numbers never Booleans.
std::optional<bool> booleanOf(const support::JSON& object, std::string_view key) {
    const support::JSON* value = memberOf(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> integerOf(const support::JSON& object, std::string_view key) {
    const support::JSON* value = memberOf(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> unsignedOf(const support::JSON& object, std::string_view key) {
    const support::JSON* value = memberOf(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto i = value->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// A whole count from 1 to 1,000,000, written as an integer or as a number
// without a fractional part.
std::optional<std::uint64_t> occurrencesOf(const support::JSON& object) {
    const support::JSON* value = memberOf(object, "occurrences");
    if (!value || !value->is_number()) return std::nullopt;
    double number = 0;
    if (value->is_number_unsigned()) {
        number = static_cast<double>(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
        number = static_cast<double>(value->get<std::int64_t>());
    } else {
        number = value->get<double>();
    }
    if (!(number >= 1 && number <= 1'000'000) || std::trunc(number) != number) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

const support::JSON& queueItemsOf(const support::JSON& answer) {
    static const support::JSON empty = support::JSON::array();
    const support::JSON* queue = memberOf(answer, "queue");
    if (!queue || !queue->is_object()) return empty;
    const support::JSON* items = memberOf(*queue, "items");
    if (!items || !items->is_array()) return empty;
    return *items;
}

}  // namespace

std::optional<capture_state::CaptureUploadQueueItem> CaptureUploadProjector::makeUploadQueueItem(
    const support::JSON& item) {
    auto recordingID = textOf(item, "recordingId");
    auto phaseText = textOf(item, "phase");
    auto createdAt = textOf(item, "createdAt");
    if (!recordingID || !phaseText || !createdAt) return std::nullopt;
    auto phase = capture_state::captureUploadPhase(*phaseText);
    if (!phase) return std::nullopt;
    return capture_state::CaptureUploadQueueItem{std::move(*recordingID), *phase, std::move(*createdAt),
                                                 integerOf(item, "audioDurationMs").value_or(0),
                                                 integerOf(item, "audioBytes").value_or(0)};
}

std::optional<CaptureUploadProjectionResult> CaptureUploadProjector::project(
    std::string_view uploadSnapshotAnswer, const std::optional<capture_state::CaptureRecordingReceipt>& lastRecording,
    const RecordingSnapshotReader& recordingSnapshot, const AuthorityReader& authority,
    std::chrono::system_clock::time_point now) {
    const auto authority0 = authority();
    auto parsed = support::parseJSON(uploadSnapshotAnswer);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const support::JSON& answer = *parsed;
    const auto phaseText = textOf(answer, "phase");
    if (!phaseText) return std::nullopt;
    const auto phase = capture_state::captureUploadPhase(*phaseText);
    if (!phase) return std::nullopt;

    CaptureUploadProjectionResult result;
    result.hasVolatilePendingRecordings = booleanOf(answer, "hasVolatilePendingRecordings").value_or(true);
    const support::JSON& items = queueItemsOf(answer);

    result.audioCleanups = audioCleanups(answer);
    if (authority0) {
        result.reportAuthority = authority0;
        result.failureReports = failureReports(answer, authority0, now);
    }

    for (const support::JSON& item : items) {
        if (auto queueItem = makeUploadQueueItem(item)) result.status.queueItems.push_back(std::move(*queueItem));
    }

    // The last recording.
    result.lastRecording = lastRecording;
    std::optional<support::JSON> recording;
    if (lastRecording && lastRecording->uploadIntentID) {
        if (auto bytes = recordingSnapshot(*lastRecording->uploadIntentID)) {
            if (auto doc = support::parseJSON(*bytes); doc && doc->is_object() && textOf(*doc, "delivery_phase")) {
                recording = std::move(*doc);
            }
        }
    }
    if (recording) {
        const std::string deliveryPhase = *textOf(*recording, "delivery_phase");
        const bool delivered = deliveryPhase == "delivered";
        capture_state::CaptureLastRecordingUpload upload;
        upload.intentID = *lastRecording->uploadIntentID;
        upload.phase = delivered                             ? capture_state::CaptureUploadPhase::uploaded
                       : deliveryPhase == "waiting_for_auth" ? capture_state::CaptureUploadPhase::needsSignIn
                       : deliveryPhase == "blocked"          ? capture_state::CaptureUploadPhase::failed
                                                             : capture_state::CaptureUploadPhase::uploading;
        if (delivered) {
            const auto authority1 = authority();
            if (!authority1) {
                upload.isCompletionScopeRevoked = true;
            } else {
                upload.completedHostedMeetingID = textOf(*recording, "completed_meeting_id");
                result.status.lastRecordingUploadAuthority = authority1;
                result.lastRecording->savedLocally = false;
                result.lastRecording->streamingCompleted = true;
                const std::string key = upload.intentID + ":" +
                                        std::to_string(unsignedOf(*recording, "hosted_account_generation").value_or(0));
                if (lastNotifiedDurableReceipt_ != key) {
                    lastNotifiedDurableReceipt_ = key;
                    result.notifyDurableReceipt = true;
                }
            }
        }
        upload.hasDurableArtifactBinding = delivered || integerOf(*recording, "journal_durable_bytes").value_or(0) > 0;
        result.status.lastRecordingUpload = std::move(upload);
    } else if (result.lastRecording && result.lastRecording->streamingCompleted) {
        // A delivery that can no longer be confirmed is shown as saved locally.
        result.lastRecording->savedLocally = true;
        result.lastRecording->streamingCompleted = false;
    }

    result.status.phase = *phase;
    result.status.message =
        textOf(answer, "message").value_or(support::norvalis_l10n::string("capture.upload_status.ready"));
    result.status.pendingCount = integerOf(answer, "pendingCount").value_or(0);
    result.status.hasDurableReceipt = booleanOf(answer, "hasDurableReceipt").value_or(false);
    return result;
}

std::vector<observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic> CaptureUploadProjector::audioCleanups(
    const support::JSON& answer) {
    std::vector<observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic> reports;
    const support::JSON* entries = memberOf(answer, "audioCleanup");
    if (!entries || !entries->is_array() || entries->empty() || entries->size() > 8) return reports;
    for (const support::JSON& entry : *entries) {
        if (!entry.is_object()) continue;
        auto diagnostic = observability::CrashReportVelmoraNorvalisAudioCleanupDiagnostic::fromMetadata(entry);
        if (!diagnostic || diagnostic->sequence() <= reportedAudioCleanupSequence_) continue;
        reportedAudioCleanupSequence_ = diagnostic->sequence();
        reports.push_back(std::move(*diagnostic));
    }
    return reports;
}

CaptureUploadFailureReports CaptureUploadProjector::failureReports(
    const support::JSON& answer, const std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch>& authority,
    std::chrono::system_clock::time_point now) {
    CaptureUploadFailureReports reports;
    if (!authority) return reports;
    if (reportedSharedUploadAuthority_ != authority) {
        reportedSharedUploadFailures_.clear();
        reportedSharedUploadOccurrences_.clear();
        reportedSharedUploadAuthority_ = authority;
    }
    std::set<std::string> seen;
    if (const support::JSON* flag = memberOf(answer, "hasFailedUploads");
        flag && flag->is_boolean() && flag->get<bool>()) {
        const std::string key = "upload:needs_attention";
        seen.insert(key);
        reports.needsAttention = reportedSharedUploadFailures_.insert(key).second;
    }

    const support::JSON* recent = memberOf(answer, "recentFailures");
    const support::JSON& failures = recent && recent->is_array() ? *recent : queueItemsOf(answer);
    for (const support::JSON& entry : failures) {
        const auto recordingID = textOf(entry, "recordingId");
        const support::JSON* failure = memberOf(entry, "failure");
        if (!recordingID || !failure || !failure->is_object()) continue;
        const auto stage = textOf(*failure, "stage");
        const auto category = textOf(*failure, "category");
        const auto attempt = integerOf(*failure, "attempt");
        const auto retryable = booleanOf(*failure, "retryable");
        if (!stage || !category || !attempt || !retryable) continue;
        const auto httpStatus = integerOf(*failure, "httpStatus");
        const std::string failureKey = *recordingID + ":" + *stage + ":" + *category + ":" +
                                       (httpStatus ? std::to_string(*httpStatus) : "0") + ":" +
                                       (*retryable ? "true" : "false");
        seen.insert(failureKey);

        auto diagnostic = observability::CrashReportVelmoraNorvalisStreamDiagnostic::make(entry, now);
        const auto occurrences = occurrencesOf(entry);
        if (diagnostic && occurrences) {
            auto tag = [&](const char* name) {
                auto it = diagnostic->tags().find(name);
                return it == diagnostic->tags().end() ? std::string("unknown") : it->second;
            };
            const std::string occurrenceKey = failureKey + ":" + tag("failure_origin") + ":" + tag("failure_detail");
            seen.insert(occurrenceKey);
            auto found = reportedSharedUploadOccurrences_.find(occurrenceKey);
            const std::uint64_t previous = found == reportedSharedUploadOccurrences_.end() ? 0 : found->second;
            if (previous == *occurrences) continue;
            reportedSharedUploadOccurrences_[occurrenceKey] = *occurrences;
            const std::uint64_t delta = *occurrences >= previous ? *occurrences - previous : *occurrences;
            const bool milestone =
                previous == 0 || *occurrences < previous || std::bit_width(*occurrences) > std::bit_width(previous);
            reports.streams.push_back({std::move(*diagnostic), delta, milestone});
            continue;
        }
        if (!reportedSharedUploadFailures_.insert(failureKey).second) continue;
        observability::LogMetadata metadata{{"stage", *stage},
                                            {"category", *category},
                                            {"attempt", std::to_string(*attempt)},
                                            {"outcome", *retryable ? "retry-scheduled" : "permanent"}};
        if (httpStatus) metadata["httpStatus"] = std::to_string(*httpStatus);
        reports.failures.push_back({std::move(metadata)});
    }

    std::erase_if(reportedSharedUploadFailures_, [&](const std::string& key) { return !seen.contains(key); });
    std::erase_if(reportedSharedUploadOccurrences_, [&](const auto& entry) { return !seen.contains(entry.first); });
    return reports;
}

}  // namespace norvalis::app::capture_service
