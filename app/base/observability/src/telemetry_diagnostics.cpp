/*
 * Turns loosely typed JSON and typed failure values into small sets of tags, numbers and context
 * fit for telemetry. For streams, audio cleanup and encryption, a parsing step reads the payload
 * and checks it against fixed word lists and a largest allowed integer; a required part that fails
 * gives no result at all, while optional context is simply left out. Stream and cleanup values
 * pass through a create step that repeats the checks, so values made directly obey the same lists.
 * Failure values are already typed, and a visitor maps each kind to its tags. The word tables are
 * built on first use and then only read.
 */
#include "norvalis/app/observability/telemetry_diagnostics.hpp"

#include <cmath>
#include <initializer_list>

#include "norvalis/support/rfc3339_millis.hpp"
#include "norvalis/support/upload_failure_words.hpp"

namespace norvalis::app::observability {

using support::member;
using support::rawValue;

namespace {

// Every text the core's date-time fields may use is far shorter; a longer one
// is not read at all.
constexpr std::size_t maximumStartedAtLength = 40;

// An absent member and one of another type both give none, so callers that fall back to "unknown"
// treat them alike.
std::optional<std::string> textMember(const support::JSON& object, std::string_view key) {
    const support::JSON* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Only a JSON Boolean counts; 1 or the text "true" gives none.
std::optional<bool> booleanMember(const support::JSON& object, std::string_view key) {
    const support::JSON* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::string booleanWord(bool value) { return value ? "true" : "false"; }

// Keeps "not reported" apart from "false"; a tag filled from here needs "unknown" among its
// allowed words.
std::string optionalBooleanWord(std::optional<bool> value) { return value ? booleanWord(*value) : "unknown"; }

// Picks out the known numbers and skips foreign keys and unusable values without failing. An
// existing entry is overwritten, so with repeated calls on one map the last object holding a key
// decides its value.
void addMeasurements(TelemetryMeasurements& out, const support::JSON& object) {
    if (!object.is_object()) return;
    const auto& keys = CrashReportVelmoraNorvalisStreamDiagnostic::measurementKeys();
    for (const auto& [key, value] : object.items()) {
        if (!keys.contains(key)) continue;
        if (auto number = safeUnsignedInteger(value)) out[key] = *number;
    }
}

DiagnosticsWordSet words(std::initializer_list<const char*> list) {
    DiagnosticsWordSet out;
    for (const char* w : list) out.emplace(w);
    return out;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isRecordingID(const std::string& text) {
    constexpr std::string_view prefix = "recording-";
    // The prefix has 10 characters, so an accepted text has exactly 74: the prefix and 64
    // lowercase hex digits. Uppercase digits are refused.
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
    for (std::size_t i = prefix.size(); i < text.size(); ++i) {
        if (!isLowerHex(text[i])) return false;
    }
    return true;
}

std::optional<std::uint64_t> recordingAge(const support::JSON& payload, std::chrono::system_clock::time_point now) {
    auto text = textMember(payload, "recordingStartedAt");
    // The length is tested before parsing, so an overlong text never reaches the parser.
    if (!text || text->size() > maximumStartedAtLength) return std::nullopt;
    // Whole seconds and fractional seconds are both read by the one parser.
    auto startMillis = norvalis::support::parse_rfc3339_millis(*text);
    if (!startMillis) return std::nullopt;
    const auto nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Milliseconds are scaled to the microseconds of the clock. A start at 1000 ms and a clock at
    // 3999000 microseconds give 2999000, which is 2 whole seconds. Floating point avoids the
    // integer overflow that scaling an extreme start could cause.
    const long double ageMicros =
        static_cast<long double>(nowMicros) - static_cast<long double>(*startMillis) * 1000.0L;
    // A start later than now has no age; it is reported as none, not as zero.
    if (!(ageMicros >= 0)) return std::nullopt;
    const long double seconds = std::floor(ageMicros / 1'000'000.0L);
    if (seconds > static_cast<long double>(maximumSafeTelemetryInteger)) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::optional<std::uint64_t> safeUnsignedInteger(const support::JSON& value) {
    // Unsigned values are taken first because is_number_integer holds for them too, and reading a
    // very large one as a signed number would change it.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > maximumSafeTelemetryInteger) return std::nullopt;
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into a huge positive number.
        if (v < 0 || static_cast<std::uint64_t>(v) > maximumSafeTelemetryInteger) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // A float passes only when it stands for a whole number: 3.0 gives 3, while 3.5, -1.0 and
        // infinity give none. The range must be checked before the cast, as converting a double
        // that does not fit the integer type is undefined.
        if (!std::isfinite(v) || v < 0 || v > static_cast<double>(maximumSafeTelemetryInteger) || std::trunc(v) != v) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Stream diagnostic

const DiagnosticsWordTable& CrashReportVelmoraNorvalisStreamDiagnostic::allowedTagValues() {
    // The table does two jobs: it lists the words each tag may hold and, through the size check in
    // create, the tags that must be present. A key added here without a matching tag in make would
    // leave every diagnostic rejected. Initialization of a local static runs once, even with
    // several threads.
    static const DiagnosticsWordTable table = [] {
        DiagnosticsWordTable t;
        // These words come from the shared list rather than being spelled out here, so this tag
        // follows any change to that list.
        for (const auto stage : norvalis::support::kUploadFailureStageWords) t["failure_stage"].emplace(stage);
        t["failure_category"] =
            words({"invalid-request", "invalid-credential", "authorization-changed", "buffer-full", "session-closed",
                   "offline", "timeout", "tls", "http-rejected", "invalid-response", "protocol-violation", "cancelled",
                   "internal", "missing-audio", "corrupt-audio", "unsafe-audio", "invalid-receipt",
                   "invalid-acknowledgment", "unknown"});
        DiagnosticsWordSet status{"unknown"};
        // Adds 500 codes to "unknown". The bounds match the test in make, which writes "unknown"
        // for a status outside them.
        for (int code = 100; code <= 599; ++code) status.insert(std::to_string(code));
        t["http_status"] = std::move(status);
        t["recovery_outcome"] = words({"retry-scheduled", "automatic-retry-stopped"});
        t["failure_origin"] = words({"observed", "restored", "unknown"});
        t["failure_detail"] =
            words({"completed-stream-conflict", "end-intent-conflict", "known-session-not-found",
                   "record-feature-disabled", "paid-plan-required", "quorum-verification-required",
                   "view-as-access-denied", "workspace-boundary-denied", "processing-partial", "processing-failed",
                   "processing-session-missing", "processing-protocol-violation", "unknown"});
        t["socket_failure_stage"] = words({"unknown", "none", "connect", "send", "receive", "acknowledgement"});
        t["socket_failure_category"] =
            words({"unknown", "none", "invalid-request", "invalid-credential", "authorization-changed", "buffer-full",
                   "session-closed", "offline", "timeout", "tls", "http-rejected", "invalid-response",
                   "protocol-violation", "cancelled", "internal"});
        t["socket_error_kind"] =
            words({"unknown", "none", "connection-closed", "already-closed", "io", "tls", "reset-without-close",
                   "protocol", "capacity", "write-buffer-full", "http", "other", "eof", "close-frame", "timeout"});
        t["socket_close_initiator"] =
            words({"unknown", "client-buffer-full", "client-cancelled", "remote-close-frame"});
        t["stream_http_fallback_used"] = words({"unknown", "true", "false"});
        t["websocket_durable_ack_observed"] = words({"unknown", "true", "false"});
        // Has no "unknown", unlike the other Boolean tags: make writes "false" when the payload
        // does not say.
        t["recording_stopped"] = words({"true", "false"});
        t["full_audio_fallback_selected"] = words({"unknown", "true", "false"});
        t["fallback_selection_reason"] = words({"unknown", "none", "no-durable-ack-progress", "stream-recovery"});
        return t;
    }();
    return table;
}

const DiagnosticsWordSet& CrashReportVelmoraNorvalisStreamDiagnostic::measurementKeys() {
    // Used twice: addMeasurements filters by this set and create refuses a key outside it. The
    // names are matched exactly as they appear in the payload.
    static const DiagnosticsWordSet keys = words({"occurrences",
                                                  "attempt",
                                                  "httpStatus",
                                                  "stoppedAckWaitMs",
                                                  "connectionAttempts",
                                                  "connectionsOpened",
                                                  "connectionDurationMs",
                                                  "closeCode",
                                                  "pendingFrames",
                                                  "pendingBytes",
                                                  "maximumPendingFrames",
                                                  "maximumPendingBytes",
                                                  "acceptedFrames",
                                                  "acceptedBatches",
                                                  "microphoneAckLagSamples",
                                                  "systemAckLagSamples",
                                                  "durableAckIdleMs",
                                                  "acceptedAckIdleMs",
                                                  "backpressureEvents",
                                                  "backpressureDurationMs",
                                                  "peakPendingFrames"});
    return keys;
}

const DiagnosticsWordSet& CrashReportVelmoraNorvalisStreamDiagnostic::deliveryPhases() {
    // A phase outside this set is left out of the context by sanitizedContext; it does not cost
    // the diagnostic.
    static const DiagnosticsWordSet phases =
        words({"waiting_for_auth", "creating_stream", "streaming", "finalizing", "delivered", "blocked"});
    return phases;
}

// Reads one payload into tags, measurements and context and leaves the final decision to create.
// The payload must hold a failure object with a text stage, a text category and a Boolean
// retryable; the other parts have a fallback. The time is passed in, so the result depends only on
// the arguments and the fixed tables.
std::optional<CrashReportVelmoraNorvalisStreamDiagnostic> CrashReportVelmoraNorvalisStreamDiagnostic::make(
    const support::JSON& payload, std::chrono::system_clock::time_point now) {
    if (!payload.is_object() || payload.empty()) return std::nullopt;
    const support::JSON* failure = member(payload, "failure");
    if (!failure || !failure->is_object()) return std::nullopt;
    auto stage = textMember(*failure, "stage");
    auto category = textMember(*failure, "category");
    auto retryable = booleanMember(*failure, "retryable");
    if (!stage || !category || !retryable) return std::nullopt;

    // The reference below may bind to this object, so it must outlive the statement. A missing or
    // malformed transport then reads as one with no members, and its tags become "unknown".
    static const support::JSON emptyObject = support::JSON::object();
    const support::JSON* transportMember = member(payload, "transport");
    const support::JSON& transport = transportMember && transportMember->is_object() ? *transportMember : emptyObject;

    const std::string origin = textMember(payload, "origin").value_or("unknown");
    std::optional<bool> fullAudioFallback;
    // The flag is read only for an observed failure. With another origin it stays unset, even if
    // the payload carries it, and both fallback tags say "unknown".
    if (origin == "observed") fullAudioFallback = booleanMember(payload, "fullAudioFallbackSelected");

    // Kept apart from the merged measurements below, so that the status tag comes from the failure
    // object alone and not from a same-named number elsewhere.
    TelemetryMeasurements failureNumbers;
    addMeasurements(failureNumbers, *failure);
    std::string httpStatus = "unknown";
    // A status of 503 gives the tag "503", while 42 gives "unknown". The number 42 can still
    // appear among the measurements, which have no such range.
    if (auto it = failureNumbers.find("httpStatus");
        it != failureNumbers.end() && it->second >= 100 && it->second <= 599) {
        httpStatus = std::to_string(it->second);
    }

    // Flag unset gives "unknown" and false gives "none". With true, the presence of a wait
    // decides: stoppedAckWaitMs of 0 already means "no-durable-ack-progress", and a missing one
    // means "stream-recovery".
    std::string fallbackReason = "unknown";
    if (fullAudioFallback) {
        if (!*fullAudioFallback) {
            fallbackReason = "none";
        } else {
            // The core writes the wait as a number; a Boolean in its place
            // still says a wait was observed.
            const support::JSON* wait = member(payload, "stoppedAckWaitMs");
            fallbackReason =
                wait && (wait->is_number() || wait->is_boolean()) ? "no-durable-ack-progress" : "stream-recovery";
        }
    }

    TelemetryTags tags;
    // From here on, texts are copied unchecked; create compares them with the table.
    tags["failure_stage"] = *stage;
    tags["failure_category"] = *category;
    tags["http_status"] = httpStatus;
    // Derived from the flag, so this tag can't hold a word outside its list.
    tags["recovery_outcome"] = *retryable ? "retry-scheduled" : "automatic-retry-stopped";
    tags["failure_origin"] = origin;
    // The fallback covers only an absent or non-text member. A text outside the allowed words
    // stays as it is and makes create reject the whole diagnostic; the same holds for the origin
    // and the four socket tags.
    tags["failure_detail"] = textMember(payload, "detail").value_or("unknown");
    tags["socket_failure_stage"] = textMember(transport, "websocketFailureStage").value_or("unknown");
    tags["socket_failure_category"] = textMember(transport, "websocketFailureCategory").value_or("unknown");
    tags["socket_error_kind"] = textMember(transport, "websocketErrorKind").value_or("unknown");
    tags["socket_close_initiator"] = textMember(transport, "closeInitiator").value_or("unknown");
    tags["stream_http_fallback_used"] = optionalBooleanWord(booleanMember(transport, "httpFallbackUsed"));
    tags["websocket_durable_ack_observed"] =
        optionalBooleanWord(booleanMember(transport, "websocketDurableAckObserved"));
    tags["recording_stopped"] = booleanWord(booleanMember(payload, "recordingStopped").value_or(false));
    tags["full_audio_fallback_selected"] = optionalBooleanWord(fullAudioFallback);
    tags["fallback_selection_reason"] = fallbackReason;

    TelemetryMeasurements measurements;
    // The order sets precedence: the payload's own numbers override those of the failure, which
    // override those of the transport. An attempt of 1 in transport and 3 in the payload gives 3.
    addMeasurements(measurements, transport);
    addMeasurements(measurements, *failure);
    addMeasurements(measurements, payload);

    TelemetryContext context;
    // The raw values may have any type here, since sanitizedContext drops what does not fit.
    if (const support::JSON* id = member(payload, "recordingId")) context["recording_id"] = *id;
    if (const support::JSON* phase = member(payload, "currentDeliveryPhase"))
        context["current_delivery_phase"] = *phase;
    if (auto age = recordingAge(payload, now)) context["recording_age_seconds"] = *age;

    return create(std::move(tags), std::move(measurements), context);
}

// The one place where a stream diagnostic is filled in. Tags and measurements are all or nothing,
// while a bad context value only leaves its field unset.
std::optional<CrashReportVelmoraNorvalisStreamDiagnostic> CrashReportVelmoraNorvalisStreamDiagnostic::create(
    TelemetryTags tags, TelemetryMeasurements measurements, const TelemetryContext& context) {
    const auto& allowed = allowedTagValues();
    // Equal size together with every key being found in the table means the tags are exactly those
    // of the table, with none missing and none extra.
    if (tags.size() != allowed.size()) return std::nullopt;
    for (const auto& [key, value] : tags) {
        auto it = allowed.find(key);
        if (it == allowed.end() || !it->second.contains(value)) return std::nullopt;
    }
    const auto& keys = measurementKeys();
    // Unlike tags, measurements may be a subset or empty; only unknown keys and oversized numbers
    // are refused.
    for (const auto& [key, value] : measurements) {
        if (!keys.contains(key) || value > maximumSafeTelemetryInteger) return std::nullopt;
    }

    CrashReportVelmoraNorvalisStreamDiagnostic out;
    out.tags_ = std::move(tags);
    out.measurements_ = std::move(measurements);
    // Only the sanitized copy is read below. It guarantees the types, so the typed get calls can't
    // meet a value of another kind.
    const TelemetryContext sanitized = sanitizedContext(context);
    if (auto it = sanitized.find("recording_id"); it != sanitized.end())
        out.recordingID_ = it->second.get<std::string>();
    if (auto it = sanitized.find("recording_age_seconds"); it != sanitized.end()) {
        out.recordingAgeSeconds_ = it->second.get<std::uint64_t>();
    }
    if (auto it = sanitized.find("current_delivery_phase"); it != sanitized.end()) {
        out.currentDeliveryPhase_ = it->second.get<std::string>();
    }
    return out;
}

TelemetryContext CrashReportVelmoraNorvalisStreamDiagnostic::sanitizedContext(const TelemetryContext& context) {
    // Builds a new map from the three known keys instead of deleting from the given one, so an
    // unknown key can't slip through.
    TelemetryContext out;
    if (auto it = context.find("recording_id");
        it != context.end() && it->second.is_string() && isRecordingID(it->second.get<std::string>())) {
        out.emplace("recording_id", it->second);
    }
    if (auto it = context.find("recording_age_seconds"); it != context.end()) {
        // Stores the converted number, not the given value, so an age of 12.0 comes out as the
        // unsigned integer 12.
        if (auto age = safeUnsignedInteger(it->second)) out.emplace("recording_age_seconds", *age);
    }
    if (auto it = context.find("current_delivery_phase");
        it != context.end() && it->second.is_string() && deliveryPhases().contains(it->second.get<std::string>())) {
        out.emplace("current_delivery_phase", it->second);
    }
    return out;
}

TelemetryContext CrashReportVelmoraNorvalisStreamDiagnostic::contextDictionary() const {
    // Unset fields leave their key out rather than writing null. The keys are those
    // sanitizedContext reads, so the result passes through it unchanged.
    TelemetryContext out;
    if (recordingID_) out["recording_id"] = *recordingID_;
    if (recordingAgeSeconds_) out["recording_age_seconds"] = *recordingAgeSeconds_;
    if (currentDeliveryPhase_) out["current_delivery_phase"] = *currentDeliveryPhase_;
    return out;
}

TelemetryTags CrashReportVelmoraNorvalisStreamDiagnostic::flattenedMetadata() const {
    TelemetryTags out = tags_;
    // Tags and numbers share one map here. No measurement key equals a tag key, so nothing is
    // overwritten; a new key in either list must keep to that.
    for (const auto& [key, value] : measurements_) out[key] = std::to_string(value);
    return out;
}

// ---------------------------------------------------------------------------
// Failure diagnostic

namespace {

std::string word(auto value) { return std::string(rawValue(value)); }

std::string recoveryKind(CrashReportVelmoraNorvalisUploadOutboxRecoveryStage stage) {
    // Every stage other than transportBinding counts as "artifact-prepare", including one added
    // later.
    return stage == CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding ? "transport-binding"
                                                                                          : "artifact-prepare";
}

}  // namespace

TelemetryTags CrashReportVelmoraNorvalisFailureDiagnostic::tags() const {
    using namespace failure_diagnostic;
    // The branch is chosen at compile time from the held type, so each may use members that other
    // types lack.
    return std::visit(
        [](const auto& d) -> TelemetryTags {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, AuthAcquisition> || std::is_same_v<D, WidgetSnapshot>) {
                return {{"failure_stage", word(d.stage)}, {"failure_category", word(d.category)}};
            } else if constexpr (std::is_same_v<D, Startup>) {
                TelemetryTags out{{"failure_stage", word(d.stage)}};
                // A startup failure without a category has no such tag at all, not an "unknown"
                // one.
                if (d.category) out["failure_category"] = word(*d.category);
                return out;
            } else if constexpr (std::is_same_v<D, BridgeRequest> || std::is_same_v<D, UploadOutbox>) {
                return {{"failure_kind", word(d.kind)}};
            } else if constexpr (std::is_same_v<D, UploadOutboxRecovery>) {
                // The kind is derived from the stage, so the two tags can't contradict each other.
                return {{"failure_kind", recoveryKind(d.stage)},
                        {"failure_stage", word(d.stage)},
                        {"failure_category", word(d.category)},
                        {"recovery_outcome", word(d.outcome)}};
            } else if constexpr (std::is_same_v<D, Stream>) {
                // Only the tags travel here; the measurements and context must be fetched from the
                // diagnostic itself.
                return d.diagnostic.tags();
            } else if constexpr (std::is_same_v<D, Notification>) {
                return {{"os", word(d.platform)},
                        {"presentation", word(d.presentation)},
                        {"operation", word(operationOf(d.notification))},
                        {"notification", word(d.notification)}};
            } else if constexpr (std::is_same_v<D, UpdateHandoff>) {
                return {{"os", word(d.platform)}, {"operation", "update"}, {"update_outcome", "idle_pending_work"}};
            } else {
                // Catches each type not named above. A new kind of failure would compile and
                // silently get this tag unless it has its own branch.
                return {{"upload_state", "needs_attention"}};
            }
        },
        value);
}

TelemetryTags CrashReportVelmoraNorvalisFailureDiagnostic::breadcrumbMetadata() const {
    using namespace failure_diagnostic;
    // Follows the same choices as tags, but with the shorter keys stage, category, kind and
    // outcome. The two must be changed together when a failure type gains a field.
    return std::visit(
        [](const auto& d) -> TelemetryTags {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, AuthAcquisition> || std::is_same_v<D, WidgetSnapshot>) {
                return {{"stage", word(d.stage)}, {"category", word(d.category)}};
            } else if constexpr (std::is_same_v<D, Startup>) {
                TelemetryTags out{{"stage", word(d.stage)}};
                if (d.category) out["category"] = word(*d.category);
                return out;
            } else if constexpr (std::is_same_v<D, BridgeRequest> || std::is_same_v<D, UploadOutbox>) {
                return {{"kind", word(d.kind)}};
            } else if constexpr (std::is_same_v<D, UploadOutboxRecovery>) {
                return {{"kind", recoveryKind(d.stage)},
                        {"stage", word(d.stage)},
                        {"category", word(d.category)},
                        {"outcome", word(d.outcome)}};
            } else if constexpr (std::is_same_v<D, Notification>) {
                return {{"os", word(d.platform)},
                        {"presentation", word(d.presentation)},
                        {"operation", word(operationOf(d.notification))},
                        {"notification", word(d.notification)}};
            } else if constexpr (std::is_same_v<D, UpdateHandoff>) {
                return {{"os", word(d.platform)}, {"operation", "update"}, {"update_outcome", "idle_pending_work"}};
            } else {
                // Stream failures land here too, unlike in tags, and so add no metadata to a
                // breadcrumb.
                return {};
            }
        },
        value);
}

// ---------------------------------------------------------------------------
// Encryption metric

std::optional<CrashReportNorvalisEncryptionMetric> CrashReportNorvalisEncryptionMetric::fromEntry(
    const support::JSON& entry) {
    // Every field is required: a missing one, a wrong type or an event outside the known words
    // gives no metric. Nothing is filled in with a default, so an encryption flag is never
    // reported without having been stated.
    if (!entry.is_object() || entry.empty()) return std::nullopt;
    auto event = textMember(entry, "event");
    if (!event || !encryptionEventWords().contains(*event)) return std::nullopt;
    const support::JSON* countValue = member(entry, "count");
    if (!countValue) return std::nullopt;
    auto count = safeUnsignedInteger(*countValue);
    // A count of zero means there is nothing to report, so the entry is turned away like a
    // malformed one.
    if (!count || *count == 0) return std::nullopt;
    auto audio = booleanMember(entry, "audioEncryptionEnabled");
    if (!audio) return std::nullopt;
    auto sqlcipher = booleanMember(entry, "sqlcipherEnabled");
    if (!sqlcipher) return std::nullopt;
    auto failClosed = booleanMember(entry, "encryptionFailClosed");
    if (!failClosed) return std::nullopt;
    return CrashReportNorvalisEncryptionMetric{std::move(*event), *audio, *sqlcipher, *failClosed, *count};
}

std::size_t CrashReportNorvalisEncryptionMetric::maximumEntries() {
    // Three Booleans give 2 x 2 x 2 = 8 combinations for each event, so this is the number of
    // distinct keys that key can produce for known events. A fourth flag would need 16.
    static const std::size_t maximum = encryptionEventWords().size() * 8;
    return maximum;
}

std::string CrashReportNorvalisEncryptionMetric::key() const {
    // For an event "e" with flags true, false and true this gives "e:true:false:true". The count
    // is not part of it, so entries that differ only in their count share a key.
    return event + ":" + booleanWord(audioEnabled) + ":" + booleanWord(sqlcipherEnabled) + ":" +
           booleanWord(failClosed);
}

ports::CrashReportAttributes CrashReportNorvalisEncryptionMetric::attributes() const {
    // The flags stay Booleans here, not words as in key, and the count is left out, so equal
    // attributes go with equal keys.
    return {{"event", event},
            {"audio_encryption_enabled", audioEnabled},
            {"sqlcipher_enabled", sqlcipherEnabled},
            {"encryption_fail_closed", failClosed}};
}

// ---------------------------------------------------------------------------
// Audio cleanup

bool hasCleanupFailures(const TelemetryMeasurements& counts) {
    auto it = counts.find("cleanupFailures");
    // A missing count reads as no failure.
    return it != counts.end() && it->second != 0;
}

bool CrashReportVelmoraNorvalisAudioCleanupDiagnostic::hasCleanupFailures() const {
    // The qualified name is needed: inside the class the plain name finds this member, which takes
    // no argument, and hides the free function.
    return app::observability::hasCleanupFailures(counts_);
}

std::optional<CrashReportVelmoraNorvalisAudioCleanupDiagnostic>
CrashReportVelmoraNorvalisAudioCleanupDiagnostic::fromMetadata(const support::JSON& metadata) {
    const auto& countKeys = audioCleanupCountKeys();
    // The object must hold the count keys plus sequence and trigger and nothing more. With 5 count
    // keys, 7 members are expected.
    if (!metadata.is_object() || metadata.size() != countKeys.size() + 2) return std::nullopt;
    for (const auto& [key, value] : metadata.items()) {
        // The right size and no unknown key together prove that every expected key is there, so
        // the at calls below can't miss.
        if (key != "sequence" && key != "trigger" && !countKeys.contains(key)) return std::nullopt;
    }
    auto sequence = safeUnsignedInteger(metadata.at("sequence"));
    // Zero is not a valid sequence number here; the first acceptable one is 1.
    if (!sequence || *sequence == 0) return std::nullopt;
    auto trigger = textMember(metadata, "trigger");
    if (!trigger) return std::nullopt;
    TelemetryMeasurements counts;
    for (const auto& key : countKeys) {
        auto count = safeUnsignedInteger(metadata.at(key));
        // One unusable count rejects the whole report, so a partial set is never passed off as
        // complete.
        if (!count) return std::nullopt;
        counts[key] = *count;
    }
    return create(*sequence, std::move(*trigger), std::move(counts));
}

std::optional<CrashReportVelmoraNorvalisAudioCleanupDiagnostic>
CrashReportVelmoraNorvalisAudioCleanupDiagnostic::create(std::uint64_t sequence, std::string trigger,
                                                         TelemetryMeasurements counts) {
    // The trigger and the counts are checked again for callers that don't come through
    // fromMetadata. The sequence is stored as given; the test for zero is made there.
    if (!audioCleanupTriggers().contains(trigger)) return std::nullopt;
    const auto& countKeys = audioCleanupCountKeys();
    // As with the stream tags, equal size and known keys mean that each count is present exactly
    // once.
    if (counts.size() != countKeys.size()) return std::nullopt;
    for (const auto& [key, value] : counts) {
        if (!countKeys.contains(key) || value > maximumSafeTelemetryInteger) return std::nullopt;
    }
    CrashReportVelmoraNorvalisAudioCleanupDiagnostic out;
    out.sequence_ = sequence;
    out.trigger_ = std::move(trigger);
    out.counts_ = std::move(counts);
    return out;
}

}  // namespace norvalis::app::observability
