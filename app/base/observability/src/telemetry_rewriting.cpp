/*
 * Rebuilds outgoing crash-report events from checked parts instead of editing them, so a field
 * that no step copies is not sent. rewriteOutgoingEvent picks one of three routes in a fixed
 * order: hang, crash, then program event. Hangs and crashes share minimizeOutgoingEvent and the
 * rebuild helpers for traces, threads and images. Program events are recognised by message name
 * and level; their tags are checked, mostly by reading them back into typed values and running
 * those through the event builders, and a mismatch drops the event.
 */
#include "norvalis/app/observability/telemetry_rewriting.hpp"

#include <algorithm>
#include <cctype>

namespace norvalis::app::observability {

using support::rawValue;

namespace {

using Event = ports::CrashReportEvent;
using Tags = std::map<std::string, std::string>;
using F = CrashReportVelmoraNorvalisFailure;

// Applies to the whole name. The bundle part alone may take 128 of these characters, and the
// separators, version and build count towards the cap too.
constexpr std::size_t maximumReleaseNameLength = 192;
constexpr std::size_t maximumTokenLength = 128;
// Includes the "0x" prefix, which leaves room for 30 digits.
constexpr std::size_t maximumAddressLength = 32;

// Spelled out as ASCII ranges so that the locale has no say. Spaces, slashes and '@' are refused,
// which keeps sentences and file paths out of fields checked with it.
bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
}

// Returns a copy, or an empty optional for a missing key. An empty optional compares unequal to a
// text, so a check such as tag(...) != "update" also refuses tags that lack the key.
std::optional<std::string> tag(const Tags& tags, std::string_view key) {
    auto it = tags.find(std::string(key));
    if (it == tags.end()) return std::nullopt;
    return it->second;
}

bool has(const Tags& tags, std::string_view key) { return tags.contains(std::string(key)); }

// Gives the same empty result for a missing key and for a value the enum does not know. Callers
// that must tell the two apart ask has() first.
template <class E>
std::optional<E> parsedTag(const Tags& tags, std::string_view key) {
    auto value = tag(tags, key);
    if (!value) return std::nullopt;
    return support::enumFromRawValue<E>(*value);
}

// Puts the event's own session through the same normalizing as an installation ID. A missing or
// refused value gives no session, and the caller then leaves the tag out.
std::optional<std::string> lowerSession(const Event& event) {
    if (!event.tags) return std::nullopt;
    auto session = tag(*event.tags, "sessionId");
    if (!session) return std::nullopt;
    return normalizedInstallationID(*session);
}

// Passes on nothing but the user ID; other details of the user do not reach telemetryUser.
std::optional<ports::CrashReportUser> userOf(const std::optional<ports::CrashReportUser>& user) {
    return telemetryUser(user ? user->userId : std::nullopt);
}

// Keeps an absent trace absent instead of turning it into an empty one.
std::optional<ports::CrashReportStacktrace> rebuiltTrace(const std::optional<ports::CrashReportStacktrace>& trace) {
    if (!trace) return std::nullopt;
    return rebuildStacktrace(*trace);
}

ports::CrashReportThread rebuiltThread(const ports::CrashReportThread& thread) {
    ports::CrashReportThread out;
    out.threadId = thread.threadId;
    out.crashed = thread.crashed;
    out.current = thread.current;
    out.main = thread.main;
    out.stacktrace = rebuiltTrace(thread.stacktrace);
    return out;
}

// No thread list stays no list, while a list in which keep matches nothing becomes an empty list.
// The order of the kept threads is unchanged.
template <class Keep>
std::optional<std::vector<ports::CrashReportThread>> rebuiltThreads(const Event& event, Keep keep) {
    if (!event.threads) return std::nullopt;
    std::vector<ports::CrashReportThread> out;
    for (const auto& thread : *event.threads) {
        if (keep(thread)) out.push_back(rebuiltThread(thread));
    }
    return out;
}

std::optional<std::vector<ports::CrashReportDebugImage>> rebuiltImages(const Event& event) {
    if (!event.debugImages) return std::nullopt;
    std::vector<ports::CrashReportDebugImage> out;
    for (const auto& image : *event.debugImages) out.push_back(rebuildDebugImage(image));
    return out;
}

// Casts a wider net than isReportableAppHang: one sign is enough, be it the mechanism, the phrase
// somewhere in the type, or the unknown type. An event that merely resembles a hang is thus held
// to the hang rules and cannot slip through as a crash.
bool isHangException(const ports::CrashReportException& exception) {
    if (exception.mechanism && exception.mechanism->type == ports::crashReportAppHangMechanismType) return true;
    return exception.type.find(ports::crashReportAppHangPhrase) != std::string::npos ||
           exception.type == ports::crashReportAppHangTypeUnknown;
}

// Both tests are needed. isOwnBundleRelease accepts a bare bundle name without a version, and
// isValidReleaseName accepts a well-formed name of any other bundle.
bool hasOwnRelease(const Event& event) {
    return event.releaseName && isValidReleaseName(*event.releaseName) && isOwnBundleRelease(*event.releaseName);
}

const DiagnosticsWordSet& failureShapeKeys() {
    static const DiagnosticsWordSet keys{"failure_stage", "failure_kind", "failure_category", "recovery_outcome"};
    return keys;
}

// Reads a failure's diagnostic back from its tags. The outer optional is
// "the tags parse"; the inner one the diagnostic, if the failure has one.
using ReadBack = std::optional<std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>>;
using Diagnostic = CrashReportVelmoraNorvalisFailureDiagnostic;
constexpr ReadBack dropped = std::nullopt;
// The outer optional holds a value here and the inner one is empty. Returning std::nullopt instead
// would mean "dropped", which is why the cases below wrap their result in
// std::optional<Diagnostic>.
const ReadBack noDiagnostic = std::optional<Diagnostic>{};

// Each case accepts the tag shapes of its own failure and refuses keys or values that contradict
// them. It need not look for every foreign key, because revalidatedFailureTags afterwards compares
// the complete key set with what the diagnostic produces.
ReadBack readDiagnostic(const Tags& tags, F failure) {
    using namespace failure_diagnostic;
    switch (failure) {
        case F::startup: {
            if (has(tags, "failure_kind") || has(tags, "recovery_outcome")) return dropped;
            // A stage may stand alone, but a category without a stage has nothing to refer to and
            // drops the event.
            if (!has(tags, "failure_stage")) return has(tags, "failure_category") ? dropped : noDiagnostic;
            auto stage = parsedTag<CrashReportVelmoraNorvalisStartupFailureStage>(tags, "failure_stage");
            if (!stage) return dropped;
            std::optional<CrashReportVelmoraNorvalisStartupFailureCategory> category;
            if (has(tags, "failure_category")) {
                category = parsedTag<CrashReportVelmoraNorvalisStartupFailureCategory>(tags, "failure_category");
                // A category that is present but unknown drops the event; it is not reduced to a
                // diagnostic with a stage only.
                if (!category) return dropped;
            }
            return std::optional<Diagnostic>(Diagnostic{Startup{*stage, category}});
        }
        case F::bridgeRequest: {
            if (has(tags, "failure_stage") || has(tags, "failure_category") || has(tags, "recovery_outcome")) {
                return dropped;
            }
            if (!has(tags, "failure_kind")) return noDiagnostic;
            auto kind = parsedTag<CrashReportVelmoraNorvalisBridgeRequestFailureKind>(tags, "failure_kind");
            if (!kind) return dropped;
            return std::optional<Diagnostic>(Diagnostic{BridgeRequest{*kind}});
        }
        case F::widgetSnapshotClear: {
            const bool stagePresent = has(tags, "failure_stage");
            // Stage and category come as a pair. Comparing the two presence flags refuses exactly
            // the tags that have one without the other.
            if (stagePresent != has(tags, "failure_category")) return dropped;
            if (!stagePresent) return noDiagnostic;
            auto stage = parsedTag<CrashReportVelmoraNorvalisWidgetFailureStage>(tags, "failure_stage");
            auto category = parsedTag<CrashReportVelmoraNorvalisWidgetFailureCategory>(tags, "failure_category");
            if (!stage || !category) return dropped;
            return std::optional<Diagnostic>(Diagnostic{WidgetSnapshot{*stage, *category}});
        }
        case F::updateHandoffRefused: {
            // This failure has no form without a diagnostic, so missing tags are refused just like
            // wrong ones.
            if (tag(tags, "operation") != "update" || tag(tags, "update_outcome") != "idle_pending_work") {
                return dropped;
            }
            // Read from "os", which is a separate tag from the "platform" that
            // revalidatedFailureTags checks.
            auto platform = parsedTag<CrashReportVelmoraNorvalisPlatform>(tags, "os");
            if (!platform) return dropped;
            return std::optional<Diagnostic>(Diagnostic{UpdateHandoff{*platform}});
        }
        case F::notification: {
            auto presentation = parsedTag<CrashReportVelmoraNorvalisPresentation>(tags, "presentation");
            auto notification = parsedTag<CrashReportVelmoraNorvalisNotification>(tags, "notification");
            auto platform = parsedTag<CrashReportVelmoraNorvalisPlatform>(tags, "os");
            if (!presentation || !notification || !platform) return dropped;
            // The operation follows from the notification, so a pair that operationOf would not
            // produce is refused.
            if (tag(tags, "operation") != rawValue(operationOf(*notification))) return dropped;
            return std::optional<Diagnostic>(Diagnostic{Notification{*presentation, *notification, *platform}});
        }
        case F::authAcquisition: {
            auto stage = parsedTag<CrashReportVelmoraNorvalisAuthStage>(tags, "failure_stage");
            auto category = parsedTag<CrashReportVelmoraNorvalisAuthCategory>(tags, "failure_category");
            if (!stage || !category) return dropped;
            return std::optional<Diagnostic>(Diagnostic{AuthAcquisition{*stage, *category}});
        }
        case F::uploadOutbox: {
            // One of these three keys is enough to select the recovery shape, which then needs all
            // three. A lone recovery_outcome is therefore refused and does not fall through to the
            // plain failure_kind shape below.
            if (has(tags, "failure_stage") || has(tags, "failure_category") || has(tags, "recovery_outcome")) {
                auto stage = parsedTag<CrashReportVelmoraNorvalisUploadOutboxRecoveryStage>(tags, "failure_stage");
                auto category =
                    parsedTag<CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory>(tags, "failure_category");
                auto outcome =
                    parsedTag<CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome>(tags, "recovery_outcome");
                if (!stage || !category || !outcome) return dropped;
                // In the recovery shape the kind is no free choice but follows from the stage:
                // transportBinding requires "transport-binding", and any other stage requires
                // "artifact-prepare".
                const std::string_view kind =
                    *stage == CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding
                        ? "transport-binding"
                        : "artifact-prepare";
                if (tag(tags, "failure_kind") != kind) return dropped;
                return std::optional<Diagnostic>(Diagnostic{UploadOutboxRecovery{*stage, *category, *outcome}});
            }
            if (!has(tags, "failure_kind")) return noDiagnostic;
            auto kind = parsedTag<CrashReportVelmoraNorvalisUploadOutboxFailureKind>(tags, "failure_kind");
            if (!kind) return dropped;
            return std::optional<Diagnostic>(Diagnostic{UploadOutbox{*kind}});
        }
        case F::uploadTransport:
        case F::uploadReceipt: {
            // The presence of this key marks a stream failure. rewriteProgramEvent tests the same
            // key later to decide whether contexts are read.
            if (has(tags, "socket_close_initiator")) {
                TelemetryTags streamTags;
                for (const auto& [key, value] : tags) {
                    // Common keys and event_type are held back because revalidatedFailureTags adds
                    // them to the expected set itself. Everything else goes to create, so that an
                    // unknown key is judged there or by the later key comparison.
                    if (!commonTagKeys().contains(key) && key != "event_type") streamTags.emplace(key, value);
                }
                // Measurements and context are left empty at this point, since only the tags are
                // being checked. rewriteProgramEvent takes both from the event's contexts.
                auto stream = CrashReportVelmoraNorvalisStreamDiagnostic::create(std::move(streamTags), {}, {});
                if (!stream) return dropped;
                return std::optional<Diagnostic>(Diagnostic{Stream{std::move(*stream)}});
            }
            if (has(tags, "upload_state")) {
                if (tag(tags, "upload_state") != "needs_attention") return dropped;
                return std::optional<Diagnostic>(Diagnostic{UploadNeedsAttention{}});
            }
            return noDiagnostic;
        }
        default:
            // The remaining failures carry no diagnostic, so a key that would describe one is a
            // contradiction.
            for (const auto& key : failureShapeKeys()) {
                if (has(tags, key)) return dropped;
            }
            return noDiagnostic;
    }
}

// The numbers of a context, kept only under the measurement keys.
TelemetryMeasurements streamMeasurements(const ports::CrashReportValue* context) {
    TelemetryMeasurements out;
    if (!context || !context->is_object()) return out;
    const auto& keys = CrashReportVelmoraNorvalisStreamDiagnostic::measurementKeys();
    for (const auto& [key, value] : context->items()) {
        // Unknown keys and unusable numbers are skipped one by one and the rest is kept, unlike
        // audioCleanupCounts, where one bad entry rejects the whole context.
        if (!keys.contains(key)) continue;
        if (auto number = safeUnsignedInteger(value)) out[key] = *number;
    }
    return out;
}

// The upload context after the stream diagnostic's context rules.
TelemetryContext uploadContext(const ports::CrashReportValue* context) {
    // A missing context or one that is not an object counts as empty, so the caller needs no check
    // of its own.
    if (!context || !context->is_object()) return {};
    TelemetryContext entries;
    for (const auto& [key, value] : context->items()) entries.emplace(key, value);
    return CrashReportVelmoraNorvalisStreamDiagnostic::sanitizedContext(entries);
}

// The pointer leads into the event and is valid only while the event's contexts live unchanged.
// Null means that the context is missing, which the readers in this file accept.
const ports::CrashReportValue* contextOf(const Event& event, std::string_view name) {
    if (!event.contexts) return nullptr;
    auto it = event.contexts->find(std::string(name));
    return it == event.contexts->end() ? nullptr : &it->second;
}

// The part every rewrite keeps as the client set it.
Event envelopeOf(const Event& event) {
    Event out;
    out.eventId = event.eventId;
    out.timestamp = event.timestamp;
    out.level = event.level;
    out.releaseName = event.releaseName;
    out.dist = event.dist;
    out.environment = event.environment;
    return out;
}

std::optional<TelemetryMeasurements> audioCleanupCounts(const Event& event) {
    const auto* context = contextOf(event, "audio_cleanup");
    // Object keys are unique, so an equal size together with the membership test in the loop
    // proves that each expected count is there and nothing else.
    if (!context || !context->is_object() || context->size() != audioCleanupCountKeys().size()) return std::nullopt;
    TelemetryMeasurements counts;
    for (const auto& [key, value] : context->items()) {
        if (!audioCleanupCountKeys().contains(key)) return std::nullopt;
        // Unsigned values are handled first because is_number_integer is true for them as well,
        // and a value above the signed 64-bit maximum would not survive the signed read below.
        if (value.is_number_unsigned()) {
            counts[key] = value.get<std::uint64_t>();
        } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
            counts[key] = static_cast<std::uint64_t>(value.get<std::int64_t>());
        } else {
            // Negative numbers, texts and floating-point values such as 3.0 end up here and reject
            // the whole set.
            return std::nullopt;
        }
    }
    return counts;
}

// The audio-cleanup event the builders would make for these tags and
// counts at this level and name, or none.
std::optional<Event> audioCleanupCandidate(const Event& event, const std::string& text) {
    auto counts = audioCleanupCounts(event);
    if (!counts || !event.tags) return std::nullopt;
    const Tags& tags = *event.tags;
    auto trigger = tag(tags, "cleanup_trigger");
    // The diagnostic itself is thrown away; it is made only to learn whether this trigger and
    // these counts are acceptable before events are built from them.
    if (!trigger || !CrashReportVelmoraNorvalisAudioCleanupDiagnostic::create(0, *trigger, *counts))
        return std::nullopt;
    auto version = tag(tags, "app_version");
    auto build = tag(tags, "app_build");
    if (tag(tags, "surface") != telemetry_names::surface || tag(tags, "platform") != "macos" || !version || !build) {
        return std::nullopt;
    }
    // Builds the events anew and looks for the one with the same level and name. The caller takes
    // its tags from the match, so an extra tag on the incoming event does not prevent a match but
    // is not carried over either.
    for (auto& candidate : makeAudioCleanupEvents(*trigger, *counts, *version, *build)) {
        if (candidate.level != event.level || !candidate.message || candidate.message->formatted != text) continue;
        // The first candidate with the right level and name decides. If its event type differs,
        // the search ends without trying the others.
        if (tag(tags, "event_type") != tag(*candidate.tags, "event_type")) return std::nullopt;
        // The candidates live in a temporary that ends with this return, so the match can be moved
        // out.
        return std::move(candidate);
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shapes

bool isValidBundleIdentifier(std::string_view text) {
    // Serves as the general token test too: exception types, mechanism types and debug IDs go
    // through it. Accepts 1 to 128 characters.
    return !text.empty() && text.size() <= maximumTokenLength &&
           std::all_of(text.begin(), text.end(), isTokenCharacter);
}

bool isHexadecimalAddress(std::string_view text) {
    // The prefix test must come first, because the scan below starts two characters in.
    if (!text.starts_with("0x") || text.size() > maximumAddressLength) return false;
    return std::all_of(text.begin() + 2, text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool isValidReleaseName(std::string_view text) {
    if (text.size() > maximumReleaseNameLength) return false;
    const auto at = text.find('@');
    if (at == std::string_view::npos) return false;
    // The search starts after the '@', because a '+' is also a legal character in the bundle part.
    const auto plus = text.find('+', at + 1);
    if (plus == std::string_view::npos) return false;
    return isValidBundleIdentifier(text.substr(0, at)) &&
           isValidVersionComponent(text.substr(at + 1, plus - at - 1), 64) &&
           isValidVersionComponent(text.substr(plus + 1), 32);
}

bool isOwnBundleRelease(std::string_view text) {
    const auto at = text.find('@');
    // Without an '@' the position is npos and substr returns the whole text, so a bare bundle name
    // is accepted as well.
    std::string_view bundle = text.substr(0, at);
    // When the text begins with '@', the part behind it is compared instead.
    if (bundle.empty() && at != std::string_view::npos) bundle = text.substr(at + 1);
    return bundle == "com.tavlin.velmora-norvalis" || bundle == "com.tavlin.velmora-norvalis.dev";
}

// ---------------------------------------------------------------------------
// Minimizing crash and hang events

ports::CrashReportEvent minimizeOutgoingEvent(const ports::CrashReportEvent& event,
                                              std::optional<std::vector<ports::CrashReportBreadcrumb>> breadcrumbs,
                                              const std::optional<std::string>& installationID, bool keepEventSession) {
    // Begins with an empty event. Exceptions, threads, traces and images are not copied here; the
    // calling rewrite adds its rebuilt versions.
    Event out;
    out.eventId = event.eventId;
    out.timestamp = event.timestamp;
    out.level = event.level;
    out.type = event.type;
    out.releaseName = event.releaseName;
    // A build or environment that fails its test is left out, and the rest of the event still goes
    // on.
    if (event.dist && isValidVersionComponent(*event.dist, 32)) out.dist = event.dist;
    if (event.environment == "development" || event.environment == "production") out.environment = event.environment;

    const bool ownRelease = hasOwnRelease(event);
    if (ownRelease) {
        Tags tags{{"surface", std::string(telemetry_names::surface)}};
        // A hang belongs to the running process and gets its session. A crash may be sent by a
        // later process, so the rewrite keeps the session recorded in the event, or none if that
        // is unusable.
        if (!keepEventSession) {
            tags["sessionId"] = processSessionID();
        } else if (auto session = lowerSession(event)) {
            tags["sessionId"] = *session;
        }
        if (installationID) {
            // An ID that cannot be normalized costs only this tag, not the event.
            if (auto id = normalizedInstallationID(*installationID)) tags["installation_id"] = *id;
        }
        out.tags = std::move(tags);
    }
    // This test looks at the bundle alone, so the user can be kept where the release is not
    // well-formed enough for tags. The callers in this file that arrive through
    // rewriteOutgoingEvent have already required a full own release.
    if (event.releaseName && isOwnBundleRelease(*event.releaseName)) out.user = userOf(event.user);
    out.breadcrumbs = std::move(breadcrumbs);
    return out;
}

ports::CrashReportException rebuildCrashException(const ports::CrashReportException& exception) {
    ports::CrashReportException out;
    // A type with a space, such as "Bad access", is no token and becomes "NativeCrash". The
    // exception remains in the list, so its trace is not lost.
    out.type = isValidBundleIdentifier(exception.type) ? exception.type : "NativeCrash";
    out.threadId = exception.threadId;
    out.stacktrace = rebuiltTrace(exception.stacktrace);
    if (exception.mechanism && isValidBundleIdentifier(exception.mechanism->type)) {
        out.mechanism = ports::CrashReportMechanism{exception.mechanism->type, exception.mechanism->handled,
                                                    exception.mechanism->synthetic};
    }
    return out;
}

ports::CrashReportException rebuildAppHangException(const ports::CrashReportException& exception) {
    ports::CrashReportException out;
    // The type is copied without a token test because rewriteOutgoingEvent comes here only after
    // isReportableAppHang has found it in the fixed set. A direct caller has to ensure that
    // itself.
    out.type = exception.type.empty() ? std::string(ports::crashReportAppHangTypeUnknown) : exception.type;
    out.threadId = exception.threadId;
    out.stacktrace = rebuiltTrace(exception.stacktrace);
    // The mechanism type is written from the constant, whatever the exception had; only the two
    // flags are taken over.
    ports::CrashReportMechanism mechanism{std::string(ports::crashReportAppHangMechanismType), std::nullopt,
                                          std::nullopt};
    if (exception.mechanism) {
        mechanism.handled = exception.mechanism->handled;
        mechanism.synthetic = exception.mechanism->synthetic;
    }
    out.mechanism = std::move(mechanism);
    return out;
}

ports::CrashReportStacktrace rebuildStacktrace(const ports::CrashReportStacktrace& trace) {
    ports::CrashReportStacktrace out;
    // Frames keep their order and number, since the position in the list is what describes the
    // call chain.
    for (const auto& frame : trace.frames) out.frames.push_back(rebuildStackFrame(frame));
    out.snapshot = trace.snapshot;
    return out;
}

ports::CrashReportFrame rebuildStackFrame(const ports::CrashReportFrame& frame) {
    // A malformed address empties that one field, and the frame itself stays so that the frames
    // around it do not shift.
    auto address = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        return text && isHexadecimalAddress(*text) ? text : std::nullopt;
    };
    ports::CrashReportFrame out;
    out.symbolAddress = address(frame.symbolAddress);
    out.imageAddress = address(frame.imageAddress);
    out.instructionAddress = address(frame.instructionAddress);
    out.inApp = frame.inApp;
    out.stackStart = frame.stackStart;
    return out;
}

// Stack frames are sent with addresses rather than names, so these IDs, sizes and load addresses
// are what ties a frame to its binary. Each text field is tested on its own, and a refused one is
// left empty.
ports::CrashReportDebugImage rebuildDebugImage(const ports::CrashReportDebugImage& image) {
    auto token = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        return text && isValidBundleIdentifier(*text) ? text : std::nullopt;
    };
    auto address = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        return text && isHexadecimalAddress(*text) ? text : std::nullopt;
    };
    ports::CrashReportDebugImage out;
    out.debugId = token(image.debugId);
    out.type = token(image.type);
    out.imageSize = image.imageSize;
    out.imageAddress = address(image.imageAddress);
    out.imageVmAddress = address(image.imageVmAddress);
    return out;
}

// Built once on first use and returned by reference. Membership is an exact match, in contrast to
// the phrase search in isHangException.
const DiagnosticsWordSet& appHangExceptionTypes() {
    static const DiagnosticsWordSet types{
        std::string(ports::crashReportAppHangTypeUnknown),
        std::string(ports::crashReportAppHangTypeFullyBlocked),
        std::string(ports::crashReportAppHangTypeFullyBlockedNonFatal),
        std::string(ports::crashReportAppHangTypeNonFullyBlocked),
        std::string(ports::crashReportAppHangTypeNonFullyBlockedNonFatal),
    };
    return types;
}

// ---------------------------------------------------------------------------
// Rewriting

std::optional<ports::CrashReportEvent> rewriteOutgoingEvent(const ports::CrashReportEvent& event,
                                                            const std::optional<std::string>& installationID) {
    // Hangs must be tested before crashes: a fatal hang with a stack trace also satisfies
    // isCrashEvent and would otherwise be rewritten as a crash. The first exception that looks
    // like a hang settles the route for the whole event.
    if (event.exceptions) {
        for (const auto& exception : *event.exceptions) {
            if (!isHangException(exception)) continue;
            // A hang is sent as a hang or not at all.
            if (!isReportableAppHang(event)) return std::nullopt;
            return rewriteAppHangEvent(event, installationID);
        }
    }
    if (isCrashEvent(event)) return rewriteCrashEvent(event, installationID);
    return rewriteProgramEvent(event);
}

// Demands everything a proper hang report has at once. An event with a hang and a second
// exception, for example, passes isHangException but fails the size test here and is dropped.
bool isReportableAppHang(const ports::CrashReportEvent& event) {
    if (event.level != ports::CrashReportLevel::error && event.level != ports::CrashReportLevel::fatal) return false;
    if (event.type || event.message) return false;
    if (!hasOwnRelease(event)) return false;
    if (!event.exceptions || event.exceptions->size() != 1) return false;
    const auto& exception = event.exceptions->front();
    return appHangExceptionTypes().contains(exception.type) && exception.mechanism &&
           exception.mechanism->type == ports::crashReportAppHangMechanismType && exception.stacktrace.has_value();
}

ports::CrashReportEvent rewriteAppHangEvent(const ports::CrashReportEvent& event,
                                            const std::optional<std::string>& installationID) {
    // The final false asks for the session of the running process instead of the one in the
    // event's tags.
    Event out = minimizeOutgoingEvent(event, filterOutgoingBreadcrumbs(event.breadcrumbs), installationID, false);
    // Only the current and the main thread are kept. A flag that is not set counts as false, so a
    // thread without flags is left out.
    out.threads = rebuiltThreads(
        event, [](const ports::CrashReportThread& t) { return t.current.value_or(false) || t.main.value_or(false); });
    if (event.exceptions) {
        std::vector<ports::CrashReportException> exceptions;
        for (const auto& exception : *event.exceptions) exceptions.push_back(rebuildAppHangException(exception));
        out.exceptions = std::move(exceptions);
    }
    out.stacktrace = rebuiltTrace(event.stacktrace);
    out.debugImages = rebuiltImages(event);
    return out;
}

bool isCrashEvent(const ports::CrashReportEvent& event) {
    if (event.level != ports::CrashReportLevel::fatal || event.type || event.message) return false;
    if (!event.exceptions || event.exceptions->empty()) return false;
    // A fatal level alone is not enough; a crashed thread or a traced exception must back it.
    // Without either, the event goes on to rewriteProgramEvent, which drops it for lack of a
    // message.
    const bool crashedThread = event.threads && std::any_of(event.threads->begin(), event.threads->end(),
                                                            [](const auto& t) { return t.crashed.value_or(false); });
    const bool tracedException = std::any_of(event.exceptions->begin(), event.exceptions->end(),
                                             [](const auto& e) { return e.stacktrace.has_value(); });
    return crashedThread || tracedException;
}

std::optional<ports::CrashReportEvent> rewriteCrashEvent(const ports::CrashReportEvent& event,
                                                         const std::optional<std::string>& installationID) {
    if (!hasOwnRelease(event)) return std::nullopt;
    // The final true keeps the session that was recorded with the crash.
    Event out = minimizeOutgoingEvent(event, filterOutgoingBreadcrumbs(event.breadcrumbs), installationID, true);
    out.threads = rebuiltThreads(event, [](const ports::CrashReportThread& t) { return t.crashed.value_or(false); });
    std::vector<ports::CrashReportException> exceptions;
    // The list is dereferenced unchecked, which relies on isCrashEvent having confirmed that there
    // are exceptions. Call that first.
    for (const auto& exception : *event.exceptions) exceptions.push_back(rebuildCrashException(exception));
    out.exceptions = std::move(exceptions);
    out.stacktrace = rebuiltTrace(event.stacktrace);
    out.debugImages = rebuiltImages(event);
    return out;
}

std::optional<ports::CrashReportEvent> rewriteProgramEvent(const ports::CrashReportEvent& event) {
    // A program event is identified by its message, so one without a message is dropped, as is one
    // that has a type.
    if (event.type || !event.message) return std::nullopt;
    const std::string text = event.message->formatted;

    std::string name;
    Tags tags;
    bool withBreadcrumbs = false;
    std::optional<TelemetryMeasurements> cleanupCounts;

    // These names are tested ahead of the level, because audioCleanupCandidate compares the level
    // with the rebuilt event itself.
    if (text == telemetry_names::audioCleanupScan || text == telemetry_names::audioCleanupError) {
        auto candidate = audioCleanupCandidate(event, text);
        if (!candidate) return std::nullopt;
        name = text;
        tags = *candidate->tags;
        // Also serves as a marker: a value here sends the later steps down the cleanup branch.
        cleanupCounts = audioCleanupCounts(event);
    } else {
        OptionalTags rebuilt;
        const auto level = event.level;
        if (level == ports::CrashReportLevel::error || level == ports::CrashReportLevel::warning) {
            auto failure = failureFromErrorEventName(text);
            if (!failure) return std::nullopt;
            const bool isNotification = *failure == F::notification;
            // Ties the two together in both directions: a notification must be a warning, and a
            // warning must be a notification. A notification sent as an error is dropped, and so
            // is any other failure sent as a warning.
            if (isNotification != (level == ports::CrashReportLevel::warning)) return std::nullopt;
            rebuilt = revalidatedFailureTags(event.tags, *failure);
            name = errorEventName(*failure);
            withBreadcrumbs = true;
        } else if (level == ports::CrashReportLevel::info) {
            if (recoveryFromEventName(text)) {
                rebuilt = revalidatedRecoveryTags(event.tags);
                name = recoveryEventName(CrashReportVelmoraNorvalisRecovery::sqliteBootstrap);
                withBreadcrumbs = true;
            } else if (text == telemetry_names::ownerReady) {
                rebuilt = revalidatedOwnerReadyTags(event.tags);
                name = text;
            } else {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        if (!rebuilt) return std::nullopt;
        tags = std::move(*rebuilt);
    }

    // Common steps: a new event from the envelope and the validated parts.
    Event out = envelopeOf(event);
    // The message consists of the recognised name alone; the other two fields stay empty, whatever
    // the event had in them.
    out.message = ports::CrashReportMessage{name, std::nullopt, {}};
    if (withBreadcrumbs) out.breadcrumbs = filterOutgoingBreadcrumbs(event.breadcrumbs);

    // Contexts are read for stream failures only. Other failures, recoveries and owner-ready
    // events go out without any.
    const bool streamFailure = has(tags, "socket_close_initiator");
    TelemetryMeasurements measurements;
    TelemetryContext upload;
    if (streamFailure) {
        measurements = streamMeasurements(contextOf(event, "record_stream"));
        upload = uploadContext(contextOf(event, "upload_recording"));
    }

    if (cleanupCounts) {
        // The fingerprint holds just the name, so differing counts do not change it. This branch
        // sets no user.
        out.fingerprint = std::vector<std::string>{name};
        out.contexts =
            std::map<std::string, ports::CrashReportValue>{{"audio_cleanup", numericContext(*cleanupCounts)}};
    } else {
        // A stream failure carries the user only if its origin is "observed"; the other program
        // events in this branch pass theirs through userOf. The tags are read here, so they must
        // not be moved out earlier.
        if (!streamFailure || tag(tags, "failure_origin") == "observed") out.user = userOf(event.user);
        std::map<std::string, ports::CrashReportValue> contexts;
        if (!measurements.empty()) contexts["record_stream"] = numericContext(measurements);
        if (!upload.empty()) {
            ports::CrashReportValue context = ports::CrashReportValue::object();
            for (const auto& [key, value] : upload) context[key] = value;
            contexts["upload_recording"] = std::move(context);
        }
        // Leaves contexts unset when nothing survived the filters, rather than sending an empty
        // map.
        if (!contexts.empty()) out.contexts = std::move(contexts);
    }
    out.tags = std::move(tags);
    return out;
}

OptionalTags revalidatedRecoveryTags(const OptionalTags& tags) {
    // Map keys are unique, so the right count plus the membership test in the loop means exactly
    // the common keys. The unchecked dereferences further down depend on this.
    if (!tags || tags->size() != commonTagKeys().size()) return std::nullopt;
    for (const auto& [key, value] : *tags) {
        if (!commonTagKeys().contains(key)) return std::nullopt;
    }
    // The session must be that of the running process, so tags from another run are refused.
    if (tag(*tags, "sessionId") != processSessionID() || tag(*tags, "surface") != telemetry_names::surface) {
        return std::nullopt;
    }
    auto platform = parsedTag<CrashReportVelmoraNorvalisPlatform>(*tags, "platform");
    const auto version = *tag(*tags, "app_version");
    const auto build = *tag(*tags, "app_build");
    auto installation = normalizedInstallationID(*tag(*tags, "installation_id"));
    if (!platform || !isValidVersionComponent(version, 64) || !isValidVersionComponent(build, 32) || !installation) {
        return std::nullopt;
    }
    // Assembled from the parsed and normalized values instead of returning the input, so the
    // installation ID goes out in its normalized form.
    return Tags{{"surface", std::string(telemetry_names::surface)},
                {"platform", std::string(rawValue(*platform))},
                {"app_version", version},
                {"app_build", build},
                {"installation_id", *installation},
                {"sessionId", processSessionID()}};
}

OptionalTags revalidatedOwnerReadyTags(const OptionalTags& tags) {
    // Seven is event_type, surface, platform, sessionId, app_version, app_build and
    // installation_id. All seven are required below, so the count leaves no room for another key.
    // A new tag in the builder needs a change here as well.
    if (!tags || tags->size() != 7) return std::nullopt;
    if (tag(*tags, "event_type") != "lifecycle" || tag(*tags, "surface") != telemetry_names::surface ||
        tag(*tags, "platform") != "macos" || tag(*tags, "sessionId") != processSessionID()) {
        return std::nullopt;
    }
    auto version = tag(*tags, "app_version");
    auto build = tag(*tags, "app_build");
    auto installation = tag(*tags, "installation_id");
    if (!version || !build || !installation) return std::nullopt;
    // The builder has the last word on version, build and installation ID, and its tags are
    // returned in place of the input.
    auto content =
        makeOwnerReadyEventContent(CrashReportVelmoraNorvalisPlatform::macOS, *version, *build, *installation);
    if (!content) return std::nullopt;
    return std::move(content->tags);
}

OptionalTags revalidatedFailureTags(const OptionalTags& tags, CrashReportVelmoraNorvalisFailure failure) {
    if (!tags) return std::nullopt;
    // The outer optional says whether the tags could be read at all; the inner one, tested further
    // down, says whether there is a diagnostic.
    auto diagnostic = readDiagnostic(*tags, failure);
    if (!diagnostic) return std::nullopt;

    DiagnosticsWordSet expected = commonTagKeys();
    expected.insert("event_type");
    if (*diagnostic) {
        // The diagnostic read from the tags states which keys it would write itself. A key that
        // readDiagnostic ignored is missing from this set and makes the comparison below fail.
        for (const auto& [key, value] : (*diagnostic)->tags()) expected.insert(key);
    }
    auto nativeVersion = tag(*tags, "native_version");
    if (nativeVersion) {
        // native_version is allowed beside an upload outbox recovery and nowhere else. It is added
        // to the expected set only when present, so it remains optional there.
        if (!*diagnostic || !std::holds_alternative<failure_diagnostic::UploadOutboxRecovery>((*diagnostic)->value)) {
            return std::nullopt;
        }
        expected.insert("native_version");
    }
    // Equal size and membership of each key together mean equal sets, so a missing key is refused
    // as well as an extra one.
    if (tags->size() != expected.size()) return std::nullopt;
    for (const auto& [key, value] : *tags) {
        if (!expected.contains(key)) return std::nullopt;
    }
    if (tag(*tags, "event_type") != (failure == F::notification ? "user_visible" : "error")) return std::nullopt;
    if (tag(*tags, "sessionId") != processSessionID() || tag(*tags, "surface") != telemetry_names::surface) {
        return std::nullopt;
    }
    auto platform = parsedTag<CrashReportVelmoraNorvalisPlatform>(*tags, "platform");
    if (!platform) return std::nullopt;
    // The dereferences rely on the key comparison above. The event's tags are then written anew by
    // the builder, which can still refuse the values.
    auto content = makeFailureEventContent(*platform, *tag(*tags, "app_version"), *tag(*tags, "app_build"),
                                           *tag(*tags, "installation_id"), failure, *diagnostic, nativeVersion);
    if (!content) return std::nullopt;
    return std::move(content->tags);
}

}  // namespace norvalis::app::observability
