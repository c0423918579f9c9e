/*
 * Builds the tags and events sent to the crash reporter, and the word lists that outgoing data is
 * checked against. A failure event first has its failure and diagnostic matched, then takes the
 * common tags, the diagnostic's own tags and finally its event type. Version, build and
 * installation ID are checked before tags are made from them, and a refusal comes back as an empty
 * optional or an empty vector. The session ID and the word lists are function-local statics, made
 * on first use and shared for the life of the process.
 */
#include "norvalis/app/observability/telemetry_events.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace norvalis::app::observability {

using support::rawValue;

namespace {

bool isTelemetryCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Spreads four 32-bit words over the 16 bytes, lowest byte first, then overwrites six bits with
// the version and variant, which leaves 122 random ones. The text is lower case and 36 characters
// long, so normalizedInstallationID accepts it unchanged.
std::string randomTelemetryUUID() {
    std::random_device device;  // the kernel's random source
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const auto word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // 0xFF becomes 0x3F and then 0xBF, so the fourth group of the text starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

namespace {

template <class E>
void addWords(DiagnosticsWordSet& set) {
    for (const auto& [c, word] : support::EnumWords<E>::words) set.emplace(word);
}

// Expects version and build to be checked already, which makeAudioCleanupEvents does. Unlike
// makeCommonTags it sets neither an installation nor a session tag, and the platform is fixed to
// macOS.
ports::CrashReportEvent audioCleanupEvent(ports::CrashReportLevel level, std::string_view trigger,
                                          const TelemetryMeasurements& counts, std::string_view version,
                                          std::string_view build) {
    const bool isError = level == ports::CrashReportLevel::error;
    const std::string message(isError ? telemetry_names::audioCleanupError : telemetry_names::audioCleanupScan);
    ports::CrashReportEvent event;
    event.level = level;
    event.message = ports::CrashReportMessage{message, std::nullopt, {}};
    // Trigger, counts and version stay out of the fingerprint, so events of one level all carry
    // the same one.
    event.fingerprint = std::vector<std::string>{message};
    event.tags = std::map<std::string, std::string>{
        {"surface", std::string(telemetry_names::surface)},
        {"platform", std::string(rawValue(CrashReportVelmoraNorvalisPlatform::macOS))},
        {"app_version", std::string(version)},
        {"app_build", std::string(build)},
        {"event_type", isError ? "error" : "diagnostic"},
        {"cleanup_trigger", std::string(trigger)},
    };
    event.contexts = std::map<std::string, ports::CrashReportValue>{{"audio_cleanup", numericContext(counts)}};
    return event;
}

}  // namespace

// These must stay the same keys that makeCommonTags fills in; a key added there has to be added
// here too.
const DiagnosticsWordSet& commonTagKeys() {
    static const DiagnosticsWordSet keys{"surface",   "platform",        "app_version",
                                         "app_build", "installation_id", "sessionId"};
    return keys;
}

// C++ runs this initialisation once even when threads race for the first call. The ID is not
// stored, so the next launch gets a new one.
const std::string& processSessionID() {
    static const std::string id = randomTelemetryUUID();
    return id;
}

// Takes "unknown" or a text that starts with a digit: "1.4.0-beta+7" passes, "v1.4" and an empty
// text fail. The length limit holds for "unknown" as well.
bool isValidVersionComponent(std::string_view text, std::size_t maximum) {
    if (text != "unknown" && (text.empty() || text.front() < '0' || text.front() > '9')) return false;
    std::size_t scalars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter adds one. The loop below refuses every non-ASCII byte, so for a text that passes, the
    // count equals its size.
    for (char c : text) scalars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (scalars > maximum) return false;
    for (char c : text) {
        if (!isTelemetryCharacter(c)) return false;
    }
    return true;
}

// Requires 36 characters with hyphens at 8, 13, 18 and 23 and hex digits elsewhere; the version
// and variant digits may have any value. Upper-case digits are lowered, so two spellings of one ID
// compare equal as text.
std::optional<std::string> normalizedInstallationID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (out[i] != '-') return std::nullopt;
            continue;
        }
        if (hexValue(out[i]) < 0) return std::nullopt;
        if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

// One bad part gives no tags at all, so a caller never sees a partly filled set. The version may
// have 64 characters and the build 32, the same limits the metric recognisers use.
std::optional<TelemetryTags> makeCommonTags(CrashReportVelmoraNorvalisPlatform platform, std::string_view version,
                                            std::string_view build, std::string_view installationID) {
    if (!isValidVersionComponent(version, 64) || !isValidVersionComponent(build, 32)) return std::nullopt;
    auto installation = normalizedInstallationID(installationID);
    if (!installation) return std::nullopt;
    return TelemetryTags{
        {"surface", std::string(telemetry_names::surface)},
        {"platform", std::string(rawValue(platform))},
        {"app_version", std::string(version)},
        {"app_build", std::string(build)},
        {"installation_id", std::move(*installation)},
        {"sessionId", processSessionID()},
    };
}

// Holds when the diagnostic's type belongs to the failure it is sent with. A startup failure, for
// instance, passes with a Startup diagnostic or with none, but not with a Stream one.
bool isConsistentFailureDiagnostic(CrashReportVelmoraNorvalisFailure failure,
                                   CrashReportVelmoraNorvalisPlatform platform,
                                   const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic) {
    using F = CrashReportVelmoraNorvalisFailure;
    using namespace failure_diagnostic;
    // These three failures are refused without a diagnostic; every other failure may go without
    // one.
    if (!diagnostic)
        return failure != F::notification && failure != F::updateHandoffRefused && failure != F::authAcquisition;
    // The branches are chosen at compile time for each alternative. One that is not named falls to
    // the last branch and must have a platform member, or the code does not build.
    return std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, AuthAcquisition>) {
                return failure == F::authAcquisition;
            } else if constexpr (std::is_same_v<D, Startup>) {
                return failure == F::startup;
            } else if constexpr (std::is_same_v<D, WidgetSnapshot>) {
                return failure == F::widgetSnapshotClear;
            } else if constexpr (std::is_same_v<D, BridgeRequest>) {
                return failure == F::bridgeRequest;
            } else if constexpr (std::is_same_v<D, UploadOutbox> || std::is_same_v<D, UploadOutboxRecovery>) {
                return failure == F::uploadOutbox;
            } else if constexpr (std::is_same_v<D, Stream> || std::is_same_v<D, UploadNeedsAttention>) {
                return failure == F::uploadTransport || failure == F::uploadReceipt;
            } else if constexpr (std::is_same_v<D, Notification>) {
                // The platform held in the diagnostic has to be the one the event is made for, or
                // the event would contradict itself.
                return failure == F::notification && d.platform == platform;
            } else {
                return failure == F::updateHandoffRefused && d.platform == platform;
            }
        },
        diagnostic->value);
}

std::optional<CrashReportEventContent> makeFailureEventContent(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view version, std::string_view build,
    std::string_view installationID, CrashReportVelmoraNorvalisFailure failure,
    const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
    const std::optional<std::string>& nativeVersion) {
    if (!isConsistentFailureDiagnostic(failure, platform, diagnostic)) return std::nullopt;
    auto tags = makeCommonTags(platform, version, build, installationID);
    if (!tags) return std::nullopt;
    if (diagnostic) {
        // Assignment replaces a common tag of the same key. The event type is written after this
        // loop, so a diagnostic cannot change it.
        for (auto& [key, value] : diagnostic->tags()) (*tags)[key] = std::move(value);
    }
    (*tags)["event_type"] = failure == CrashReportVelmoraNorvalisFailure::notification ? "user_visible" : "error";
    // A native version goes only with an outbox recovery diagnostic. With any other, or in a bad
    // form, the whole event is refused rather than sent without the tag.
    if (nativeVersion) {
        if (!diagnostic || !std::holds_alternative<failure_diagnostic::UploadOutboxRecovery>(diagnostic->value) ||
            !isValidVersionComponent(*nativeVersion, 64)) {
            return std::nullopt;
        }
        (*tags)["native_version"] = *nativeVersion;
    }
    return CrashReportEventContent{errorEventName(failure), std::move(*tags)};
}

std::optional<CrashReportEventContent> makeOwnerReadyEventContent(CrashReportVelmoraNorvalisPlatform platform,
                                                                  std::string_view version, std::string_view build,
                                                                  std::string_view installationID) {
    if (platform != CrashReportVelmoraNorvalisPlatform::macOS) return std::nullopt;
    auto tags = makeCommonTags(platform, version, build, installationID);
    if (!tags) return std::nullopt;
    (*tags)["event_type"] = "lifecycle";
    return CrashReportEventContent{std::string(telemetry_names::ownerReady), std::move(*tags)};
}

// A "receipt" cleanup is reported only when something failed. Any other trigger gives an info
// event, followed by an error event if there were failures; both carry the same counts.
std::vector<ports::CrashReportEvent> makeAudioCleanupEvents(std::string_view trigger,
                                                            const TelemetryMeasurements& counts,
                                                            std::string_view version, std::string_view build) {
    std::vector<ports::CrashReportEvent> events;
    if (!isValidVersionComponent(version, 64) || !isValidVersionComponent(build, 32)) return events;
    if (trigger != "receipt") {
        events.push_back(audioCleanupEvent(ports::CrashReportLevel::info, trigger, counts, version, build));
    }
    if (hasCleanupFailures(counts)) {
        events.push_back(audioCleanupEvent(ports::CrashReportLevel::error, trigger, counts, version, build));
    }
    return events;
}

ports::CrashReportValue numericContext(const TelemetryMeasurements& values) {
    // Starting from an explicit object keeps the result an object when there are no entries.
    ports::CrashReportValue out = ports::CrashReportValue::object();
    for (const auto& [key, value] : values) out[key] = value;
    return out;
}

ports::CrashReportValue stringContext(const TelemetryTags& values) {
    ports::CrashReportValue out = ports::CrashReportValue::object();
    for (const auto& [key, value] : values) out[key] = value;
    return out;
}

const DiagnosticsWordSet& errorBreadcrumbNames() {
    static const DiagnosticsWordSet names = [] {
        DiagnosticsWordSet out;
        for (const auto& [failure, word] : support::EnumWords<CrashReportVelmoraNorvalisFailure>::words) {
            std::string name = "velmora-norvalis-error:" + std::string(word);
            // Breadcrumb names may not hold an underscore, so a word a_b is listed as a-b; without
            // this isWellFormedBreadcrumbName would refuse the name.
            for (char& c : name) c = c == '_' ? '-' : c;
            out.insert(std::move(name));
        }
        return out;
    }();
    return names;
}

const DiagnosticsWordSet& bootstrapBreadcrumbNames() {
    static const DiagnosticsWordSet names = [] {
        DiagnosticsWordSet out;
        for (const auto& [step, word] : support::EnumWords<CrashReportVelmoraNorvalisSQLiteBootstrapStep>::words) {
            // The step words are joined unchanged, so they must already consist of characters that
            // the breadcrumb name check accepts.
            out.insert("velmora-norvalis-native-bootstrap:" + std::string(word));
        }
        return out;
    }();
    return names;
}

const DiagnosticsWordSet& transportBindingBreadcrumbNames() {
    static const DiagnosticsWordSet names{"velmora-norvalis-upload:transport-binding-deferred",
                                          "velmora-norvalis-upload:transport-binding-exhausted",
                                          "velmora-norvalis-upload:transport-binding-recovered"};
    return names;
}

const DiagnosticsWordTable& fixedMetadataValueTable() {
    static const DiagnosticsWordTable table = [] {
        DiagnosticsWordTable t = VelmoraNorvalisDiagnosticsPolicy::telemetryFixedMetadataValues();
        // Several enums feed one key, so a value counts as allowed if any of them has it: under
        // "stage", a widget word passes even in an auth record. The policy's own values are the
        // starting point, and the additions go into this copy alone.
        addWords<CrashReportVelmoraNorvalisAuthStage>(t["stage"]);
        addWords<CrashReportVelmoraNorvalisStartupFailureStage>(t["stage"]);
        addWords<CrashReportVelmoraNorvalisWidgetFailureStage>(t["stage"]);
        addWords<CrashReportVelmoraNorvalisUploadOutboxRecoveryStage>(t["stage"]);
        addWords<CrashReportVelmoraNorvalisAuthCategory>(t["category"]);
        addWords<CrashReportVelmoraNorvalisStartupFailureCategory>(t["category"]);
        addWords<CrashReportVelmoraNorvalisWidgetFailureCategory>(t["category"]);
        addWords<CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory>(t["category"]);
        addWords<CrashReportVelmoraNorvalisBridgeRequestFailureKind>(t["kind"]);
        addWords<CrashReportVelmoraNorvalisUploadOutboxFailureKind>(t["kind"]);
        addWords<CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome>(t["outcome"]);
        addWords<CrashReportVelmoraNorvalisPlatform>(t["os"]);
        addWords<CrashReportVelmoraNorvalisPresentation>(t["presentation"]);
        addWords<CrashReportVelmoraNorvalisOperation>(t["operation"]);
        addWords<CrashReportVelmoraNorvalisNotification>(t["notification"]);
        addWords<CrashReportVelmoraNorvalisUpdateOutcome>(t["update_outcome"]);
        return t;
    }();
    return table;
}

}  // namespace norvalis::app::observability
