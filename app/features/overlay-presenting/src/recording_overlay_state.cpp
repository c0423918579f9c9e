/*
 * Turns capture snapshots into overlay states and decides when a finished recording may be shown
 * as saved. `fromCaptureSnapshot` supplies the dictionary and runs the inline builder, whose
 * helpers are defined here. `savedConfirmationFromSnapshot` accepts a state that is dismissible
 * and has a completion key; `savedConfirmation` ties this to one session and adds a second route
 * for recordings without a local copy. Both end in `savedState`, whose completion key
 * `isSavedConfirmationCurrent` later compares with a newer snapshot. Statuses are plain strings,
 * so the word lists here must match the words the builder sets.
 */
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/feature_flags/validated_semantic_version.hpp"
#include "norvalis/app/overlay/overlay_texts.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "recording_overlay_snapshot.hpp"

namespace norvalis::app::overlay_presenting {

namespace recording_overlay_snapshot {

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

namespace {

// The view points into the dictionary's own string, so it must not outlive the dictionary or a
// change to it. A dictionary that is not an object, a missing key and a value that is not a string
// all read as absent.
std::optional<std::string_view> dictionaryText(const support::InformationDictionary& dictionary, const char* key) {
    if (!dictionary.is_object()) return std::nullopt;
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
}

// A build text goes into a tooltip and into reports as it is: only a short
// run of plain characters is shown.
std::string buildText(const support::InformationDictionary& dictionary) {
    const auto build = dictionaryText(dictionary, "CFBundleVersion");
    // 64 bytes are still accepted and 65 are not; the text is replaced as a whole, never
    // shortened.
    if (!build || build->empty() || build->size() > 64) return "unknown";
    const bool plain = std::all_of(build->begin(), build->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.' || c == '_';
    });
    return plain ? std::string(*build) : "unknown";
}

}  // namespace

std::optional<overlay::SharedRecordingOverlayDiagnostics> diagnosticsForStatus(
    std::string_view status, const support::InformationDictionary& dictionary) {
    // Left unset here because each branch below either assigns it or returns.
    overlay::SharedRecordingOverlayRecoveryPhase phase;
    if (status == "preparing" || status == "starting") {
        phase = overlay::SharedRecordingOverlayRecoveryPhase::starting;
    } else if (status == "stopping") {
        phase = overlay::SharedRecordingOverlayRecoveryPhase::finalizing;
    } else if (status == "finalization-failed") {
        phase = overlay::SharedRecordingOverlayRecoveryPhase::finalizationFailed;
    } else {
        return std::nullopt;
    }
    return overlay::SharedRecordingOverlayDiagnostics{
        feature_flags::validatedSemanticVersion(dictionaryText(dictionary, "VelmoraNorvalisVersion"),
                                                dictionaryText(dictionary, "CFBundleShortVersionString")),
        buildText(dictionary), phase, localizedDetail(phase)};
}

std::string fallbackTitle(const support::InformationDictionary& dictionary) {
    const capture_state::CaptureAppBranding branding =
        capture_state::currentAppBranding(support::norvalis_app_configuration::bundleIdentifier(dictionary));
    return capture_state::bundleInfoString(dictionary, "CFBundleDisplayName", branding.shortName);
}

std::optional<std::string> audioSourceWarningText(std::string_view status, std::optional<AudioSourceWarningKind> kind) {
    // Idle is not listed, so a warning kind still held by an idle snapshot produces no text.
    if (!kind || !isOneOf(status, {"preparing", "starting", "recording", "pausing", "paused", "resuming", "stopping",
                                   "finalization-failed"})) {
        return std::nullopt;
    }
    switch (*kind) {
        case AudioSourceWarningKind::missingMicrophone:
            return support::norvalis_l10n::string("native.recording.warning.no_microphone");
        case AudioSourceWarningKind::missingOutput:
            return support::norvalis_l10n::string("native.recording.warning.no_output");
    }
    return std::nullopt;
}

std::string storageStopText(const capture_state::CaptureStorageStop& stop) {
    // A negative duration counts as zero, and part of a second is dropped: 19,999 ms gives 19
    // seconds, shown as "0:19".
    const std::int64_t seconds = std::max<std::int64_t>(stop.keptMs, 0) / 1000;
    // Even the largest 64-bit millisecond count gives 13 hour digits plus ":mm:ss", which fits
    // with room to spare.
    char kept[48];
    // 3,599 seconds print as "59:59" and 3,725 as "1:02:05"; minutes are padded to two digits once
    // hours are shown.
    if (seconds >= 3600) {
        std::snprintf(kept, sizeof kept, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(kept, sizeof kept, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    // Any reason other than the two named here, including an unknown one, is worded as a full
    // disk.
    const char* key = stop.reason == "disk-error"   ? "overlay.status.stopped_disk_error"
                      : stop.reason == "disk-quota" ? "overlay.status.stopped_disk_quota"
                                                    : "overlay.status.stopped_disk_full";
    return support::norvalis_l10n::format(key, {{"kept", kept}});
}

LastRecordingFacts lastRecordingFacts(const capture_state::CaptureSnapshot& snapshot) {
    LastRecordingFacts facts;
    const auto& last = snapshot.lastRecording;
    const auto& upload = snapshot.upload.lastRecordingUpload;
    facts.hasAudio = last && last->audioBytes > 0 && last->audioDurationMs > 0;
    facts.savedAudio = facts.hasAudio && last->savedLocally;
    // Compares the IDs only when both sides exist, so two missing intents never count as a match.
    // An upload record left from another recording fails here.
    const bool intentMatches = last && last->uploadIntentID && upload && upload->intentID == *last->uploadIntentID;
    // The streamed upload must have finished, reached the uploaded phase and still have its
    // completion scope. Revoking the scope withdraws the confirmation.
    const bool hostCompleted = last && last->streamingCompleted && upload &&
                               upload->phase == capture_state::CaptureUploadPhase::uploaded &&
                               !upload->isCompletionScopeRevoked;
    if (facts.hasAudio && intentMatches && (last->savedLocally || hostCompleted)) {
        facts.completionKey = last->uploadIntentID;
    }
    facts.uploadConfirmed = facts.hasAudio && intentMatches && hostCompleted;
    // Reading `upload` without a check is sound here: a completion key is set only when the
    // intents matched, and that requires an upload record. Keep this after the key is assigned.
    facts.durablyBound = facts.savedAudio && facts.completionKey && upload->hasDurableArtifactBinding;
    return facts;
}

// Written as `level >= 0` so that a value that is not a number fails the test and becomes 0. The
// reverse test, `level < 0`, would let it through `std::min` unchanged.
double clampedActivityLevel(double level) { return level >= 0 ? std::min(level, 1.0) : 0.0; }

}  // namespace recording_overlay_snapshot

using namespace recording_overlay_snapshot;

RecordingOverlayState RecordingOverlayState::fromCaptureSnapshot(
    const capture_state::CaptureSnapshot& snapshot, const std::optional<support::InformationDictionary>& infoDictionary,
    const std::optional<std::string>& automaticStopSessionID) {
    return overlayStateFromSnapshot(snapshot, infoDictionary ? *infoDictionary : support::mainInformationDictionary(),
                                    automaticStopSessionID);
}

// Starts from a fresh state, so pause, resume and stop permissions, warnings and diagnostics are
// not carried over. A key passed by the caller replaces the one in `state`.
RecordingOverlayState RecordingOverlayState::savedState(const RecordingOverlayState& state,
                                                        const std::optional<std::string>& completionKey) {
    RecordingOverlayState saved;
    saved.status = "saved";
    saved.title = state.title;
    saved.mixedBytes = state.mixedBytes;
    saved.completionKey = completionKey ? completionKey : state.completionKey;
    saved.canDismissAfterStop = true;
    return saved;
}

std::optional<RecordingOverlayState> RecordingOverlayState::savedConfirmationFromSnapshot(
    const capture_state::CaptureSnapshot& snapshot,
    const std::optional<support::InformationDictionary>& infoDictionary) {
    const RecordingOverlayState state = fromCaptureSnapshot(snapshot, infoDictionary);
    // Being dismissible is not enough, since a recording without audio is dismissible too; the
    // completion key rules that case out.
    if (!state.canDismissAfterStop || !state.completionKey) return std::nullopt;
    return savedState(state);
}

std::optional<RecordingOverlayState> RecordingOverlayState::savedConfirmation(
    const capture_state::CaptureSnapshot& snapshot, std::string_view sessionID,
    const std::optional<support::InformationDictionary>& infoDictionary) {
    const auto& last = snapshot.lastRecording;
    // The snapshot must be idle with no current session, and the last recording must belong to the
    // session asked about. Otherwise a newer session could receive the confirmation of an older
    // one.
    if (snapshot.status != recording_contract::RecordingNativeStatus::idle || snapshot.sessionID || !last ||
        !last->sessionID || *last->sessionID != sessionID) {
        return std::nullopt;
    }
    if (auto confirmation = savedConfirmationFromSnapshot(snapshot, infoDictionary)) return confirmation;

    // A recording that was not kept on this machine is confirmed only on the
    // core's word that the host finalized all of it.
    const auto& core = last->core;
    // Every part must hold: audio exists, an upload intent is known, and the core reports a
    // complete, committed recording with nothing pending and a total above zero. One pending byte
    // is enough to refuse.
    const bool hostAttested = !last->savedLocally && last->audioBytes > 0 && last->audioDurationMs > 0 &&
                              last->uploadIntentID && core &&
                              core->terminal == capture_state::CaptureCoreTerminal::hostAttestedFinalized &&
                              core->completeness == "complete" && core->pendingPCMBytes == 0 &&
                              core->totalPCMBytes != 0 && core->sinkCommitted && core->cleanReopen;
    if (!hostAttested) return std::nullopt;
    // The rebuilt state has no completion key at this point: without a local copy a key requires a
    // completed host upload, which the check above would already have confirmed. The intent ID is
    // therefore passed in.
    return savedState(fromCaptureSnapshot(snapshot, infoDictionary), last->uploadIntentID);
}

// A saved notice goes stale as soon as the snapshot leaves idle or its last recording carries
// another upload intent.
bool RecordingOverlayState::isSavedConfirmationCurrent(const capture_state::CaptureSnapshot& snapshot) const {
    return snapshot.status == recording_contract::RecordingNativeStatus::idle && completionKey &&
           snapshot.lastRecording && snapshot.lastRecording->uploadIntentID &&
           *snapshot.lastRecording->uploadIntentID == *completionKey;
}

bool RecordingOverlayState::isVisible() const {
    // Hidden for a failure without recovery; the builder sets the flag whenever it shows this
    // status.
    if (status == "finalization-failed") return requiresStopRecovery;
    return isOneOf(status, {"preparing", "starting", "recording", "pausing", "paused", "resuming", "stopping", "saved",
                            "storage-exhausted"});
}

bool RecordingOverlayState::isStarting() const { return status == "preparing" || status == "starting"; }

}  // namespace norvalis::app::overlay_presenting
