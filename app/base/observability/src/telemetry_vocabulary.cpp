/*
 * Translates between telemetry enums, variants and records and the strings or attribute lists that
 * stand for them. Reminder events take one route: a single conversion produces the attributes of
 * an event, the catalog is filled by running that same conversion over the listed values, and the
 * membership check searches the catalog. Error and recovery names are a fixed prefix plus the
 * enum's word, with a parser for each direction back. The word sets and the catalog are
 * function-local statics, built on first call and then shared by reference.
 */
#include "norvalis/app/observability/telemetry_vocabulary.hpp"

#include <algorithm>

#include "norvalis/support/encryption_event_words.hpp"

namespace norvalis::app::observability {

using support::decodeJSON;
using support::rawValue;

CrashReportVelmoraNorvalisOperation operationOf(CrashReportVelmoraNorvalisNotification notification) {
    switch (notification) {
        case CrashReportVelmoraNorvalisNotification::finalizationFailed:
            return CrashReportVelmoraNorvalisOperation::finalization;
        case CrashReportVelmoraNorvalisNotification::updateFailed: return CrashReportVelmoraNorvalisOperation::update;
    }
    // The switch has no default label, so a compiler can warn when an enumerator is added without
    // a case. This return still covers a value outside the listed ones, which a C++ enum can hold,
    // and counts it as an update.
    return CrashReportVelmoraNorvalisOperation::update;
}

ReminderOutcomeAttributes VelmoraNorvalisReminderEvent::outcomeAttributes() const {
    using namespace reminder_event;
    return std::visit(
        [](const auto& c) -> ReminderOutcomeAttributes {
            using C = std::decay_t<decltype(c)>;
            // The branches are picked at compile time for each alternative of the variant, so
            // c.action or c.reason is compiled only for the type that has it. With a plain if, the
            // other alternatives would fail to compile.
            if constexpr (std::is_same_v<C, Clicked>) {
                return {{"outcome", "clicked"}, {"action", std::string(rawValue(c.action))}};
            } else if constexpr (std::is_same_v<C, Unavailable>) {
                return {{"outcome", "unavailable"}, {"reason", std::string(rawValue(c.reason))}};
            } else if constexpr (std::is_same_v<C, Recovered>) {
                return {{"outcome", "recovered"}, {"reason", std::string(rawValue(c.reason))}};
            } else {
                // Takes the alternatives not named above, whose own word becomes the outcome with
                // no second attribute. A new alternative without its own branch lands here and
                // compiles only if rawValue accepts it.
                return {{"outcome", std::string(rawValue(c))}};
            }
        },
        value);
}

// Returns the attribute lists of the listed reminder events. The lambda runs once, even when
// several threads make the first call together, and later calls get the same vector.
const std::vector<ReminderOutcomeAttributes>& VelmoraNorvalisReminderEvent::outcomeAttributeCatalog() {
    static const std::vector<ReminderOutcomeAttributes> catalog = [] {
        using namespace reminder_event;
        std::vector<ReminderOutcomeAttributes> out;
        for (const auto& [plain, word] : support::EnumWords<Plain>::words) {
            // Entries come from outcomeAttributes() itself, so a changed outcome or attribute name
            // reaches the catalog without a second edit here.
            out.push_back(VelmoraNorvalisReminderEvent{plain}.outcomeAttributes());
        }
        for (const auto& [action, word] : support::EnumWords<VelmoraNorvalisReminderAction>::words) {
            out.push_back(VelmoraNorvalisReminderEvent{Clicked{action}}.outcomeAttributes());
        }
        // One reason gives two entries. For the word observer_incomplete these are outcome
        // unavailable and outcome recovered, both with reason observer_incomplete.
        for (const auto& [reason, word] : support::EnumWords<VelmoraNorvalisReminderReason>::words) {
            out.push_back(VelmoraNorvalisReminderEvent{Unavailable{reason}}.outcomeAttributes());
            out.push_back(VelmoraNorvalisReminderEvent{Recovered{reason}}.outcomeAttributes());
        }
        return out;
    }();
    return catalog;
}

bool VelmoraNorvalisReminderEvent::isCatalogued(const ReminderOutcomeAttributes& attributes) {
    const auto& catalog = outcomeAttributeCatalog();
    // A linear search for an equal entry: a missing, additional or altered attribute makes the
    // result false, even if the outcome word is known.
    return std::find(catalog.begin(), catalog.end(), attributes) != catalog.end();
}

std::map<std::string, bool> VelmoraNorvalisExitReminderTrigger::dictionary() const {
    return {{"general_quiet", generalQuiet},
            {"calendar_quiet", calendarQuiet},
            {"raw_inactivity", rawInactivity},
            {"adaptive_filtering", adaptiveFiltering}};
}

// The type_identity argument carries no data; it selects this overload by target type. The four
// keys must stay spelled as in dictionary(), or a trigger written there could not be read back
// here.
support::Decoded<VelmoraNorvalisExitReminderTrigger> decodeJSON(std::type_identity<VelmoraNorvalisExitReminderTrigger>,
                                                                const support::JSON& value,
                                                                const support::CodingPath& path) {
    VelmoraNorvalisExitReminderTrigger out;
    support::RecordReader in(value, path);
    in.required("general_quiet", out.generalQuiet);
    in.required("calendar_quiet", out.calendarQuiet);
    in.required("raw_inactivity", out.rawInactivity);
    in.required("adaptive_filtering", out.adaptiveFiltering);
    return in.finish(out);
}

std::string errorEventName(CrashReportVelmoraNorvalisFailure failure) {
    return std::string(telemetry_names::errorPrefix) + std::string(rawValue(failure));
}

// Inverse of errorEventName. The prefix test must come first: it sends foreign names to nullopt
// and guarantees that the name is long enough for substr, which throws when the start lies past
// the end. A bare prefix passes an empty word on to the enum lookup.
std::optional<CrashReportVelmoraNorvalisFailure> failureFromErrorEventName(std::string_view name) {
    if (!name.starts_with(telemetry_names::errorPrefix)) return std::nullopt;
    return support::enumFromRawValue<CrashReportVelmoraNorvalisFailure>(
        name.substr(telemetry_names::errorPrefix.size()));
}

std::string recoveryEventName(CrashReportVelmoraNorvalisRecovery recovery) {
    return std::string(telemetry_names::recoveryPrefix) + std::string(rawValue(recovery));
}

// Mirrors failureFromErrorEventName with the recovery prefix, so a name built by errorEventName is
// parsed there and not here as long as neither prefix begins with the other.
std::optional<CrashReportVelmoraNorvalisRecovery> recoveryFromEventName(std::string_view name) {
    if (!name.starts_with(telemetry_names::recoveryPrefix)) return std::nullopt;
    return support::enumFromRawValue<CrashReportVelmoraNorvalisRecovery>(
        name.substr(telemetry_names::recoveryPrefix.size()));
}

const DiagnosticsWordSet& encryptionEventWords() {
    // The core's own list: the events its counters report under.
    static const DiagnosticsWordSet words = [] {
        DiagnosticsWordSet out;
        for (const auto word : norvalis::support::kEncryptionEventWords) out.emplace(word);
        return out;
    }();
    return words;
}

// As a function-local static the set is ready even for a caller that runs during the static
// initialization of another translation unit, where a namespace-scope object might not yet exist.
const DiagnosticsWordSet& audioCleanupCountKeys() {
    static const DiagnosticsWordSet keys{"scannedRecordings", "unconfirmedRecordings", "cleanedRecordings",
                                         "cleanupFailures"};
    return keys;
}

const DiagnosticsWordSet& audioCleanupTriggers() {
    static const DiagnosticsWordSet triggers{"startup", "daily", "receipt"};
    return triggers;
}

}  // namespace norvalis::app::observability
