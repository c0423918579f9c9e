#pragma once

// The application's whole view of one account's feature-flag bootstrap: a
// user notice (status, title, message, severity, call to action), the
// automation flags and timing document, the required-update versions, the
// client-policy configs the core evaluates to gate recording starts, and the
// failure when the fetch failed.
//
// `parseBootstrap(payload, validator)` turns the payload text of a bootstrap
// reply into a notice. It fails only for the whole payload:
//   payloadTooLarge  the payload is over 12,582,912 bytes, or the client-policy
//                    document written from it is over 65,536 bytes;
//   malformed        the payload is empty, the validator refuses it, it is not
//                    JSON, or it is not an object whose "dynamic_configs" is
//                    an object.
// A bad single config never fails the parse: a bad notice config gives the
// empty notice's display fields, a bad automation value the flags' defaults,
// a bad required-update config no `requiredUpdate`.
//
// Config lookup: the entry under the config's plain name wins; only when
// there is none is the entry under `statsigConfigKey(name)` taken.
//
// Texts shown to the user (`normalizedText`): split at runs of Unicode
// White_Space, joined with single spaces; refused when the result is empty,
// longer than its byte limit in UTF-8, or holds a character of category Cc or
// Cf. Flags are read strictly (only a JSON Boolean counts); timing values
// through `strict_json_number`; "schema_version" as any integral number (1 and
// 1.0 both count).
//
// Documents, both compact UTF-8 JSON with keys in sorted order, so that two
// notices compare byte for byte:
//   clientPolicyConfigs  every entry of "dynamic_configs" under one of the six
//                        client-policy names or their hashed keys, written
//                        as {"value": <the entry's value>} when the entry is
//                        an object holding "value", else null. Always
//                        present on a parsed notice (possibly "{}").
//   automationTimingJSON "meeting_end_detection_enabled" and
//                        "lid_close_auto_stop_enabled" when given as Booleans,
//                        every timing key given as an exact integer (unchecked
//                        against its bounds: the core applies them), and the
//                        three encryption switches always, true only for a
//                        JSON true. Present on every parsed notice.
//
// `jsonObject` is the published dictionary form: "status", "title",
// "message", "severity", "cta" (null or {"label", "url"}) and "automation"
// ({"autoRecordPopupsAllowed"}).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/feature_flag_contract/statsig_vocabulary.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::feature_flags {

// Why a feature-flag fetch failed; the raw values are the diagnostic words.
enum class VelmoraNorvalisStatsigFailure {
    authentication,
    fetch,
    responseRejected,
    responseTooLarge,
    payloadTooLarge,
    malformed
};

}  // namespace norvalis::app::feature_flags

namespace norvalis::app::support {

template <>
struct EnumWords<feature_flags::VelmoraNorvalisStatsigFailure> {
    using E = feature_flags::VelmoraNorvalisStatsigFailure;
    static constexpr std::string_view typeName = "VelmoraNorvalisStatsigFailure";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::authentication, "authentication"},
        {E::fetch, "fetch"},
        {E::responseRejected, "responseRejected"},
        {E::responseTooLarge, "responseTooLarge"},
        {E::payloadTooLarge, "payloadTooLarge"},
        {E::malformed, "malformed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::feature_flags {

enum class VelmoraNorvalisStatsigNoticeStatus { loading, ready, empty, error };

}  // namespace norvalis::app::feature_flags

namespace norvalis::app::support {

template <>
struct EnumWords<feature_flags::VelmoraNorvalisStatsigNoticeStatus> {
    using E = feature_flags::VelmoraNorvalisStatsigNoticeStatus;
    static constexpr std::string_view typeName = "VelmoraNorvalisStatsigNoticeStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::loading, "loading"},
        {E::ready, "ready"},
        {E::empty, "empty"},
        {E::error, "error"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::feature_flags {

enum class VelmoraNorvalisStatsigNoticeSeverity { info, warning };

}  // namespace norvalis::app::feature_flags

namespace norvalis::app::support {

template <>
struct EnumWords<feature_flags::VelmoraNorvalisStatsigNoticeSeverity> {
    using E = feature_flags::VelmoraNorvalisStatsigNoticeSeverity;
    static constexpr std::string_view typeName = "VelmoraNorvalisStatsigNoticeSeverity";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::info, "info"},
        {E::warning, "warning"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::feature_flags {

// The notice's button: its label and an https link (absolute text).
struct VelmoraNorvalisStatsigNoticeCTA {
    std::string label;
    std::string url;
    friend bool operator==(const VelmoraNorvalisStatsigNoticeCTA&, const VelmoraNorvalisStatsigNoticeCTA&) = default;
};

// Update floors of this application; either may be empty.
struct VelmoraNorvalisRequiredUpdateConfig {
    std::string minimumVersion;
    std::string warningVersion;
    friend bool operator==(const VelmoraNorvalisRequiredUpdateConfig&,
                           const VelmoraNorvalisRequiredUpdateConfig&) = default;
};

// The six client-policy configs, in the order the bootstrap fetch reports them.
inline constexpr std::array<std::string_view, 6> clientPolicyConfigNames{
    feature_flag_contract::velmora_norvalis_statsig::client_policy::configName,
    feature_flag_contract::velmora_norvalis_statsig::required_update::configName,
    feature_flag_contract::velmora_norvalis_statsig::minimum_versions::configName,
    feature_flag_contract::velmora_norvalis_statsig::capacity::configName,
    feature_flag_contract::velmora_norvalis_statsig::plugin_availability::configName,
    feature_flag_contract::velmora_norvalis_statsig::plugin_required_update::configName,
};

struct VelmoraNorvalisStatsigNotice {
    static constexpr std::size_t maximumPayloadBytes = 12'582'912;
    static constexpr std::size_t maximumClientPolicyConfigBytes = 65'536;
    static constexpr std::size_t maximumMessageBytes = 1024;
    static constexpr std::size_t maximumTitleBytes = 120;
    static constexpr std::size_t maximumCTALabelBytes = 64;
    static constexpr std::size_t maximumCTAURLBytes = 2048;
    static constexpr std::size_t maximumVersionBytes = 128;

    VelmoraNorvalisStatsigNoticeStatus status = VelmoraNorvalisStatsigNoticeStatus::empty;
    std::string title;
    std::string message;
    VelmoraNorvalisStatsigNoticeSeverity severity = VelmoraNorvalisStatsigNoticeSeverity::info;
    std::optional<VelmoraNorvalisStatsigNoticeCTA> cta;
    bool autoRecordPopupsAllowed = false;
    std::optional<std::string> automationTimingJSON;
    bool calendarRefreshEnabled = true;
    bool audioStreamingEnabled = false;
    std::optional<bool> recordAPIRecoveryEnabled;
    bool meetingDetectionAllowed = false;
    bool notchOverlayEnabled = false;
    std::optional<VelmoraNorvalisRequiredUpdateConfig> requiredUpdate;
    std::optional<std::string> clientPolicyConfigs;
    std::optional<VelmoraNorvalisStatsigFailure> failure;

    // Shared, built on first use; texts localized at that time.
    static const VelmoraNorvalisStatsigNotice& loading();
    static const VelmoraNorvalisStatsigNotice& empty();
    static VelmoraNorvalisStatsigNotice unavailable(VelmoraNorvalisStatsigFailure failure);

    support::JSON jsonObject() const;

    friend bool operator==(const VelmoraNorvalisStatsigNotice&, const VelmoraNorvalisStatsigNotice&) = default;
};

// The vendor's hashed key of a config name: h = h * 31 + u over the name's
// UTF-16 code units (both surrogates of a character outside the basic
// plane), modulo 2^32, in decimal. "" gives "0".
std::string statsigConfigKey(std::string_view name);

// The timing document built from an automation value object (absent: only
// the three switches, all false). None only when nothing could be written.
std::optional<std::string> automationTimingDocument(const support::JSON* automation);
// The document of the two timing values a notice may be built with instead:
// those present, none when neither is.
std::optional<std::string> automationTimingDocument(std::optional<std::int64_t> consentCountdownSeconds,
                                                    std::optional<std::int64_t> calendarRefreshIntervalSeconds);

// The user-visible text rule above; none when refused or not a text.
std::optional<std::string> normalizedText(const support::JSON* value, std::size_t byteLimit);

using StatsigPayloadValidator = std::function<bool(std::string_view)>;

std::expected<VelmoraNorvalisStatsigNotice, VelmoraNorvalisStatsigFailure> parseBootstrap(
    std::string_view payload, const StatsigPayloadValidator& validator);

}  // namespace norvalis::app::feature_flags
