/*
 * Defines the enumerations that telemetry may name and, for those with a text form, a compile-time
 * table of case and word pairs, held as an `EnumWords` specialization in the support namespace.
 * Code works with the typed case and goes through the table only where text is written or read.
 * Some event names are then a fixed prefix joined to a word, while a reminder event spreads into a
 * small map of attributes. The reminder catalog and the word sets are reached through accessors
 * that hand out const references to shared objects; the other types are plain values. A table has
 * to be declared before the first code that uses it for its enumeration.
 */
#pragma once

// The closed vocabulary of telemetry: every failure name, stage, category,
// kind, outcome, reminder word and exit-reminder word that may leave the
// process as an event name, a tag, an attribute or a metadata value.
//
// Every enumeration here is an `enum class` with an `EnumWords<E>` list (the
// all-cases list, in declaration order). `rawValue` gives the exact text;
// `enumFromRawValue` accepts only an exact, case-sensitive match (no trimming,
// no case folding) and gives none for any other text. Equality and hashing of
// the cases go by identity, which is the same as going by the raw value.
//
// The fixed word lists (encryption events, audio-cleanup keys and triggers,
// the reminder-outcome catalog) are built once, on first use, safely under
// concurrent first use, and never change.
//
// The platform words are the client dialects the service knows ("macos",
// "windows"); this Linux build speaks the "macos" dialect and adds no word.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/app/observability/diagnostics_policy.hpp"
#include "norvalis/app/observability/reminder_reason.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::observability {

using norvalis::app::support::decodeJSON;

// The cases take their position as value, from 0 for `startup` to 26 for `shutdown`, so moving one
// changes the number behind the cases after it. The word table below lists the cases in this same
// order and has to be edited together with this list.
enum class CrashReportVelmoraNorvalisFailure : std::uint8_t {
    startup,
    memoryHigh,
    bridgeStateWrite,
    bridgeRequest,
    calendarSync,
    markdownSync,
    widgetSnapshotPublish,
    widgetSnapshotClear,
    microphonePermission,
    systemAudioPermission,
    recordingStart,
    recordingRuntime,
    recordingStop,
    recordingPause,
    recordingResume,
    startupRecovery,
    captureOwnership,
    terminationDuringCapture,
    updateHandoffRefused,
    notification,
    authAcquisition,
    authUnavailableTerminal,
    uploadOutbox,
    uploadAuth,
    uploadTransport,
    uploadReceipt,
    shutdown,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

// An explicit specialization must be declared in the primary template's namespace or in one that
// encloses it. That is why the observability namespace is closed before each table and opened
// again after it.
template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisFailure> {
    using E = observability::CrashReportVelmoraNorvalisFailure;
    // A literal of its own, not derived from the C++ name: renaming the enumeration leaves this
    // text as it was until it is edited too.
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisFailure";
    // The length is written by hand and guards one direction only. A 28th row with the length
    // still 27 fails to compile, but a length of 28 with 27 rows compiles and leaves a last pair
    // of `startup` and an empty word, which would let empty text match a case. Adding a case to
    // the enumeration alone brings no error from this table. Each word must also stay unique
    // within its table, or text could not be turned back into one case.
    static constexpr std::array<std::pair<E, std::string_view>, 27> words{{
        {E::startup, "startup"},
        {E::memoryHigh, "memory_high"},
        {E::bridgeStateWrite, "bridge_state_write"},
        {E::bridgeRequest, "bridge_request"},
        {E::calendarSync, "calendar_sync"},
        {E::markdownSync, "markdown_sync"},
        {E::widgetSnapshotPublish, "widget_snapshot_publish"},
        {E::widgetSnapshotClear, "widget_snapshot_clear"},
        {E::microphonePermission, "microphone_permission"},
        {E::systemAudioPermission, "system_audio_permission"},
        {E::recordingStart, "recording_start"},
        {E::recordingRuntime, "recording_runtime"},
        {E::recordingStop, "recording_stop"},
        {E::recordingPause, "recording_pause"},
        {E::recordingResume, "recording_resume"},
        {E::startupRecovery, "startup_recovery"},
        {E::captureOwnership, "capture_ownership"},
        {E::terminationDuringCapture, "termination_during_capture"},
        {E::updateHandoffRefused, "update_handoff_refused"},
        {E::notification, "notification"},
        {E::authAcquisition, "auth_acquisition"},
        {E::authUnavailableTerminal, "auth_unavailable_terminal"},
        {E::uploadOutbox, "upload_outbox"},
        {E::uploadAuth, "upload_auth"},
        {E::uploadTransport, "upload_transport"},
        {E::uploadReceipt, "upload_receipt"},
        {E::shutdown, "shutdown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// These words belong to the auth details, not to the failure name: an auth failure is named by a
// case such as `authAcquisition`, and this type can then say at which point it arose. `executable`
// and `home` each have a path case and a policy case, while only `executable` has an identity
// case.
enum class CrashReportVelmoraNorvalisAuthStage : std::uint8_t {
    configuration,
    processLaunch,
    initialize,
    authStatus,
    accountRead,
    loginStatus,
    credentialValidation,
    executablePath,
    executablePolicy,
    executableIdentity,
    homePath,
    homePolicy,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisAuthStage> {
    using E = observability::CrashReportVelmoraNorvalisAuthStage;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisAuthStage";
    // Kebab-case here, whereas the failure names above use snake_case. The spelling is part of
    // each vocabulary, so "process_launch" is no word of this table although it follows the
    // failure style.
    static constexpr std::array<std::pair<E, std::string_view>, 12> words{{
        {E::configuration, "configuration"},
        {E::processLaunch, "process-launch"},
        {E::initialize, "initialize"},
        {E::authStatus, "auth-status"},
        {E::accountRead, "account-read"},
        {E::loginStatus, "login-status"},
        {E::credentialValidation, "credential-validation"},
        {E::executablePath, "executable-path"},
        {E::executablePolicy, "executable-policy"},
        {E::executableIdentity, "executable-identity"},
        {E::homePath, "home-path"},
        {E::homePolicy, "home-policy"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Separate from the stage type, so a stage and a category handed over in the wrong order do not
// compile, which two strings would let pass.
enum class CrashReportVelmoraNorvalisAuthCategory : std::uint8_t {
    invalidConfiguration,
    executableChanged,
    processStartFailed,
    // The form without an exit result. The next two cases say that the process also exited, with
    // success or with failure.
    processOutputClosed,
    processOutputClosedExitedSuccess,
    processOutputClosedExitedFailure,
    transport,
    timeout,
    malformedResponse,
    rpcRejected,
    missingCredential,
    invalidCredential,
    unavailable,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisAuthCategory> {
    using E = observability::CrashReportVelmoraNorvalisAuthCategory;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisAuthCategory";
    // "process-output-closed" is a prefix of the two words after it, so a match by prefix would
    // file all three under the first case. Only comparing the whole word keeps them apart.
    static constexpr std::array<std::pair<E, std::string_view>, 13> words{{
        {E::invalidConfiguration, "invalid-configuration"},
        {E::executableChanged, "executable-changed"},
        {E::processStartFailed, "process-start-failed"},
        {E::processOutputClosed, "process-output-closed"},
        {E::processOutputClosedExitedSuccess, "process-output-closed-exited-success"},
        {E::processOutputClosedExitedFailure, "process-output-closed-exited-failure"},
        {E::transport, "transport"},
        {E::timeout, "timeout"},
        {E::malformedResponse, "malformed-response"},
        {E::rpcRejected, "rpc-rejected"},
        {E::missingCredential, "missing-credential"},
        {E::invalidCredential, "invalid-credential"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Mixes broad and narrow stages: `controlPublication` stands beside finer ones such as
// `controlBind` and `controlDescriptorPublication`. There is no `unknown` case, so code that
// reports a stage must pick one of these twelve.
enum class CrashReportVelmoraNorvalisStartupFailureStage : std::uint8_t {
    paths,
    initialization,
    coreRuntimeOpen,
    controlPublication,
    ownerLeaseAcquire,
    staleEndpointRecovery,
    ownerLeaseValidation,
    controlInitialization,
    controlDirectories,
    controlRuntimeInitialization,
    controlBind,
    controlDescriptorPublication,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisStartupFailureStage> {
    using E = observability::CrashReportVelmoraNorvalisStartupFailureStage;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisStartupFailureStage";
    // `controlPublication` and `controlDescriptorPublication` have similar words,
    // "control-publication" and "control-descriptor-publication", and the category table has
    // "descriptor-publication" as well. Check which of the three is meant before editing a row.
    static constexpr std::array<std::pair<E, std::string_view>, 12> words{{
        {E::paths, "paths"},
        {E::initialization, "initialization"},
        {E::coreRuntimeOpen, "core-runtime-open"},
        {E::controlPublication, "control-publication"},
        {E::ownerLeaseAcquire, "owner-lease-acquire"},
        {E::staleEndpointRecovery, "stale-endpoint-recovery"},
        {E::ownerLeaseValidation, "owner-lease-validation"},
        {E::controlInitialization, "control-initialization"},
        {E::controlDirectories, "control-directories"},
        {E::controlRuntimeInitialization, "control-runtime-initialization"},
        {E::controlBind, "control-bind"},
        {E::controlDescriptorPublication, "control-descriptor-publication"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// The categories fall into groups by their first word: `filesystem`, `control` and `core` each
// cover several cases. The grouping lives in the spelling alone; nothing in the type ties the
// cases of one group together.
enum class CrashReportVelmoraNorvalisStartupFailureCategory : std::uint8_t {
    unsafeLock,
    filesystemPath,
    filesystemType,
    filesystemOwner,
    filesystemMode,
    filesystemACL,
    filesystemACLInspection,
    filesystemIdentity,
    filesystemIO,
    controlInactive,
    controlUnavailable,
    descriptorPublication,
    controlEndpoint,
    // Spelled "sqlite-busy" here, while the upload recovery categories have a case of the same
    // name spelled "sqlite_busy". Text from one vocabulary therefore finds no case in the other,
    // and a value has to be carried across by its case.
    sqliteBusy,
    coreEngine,
    coreRecording,
    coreControl,
    coreControlBusy,
    coreRuntime,
    coreBridge,
    // A word like the others, to be chosen on purpose. Text that is in no row does not turn into
    // this case: parsing gives none, so a caller who wants the fallback has to apply it.
    unknown,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

// The alias `E` ties the rows to this enumeration. A row copied from another table that names a
// case missing here fails to compile, but a wrong word beside a valid case does not.
template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisStartupFailureCategory> {
    using E = observability::CrashReportVelmoraNorvalisStartupFailureCategory;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisStartupFailureCategory";
    // The words cannot be produced by splitting the case names at capital letters:
    // `filesystemACLInspection` is "filesystem-acl-inspection" and `filesystemIO` is
    // "filesystem-io", with the run of capitals kept as one part. Keep writing them by hand.
    static constexpr std::array<std::pair<E, std::string_view>, 21> words{{
        {E::unsafeLock, "unsafe-lock"},
        {E::filesystemPath, "filesystem-path"},
        {E::filesystemType, "filesystem-type"},
        {E::filesystemOwner, "filesystem-owner"},
        {E::filesystemMode, "filesystem-mode"},
        {E::filesystemACL, "filesystem-acl"},
        {E::filesystemACLInspection, "filesystem-acl-inspection"},
        {E::filesystemIdentity, "filesystem-identity"},
        {E::filesystemIO, "filesystem-io"},
        {E::controlInactive, "control-inactive"},
        {E::controlUnavailable, "control-unavailable"},
        {E::descriptorPublication, "descriptor-publication"},
        {E::controlEndpoint, "control-endpoint"},
        {E::sqliteBusy, "sqlite-busy"},
        {E::coreEngine, "core-engine"},
        {E::coreRecording, "core-recording"},
        {E::coreControl, "core-control"},
        {E::coreControlBusy, "core-control-busy"},
        {E::coreRuntime, "core-runtime"},
        {E::coreBridge, "core-bridge"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// The named stages are listed in the order of a publication: serialize, prepare the directory,
// check the destination, write a temporary file, rename it into place, verify. `writeTemporary`
// and `commitRename` are separate cases, so a failed write can be told from a failed rename.
enum class CrashReportVelmoraNorvalisWidgetFailureStage : std::uint8_t {
    serialization,
    prepareDirectory,
    validateDestination,
    writeTemporary,
    commitRename,
    verifyPublication,
    unknown,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisWidgetFailureStage> {
    using E = observability::CrashReportVelmoraNorvalisWidgetFailureStage;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisWidgetFailureStage";
    // This table and the widget category table both have seven rows and both end in "unknown". The
    // same text thus belongs to two vocabularies, and the reader has to know which enumeration it
    // is parsing for.
    static constexpr std::array<std::pair<E, std::string_view>, 7> words{{
        {E::serialization, "serialization"},
        {E::prepareDirectory, "prepare-directory"},
        {E::validateDestination, "validate-destination"},
        {E::writeTemporary, "write-temporary"},
        {E::commitRename, "commit-rename"},
        {E::verifyPublication, "verify-publication"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Says what kind of fault it was, where the stage says how far the publication got. The two are
// independent, so for example `storageFull` can go with `writeTemporary` or with
// `prepareDirectory`.
enum class CrashReportVelmoraNorvalisWidgetFailureCategory : std::uint8_t {
    invalidData,
    unsafeStore,
    permissionDenied,
    storageFull,
    missingPath,
    io,
    unknown,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisWidgetFailureCategory> {
    using E = observability::CrashReportVelmoraNorvalisWidgetFailureCategory;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisWidgetFailureCategory";
    static constexpr std::array<std::pair<E, std::string_view>, 7> words{{
        {E::invalidData, "invalid-data"},
        {E::unsafeStore, "unsafe-store"},
        {E::permissionDenied, "permission-denied"},
        {E::storageFull, "storage-full"},
        {E::missingPath, "missing-path"},
        {E::io, "io"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// There is no `unknown` case, so a new kind of bridge request failure needs a new case and a row
// in the table, and its length raised from 4 to 5.
enum class CrashReportVelmoraNorvalisBridgeRequestFailureKind : std::uint8_t {
    rejected,
    action,
    responseWrite,
    requestUnlink,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind> {
    using E = observability::CrashReportVelmoraNorvalisBridgeRequestFailureKind;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisBridgeRequestFailureKind";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::rejected, "rejected"},
        {E::action, "action"},
        {E::responseWrite, "response-write"},
        {E::requestUnlink, "request-unlink"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Not a list of failures alone: most of the cases mark progress, and only `retrying` and `failed`
// tell of trouble. Cleanup, the opening of the core store and publishing each have a case for the
// start and one for the end, so a trace that stops after a start shows which step did not finish.
enum class CrashReportVelmoraNorvalisSQLiteBootstrapStep : std::uint8_t {
    started,
    leaseAcquired,
    existingStoreValidated,
    staleStageCleanupStarted,
    staleStageCleanupFinished,
    stageCreated,
    coreStoreOpenStarted,
    coreStoreOpenFinished,
    stagedStoreValidated,
    publishStarted,
    published,
    retrying,
    failed,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisSQLiteBootstrapStep> {
    using E = observability::CrashReportVelmoraNorvalisSQLiteBootstrapStep;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisSQLiteBootstrapStep";
    // "publish-started" is followed by "published", not by "publish-finished" as the cleanup and
    // store-open pairs would suggest. Searching for the ending "-finished" therefore misses the
    // end of publishing.
    static constexpr std::array<std::pair<E, std::string_view>, 13> words{{
        {E::started, "started"},
        {E::leaseAcquired, "lease-acquired"},
        {E::existingStoreValidated, "existing-store-validated"},
        {E::staleStageCleanupStarted, "stale-stage-cleanup-started"},
        {E::staleStageCleanupFinished, "stale-stage-cleanup-finished"},
        {E::stageCreated, "stage-created"},
        {E::coreStoreOpenStarted, "core-store-open-started"},
        {E::coreStoreOpenFinished, "core-store-open-finished"},
        {E::stagedStoreValidated, "staged-store-validated"},
        {E::publishStarted, "publish-started"},
        {E::published, "published"},
        {E::retrying, "retrying"},
        {E::failed, "failed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Several cases come in close pairs that name different things. `appMarkUploading` and
// `coreMarkUploading` tell the two sides of one marking step apart, and `artifact` is the general
// case beside the narrower `artifactPrepare`.
enum class CrashReportVelmoraNorvalisUploadOutboxFailureKind : std::uint8_t {
    outbox,
    queueRead,
    predispatchValidation,
    appMarkUploading,
    coreMarkUploading,
    journalExhausted,
    corePreflight,
    authTransition,
    receipt,
    artifact,
    artifactPrepare,
    manualRetry,
    transportBinding,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisUploadOutboxFailureKind> {
    using E = observability::CrashReportVelmoraNorvalisUploadOutboxFailureKind;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisUploadOutboxFailureKind";
    // "artifact-prepare" and "transport-binding" also exist as recovery stages, but with an
    // underscore. Turning a stage into a kind must go from case to case: the stage text
    // "artifact_prepare" matches no row here.
    static constexpr std::array<std::pair<E, std::string_view>, 13> words{{
        {E::outbox, "outbox"},
        {E::queueRead, "queue-read"},
        {E::predispatchValidation, "predispatch-validation"},
        {E::appMarkUploading, "app-mark-uploading"},
        {E::coreMarkUploading, "core-mark-uploading"},
        {E::journalExhausted, "journal-exhausted"},
        {E::corePreflight, "core-preflight"},
        {E::authTransition, "auth-transition"},
        {E::receipt, "receipt"},
        {E::artifact, "artifact"},
        {E::artifactPrepare, "artifact-prepare"},
        {E::manualRetry, "manual-retry"},
        {E::transportBinding, "transport-binding"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// The recovery stage words are snake_case; the failure kind derived from a
// stage ("artifact-prepare", "transport-binding") is kebab-case.
enum class CrashReportVelmoraNorvalisUploadOutboxRecoveryStage : std::uint8_t { artifactPrepare, transportBinding };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisUploadOutboxRecoveryStage> {
    using E = observability::CrashReportVelmoraNorvalisUploadOutboxRecoveryStage;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisUploadOutboxRecoveryStage";
    // The case names equal those of two failure kinds and only the separator differs, so this
    // table cannot be merged with that one without changing the text that is sent.
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::artifactPrepare, "artifact_prepare"},
        {E::transportBinding, "transport_binding"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// The three SQLite cases separate a busy store from one that could not be opened or read. As
// elsewhere, `unknown` is itself a word that can be sent and not a sign that parsing failed.
enum class CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory : std::uint8_t {
    sqliteBusy,
    sqliteOpen,
    sqliteRead,
    artifactInvalid,
    unknown,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory> {
    using E = observability::CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::sqliteBusy, "sqlite_busy"},
        {E::sqliteOpen, "sqlite_open"},
        {E::sqliteRead, "sqlite_read"},
        {E::artifactInvalid, "artifact_invalid"},
        {E::unknown, "unknown"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// `retryScheduled` is the one outcome that leaves a further attempt to come. `retryExhausted` and
// `permanent` both end without recovery, but the first means that retries were used up.
enum class CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome : std::uint8_t {
    retryScheduled,
    recovered,
    retryExhausted,
    permanent,
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome> {
    using E = observability::CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::retryScheduled, "retry_scheduled"},
        {E::recovered, "recovered"},
        {E::retryExhausted, "retry_exhausted"},
        {E::permanent, "permanent"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// How something was shown to the user. The type holds one case at a time, so a sound played
// together with a banner cannot be expressed by a single value.
enum class CrashReportVelmoraNorvalisPresentation : std::uint8_t { sound, dialog, banner };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisPresentation> {
    using E = observability::CrashReportVelmoraNorvalisPresentation;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisPresentation";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::sound, "sound"},
        {E::dialog, "dialog"},
        {E::banner, "banner"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// `finalizationFailed` belongs to `finalization`, `updateFailed` to `update`.
enum class CrashReportVelmoraNorvalisOperation : std::uint8_t { finalization, update };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisOperation> {
    using E = observability::CrashReportVelmoraNorvalisOperation;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisOperation";
    // "update" is also a word of the reminder actions. The two are unrelated, and the enumeration
    // in use, not the text, tells them apart.
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::finalization, "finalization"},
        {E::update, "update"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// The operation is already implied by the case, so it need not be stored beside it, where the two
// could come to disagree. A new notification needs an answer in `operationOf` as well as a row in
// the table.
enum class CrashReportVelmoraNorvalisNotification : std::uint8_t { finalizationFailed, updateFailed };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisNotification> {
    using E = observability::CrashReportVelmoraNorvalisNotification;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisNotification";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::finalizationFailed, "finalization_failed"},
        {E::updateFailed, "update_failed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Takes the notification alone and cannot report a failure: the return type has no empty state, so
// every notification must have an operation.
CrashReportVelmoraNorvalisOperation operationOf(CrashReportVelmoraNorvalisNotification notification);

enum class CrashReportVelmoraNorvalisUpdateOutcome : std::uint8_t { idlePendingWork };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisUpdateOutcome> {
    using E = observability::CrashReportVelmoraNorvalisUpdateOutcome;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisUpdateOutcome";
    // The three opening braces belong to the array, to the C array inside it and to the single
    // pair. A second row would be another braced pair within the same two outer levels, with the
    // length raised to 2.
    static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::idlePendingWork, "idle_pending_work"}}};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Feeds the recovery event name. The upload outbox has its own stage, category and outcome for
// recoveries, and those words are not cases of this type.
enum class CrashReportVelmoraNorvalisRecovery : std::uint8_t { sqliteBootstrap };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisRecovery> {
    using E = observability::CrashReportVelmoraNorvalisRecovery;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisRecovery";
    // The word is joined to the recovery prefix, which makes the full name
    // "velmora_norvalis.recovery.sqlite_bootstrap". Changing it therefore renames the event.
    static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::sqliteBootstrap, "sqlite_bootstrap"}}};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

enum class CrashReportVelmoraNorvalisPlatform : std::uint8_t { macOS, windows };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisPlatform> {
    using E = observability::CrashReportVelmoraNorvalisPlatform;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisPlatform";
    // Both dialects have a row whichever one this build reports, so "windows" can be parsed here
    // as well. "linux" and "macOS" match nothing: the first has no row and the second differs in
    // case.
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::macOS, "macos"},
        {E::windows, "windows"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// The platform word this build reports under: the client dialect it speaks.
inline constexpr CrashReportVelmoraNorvalisPlatform currentCrashReportPlatform =
    CrashReportVelmoraNorvalisPlatform::macOS;

// The raw value is the whole name of the silence event.
enum class CrashReportVelmoraNorvalisSilenceMetric : std::uint8_t { autoStopped, continued };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::CrashReportVelmoraNorvalisSilenceMetric> {
    using E = observability::CrashReportVelmoraNorvalisSilenceMetric;
    static constexpr std::string_view typeName = "CrashReportVelmoraNorvalisSilenceMetric";
    // These rows hold complete event names, so no prefix may be joined to them. Joining
    // `errorPrefix` to the first would give
    // "velmora_norvalis.error.velmora_norvalis.recording.silence_auto_stopped".
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::autoStopped, "velmora_norvalis.recording.silence_auto_stopped"},
        {E::continued, "velmora_norvalis.recording.silence_continued"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// No text form: the surface tag is written by the event builders.
enum class CrashReportMonitoringSurface : std::uint8_t { velmoraNorvalis, processStartup };

// ---------------------------------------------------------------------------
// Reminder vocabularies (the reason words are `VelmoraNorvalisReminderReason`)

enum class VelmoraNorvalisReminderSource : std::uint8_t { calendar, meetingDetection };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

// The source is no part of `VelmoraNorvalisReminderEvent`, whose attributes cover the outcome with
// its action or reason. Code that needs the source has to carry it beside the event.
template <>
struct EnumWords<observability::VelmoraNorvalisReminderSource> {
    using E = observability::VelmoraNorvalisReminderSource;
    static constexpr std::string_view typeName = "VelmoraNorvalisReminderSource";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::calendar, "calendar"},
        {E::meetingDetection, "meeting_detection"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// The first case has the value 0, so it is what a zero-initialized action holds. `takeNotes` can
// therefore appear without anyone having chosen it, as in a default-constructed reminder event.
enum class VelmoraNorvalisReminderAction : std::uint8_t { takeNotes, joinTakeNotes, joinOnly, setup, update, optOut };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::VelmoraNorvalisReminderAction> {
    using E = observability::VelmoraNorvalisReminderAction;
    static constexpr std::string_view typeName = "VelmoraNorvalisReminderAction";
    // Each action is one possible click, so every row added here adds one dictionary to the
    // reminder-outcome catalog.
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::takeNotes, "take_notes"},
        {E::joinTakeNotes, "join_take_notes"},
        {E::joinOnly, "join_only"},
        {E::setup, "setup"},
        {E::update, "update"},
        {E::optOut, "opt_out"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// What became of a reminder. Three cases carry a word; the text form of an
// event is its outcome attributes.
namespace reminder_event {
// A type of its own, not a bare action, so that the variant alternative itself says that the
// reminder was clicked.
struct Clicked {
    VelmoraNorvalisReminderAction action;
    friend bool operator==(const Clicked&, const Clicked&) = default;
};
// Has the same single field as `Recovered`, yet must remain a separate type. The variant compares
// the held alternative first, so being unavailable for a reason and having recovered from that
// same reason are not equal.
struct Unavailable {
    VelmoraNorvalisReminderReason reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
// Keeps the reason that has passed, so that a recovery can be matched with the `Unavailable` event
// it answers.
struct Recovered {
    VelmoraNorvalisReminderReason reason;
    friend bool operator==(const Recovered&, const Recovered&) = default;
};
// The ten outcomes without a value, each one case.
enum class Plain : std::uint8_t {
    shown,
    dismissed,
    expired,
    superseded,
    recordingStarted,
    recordingFailed,
    recordingCancelled,
    recordingNotReady,
    joinOpened,
    joinFailed,
};
}  // namespace reminder_event

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

// Covers only the outcomes that stand alone. `Clicked`, `Unavailable` and `Recovered` have no row
// here, so this table by itself does not list every reminder outcome.
template <>
struct EnumWords<observability::reminder_event::Plain> {
    using E = observability::reminder_event::Plain;
    // Gives the name of the enclosing event type and not `Plain`, so this text does not lead
    // straight to the enumeration it belongs to.
    static constexpr std::string_view typeName = "VelmoraNorvalisReminderEvent";
    static constexpr std::array<std::pair<E, std::string_view>, 10> words{{
        {E::shown, "shown"},
        {E::dismissed, "dismissed"},
        {E::expired, "expired"},
        {E::superseded, "superseded"},
        {E::recordingStarted, "recording_started"},
        {E::recordingFailed, "recording_failed"},
        {E::recordingCancelled, "recording_cancelled"},
        {E::recordingNotReady, "recording_not_ready"},
        {E::joinOpened, "join_opened"},
        {E::joinFailed, "join_failed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

using ReminderOutcomeAttributes = std::map<std::string, std::string>;

// Holds exactly one outcome with the value that belongs to it, so a shown reminder with an action,
// or a click without one, cannot be built. Code that handles an event should visit all four
// alternatives; a new one then shows up as a compile error in a visitor without a catch-all.
struct VelmoraNorvalisReminderEvent {
    // The order of the alternatives matters for default construction, which value-initializes the
    // first. An event made without a value is therefore a `Clicked` with action `takeNotes`, a
    // real outcome and not an empty state, so set the value explicitly.
    std::variant<reminder_event::Clicked, reminder_event::Unavailable, reminder_event::Recovered, reminder_event::Plain>
        value;

    // "outcome" and, for the three valued cases, "action" or "reason".
    ReminderOutcomeAttributes outcomeAttributes() const;

    // Every attribute dictionary an event can produce (68), for membership
    // tests.
    static const std::vector<ReminderOutcomeAttributes>& outcomeAttributeCatalog();
    // Membership concerns the whole dictionary, not its single entries. {"outcome": "shown"} can
    // be produced by an event, but the same map with an "action" added cannot, although "action"
    // is a valid key elsewhere. Of the 68 dictionaries, 10 come from the plain outcomes and 6 from
    // the actions, which leaves 52 for the two cases with a reason, or 26 reasons each.
    static bool isCatalogued(const ReminderOutcomeAttributes& attributes);

    // Compares the held alternative and then its value, so two clicks are equal only if their
    // actions are.
    friend bool operator==(const VelmoraNorvalisReminderEvent&, const VelmoraNorvalisReminderEvent&) = default;
};

// ---------------------------------------------------------------------------
// Exit-reminder vocabularies

enum class VelmoraNorvalisExitReminderWarning : std::uint8_t { quiet, countdown };

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::VelmoraNorvalisExitReminderWarning> {
    using E = observability::VelmoraNorvalisExitReminderWarning;
    static constexpr std::string_view typeName = "VelmoraNorvalisExitReminderWarning";
    // These words cannot be guessed from the case names: `quiet` is sent as "no-meaningful-audio"
    // and `countdown` as "inactivity-stop-soon". Renaming a case does not change them, and
    // searching the code for "countdown" does not find the text that is sent.
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::quiet, "no-meaningful-audio"},
        {E::countdown, "inactivity-stop-soon"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// `stopped` and `autoStopped` are distinct outcomes and must not be folded together, since the
// second says that the recording was ended automatically.
enum class VelmoraNorvalisExitReminderOutcome : std::uint8_t {
    shown,
    stopped,
    continued,
    dismissed,
    cleared,
    autoStopped
};

}  // namespace norvalis::app::observability

namespace norvalis::app::support {

template <>
struct EnumWords<observability::VelmoraNorvalisExitReminderOutcome> {
    using E = observability::VelmoraNorvalisExitReminderOutcome;
    static constexpr std::string_view typeName = "VelmoraNorvalisExitReminderOutcome";
    // Snake_case, unlike the kebab-case warnings above, although both describe the same exit
    // reminder. "auto_stopped" here is a bare word, while the silence metric `autoStopped` stands
    // for a whole event name. "shown" and "dismissed" also occur among the reminder outcomes and
    // are told apart only by the type.
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::shown, "shown"},
        {E::stopped, "stopped"},
        {E::continued, "continued"},
        {E::dismissed, "dismissed"},
        {E::cleared, "cleared"},
        {E::autoStopped, "auto_stopped"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::observability {

// Which quiet conditions of the core's activity policy raised the exit
// reminder. JSON form: {"general_quiet", "calendar_quiet", "raw_inactivity",
// "adaptive_filtering"}, each a required JSON Boolean (1 or "true" refuse the
// whole trigger); unknown keys are ignored.
struct VelmoraNorvalisExitReminderTrigger {
    // The four flags are independent, and several may be true at once. They start as false, so a
    // default-constructed trigger names no condition. That default does not stand in for a key
    // absent from the JSON: an object with only the first three keys is refused, not read with
    // `adaptiveFiltering` as false.
    bool generalQuiet = false;
    bool calendarQuiet = false;
    bool rawInactivity = false;
    bool adaptiveFiltering = false;

    // Returns a new map, so changing the result leaves the trigger as it was. The values remain
    // Booleans, unlike the reminder attributes, whose values are strings.
    std::map<std::string, bool> dictionary() const;
    friend bool operator==(const VelmoraNorvalisExitReminderTrigger&,
                           const VelmoraNorvalisExitReminderTrigger&) = default;
};

// The first argument carries only the wanted type, since overloads cannot differ by return type
// alone. Argument-dependent lookup finds this overload through the trigger type inside
// `std::type_identity`, so it has to stay in the trigger's namespace. The using-declaration near
// the top brings the support overloads into the same set, which this declaration would otherwise
// hide from unqualified lookup.
support::Decoded<VelmoraNorvalisExitReminderTrigger> decodeJSON(std::type_identity<VelmoraNorvalisExitReminderTrigger>,
                                                                const support::JSON& value,
                                                                const support::CodingPath& path);

// ---------------------------------------------------------------------------
// Event names and fixed word lists

namespace telemetry_names {
// This name and the next two are complete event names and are used as they stand, whereas the two
// constants ending in Prefix need a word after them.
inline constexpr std::string_view encryptionOperation = "velmora_norvalis.encryption.operation";
inline constexpr std::string_view exitReminder = "velmora_norvalis.recording.exit_reminder";
inline constexpr std::string_view reminderOutcome = "velmora_norvalis.reminder.outcome";
// The final dot is part of the prefix; without it the name for `memoryHigh` would run together as
// "velmora_norvalis.errormemory_high". With it the result is "velmora_norvalis.error.memory_high".
// The prefix alone is no valid event name, because no failure has an empty word.
inline constexpr std::string_view errorPrefix = "velmora_norvalis.error.";
// Differs from the error prefix, so an error event name cannot be taken for a recovery name even
// if the two vocabularies came to share a word.
inline constexpr std::string_view recoveryPrefix = "velmora_norvalis.recovery.";
}  // namespace telemetry_names

// "velmora_norvalis.error." followed by the failure's raw value.
std::string errorEventName(CrashReportVelmoraNorvalisFailure failure);
// The failure whose error-event name `name` is exactly; none otherwise.
std::optional<CrashReportVelmoraNorvalisFailure> failureFromErrorEventName(std::string_view name);
// "velmora_norvalis.recovery." followed by the recovery word.
std::string recoveryEventName(CrashReportVelmoraNorvalisRecovery recovery);
// The way back from `recoveryEventName`. With a single recovery word in the table,
// "velmora_norvalis.recovery.sqlite_bootstrap" is the one name that stands for a recovery.
std::optional<CrashReportVelmoraNorvalisRecovery> recoveryFromEventName(std::string_view name);

// The 44 encryption event words (membership only): the words the core's
// counters report under, from the list both sides share.
const DiagnosticsWordSet& encryptionEventWords();
// The four audio-cleanup count keys and the three triggers.
const DiagnosticsWordSet& audioCleanupCountKeys();
// Kept apart from the count keys because a trigger and a key answer different questions: a word
// found in one set says nothing about the other. Bind the result to a const reference, as a plain
// `auto` would copy the set.
const DiagnosticsWordSet& audioCleanupTriggers();

}  // namespace norvalis::app::observability
