#pragma once

// The recording status contract: the published constants, the status
// vocabularies, the ability rules, the free-form value type and the strict
// member readers that every record of the status document shares.
//
// Reading is strict so that a document one component writes is understood the
// same way by every reader:
//   - every integer member is an exact integer token between 0 (or 1) and
//     maximumExactInteger; outside that, dataCorrupted "Recording integer
//     exceeds schema bounds" at the member's path;
//   - a capability list holds at most 256 distinct names, each passing
//     isValidCapabilityName; otherwise dataCorrupted "Recording capabilities
//     violate schema bounds";
//   - status words outside their list read as the list's `unknown` and are
//     written back as "unknown"; the schema-compatibility word has no
//     `unknown` and any other word fails.
// Writing checks nothing. All types are immutable values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

// ---------------------------------------------------------------------------
// Free-form values

// One JSON value of the documents' free-form parts. Booleans are never
// integers; integer tokens that fit 64 bits are `integer`, every other number
// is `number`. Equality is structural: objects ignore member order, `integer`
// never equals `number`, a NaN equals nothing.
struct RecordingJSONValue {
    using Array = std::vector<RecordingJSONValue>;
    using Object = std::map<std::string, RecordingJSONValue>;

    struct bool_ {
        bool value = false;
        friend bool operator==(const bool_&, const bool_&) = default;
    };
    struct integer {
        std::int64_t value = 0;
        friend bool operator==(const integer&, const integer&) = default;
    };
    struct number {
        double value = 0;
        friend bool operator==(const number&, const number&) = default;
    };
    struct string {
        std::string value;
        friend bool operator==(const string&, const string&) = default;
    };
    struct array {
        Array value;
        friend bool operator==(const array&, const array&);
    };
    struct object {
        Object value;
        friend bool operator==(const object&, const object&);
    };
    struct null {
        friend bool operator==(const null&, const null&) = default;
    };

    std::variant<bool_, integer, number, string, array, object, null> value;

    friend bool operator==(const RecordingJSONValue&, const RecordingJSONValue&);
};

using RecordingJSONObject = RecordingJSONValue::Object;

// Fails only with dataCorrupted "Unsupported recording JSON value" at the
// value's path, for a value that is none of the seven cases.
support::Decoded<RecordingJSONValue> decodeJSON(std::type_identity<RecordingJSONValue>, const support::JSON& value,
                                                const support::CodingPath& path);
// A JSON object whose every member is a RecordingJSONValue.
support::Decoded<RecordingJSONObject> decodeJSON(std::type_identity<RecordingJSONObject>, const support::JSON& value,
                                                 const support::CodingPath& path);
// No bound applies: an integer beyond 2^53 - 1 is written unchanged.
support::OrderedJSON encodeJSON(const RecordingJSONValue& value);
support::OrderedJSON encodeJSON(const RecordingJSONObject& value);

// ---------------------------------------------------------------------------
// Vocabularies

enum class RecordingSchemaCompatibility { legacy, v1, unsupported };

enum class RecordingNativeStatus {
    idle,
    preparing,
    starting,
    recording,
    pausing,
    paused,
    resuming,
    stopping,
    finalizationFailed,
    offline,
    ready,
    settingsUnavailable,
    checking,
    signedOut,
    unavailable,
    disabled,
    needsSignIn,
    needsAttention,
    notImplemented,
    syncing,
    queued,
    completed,
    unknown,
};

enum class RecordingUploadPhase {
    idle,
    waitingForArtifact,
    queued,
    uploading,
    uploaded,
    needsSignIn,
    localOnly,
    needsManualRetry,
    failed,
    unknown,
};

enum class RecordingPermissionPresentation { granted, denied, notDetermined, unsupported, unknown };

enum class RecordingRecoveryKind {
    checking,
    notInstalled,
    launchRequired,
    launching,
    quitRequired,
    updateDeferred,
    startRetryRequired,
    unknown,
};

enum class RecordingStartupRecovery { recovering, ready, blocked, unknown };

enum class RecordingHeadlessSyncStatus {
    idle,
    disabled,
    needsSignIn,
    needsAttention,
    notImplemented,
    syncing,
    queued,
    completed,
    unknown,
};

}  // namespace norvalis::app::recording_contract

namespace norvalis::app::support {

template <>
struct EnumWords<recording_contract::RecordingSchemaCompatibility> {
    using E = recording_contract::RecordingSchemaCompatibility;
    static constexpr std::string_view typeName = "RecordingSchemaCompatibility";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::legacy, "legacy"},
        {E::v1, "v1"},
        {E::unsupported, "unsupported"},
    }};
};

template <>
struct EnumWords<recording_contract::RecordingNativeStatus> {
    using E = recording_contract::RecordingNativeStatus;
    static constexpr std::string_view typeName = "RecordingNativeStatus";
    static constexpr E unknownCase = E::unknown;
    static constexpr std::array<std::pair<E, std::string_view>, 23> words{{
        {E::idle, "idle"},
        {E::preparing, "preparing"},
        {E::starting, "starting"},
        {E::recording, "recording"},
        {E::pausing, "pausing"},
        {E::paused, "paused"},
        {E::resuming, "resuming"},
        {E::stopping, "stopping"},
        {E::finalizationFailed, "finalization-failed"},
        {E::offline, "offline"},
        {E::ready, "ready"},
        {E::settingsUnavailable, "settings-unavailable"},
        {E::checking, "checking"},
        {E::signedOut, "signed-out"},
        {E::unavailable, "unavailable"},
        {E::disabled, "disabled"},
        {E::needsSignIn, "needs-sign-in"},
        {E::needsAttention, "needs-attention"},
        {E::notImplemented, "not-implemented"},
        {E::syncing, "syncing"},
        {E::queued, "queued"},
        {E::completed, "completed"},
        {E::unknown, "unknown"},
    }};
};

template <>
struct EnumWords<recording_contract::RecordingUploadPhase> {
    using E = recording_contract::RecordingUploadPhase;
    static constexpr std::string_view typeName = "RecordingUploadPhase";
    static constexpr E unknownCase = E::unknown;
    static constexpr std::array<std::pair<E, std::string_view>, 10> words{{
        {E::idle, "idle"},
        {E::waitingForArtifact, "waiting-for-artifact"},
        {E::queued, "queued"},
        {E::uploading, "uploading"},
        {E::uploaded, "uploaded"},
        {E::needsSignIn, "needs-sign-in"},
        {E::localOnly, "local-only"},
        {E::needsManualRetry, "needs-manual-retry"},
        {E::failed, "failed"},
        {E::unknown, "unknown"},
    }};
};

template <>
struct EnumWords<recording_contract::RecordingPermissionPresentation> {
    using E = recording_contract::RecordingPermissionPresentation;
    static constexpr std::string_view typeName = "RecordingPermissionPresentation";
    static constexpr E unknownCase = E::unknown;
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::granted, "granted"},
        {E::denied, "denied"},
        {E::notDetermined, "notDetermined"},
        {E::unsupported, "unsupported"},
        {E::unknown, "unknown"},
    }};
};

template <>
struct EnumWords<recording_contract::RecordingRecoveryKind> {
    using E = recording_contract::RecordingRecoveryKind;
    static constexpr std::string_view typeName = "RecordingRecoveryKind";
    static constexpr E unknownCase = E::unknown;
    static constexpr std::array<std::pair<E, std::string_view>, 8> words{{
        {E::checking, "checking"},
        {E::notInstalled, "not_installed"},
        {E::launchRequired, "launch_required"},
        {E::launching, "launching"},
        {E::quitRequired, "quit_required"},
        {E::updateDeferred, "update_deferred"},
        {E::startRetryRequired, "start_retry_required"},
        {E::unknown, "unknown"},
    }};
};

template <>
struct EnumWords<recording_contract::RecordingStartupRecovery> {
    using E = recording_contract::RecordingStartupRecovery;
    static constexpr std::string_view typeName = "RecordingStartupRecovery";
    static constexpr E unknownCase = E::unknown;
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::recovering, "recovering"},
        {E::ready, "ready"},
        {E::blocked, "blocked"},
        {E::unknown, "unknown"},
    }};
};

template <>
struct EnumWords<recording_contract::RecordingHeadlessSyncStatus> {
    using E = recording_contract::RecordingHeadlessSyncStatus;
    static constexpr std::string_view typeName = "RecordingHeadlessSyncStatus";
    static constexpr E unknownCase = E::unknown;
    static constexpr std::array<std::pair<E, std::string_view>, 9> words{{
        {E::idle, "idle"},
        {E::disabled, "disabled"},
        {E::needsSignIn, "needs-sign-in"},
        {E::needsAttention, "needs-attention"},
        {E::notImplemented, "not-implemented"},
        {E::syncing, "syncing"},
        {E::queued, "queued"},
        {E::completed, "completed"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_contract {

// True for legacy and v1.
bool isSupported(RecordingSchemaCompatibility compatibility);

// ---------------------------------------------------------------------------
// Contract constants, rules and member readers

namespace recording_status_contract {

inline constexpr std::string_view identifier = "velmora-norvalis.recording-status";
inline constexpr std::string_view schemaIdentifier = identifier;
inline constexpr std::int64_t schemaVersion = 1;
inline constexpr std::int64_t maximumExactInteger = 9007199254740991;  // 2^53 - 1
inline constexpr std::string_view schemaDigest = "890061368df7aa59a222dbea9a710e629c8b9ceb42ce86c851700c40bb8104b8";

inline constexpr std::size_t maximumCapabilityCount = 256;
inline constexpr std::size_t maximumCapabilityNameBytes = 128;

inline constexpr std::string_view integerBoundsDescription = "Recording integer exceeds schema bounds";
inline constexpr std::string_view capabilitiesDescription = "Recording capabilities violate schema bounds";
inline constexpr std::string_view unsupportedValueDescription = "Unsupported recording JSON value";
inline constexpr std::string_view exactIntegerDescriptionPrefix = "Invalid exact recording integer: ";

// present: 1 gives v1, anything else (or none) unsupported;
// not present: none gives legacy, any value unsupported.
RecordingSchemaCompatibility schemaCompatibility(std::optional<std::int64_t> version, bool schemaVersionPresent);

bool canStart(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status);
bool canStop(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status);
bool canPause(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status);
bool canResume(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status);

// The pre-check run on the raw parsed document before the typed read: passes
// when `key` is absent from `object`; otherwise the value must be an integer
// token (not a Boolean, not written with a fraction or exponent) within
// minimum..maximumExactInteger. Fails with dataCorrupted, an empty path and
// "Invalid exact recording integer: <key>".
support::Decoded<void> requireExactInteger(const support::JSON& object, std::string_view key, std::int64_t minimum);

// 1 to 128 bytes; a non-empty part before the last ".v" that begins with an
// ASCII letter or digit and holds only letters, digits, '.', '_', '-'; only
// digits (at least one) after it.
bool isValidCapabilityName(std::string_view name);

}  // namespace recording_status_contract

// Member readers (`const JSON&, const CodingPath&`), for the presence rules of
// RecordReader / ObjectDecoder.
support::Decoded<std::int64_t> boundedInteger(const support::JSON& value,
                                              const support::CodingPath& path);  // 0 ... 2^53 - 1
support::Decoded<std::int64_t> positiveBoundedInteger(const support::JSON& value,
                                                      const support::CodingPath& path);  // 1 ... 2^53 - 1
support::Decoded<std::vector<std::string>> capabilityList(const support::JSON& value, const support::CodingPath& path);

// ---------------------------------------------------------------------------
// Small records

struct RecordingPermissions {
    std::optional<RecordingPermissionPresentation> microphone;
    std::optional<RecordingPermissionPresentation> systemAudio;
    friend bool operator==(const RecordingPermissions&, const RecordingPermissions&) = default;
};

struct RecordingRecovery {
    RecordingRecoveryKind kind = RecordingRecoveryKind::unknown;
    std::optional<bool> installed;
    std::optional<bool> canInstall;
    std::optional<bool> canLaunch;
    friend bool operator==(const RecordingRecovery&, const RecordingRecovery&) = default;
};

support::Decoded<RecordingPermissions> decodeJSON(std::type_identity<RecordingPermissions>, const support::JSON& value,
                                                  const support::CodingPath& path);
support::OrderedJSON encodeJSON(const RecordingPermissions& value);
support::Decoded<RecordingRecovery> decodeJSON(std::type_identity<RecordingRecovery>, const support::JSON& value,
                                               const support::CodingPath& path);
support::OrderedJSON encodeJSON(const RecordingRecovery& value);

}  // namespace norvalis::app::recording_contract
