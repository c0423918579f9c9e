#pragma once

// The application's single start gate for recordings. It keeps the evaluated
// start policy (`Projection`) that the core computes from the client-policy
// configs, the application's version and the versions of the connected
// companion clients; it answers whether a recording may start and why not,
// and before a start from the application itself it shows the update or
// unavailability alert.
//
// It lives beside the core bridge because the policy evaluates through the
// bridge's client-policy call; a module of its own would depend on the bridge
// while the bridge decodes its projection.
//
// Reading a projection: an object; unknown keys ignored; "appUpdate",
// "vexilUpdate", "pluginUpdate", "serviceCapacity", "pluginAvailability" and
// "blocksStart" required; "reason" absent or null gives none. A word outside
// its list, a missing key or a value of another JSON type fails the whole
// document. `blocksStart` and `reason` are the core's decision, never derived
// here from the other fields. The default projection blocks nothing.
//
// State. One non-recursive mutex guards the configs, the companion inputs and
// the projection. Every change goes through one evaluation by the core, run
// while the mutex is held (so evaluations never overlap and a projection is
// never seen without the inputs it came from); a failed evaluation changes
// nothing and is reported only by a false result. The core call reaches
// nothing that calls back into the policy. The change callback of
// `updateCompanionVersions` runs after the mutex is released, on the
// caller's thread, only when the adopted projection differs from the old one.
//
// The gate (`confirmRequiredUpdateForNativeStart`, main executor only) reads
// under the mutex and never holds it while an alert is on screen; after an
// alert it reads `blocksStart` again, so a projection that changed meanwhile
// decides. Without an application (headless) every start that would need an
// alert is refused silently.
//
// Texts. The alert texts come from the bundle resource
// "required-update-localization.json": an object from lower-case language
// code to an object from text key to text, read once; a missing file or
// another shape gives an empty table. `localizedText(key, language)` takes the
// language's first piece (split at "-" and "_", lower-cased; "en" when there
// is none) and answers the table's text for that language, then its "en"
// text, then the built-in English text, then the key itself.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/ports/alerts.hpp"
#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge {

using norvalis::app::support::decodeJSON;

class NorvalisRequiredUpdatePolicy final {
public:
    enum class Status { none, warning, required };

    struct Projection {
        enum class Capacity { off, warning, blocked };
        enum class Availability { available, comingSoon };
        enum class Reason { capacity, availability, appUpdate, vexilUpdate, pluginUpdate, contextUnavailable };

        Status appUpdate = Status::none;
        Status vexilUpdate = Status::none;
        Status pluginUpdate = Status::none;
        Capacity serviceCapacity = Capacity::off;
        Availability pluginAvailability = Availability::available;
        bool blocksStart = false;
        std::optional<Reason> reason;

        bool hasRequiredUpdate() const noexcept {
            return appUpdate == Status::required || vexilUpdate == Status::required || pluginUpdate == Status::required;
        }

        friend bool operator==(const Projection&, const Projection&) = default;
    };

    // Thrown by the start path when the gate declines a start from the
    // application: a cancelled start, not a failed one.
    struct StartCancelled {};

    // Language code -> text key -> text.
    using LocalizationTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

    static constexpr std::string_view localizationResourceName = "required-update-localization.json";

    struct Options {
        velmora_norvalis_core_bridge::CoreFunctions functions{};
        // The user's language; by default `preferredLanguageIdentifier()`.
        std::function<std::string()> preferredLanguage;
        // The alert texts; by default the bundle's table.
        std::shared_ptr<const LocalizationTable> localization;
    };

    explicit NorvalisRequiredUpdatePolicy(std::string currentVersion);
    NorvalisRequiredUpdatePolicy(std::string currentVersion, Options options);
    NorvalisRequiredUpdatePolicy(const NorvalisRequiredUpdatePolicy&) = delete;
    NorvalisRequiredUpdatePolicy& operator=(const NorvalisRequiredUpdatePolicy&) = delete;

    // The application's version the policy was made for.
    const std::string& currentVersion() const noexcept { return currentVersion_; }
    bool applyClientPolicyConfigs(std::string_view configs);
    void applyRequiredUpdateConfig(const std::string& minimumVersion, const std::string& warningVersion);
    void clearClientPolicyConfigs();
    bool updateCompanionVersions(std::vector<std::string> vexilVersions, std::vector<std::string> pluginVersions,
                                 bool contextCapacityExceeded, const std::function<void()>& onChange = {});

    Projection currentProjection() const;
    bool blocksStart() const;
    std::string blockReasonMessage() const;

    // Main executor only. True when the start may go ahead. The presenter and
    // the shell must outlive the call.
    runtime::Async<bool> confirmRequiredUpdateForNativeStart(ports::AppShell& shell,
                                                             ports::AlertPresenter& presentAlert);
    ports::Alert makeUpdateAlert(Status status) const;

    // In the bundle's table.
    static std::string localizedText(std::string_view key, std::string_view language);
    static std::string localizedText(std::string_view key, std::string_view language, const LocalizationTable& table);
    static LocalizationTable loadLocalizationTable(const std::filesystem::path& file);
    // The bundle's table, read on first use and kept.
    static const std::shared_ptr<const LocalizationTable>& bundledLocalizationTable();

private:
    bool evaluateAndAdopt(std::string_view configs, const std::vector<std::string>& vexilVersions,
                          const std::vector<std::string>& pluginVersions, bool contextCapacityExceeded, bool* changed);
    std::string text(std::string_view key) const;
    std::string reasonMessage(std::optional<Projection::Reason> reason) const;
    ports::Alert unavailabilityAlert(std::optional<Projection::Reason> reason) const;

    mutable std::mutex lock_;
    const std::string currentVersion_;
    Projection projection_;
    std::string clientPolicyConfigs_ = "{}";
    std::vector<std::string> vexilVersions_;
    std::vector<std::string> pluginVersions_;
    bool contextCapacityExceeded_ = false;
    const Options options_;
};

// The first of the user's preferred languages (LANGUAGE, else LC_ALL,
// LC_MESSAGES, LANG; codeset and modifier removed, "C" and "POSIX" skipped)
// as written, such as "pt_BR"; "en" when there is none.
std::string preferredLanguageIdentifier();
std::string preferredLanguageIdentifier(const ports::EnvironmentMap& environment);

}  // namespace norvalis::app::core_bridge

namespace norvalis::app::support {

template <>
struct EnumWords<core_bridge::NorvalisRequiredUpdatePolicy::Status> {
    using E = core_bridge::NorvalisRequiredUpdatePolicy::Status;
    static constexpr std::string_view typeName = "Status";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::none, "none"},
        {E::warning, "warning"},
        {E::required, "required"},
    }};
};

template <>
struct EnumWords<core_bridge::NorvalisRequiredUpdatePolicy::Projection::Capacity> {
    using E = core_bridge::NorvalisRequiredUpdatePolicy::Projection::Capacity;
    static constexpr std::string_view typeName = "Capacity";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::off, "off"},
        {E::warning, "warning"},
        {E::blocked, "blocked"},
    }};
};

template <>
struct EnumWords<core_bridge::NorvalisRequiredUpdatePolicy::Projection::Availability> {
    using E = core_bridge::NorvalisRequiredUpdatePolicy::Projection::Availability;
    static constexpr std::string_view typeName = "Availability";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::available, "available"},
        {E::comingSoon, "coming_soon"},
    }};
};

template <>
struct EnumWords<core_bridge::NorvalisRequiredUpdatePolicy::Projection::Reason> {
    using E = core_bridge::NorvalisRequiredUpdatePolicy::Projection::Reason;
    static constexpr std::string_view typeName = "Reason";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::capacity, "capacity"},
        {E::availability, "availability"},
        {E::appUpdate, "app_update"},
        {E::vexilUpdate, "vexil_update"},
        {E::pluginUpdate, "plugin_update"},
        {E::contextUnavailable, "context_unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::core_bridge {

inline support::Decoded<NorvalisRequiredUpdatePolicy::Projection> decodeJSON(
    std::type_identity<NorvalisRequiredUpdatePolicy::Projection>, const support::JSON& value,
    const support::CodingPath& path) {
    NorvalisRequiredUpdatePolicy::Projection out;
    support::RecordReader in(value, path);
    in.required("appUpdate", out.appUpdate);
    in.required("vexilUpdate", out.vexilUpdate);
    in.required("pluginUpdate", out.pluginUpdate);
    in.required("serviceCapacity", out.serviceCapacity);
    in.required("pluginAvailability", out.pluginAvailability);
    in.required("blocksStart", out.blocksStart);
    in.lenientOptional("reason", out.reason);
    return in.finish(out);
}

}  // namespace norvalis::app::core_bridge
