/*
 * Wraps the core's C recording functions behind a handle that stays open while any admitted call
 * uses it. Each call is admitted, uses the handle and releases it; close stops admission, waits
 * for the calls under way, passes on the held audio and then closes the handle. Audio is gathered
 * under a lock of its own, and requests that depend on earlier audio push it to the core first. A
 * refusal met on such a push is kept and reported by the next ingest or flush.
 */
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "c_bytes.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "pcm_chunk_coalescer.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

namespace {

// Lets one helper serve functions with different value types, since the unexpected converts to any
// expected that carries a BridgeError.
std::unexpected<BridgeError> failure(auto errorCase) { return std::unexpected(BridgeError{errorCase}); }

// Checks the text only: it must begin with a slash, and an empty path fails. Whether the location
// exists is not looked at.
bool isAbsoluteLocation(const std::filesystem::path& path) {
    const auto& text = path.native();
    return !text.empty() && text.front() == '/';
}

// Copies a response inside the window and gives the buffer back on every path.
std::expected<std::string, BridgeError> takeFrom(const CoreFunctions& core, CoreResponse& response) {
    // Starts as the failure and is replaced only for a non-null buffer of 1 to
    // kMaxRecordingResponseBytes bytes. The copy comes before the free, after which the pointer is
    // no longer valid.
    std::expected<std::string, BridgeError> taken = failure(BridgeError::invalidResponse{});
    if (response.ptr != nullptr && response.len >= 1 && response.len <= kMaxRecordingResponseBytes) {
        taken = std::string(reinterpret_cast<const char*>(response.ptr), static_cast<std::size_t>(response.len));
    }
    (void)core.recording_response_free(&response);
    return taken;
}

}  // namespace

// ---------------------------------------------------------------------------
// Audio on its way to the core

namespace {

// Passes `chunks` on in order; answers the first refusal (the rest still go).
std::uint32_t passPCM(const CoreFunctions& core, std::uint64_t handle,
                      const std::vector<PcmChunkCoalescer::Chunk>& chunks) {
    // A refusal does not stop the loop. If three chunks answer 0, 5 and 3, all three were offered
    // and the result is 5.
    std::uint32_t first = 0;
    for (const auto& chunk : chunks) {
        // The core takes the lane as a number, 2 for system audio and 1 for the microphone, and
        // the silence flag as 1 or 0.
        const std::uint32_t status = core.recording_ingest_pcm16le(
            handle, bytesOf(chunk.recordingID), chunk.recordingID.size(), chunk.systemAudio ? 2 : 1, chunk.pcm.data(),
            chunk.pcm.size(), chunk.generation, chunk.silence ? 1 : 0);
        if (status != 0 && first == 0) first = status;
    }
    return first;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open and close

Recording::Recording(CoreFunctions core, std::optional<bool> audioEncryptionOverride)
    : core_(core), audioEncryptionOverride_(audioEncryptionOverride), heldPCM_(std::make_unique<PcmChunkCoalescer>()) {}

// After an explicit close this finds no handle and returns at once.
Recording::~Recording() { close(); }

// Checks the input, opens the core's handle, asks whether storage must be reset, and only then
// stores the handle in the recording. A failure before that point has to deal with the raw handle
// itself.
std::expected<std::shared_ptr<Recording>, RecordingOpenError> Recording::open(
    const RecordingOpenOptions& options, accounts::NativeVexilAuthentication& provider, CoreFunctions core) {
    const auto bridgeFailure = [](auto errorCase) {
        return std::unexpected(RecordingOpenError{BridgeError{errorCase}});
    };
    if (!isAbsoluteLocation(options.databasePath) || !isAbsoluteLocation(options.recordingsRoot)) {
        return bridgeFailure(BridgeError::invalidIdentifier{});
    }

    const auto accountManager = provider.selectExecutable(options.vexilExecutablePath, options.vexilHome);
    if (!accountManager) return std::unexpected(RecordingOpenError{accountManager.error()});

    // These views point into the paths held by options, which stay in place for the whole call, so
    // no copies are needed.
    const std::string_view database = options.databasePath.native();
    const std::string_view recordings = options.recordingsRoot.native();
    if (database.size() > kMaxRecordingPathBytes || recordings.size() > kMaxRecordingPathBytes) {
        return bridgeFailure(BridgeError::inputTooLarge{});
    }
    if (options.audioKey && options.audioKey->size() != kAudioKeyBytes) {
        return bridgeFailure(BridgeError::invalidIdentifier{});
    }

    std::shared_ptr<Recording> recording(new Recording(core, options.audioEncryptionOverride));

    const std::string_view scope = options.recoveryPolicy ? std::string_view(options.recoveryPolicy->scope) : "";
    // 0 means no policy was given, 1 a policy with the record API off and 2 one with it on. The
    // empty scope passed alongside 0 is therefore not mistaken for a policy.
    const std::uint32_t policyFlag = !options.recoveryPolicy ? 0 : (options.recoveryPolicy->recordAPIEnabled ? 2 : 1);
    std::uint64_t handle = 0;
    // A key selects the entry point that takes one; without a key no key argument is passed at
    // all. Both calls share the remaining arguments and report through the same status.
    const std::uint32_t status =
        options.audioKey
            ? core.recording_open_with_policy_and_audio_key(*accountManager, bytesOf(database), database.size(),
                                                            bytesOf(recordings), recordings.size(), bytesOf(scope),
                                                            scope.size(), policyFlag, 0, options.audioKey->data(),
                                                            options.audioKey->size(), &handle)
            : core.recording_open_with_policy(*accountManager, bytesOf(database), database.size(), bytesOf(recordings),
                                              recordings.size(), bytesOf(scope), scope.size(), policyFlag, 0, &handle);
    switch (status) {
        case 10: return bridgeFailure(BridgeError::storageResetPreparedCloseRequired{});
        case 7: return bridgeFailure(BridgeError::databaseTooNew{});
        case 8: return bridgeFailure(BridgeError::storageResetIncomplete{});
        case 0:
            // A success that brings no handle is treated as a failure, because 0 is what close and
            // admit read as not open.
            if (handle == 0) return bridgeFailure(BridgeError::recordingStatus{0});
            break;
        default: return bridgeFailure(BridgeError::recordingStatus{status});
    }

    // Starts at 1, so a probe that succeeds without writing an answer reads as a reset being
    // required.
    std::uint8_t mustReset = 1;
    const std::uint32_t probe = core.recording_requires_storage_reset(handle, &mustReset);
    // The recording does not own the handle yet, so its destructor would not close it; it is
    // closed by hand here.
    if (probe != 0) {
        (void)core.recording_close(handle);
        return bridgeFailure(BridgeError::recordingStatus{probe});
    }
    recording->requiresStorageReset_ = mustReset != 0;
    {
        std::lock_guard guard(recording->lock_);
        recording->handle_ = handle;
    }

    // Comes after the handle is stored, since the call is made on the recording itself. If it
    // fails, the recording is closed and not handed out half set up.
    if (recording->audioEncryptionOverride_) {
        auto sent = recording->setAutomationTiming(std::nullopt);
        if (!sent) {
            recording->close();
            // Without a document only the bridge's own errors can occur.
            if (const auto* error = std::get_if<BridgeError>(&sent.error())) {
                return std::unexpected(RecordingOpenError{*error});
            }
            return bridgeFailure(BridgeError::invalidResponse{});
        }
    }
    return recording;
}

// The first caller does the work. A second one, at the same time or later, returns at once and
// does not wait for the first to finish.
void Recording::close() noexcept {
    std::uint64_t handle = 0;
    {
        std::unique_lock guard(lock_);
        if (handle_ == 0 || closing_) return;
        // Set before the wait so that no new call is admitted and the count can only fall. The
        // wait lets go of lock_, which the calls under way need to release themselves. A thread
        // that still holds an admission must not call close, as it would wait for itself.
        closing_ = true;
        returned_.wait(guard, [this] { return inFlight_ == 0; });
        // Once this is 0 later calls fail as closed, while the local copy is still good for the
        // last audio and the close.
        handle = std::exchange(handle_, 0);
    }
    // Nothing else is admitted any more: audio handed over before the close
    // still reaches the core, on the handle about to be closed.
    {
        std::lock_guard guard(pcmLock_);
        (void)passPCM(core_, handle, heldPCM_->takeAll());
    }
    (void)core_.recording_close(handle);
}

// ---------------------------------------------------------------------------
// The gate

std::expected<std::uint64_t, BridgeError> Recording::admit() {
    // On success the handle stays open until the matching release, so each admission needs exactly
    // one. A failed admission counts nothing and must not be released.
    std::lock_guard guard(lock_);
    if (handle_ == 0 || closing_) return failure(BridgeError::closed{});
    ++inFlight_;
    return handle_;
}

void Recording::release() noexcept {
    {
        std::lock_guard guard(lock_);
        --inFlight_;
    }
    returned_.notify_all();
}

// Admits and releases at once, so it tells only whether the recording was open at that moment. The
// handle it answers is not kept open for the caller.
std::expected<std::uint64_t, BridgeError> Recording::checkOpen() {
    auto admitted = admit();
    if (admitted) release();
    return admitted;
}

// ---------------------------------------------------------------------------
// Requests

std::expected<std::string, BridgeError> Recording::takeResponse(CoreResponse& response) const {
    return takeFrom(core_, response);
}

namespace {

// The requests that only read the core's state, or concern something other
// than the audio of a recording: they may reach the core while audio handed
// over before them is still held. Any other request (a start, a stop, a
// checkpoint, an activity reset, a discontinuity, a durability question, and
// whatever is added later) has the held audio passed on first, so that it
// covers all of it.
constexpr std::string_view kPastHeldAudio[] = {"activity_continue_recording",
                                               "activity_defer_inactivity_stop",
                                               "activity_dismiss_warning",
                                               "activity_lid_observation",
                                               "activity_retry_pause",
                                               "activity_tick",
                                               "aec_diagnostics",
                                               "calendar_refresh",
                                               "calendar_refresh_policy",
                                               "calendar_reminder_plan",
                                               "calendar_snapshot",
                                               "can_release_volatile_recordings",
                                               "consent_countdown",
                                               "home_cache_changes",
                                               "home_cache_refresh",
                                               "home_cache_revoke",
                                               "home_cache_snapshot",
                                               "home_cache_start",
                                               "home_cache_stop",
                                               "meeting_detection",
                                               "notifications",
                                               "recording_summary",
                                               "recordings",
                                               "set_automation_timing",
                                               "snapshot",
                                               "upload_queue_snapshot",
                                               "upload_snapshot"};

// The operation a request document names: the string member "operation" of
// an object (found among its top-level members), or the first element of an
// array; empty when it names none the scan can read (the request then passes
// the held audio on, as an unknown one does).
std::string_view operationOf(std::string_view document) {
    // Reads just enough JSON to find the name and returns a view into the document, valid only as
    // long as that text is. It does not check that the rest is well formed.
    const auto skipSpace = [&](std::size_t at) {
        while (at < document.size() &&
               (document[at] == ' ' || document[at] == '\t' || document[at] == '\n' || document[at] == '\r')) {
            ++at;
        }
        return at;
    };
    // A string without escapes starting at `at` (its opening quote): its
    // text, and the index after its closing quote.
    const auto plainString = [&](std::size_t at) -> std::optional<std::pair<std::string_view, std::size_t>> {
        // The search stops at the first quote or backslash. A backslash means an escape, and the
        // string is then treated as unreadable, since a view cannot hold the decoded text.
        if (at >= document.size() || document[at] != '"') return std::nullopt;
        const std::size_t end = document.find_first_of("\"\\", at + 1);
        if (end == std::string_view::npos || document[end] != '"') return std::nullopt;
        return std::pair{document.substr(at + 1, end - at - 1), end + 1};
    };
    std::size_t at = skipSpace(0);
    if (at < document.size() && document[at] == '[') {
        const auto name = plainString(skipSpace(at + 1));
        return name ? name->first : std::string_view();
    }
    if (at >= document.size() || document[at] != '{') return {};
    // Only a flat object is scanned member by member; a request whose
    // members hold objects or arrays before "operation" is not read.
    at = skipSpace(at + 1);
    // Each round starts at a key. In {"id":5,"operation":"snapshot"} the first round reads id,
    // finds the comma at index 7 and moves to the quote at 8; the second returns snapshot.
    while (at < document.size()) {
        const auto key = plainString(at);
        if (!key) return {};
        at = skipSpace(key->second);
        if (at >= document.size() || document[at] != ':') return {};
        at = skipSpace(at + 1);
        if (key->first == "operation") {
            const auto value = plainString(at);
            return value ? value->first : std::string_view();
        }
        // Skip a scalar value: a string, or anything up to the next comma.
        if (const auto value = plainString(at)) {
            at = value->second;
        } else {
            // A nested value would need its brackets matched, because its commas would be taken
            // for the end of the member. Giving up here gives an empty name.
            if (at < document.size() && (document[at] == '{' || document[at] == '[')) return {};
            at = document.find_first_of(",}", at);
            if (at == std::string_view::npos) return {};
        }
        at = skipSpace(at);
        // A closing brace also ends here: the last member has been passed without finding the
        // name.
        if (at >= document.size() || document[at] != ',') return {};
        at = skipSpace(at + 1);
    }
    return {};
}

// The name has to match a list entry in full, so activity_tick may pass while a longer name that
// begins with it may not.
bool mayPassHeldAudio(std::string_view document) {
    const std::string_view operation = operationOf(document);
    // An unreadable name counts as one that needs the audio first. A mistake in that direction
    // costs only smaller chunks, not audio missing from the answer.
    if (operation.empty()) return false;
    for (const std::string_view allowed : kPastHeldAudio) {
        if (allowed == operation) return true;
    }
    return false;
}

}  // namespace

std::expected<std::string, BridgeError> Recording::request(std::string_view document) {
    // An empty document is reported with the same error as one that is too large.
    if (document.empty() || document.size() > kMaxRecordingRequestBytes) return failure(BridgeError::inputTooLarge{});
    auto admitted = admit();
    if (!admitted) return std::unexpected(admitted.error());
    // Gives the admission back on every way out, including the early returns below; without it
    // close would wait forever.
    Admission done(*this);
    // Runs on the same admitted handle and before the request, so the core has the audio by the
    // time it reads the document. A refusal of that audio does not fail the request; it is kept
    // for the next ingest or flush.
    if (!mayPassHeldAudio(document)) passHeldPCM(*admitted);
    auto answer = [&](std::uint64_t handle) -> std::expected<std::string, BridgeError> {
        CoreResponse response{};
        const std::uint32_t status = core_.recording_request(handle, bytesOf(document), document.size(), &response);
        if (status != 0) {
            // The core leaves nothing on failure; giving back an empty buffer is harmless.
            (void)core_.recording_response_free(&response);
            return failure(BridgeError::recordingStatus{status});
        }
        return takeResponse(response);
    }(*admitted);
    return answer;
}

// ---------------------------------------------------------------------------
// Audio ingest

std::expected<void, BridgeError> Recording::ingestPCM16LE(std::string_view recordingID, bool isSystemAudio,
                                                          std::span<const std::uint8_t> pcm, std::uint64_t generation,
                                                          bool isFallbackSilence) {
    // The samples are 16 bits wide, so an odd number of bytes cannot be whole samples. Empty audio
    // and generation 0 are refused too, before anything is admitted or held.
    if (recordingID.empty() || recordingID.size() > kMaxIngestIdentifierBytes || pcm.empty() ||
        pcm.size() > kMaxIngestPCMBytes || generation == 0 || pcm.size() % 2 != 0) {
        return failure(BridgeError::invalidPCM{});
    }
    auto admitted = admit();
    if (!admitted) return std::unexpected(admitted.error());
    Admission done(*this);
    // Held over both the gathering and the passing on. Two threads could otherwise take chunks in
    // one order and deliver them in the other, and the coalescer does no locking of its own.
    std::lock_guard guard(pcmLock_);
    // Audio that is only held gives status 0, so success here does not mean that the core has
    // taken it. A later call may be the one that meets the refusal.
    const std::uint32_t status =
        passPCM(core_, *admitted, heldPCM_->add(recordingID, isSystemAudio, pcm, generation, isFallbackSilence));
    // An earlier refusal is answered before one from this call and then cleared. With a kept
    // status of 9 and a status of 0 now, this call fails with 9 although its own audio was taken,
    // and the next call starts from 0.
    const std::uint32_t answered = std::exchange(deferredPCMStatus_, 0);
    if (answered != 0) return failure(BridgeError::recordingStatus{answered});
    if (status != 0) return failure(BridgeError::recordingStatus{status});
    return {};
}

// Passes on both lanes whatever their size, so afterwards nothing is held. It reports a kept
// refusal even when there was no audio left to pass.
std::expected<void, BridgeError> Recording::flushPCM() {
    auto admitted = admit();
    if (!admitted) return std::unexpected(admitted.error());
    Admission done(*this);
    std::lock_guard guard(pcmLock_);
    const std::uint32_t status = passPCM(core_, *admitted, heldPCM_->takeAll());
    const std::uint32_t answered = std::exchange(deferredPCMStatus_, 0);
    if (answered != 0) return failure(BridgeError::recordingStatus{answered});
    if (status != 0) return failure(BridgeError::recordingStatus{status});
    return {};
}

std::size_t Recording::heldPCMBytes(bool isSystemAudio) {
    std::lock_guard guard(pcmLock_);
    return heldPCM_->heldBytes(isSystemAudio);
}

// The caller has to hold an admission for the handle, which keeps it open during the passing. The
// lock order is the same as in ingest: admitted first, then pcmLock_.
void Recording::passHeldPCM(std::uint64_t handle) {
    std::lock_guard guard(pcmLock_);
    if (heldPCM_->holdsNothing()) return;
    const std::uint32_t status = passPCM(core_, handle, heldPCM_->takeAll());
    // Only the first refusal is kept. If one request meets 4 and a later one 6 before any ingest
    // or flush, 4 is what gets reported.
    if (status != 0 && deferredPCMStatus_ == 0) deferredPCMStatus_ = status;
}

// ---------------------------------------------------------------------------
// Recovery policy

std::expected<void, BridgeError> Recording::setRecoveryPolicy(std::string_view scope, bool recordAPIEnabled) {
    // Unlike open, which accepts a missing policy, this needs a scope, so the flag below is 1 or 2
    // and never 0.
    if (scope.empty() || scope.size() > kMaxRecoveryScopeBytes) return failure(BridgeError::invalidIdentifier{});
    const std::uint8_t policyFlag = recordAPIEnabled ? 2 : 1;
    auto status = performLocked([&](std::uint64_t handle) {
        return core_.recording_set_recovery_policy(handle, bytesOf(scope), scope.size(), policyFlag, 1);
    });
    // Two failures are told apart: the call could not be made on this recording, or the core was
    // asked and answered with a status.
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return failure(BridgeError::recordingStatus{*status});
    return {};
}

// ---------------------------------------------------------------------------
// Storage recovery

std::expected<bool, BridgeError> Recording::storageResetPending(const std::filesystem::path& databasePath,
                                                                const std::filesystem::path& recordingsRoot,
                                                                CoreFunctions core) {
    // Takes the paths and the core functions directly, so it needs no open handle and can be asked
    // before open.
    const std::string_view database = databasePath.native();
    const std::string_view recordings = recordingsRoot.native();
    // As in open, the starting value of 1 makes an unwritten answer read as pending.
    std::uint8_t pending = 1;
    const std::uint32_t status = core.recording_storage_reset_pending(bytesOf(database), database.size(),
                                                                      bytesOf(recordings), recordings.size(), &pending);
    if (status != 0) return failure(BridgeError::recordingStatus{status});
    return pending != 0;
}

std::expected<std::optional<::StorageRecoverySnapshot>, BridgeError> Recording::storageRecoverySnapshot(bool busy) {
    ::StorageRecoverySnapshot record{};
    auto status = performLocked([&](std::uint64_t handle) {
        // Cleared right before the core fills it, so a field the core leaves alone reads as 0,
        // including the kind tested below.
        std::memset(&record, 0, sizeof record);
        return core_.recording_storage_recovery_snapshot(handle, busy ? 1 : 0, &record);
    });
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return failure(BridgeError::recordingStatus{*status});
    // Kind 0 is a successful answer that there is nothing to show, which is why it gives an empty
    // optional and not an error.
    if (record.kind == 0) return std::optional<::StorageRecoverySnapshot>{};
    return std::optional<::StorageRecoverySnapshot>{record};
}

// Only kinds 4 and 5 admit a reset; an empty snapshot does not.
bool Recording::storageRecoveryAdmitsReset(const std::optional<::StorageRecoverySnapshot>& snapshot) noexcept {
    return snapshot && (snapshot->kind == 4 || snapshot->kind == 5);
}

std::expected<void, BridgeError> Recording::dismissStorageRecovery(std::uint64_t token) {
    auto status =
        performLocked([&](std::uint64_t handle) { return core_.recording_storage_recovery_dismiss(handle, token); });
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return failure(BridgeError::recordingStatus{*status});
    return {};
}

// Works on the handle it is given, without admission and without passing held audio on. The caller
// has to keep that handle open, and gets the core's status back unchanged.
std::uint32_t Recording::resetStorageForRecovery(std::uint64_t handle, std::uint64_t token, bool flag,
                                                 CoreFunctions core) noexcept {
    return core.recording_storage_recovery_reset(handle, token, flag ? 1 : 0);
}

// Needs no handle. On success takeFrom frees the buffer; on failure it is given back here.
std::expected<std::string, BridgeError> Recording::encryptionMetrics(CoreFunctions core) {
    CoreResponse response{};
    const std::uint32_t status = core.recording_encryption_metrics(&response);
    if (status != 0) {
        (void)core.recording_response_free(&response);
        return failure(BridgeError::recordingStatus{status});
    }
    return takeFrom(core, response);
}

// ---------------------------------------------------------------------------
// The engine holder

Engine::~Engine() {
    // The handle is taken out under the lock and retired after the lock is released, so the core
    // is not called with it held. An empty holder retires nothing.
    std::uint64_t handle = 0;
    {
        std::lock_guard guard(lock_);
        handle = std::exchange(handle_, 0);
    }
    if (handle != 0) (void)core_.engine_retire_v3(handle);
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
