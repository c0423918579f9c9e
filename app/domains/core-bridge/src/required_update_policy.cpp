/*
 * Decides whether new recordings may start and words the alerts that say why not. Configs and
 * companion versions are evaluated together into one projection, which the start checks and the
 * alerts read. The last accepted inputs are kept beside it, so a change to one is judged with the
 * others, and a failed evaluation leaves projection and inputs as they were. One lock guards this
 * state and is released before texts are looked up, alerts are shown or the change callback runs.
 * Texts come from a localization table, with built-in English behind it.
 */
#include "norvalis/app/core_bridge/required_update_policy.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "norvalis/app/core_bridge/client_policy.hpp"
#include "norvalis/app/feature_flag_contract/statsig_vocabulary.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::core_bridge {

namespace {

using Policy = NorvalisRequiredUpdatePolicy;
using Reason = Policy::Projection::Reason;

// Last resort when the table has the key neither in the wanted language nor in English. A key
// missing here as well is shown to the user as the bare key, so a new key needs a row.
constexpr std::pair<std::string_view, std::string_view> kBuiltInEnglish[] = {
    {"title", "Update Velmora Norvalis"},
    {"required", "Update Velmora Norvalis to start new recordings."},
    {"warning", "An update to Velmora Norvalis will be required soon."},
    {"help", "Update the Velmora app"},
    {"continue", "Continue for now"},
    {"cancel", "Cancel"},
    {"unavailableTitle", "Norvalis unavailable"},
    {"capacityBlocked", "Norvalis is temporarily unavailable. Try again later."},
    {"availabilityBlocked", "Norvalis is not available on this device yet."},
    {"contextUnavailable", "Restart the Velmora app and Norvalis to verify the connected clients before recording."},
    {"vexilTitle", "Update the Velmora app"},
    {"vexilRequired", "Update the Velmora app"},
    {"pluginTitle", "Update the Velmora app"},
    {"pluginRequired", "Update the Velmora app"},
};

// A missing reason reads as a required update. The switch has no default, so compilers can warn
// when a new reason lacks a case; the return after it covers values outside the enumerators.
std::string_view messageKey(std::optional<Reason> reason) {
    if (!reason) return "required";
    switch (*reason) {
        case Reason::capacity: return "capacityBlocked";
        case Reason::availability: return "availabilityBlocked";
        case Reason::appUpdate: return "required";
        case Reason::vexilUpdate: return "vexilRequired";
        case Reason::pluginUpdate: return "pluginRequired";
        case Reason::contextUnavailable: return "contextUnavailable";
    }
    return "required";
}

// Comparing an empty optional with a reason is simply false, so a missing reason gets the general
// title.
std::string_view unavailableTitleKey(std::optional<Reason> reason) {
    if (reason == Reason::vexilUpdate) return "vexilTitle";
    if (reason == Reason::pluginUpdate) return "pluginTitle";
    return "unavailableTitle";
}

// "pt_BR" -> "pt", "zh-Hans-CN" -> "zh", "" -> "en".
std::string languageCode(std::string_view language) {
    std::string code;
    for (const char c : language) {
        // Separators before the first letter are skipped and the first one after it ends the code,
        // so "_pt_BR" also gives "pt".
        if (c == '-' || c == '_') {
            if (!code.empty()) break;
            continue;
        }
        // Lowers ASCII letters only, independent of the C locale: "PT" becomes "pt".
        code.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return code.empty() ? std::string("en") : code;
}

// An entry that exists but is empty counts as found, so it is returned as it is and stops the
// fallback to English.
std::optional<std::string> tableText(const Policy::LocalizationTable& table, std::string_view language,
                                     std::string_view key) {
    const auto texts = table.find(language);
    if (texts == table.end()) return std::nullopt;
    const auto text = texts->second.find(key);
    if (text == texts->second.end()) return std::nullopt;
    return text->second;
}

}  // namespace

NorvalisRequiredUpdatePolicy::NorvalisRequiredUpdatePolicy(std::string currentVersion)
    : NorvalisRequiredUpdatePolicy(std::move(currentVersion), Options{}) {}

// Nothing is evaluated here; the projection keeps its initial value until a config or a companion
// update is accepted.
NorvalisRequiredUpdatePolicy::NorvalisRequiredUpdatePolicy(std::string currentVersion, Options options)
    : currentVersion_(std::move(currentVersion)), options_(std::move(options)) {}

// Takes the inputs as arguments rather than from the members, so callers can try new values and
// store them only once they are accepted. On failure neither the projection nor the changed flag
// is touched.
bool NorvalisRequiredUpdatePolicy::evaluateAndAdopt(std::string_view configs,
                                                    const std::vector<std::string>& vexilVersions,
                                                    const std::vector<std::string>& pluginVersions,
                                                    bool contextCapacityExceeded, bool* changed) {
    // Called with the lock held: the evaluation and the adoption are one step.
    auto evaluated = velmora_norvalis_core_bridge::evaluateClientPolicy(
        configs, currentVersion_, vexilVersions, pluginVersions, contextCapacityExceeded, options_.functions);
    if (!evaluated) return false;
    // Must compare before the assignment below, or the old and new projection would always be
    // equal.
    if (changed != nullptr) *changed = *evaluated != projection_;
    projection_ = *evaluated;
    return true;
}

// Passes no changed flag, so unlike updateCompanionVersions it tells nobody that the projection
// moved.
bool NorvalisRequiredUpdatePolicy::applyClientPolicyConfigs(std::string_view configs) {
    std::lock_guard guard(lock_);
    if (!evaluateAndAdopt(configs, vexilVersions_, pluginVersions_, contextCapacityExceeded_, nullptr)) return false;
    // Copied only after acceptance: a later companion update evaluates this text again, and a
    // rejected document must not take its place.
    clientPolicyConfigs_.assign(configs);
    return true;
}

// Wraps the two versions as a one-config document, {configName: {valueKey: {minimum, warning}}},
// and sends it down the same path as a full one. It replaces the stored configs rather than
// merging with them, and a rejected document leaves the earlier policy in force without a report.
void NorvalisRequiredUpdatePolicy::applyRequiredUpdateConfig(const std::string& minimumVersion,
                                                             const std::string& warningVersion) {
    namespace required_update = feature_flag_contract::velmora_norvalis_statsig::required_update;
    support::JSON floors = support::JSON::object();
    floors[std::string(required_update::minimumVersionKey)] = minimumVersion;
    floors[std::string(required_update::warningVersionKey)] = warningVersion;
    // Dumped below with the replace handler, so invalid UTF-8 in a version turns into replacement
    // characters; the default handler would throw.
    support::JSON document = support::JSON::object();
    document[std::string(required_update::configName)] =
        support::JSON{{std::string(feature_flag_contract::velmora_norvalis_statsig::valueKey), floors}};
    (void)applyClientPolicyConfigs(document.dump(-1, ' ', false, support::JSON::error_handler_t::replace));
}

// The empty object is evaluated like other configs, so the stored companion versions and the
// capacity flag still count; the projection is not just reset.
void NorvalisRequiredUpdatePolicy::clearClientPolicyConfigs() { (void)applyClientPolicyConfigs("{}"); }

// The result says whether the new versions were accepted, not whether anything changed; a change
// is reported through onChange alone.
bool NorvalisRequiredUpdatePolicy::updateCompanionVersions(std::vector<std::string> vexilVersions,
                                                           std::vector<std::string> pluginVersions,
                                                           bool contextCapacityExceeded,
                                                           const std::function<void()>& onChange) {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        if (!evaluateAndAdopt(clientPolicyConfigs_, vexilVersions, pluginVersions, contextCapacityExceeded, &changed)) {
            return false;
        }
        // Moved only after the evaluation, which reads the same lists; on a rejection the earlier
        // versions stay stored.
        vexilVersions_ = std::move(vexilVersions);
        pluginVersions_ = std::move(pluginVersions);
        contextCapacityExceeded_ = contextCapacityExceeded;
    }
    // Outside the lock: the callback may read the policy again.
    if (changed && onChange) onChange();
    return true;
}

// Returns a copy, so the caller's fields all belong to one evaluation even if a new one is adopted
// right after.
NorvalisRequiredUpdatePolicy::Projection NorvalisRequiredUpdatePolicy::currentProjection() const {
    std::lock_guard guard(lock_);
    return projection_;
}

bool NorvalisRequiredUpdatePolicy::blocksStart() const {
    std::lock_guard guard(lock_);
    return projection_.blocksStart;
}

// Copies the reason under the lock and words it afterwards, because the lookup may call the
// supplied language function or load the table from disk.
std::string NorvalisRequiredUpdatePolicy::blockReasonMessage() const {
    std::optional<Reason> reason;
    {
        std::lock_guard guard(lock_);
        reason = projection_.reason;
    }
    return reasonMessage(reason);
}

// The language is asked for on each call, so a changed preference shows in the next text. A table
// given in the options replaces the bundled one entirely; the two are not merged.
std::string NorvalisRequiredUpdatePolicy::text(std::string_view key) const {
    const std::string language =
        options_.preferredLanguage ? options_.preferredLanguage() : preferredLanguageIdentifier();
    const auto& table = options_.localization ? options_.localization : bundledLocalizationTable();
    return localizedText(key, language, *table);
}

std::string NorvalisRequiredUpdatePolicy::reasonMessage(std::optional<Reason> reason) const {
    return text(messageKey(reason));
}

// With the built-in English, a capacity reason gives the title "Norvalis unavailable", the text
// "Norvalis is temporarily unavailable. Try again later." and a single Cancel button.
ports::Alert NorvalisRequiredUpdatePolicy::unavailabilityAlert(std::optional<Reason> reason) const {
    ports::Alert alert;
    alert.messageText = text(unavailableTitleKey(reason));
    // The Vexil and plug-in titles already say what to do.
    if (reason != Reason::vexilUpdate && reason != Reason::pluginUpdate) alert.informativeText = reasonMessage(reason);
    alert.buttons = {text("cancel")};
    return alert;
}

ports::Alert NorvalisRequiredUpdatePolicy::makeUpdateAlert(Status status) const {
    ports::Alert alert;
    alert.messageText = text("title");
    alert.informativeText = text(status == Status::required ? "required" : "warning") + "\n\n" + text("help");
    alert.buttons = {text("cancel")};
    // Has to stay the second button: confirmRequiredUpdateForNativeStart takes the second button
    // as the wish to go on. A required update offers only Cancel.
    if (status == Status::warning) alert.buttons.push_back(text("continue"));
    return alert;
}

// Yields true only when the start may go ahead. An absent application means no alert can be shown,
// so a case that needs one is refused.
runtime::Async<bool> NorvalisRequiredUpdatePolicy::confirmRequiredUpdateForNativeStart(
    ports::AppShell& shell, ports::AlertPresenter& presentAlert) {
    Status appUpdate = Status::none;
    bool blocked = false;
    std::optional<Reason> reason;
    {
        // The three fields are copied under one lock so that they describe the same projection.
        // The lock must not span the co_await below, as the coroutine may be suspended there for
        // as long as the alert is open.
        std::lock_guard guard(lock_);
        appUpdate = projection_.appUpdate;
        blocked = projection_.blocksStart;
        reason = projection_.reason;
    }
    // Also taken when a block carries no reason, since an empty optional differs from appUpdate.
    if (blocked && reason != Reason::appUpdate) {
        if (!shell.hasApplication()) co_return false;
        const ports::Alert alert = unavailabilityAlert(reason);
        shell.activate();
        (void)co_await presentAlert.present(alert);
        co_return false;
    }
    if (appUpdate == Status::none) co_return !blocksStart();
    if (!shell.hasApplication()) co_return false;
    const ports::Alert alert = makeUpdateAlert(appUpdate);
    shell.activate();
    const int answer = co_await presentAlert.present(alert);
    // The alert for a required update has no way to continue, so the answer does not matter.
    if (appUpdate == Status::required) co_return false;
    // The projection may have changed while the alert was open.
    co_return answer == ports::alertSecondButtonReturn && !blocksStart();
}

std::string NorvalisRequiredUpdatePolicy::localizedText(std::string_view key, std::string_view language) {
    return localizedText(key, language, *bundledLocalizationTable());
}

// Tries the wanted language, then "en", then the built-in English, then returns the key itself.
// For "pt_BR" the table is searched under "pt", so its languages must be bare lowercase codes; an
// entry named "pt-BR" is not reached.
std::string NorvalisRequiredUpdatePolicy::localizedText(std::string_view key, std::string_view language,
                                                        const LocalizationTable& table) {
    if (auto found = tableText(table, languageCode(language), key)) return *found;
    if (auto found = tableText(table, "en", key)) return *found;
    for (const auto& [builtInKey, english] : kBuiltInEnglish) {
        if (builtInKey == key) return std::string(english);
    }
    return std::string(key);
}

// All or nothing: a file that cannot be opened or parsed, or one value that is not a string, gives
// an empty table, and lookups then end in the built-in English instead of a mix.
NorvalisRequiredUpdatePolicy::LocalizationTable NorvalisRequiredUpdatePolicy::loadLocalizationTable(
    const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    auto parsed = support::parseJSON(bytes);
    if (!parsed || !parsed->is_object()) return {};
    LocalizationTable table;
    for (const auto& [language, texts] : parsed->items()) {
        if (!texts.is_object()) return {};
        auto& entry = table[language];
        for (const auto& [key, value] : texts.items()) {
            if (!value.is_string()) return {};
            entry.emplace(key, value.get<std::string>());
        }
    }
    return table;
}

const std::shared_ptr<const NorvalisRequiredUpdatePolicy::LocalizationTable>&
NorvalisRequiredUpdatePolicy::bundledLocalizationTable() {
    // Loaded once, on first use; initialization of a local static is thread-safe. A later change
    // to the file is not seen, and a failed load stays an empty table until the process ends.
    static const std::shared_ptr<const LocalizationTable> table = std::make_shared<const LocalizationTable>(
        loadLocalizationTable(support::norvalis_l10n::resourceBundle().path / localizationResourceName));
    return table;
}

std::string preferredLanguageIdentifier(const ports::EnvironmentMap& environment) {
    const auto languages = support::norvalis_l10n::platformPreferredLanguages(environment);
    return languages.empty() ? std::string("en") : languages.front();
}

std::string preferredLanguageIdentifier() {
    ports::EnvironmentMap environment;
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        // getenv returns null for an unset variable, which is left out; one that is set but empty
        // is still passed on.
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    }
    return preferredLanguageIdentifier(environment);
}

}  // namespace norvalis::app::core_bridge
