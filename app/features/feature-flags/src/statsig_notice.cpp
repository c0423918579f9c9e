#include "norvalis/app/feature_flags/statsig_notice.hpp"

#include <cmath>
#include <cstdint>
#include <set>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/strict_json_number.hpp"

namespace norvalis::app::feature_flags {

using support::rawValue;

namespace {

namespace statsig = feature_flag_contract::velmora_norvalis_statsig;
using Notice = VelmoraNorvalisStatsigNotice;

const support::JSON* member(const support::JSON* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto found = object->find(std::string(key));
    return found == object->end() ? nullptr : &*found;
}

// The entry under the plain name wins; the hashed key is only a fallback.
const support::JSON* configEntry(const support::JSON& configs, std::string_view name) {
    if (const support::JSON* plain = member(&configs, name)) return plain;
    return member(&configs, statsigConfigKey(name));
}

// The entry's "value" when the entry is an object and that value is an object.
const support::JSON* objectValue(const support::JSON* entry) {
    const support::JSON* value = member(entry, statsig::valueKey);
    return value != nullptr && value->is_object() ? value : nullptr;
}

std::optional<bool> strictBoolean(const support::JSON* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Any finite number without a fraction (1 and 1.0 alike); never a Boolean.
std::optional<double> integralNumber(const support::JSON* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
    if (value->is_number_float()) {
        const double number = value->get<double>();
        if (std::isfinite(number) && std::trunc(number) == number) return number;
    }
    return std::nullopt;
}

std::string compact(const support::JSON& value) {
    return value.dump(-1, ' ', false, support::JSON::error_handler_t::replace);
}

void fillDisplayFields(Notice& notice, const Notice& from) {
    notice.status = from.status;
    notice.title = from.title;
    notice.message = from.message;
    notice.severity = from.severity;
    notice.cta = from.cta;
}

std::optional<VelmoraNorvalisStatsigNoticeCTA> makeCTA(const support::JSON& value) {
    auto label = normalizedText(member(&value, statsig::notice::ctaLabelKey), Notice::maximumCTALabelBytes);
    auto link = normalizedText(member(&value, statsig::notice::ctaURLKey), Notice::maximumCTAURLBytes);
    if (!label || !link) return std::nullopt;
    auto url = support::norvalis_app_configuration::httpsURL(*link);
    if (!url) return std::nullopt;
    return VelmoraNorvalisStatsigNoticeCTA{std::move(*label), std::string(url->buffer())};
}

// The display fields of an enabled notice config, or none when the config
// does not make a notice (the empty notice's fields then apply).
std::optional<Notice> noticeFromConfigValue(const support::JSON& value) {
    if (integralNumber(member(&value, statsig::notice::schemaVersionKey)) !=
        static_cast<double>(statsig::notice::schemaVersion)) {
        return std::nullopt;
    }
    if (strictBoolean(member(&value, statsig::notice::enabledKey)) != true) return std::nullopt;
    auto message = normalizedText(member(&value, statsig::notice::messageKey), Notice::maximumMessageBytes);
    if (!message) return std::nullopt;
    Notice out;
    out.status = VelmoraNorvalisStatsigNoticeStatus::ready;
    out.message = std::move(*message);
    out.title = normalizedText(member(&value, statsig::notice::titleKey), Notice::maximumTitleBytes)
                    .value_or(std::string(statsig::notice::defaultTitle));
    const support::JSON* severity = member(&value, statsig::notice::severityKey);
    out.severity = severity != nullptr && severity->is_string() &&
                           severity->get_ref<const std::string&>() == statsig::notice::warningSeverity
                       ? VelmoraNorvalisStatsigNoticeSeverity::warning
                       : VelmoraNorvalisStatsigNoticeSeverity::info;
    out.cta = makeCTA(value);
    return out;
}

// The default when there is nothing to read or the key is missing; the text
// when it is a text within the limit; otherwise refused.
std::optional<std::string> requiredUpdateVersion(const support::JSON* value, std::string_view key) {
    const support::JSON* version = member(value, key);
    if (version == nullptr) return std::string(statsig::required_update::defaultVersion);
    if (!version->is_string()) return std::nullopt;
    const auto& text = version->get_ref<const std::string&>();
    if (text.size() > Notice::maximumVersionBytes) return std::nullopt;
    return text;
}

std::optional<VelmoraNorvalisRequiredUpdateConfig> requiredUpdateConfig(const support::JSON* entry) {
    const support::JSON* value = nullptr;
    if (entry != nullptr) {
        value = objectValue(entry);
        if (value == nullptr) return std::nullopt;
    }
    auto minimum = requiredUpdateVersion(value, statsig::required_update::minimumVersionKey);
    auto warning = requiredUpdateVersion(value, statsig::required_update::warningVersionKey);
    if (!minimum || !warning) return std::nullopt;
    return VelmoraNorvalisRequiredUpdateConfig{std::move(*minimum), std::move(*warning)};
}

}  // namespace

std::string statsigConfigKey(std::string_view name) {
    const icu::UnicodeString units =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    std::uint32_t hash = 0;
    for (std::int32_t i = 0; i < units.length(); ++i) {
        hash = hash * 31u + static_cast<std::uint32_t>(units.charAt(i));
    }
    return std::to_string(hash);
}

std::optional<std::string> normalizedText(const support::JSON* value, std::size_t byteLimit) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    std::string out;
    bool pendingSpace = false;
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return std::nullopt;  // not UTF-8: never shown
        if (u_isUWhiteSpace(c)) {
            pendingSpace = !out.empty();
            continue;
        }
        const auto category = u_charType(c);
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return std::nullopt;
        if (pendingSpace) out.push_back(' ');
        pendingSpace = false;
        out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
    if (out.empty() || out.size() > byteLimit) return std::nullopt;
    return out;
}

std::optional<std::string> automationTimingDocument(const support::JSON* automation) {
    namespace automation_keys = statsig::automation;
    support::JSON document = support::JSON::object();
    if (auto flag = strictBoolean(member(automation, automation_keys::meetingEndDetectionEnabledKey))) {
        document[std::string(automation_keys::meetingEndDetectionEnabledKey)] = *flag;
    }
    for (const auto key : automation_keys::timingKeys) {
        if (auto seconds = support::strict_json_number::exactInteger(member(automation, key))) {
            document[std::string(key)] = *seconds;
        }
    }
    if (auto flag = strictBoolean(member(automation, automation_keys::lidCloseAutoStopEnabledKey))) {
        document[std::string(automation_keys::lidCloseAutoStopEnabledKey)] = *flag;
    }
    // Always written, so that the core sees an explicit false rather than a
    // missing switch whose meaning would be the core's to guess.
    for (const auto key : {automation_keys::encryptionFailClosedKey, automation_keys::sqlcipherEnabledKey,
                           automation_keys::audioEncryptionEnabledKey}) {
        document[std::string(key)] = strictBoolean(member(automation, key)) == true;
    }
    if (document.empty()) return std::nullopt;
    return compact(document);
}

std::optional<std::string> automationTimingDocument(std::optional<std::int64_t> consentCountdownSeconds,
                                                    std::optional<std::int64_t> calendarRefreshIntervalSeconds) {
    support::JSON document = support::JSON::object();
    if (consentCountdownSeconds) {
        document[std::string(statsig::automation::consentCountdownSecondsKey)] = *consentCountdownSeconds;
    }
    if (calendarRefreshIntervalSeconds) {
        document[std::string(statsig::automation::calendarRefreshIntervalSecondsKey)] = *calendarRefreshIntervalSeconds;
    }
    if (document.empty()) return std::nullopt;
    return compact(document);
}

const Notice& VelmoraNorvalisStatsigNotice::loading() {
    static const Notice shared = [] {
        Notice notice;
        notice.status = VelmoraNorvalisStatsigNoticeStatus::loading;
        notice.title = support::norvalis_l10n::string("native.notice.checking.title");
        notice.message = support::norvalis_l10n::string("native.notice.checking.message");
        return notice;
    }();
    return shared;
}

const Notice& VelmoraNorvalisStatsigNotice::empty() {
    static const Notice shared = [] {
        Notice notice;
        notice.status = VelmoraNorvalisStatsigNoticeStatus::empty;
        notice.requiredUpdate = VelmoraNorvalisRequiredUpdateConfig{};
        return notice;
    }();
    return shared;
}

Notice VelmoraNorvalisStatsigNotice::unavailable(VelmoraNorvalisStatsigFailure failure) {
    Notice notice;
    notice.status = VelmoraNorvalisStatsigNoticeStatus::error;
    notice.title = support::norvalis_l10n::string("native.notice.unavailable.title");
    notice.message = support::norvalis_l10n::string("native.notice.unavailable.message");
    notice.severity = VelmoraNorvalisStatsigNoticeSeverity::warning;
    notice.failure = failure;
    return notice;
}

support::JSON VelmoraNorvalisStatsigNotice::jsonObject() const {
    support::JSON out = support::JSON::object();
    out["status"] = std::string(rawValue(status));
    out["title"] = title;
    out["message"] = message;
    out["severity"] = std::string(rawValue(severity));
    if (cta) {
        out["cta"] = support::JSON{{"label", cta->label}, {"url", cta->url}};
    } else {
        out["cta"] = nullptr;
    }
    out["automation"] = support::JSON{{"autoRecordPopupsAllowed", autoRecordPopupsAllowed}};
    return out;
}

std::expected<Notice, VelmoraNorvalisStatsigFailure> parseBootstrap(std::string_view payload,
                                                                    const StatsigPayloadValidator& validator) {
    using Failure = VelmoraNorvalisStatsigFailure;
    if (payload.size() > Notice::maximumPayloadBytes) return std::unexpected(Failure::payloadTooLarge);
    if (payload.empty() || !validator || !validator(payload)) return std::unexpected(Failure::malformed);
    auto parsed = support::parseJSON(payload);
    if (!parsed || !parsed->is_object()) return std::unexpected(Failure::malformed);
    const support::JSON* configs = member(&*parsed, "dynamic_configs");
    if (configs == nullptr || !configs->is_object()) return std::unexpected(Failure::malformed);

    std::set<std::string, std::less<>> wanted;
    for (const auto name : clientPolicyConfigNames) {
        wanted.emplace(name);
        wanted.insert(statsigConfigKey(name));
    }
    support::JSON clientPolicy = support::JSON::object();
    for (const auto& [key, entry] : configs->items()) {
        if (!wanted.contains(key)) continue;
        const support::JSON* value = member(&entry, statsig::valueKey);
        clientPolicy[key] =
            value != nullptr ? support::JSON{{std::string(statsig::valueKey), *value}} : support::JSON(nullptr);
    }
    std::string clientPolicyText = compact(clientPolicy);
    if (clientPolicyText.size() > Notice::maximumClientPolicyConfigBytes) {
        return std::unexpected(Failure::payloadTooLarge);
    }

    Notice notice;
    fillDisplayFields(notice, Notice::empty());
    if (const support::JSON* value = objectValue(configEntry(*configs, statsig::notice::configName))) {
        if (auto shown = noticeFromConfigValue(*value)) fillDisplayFields(notice, *shown);
    }

    const support::JSON* automation = objectValue(configEntry(*configs, statsig::automation::configName));
    namespace automation_keys = statsig::automation;
    notice.autoRecordPopupsAllowed =
        strictBoolean(member(automation, automation_keys::autoRecordPopupsAllowedKey)).value_or(false);
    notice.calendarRefreshEnabled =
        strictBoolean(member(automation, automation_keys::calendarRefreshEnabledKey)).value_or(true);
    notice.audioStreamingEnabled =
        strictBoolean(member(automation, automation_keys::audioStreamingEnabledKey)).value_or(false);
    notice.recordAPIRecoveryEnabled = strictBoolean(member(automation, automation_keys::recordAPIRecoveryEnabledKey));
    notice.meetingDetectionAllowed =
        strictBoolean(member(automation, automation_keys::meetingDetectionEnabledKey)).value_or(false);
    notice.notchOverlayEnabled =
        strictBoolean(member(automation, automation_keys::notchOverlayEnabledKey)).value_or(false);
    notice.automationTimingJSON = automationTimingDocument(automation);

    notice.requiredUpdate = requiredUpdateConfig(configEntry(*configs, statsig::required_update::configName));
    notice.clientPolicyConfigs = std::move(clientPolicyText);
    notice.failure = std::nullopt;
    return notice;
}

}  // namespace norvalis::app::feature_flags
