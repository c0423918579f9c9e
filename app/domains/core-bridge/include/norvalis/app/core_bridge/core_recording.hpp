#pragma once

// The application's owner of the core's one recording runtime.
//
// `Recording::open` asks the credential provider for the account manager,
// opens the runtime on a database path and a recordings directory (both
// absolute; a relative one is `invalidIdentifier`), asks the core whether that
// storage must be reset before use and, when the audio-encryption setting is
// forced, hands it to the core at once. A failed open leaves nothing open; the
// account manager belongs to the provider and is never closed here.
//
// The gate: every handle-bound call is admitted under the lock (refused with
// `closed` once a close has begun), runs outside it, and is counted until it
// returns. `close` marks the object closing, waits without a time limit for
// every admitted call to return, and only then closes the core's handle; a
// second close returns at once without waiting. Releasing the last reference
// closes. `close` must not be called from inside a call admitted on the same
// object.
//
// Windows: a request document is 1 to 65,536 bytes (checked before admission,
// so it reports `inputTooLarge` even when closed); a response is taken when
// its pointer is set and its length is 1 to 1,048,576 bytes, and is given back
// to the core exactly once on every path. Audio chunks are checked before
// admission (identifier 1 to 192 bytes, PCM 1 to 1,048,576 bytes of even
// length, generation non-zero: else `invalidPCM`) and passed in place.
//
// Errors are values: `BridgeError` for every call; the open also carries the
// provider's error unchanged, and the consent and timing calls carry the JSON
// layer's `DecodingError` for an answer or a timing document that does not
// read. A non-zero core status is never retried: it is `recordingStatus`.
//
// Any thread may call any operation, also concurrently; calls are not
// serialised by the bridge. The core is reached only through `CoreFunctions`.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/app/accounts/native_vexil_authentication.hpp"
#include "norvalis/app/core_bridge/bridge_error.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::decodeJSON;

// Windows of the recording family.
inline constexpr std::size_t kMaxRecordingRequestBytes = 65536;
inline constexpr std::size_t kMaxRecordingResponseBytes = 1048576;
inline constexpr std::size_t kMaxRecordingPathBytes = 4096;
inline constexpr std::size_t kMaxIngestIdentifierBytes = 192;
inline constexpr std::size_t kMaxIngestPCMBytes = 1048576;
inline constexpr std::size_t kMaxRecoveryScopeBytes = 192;
inline constexpr std::size_t kAudioKeyBytes = 32;

// The open fails with the bridge's error or, unchanged, with the credential
// provider's.
using RecordingOpenError = std::variant<BridgeError, accounts::NativeVexilAuthenticationError>;
// The consent and timing calls fail with the bridge's error or with the JSON
// layer's error for an answer (or a timing document) that does not read.
using RecordingDocumentError = std::variant<BridgeError, support::DecodingError>;

struct RecordingRecoveryPolicy {
    std::string scope;
    bool recordAPIEnabled = false;
};

struct RecordingOpenOptions {
    std::filesystem::path databasePath;    // the core database file
    std::filesystem::path recordingsRoot;  // the recordings directory
    std::string vexilExecutablePath;
    std::string vexilHome;
    std::optional<RecordingRecoveryPolicy> recoveryPolicy;
    std::optional<std::vector<std::uint8_t>> audioKey;  // exactly 32 bytes when present
    std::optional<bool> audioEncryptionOverride;
};

// The core's consent record of one countdown attempt.
struct ConsentCountdownSnapshot {
    enum class Phase { awaitingPresentation, countingDown, ready };

    std::uint64_t attemptID = 0;
    std::uint64_t durationSeconds = 0;
    std::uint64_t remainingMilliseconds = 0;
    Phase phase = Phase::awaitingPresentation;

    friend bool operator==(const ConsentCountdownSnapshot&, const ConsentCountdownSnapshot&) = default;
};

support::Decoded<ConsentCountdownSnapshot> decodeJSON(std::type_identity<ConsentCountdownSnapshot>,
                                                      const support::JSON& value, const support::CodingPath& path);

class PcmChunkCoalescer;

class Recording {
public:
    // Opens the runtime; see the contract above for the order of the checks.
    static std::expected<std::shared_ptr<Recording>, RecordingOpenError> open(
        const RecordingOpenOptions& options, accounts::NativeVexilAuthentication& credentialProvider,
        CoreFunctions core = {});

    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Never fails; see the contract above.
    void close() noexcept;

    // Whether the open storage must be reset before use (fixed at open).
    bool requiresStorageReset() const noexcept { return requiresStorageReset_; }
    const std::optional<bool>& audioEncryptionOverride() const noexcept { return audioEncryptionOverride_; }

    // One request document in, the core's answer out; neither is parsed.
    std::expected<std::string, BridgeError> request(std::string_view document);

    // Runs `call(handle)` as one admitted call and returns what it returns.
    // The calls made this way (the storage recovery's, the recovery policy)
    // do not concern a recording's audio: audio held for the core stays held.
    template <class Call>
    auto performLocked(Call&& call) -> std::expected<decltype(call(std::uint64_t{})), BridgeError> {
        auto admitted = admit();
        if (!admitted) return std::unexpected(admitted.error());
        Admission done(*this);
        if constexpr (std::is_void_v<decltype(call(std::uint64_t{}))>) {
            call(*admitted);
            return {};
        } else {
            return call(*admitted);
        }
    }

    // The current handle, for a caller that then uses it outside the gate
    // (the storage reset is the one such caller).
    std::expected<std::uint64_t, BridgeError> checkOpen();

    // Copies and gives back a filled response.
    std::expected<std::string, BridgeError> takeResponse(CoreResponse& response) const;

    // One chunk of one lane. The PCM is gathered per lane into chunks of
    // 7,680 samples before it reaches the core (see pcm_chunk_coalescer.hpp);
    // what is held goes first before every request whose meaning depends on
    // the audio handed over before it (a start, a stop, a checkpoint, an
    // activity reset or discontinuity, any request the bridge does not know
    // to be a reading of the core's state or about something else), and at
    // `flushPCM` and `close`. The readings a running recording asks for every
    // few hundred milliseconds (activity ticks, snapshots, upload and summary
    // states) leave it held, so that the lanes reach the core in whole blocks.
    // A refusal of the core is answered by the call that passed the audio on,
    // or, when a request passed it on, by the next ingest call.
    std::expected<void, BridgeError> ingestPCM16LE(std::string_view recordingID, bool isSystemAudio,
                                                   std::span<const std::uint8_t> pcm, std::uint64_t generation,
                                                   bool isFallbackSilence);
    // Passes on everything held; answers the first refusal among it.
    std::expected<void, BridgeError> flushPCM();
    // The bytes of one lane handed over and not yet passed on to the core: a
    // reading that leaves them held is answered without them.
    std::size_t heldPCMBytes(bool isSystemAudio);

    // The consent countdown. begin turns a null answer into invalidResponse;
    // the four snapshot calls give no snapshot for null; cancel reads a
    // Boolean answer and drops its value.
    std::expected<ConsentCountdownSnapshot, RecordingDocumentError> beginConsentCountdown(std::int64_t seconds);
    std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> resetConsentCountdownPresentation(
        std::uint64_t attemptID);
    std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> consentCountdownSnapshot(
        std::uint64_t attemptID, std::uint64_t nowMs);
    std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> markConsentCountdownPresented(
        std::uint64_t attemptID, std::uint64_t nowMs);
    std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> confirmConsentCountdown(
        std::uint64_t attemptID, std::uint64_t nowMs);
    std::expected<void, RecordingDocumentError> cancelConsentCountdown(std::uint64_t attemptID);

    // The automation timing document (any JSON value, at most 65,536 bytes) or
    // none (sent as null). With the override forced at open, the document
    // sent is an object holding "audio_encryption_enabled" set to it (a value
    // that is not an object is replaced by an empty object first).
    std::expected<void, RecordingDocumentError> setAutomationTiming(std::optional<std::string_view> timing);

    // The account scope of the core's background recovery (1 to 192 bytes;
    // the core itself takes only a scope fingerprint).
    std::expected<void, BridgeError> setRecoveryPolicy(std::string_view scope, bool recordAPIEnabled);

    // Storage recovery. The snapshot is the core's record; none while its
    // phase word (`kind`) is 0.
    static std::expected<bool, BridgeError> storageResetPending(const std::filesystem::path& databasePath,
                                                                const std::filesystem::path& recordingsRoot,
                                                                CoreFunctions core = {});
    std::expected<std::optional<::StorageRecoverySnapshot>, BridgeError> storageRecoverySnapshot(bool busy);
    // True only for a snapshot whose phase word is 4 or 5.
    static bool storageRecoveryAdmitsReset(const std::optional<::StorageRecoverySnapshot>& snapshot) noexcept;
    std::expected<void, BridgeError> dismissStorageRecovery(std::uint64_t token);
    // Outside the gate, on a handle from `checkOpen`; the core's status as is.
    static std::uint32_t resetStorageForRecovery(std::uint64_t handle, std::uint64_t token, bool flag,
                                                 CoreFunctions core = {}) noexcept;
    // The process-wide audio-encryption counters, as the core's JSON.
    static std::expected<std::string, BridgeError> encryptionMetrics(CoreFunctions core = {});

private:
    Recording(CoreFunctions core, std::optional<bool> audioEncryptionOverride);

    std::expected<std::uint64_t, BridgeError> admit();
    void release() noexcept;
    // Passes held audio on; a refusal is kept for the next ingest call.
    void passHeldPCM(std::uint64_t handle);

    // Ends an admitted call on every path.
    struct Admission {
        explicit Admission(Recording& r) : recording(r) {}
        ~Admission() { recording.release(); }
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;
        Recording& recording;
    };

    std::expected<std::optional<ConsentCountdownSnapshot>, RecordingDocumentError> consentCountdown(
        const support::JSON& inner);

    const CoreFunctions core_;
    const std::optional<bool> audioEncryptionOverride_;
    bool requiresStorageReset_ = false;

    std::mutex lock_;
    std::condition_variable returned_;
    std::uint64_t handle_ = 0;   // guarded by lock_
    std::int64_t inFlight_ = 0;  // guarded by lock_
    bool closing_ = false;       // guarded by lock_

    std::mutex pcmLock_;
    std::unique_ptr<PcmChunkCoalescer> heldPCM_;  // guarded by pcmLock_
    std::uint32_t deferredPCMStatus_ = 0;         // guarded by pcmLock_: a refusal no ingest call has answered yet
};

// A holder of a native engine handle: the handle, when non-zero, is retired
// once with the core when the holder goes. The application creates none.
class Engine {
public:
    explicit Engine(std::uint64_t handle = 0, CoreFunctions core = {}) : core_(core), handle_(handle) {}
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

private:
    const CoreFunctions core_;
    std::recursive_mutex lock_;
    std::uint64_t handle_ = 0;
};

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
