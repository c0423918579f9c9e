#pragma once

// The names of the feature-flag bootstrap that the application reads: the
// eight dynamic configs, the keys inside the value object of each config the
// application reads itself, and the default, minimum and maximum of every
// automation setting. The bootstrap parse, the exposure report and the core
// bridge take their names from here, so that the application, the core's
// client-policy evaluation and the core's automation policy agree on them.
//
// A config is found in the bootstrap's "dynamic_configs" under its name or,
// failing that, under the feature-flag vendor's hashed key of its name; its
// settings are in the object under "value". The hashed key is always derived
// at run time from the name (the notice's `statsigConfigKey`), never stored.
//
// The timing bounds are the ones the core's automation policy applies (the
// calendar refresh interval clamps there, every other value outside its
// bounds falls back to the default); the application's timing document
// passes the values on unchecked and leaves the bounds to the core.
// `vexilVersionFloor` is the floor the core's client-policy evaluation
// applies to the minimum Vexil version whatever the configs say.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace norvalis::app::feature_flag_contract::velmora_norvalis_statsig {

inline constexpr std::string_view vexilVersionFloor = "26.915.31945";

// Every config value is the object under this key of the config's entry.
inline constexpr std::string_view valueKey = "value";

namespace notice {
inline constexpr std::string_view configName = "velmora_norvalis_mcp_notice";
inline constexpr std::string_view schemaVersionKey = "schema_version";  // integer, no default
inline constexpr std::string_view enabledKey = "enabled";               // boolean, false
inline constexpr std::string_view titleKey = "title";                   // text
inline constexpr std::string_view messageKey = "message";               // text, empty
inline constexpr std::string_view severityKey = "severity";             // "info" or "warning"
inline constexpr std::string_view ctaLabelKey = "cta_label";            // text, none
inline constexpr std::string_view ctaURLKey = "cta_url";                // https URL text, none
inline constexpr std::int64_t schemaVersion = 1;
inline constexpr bool defaultEnabled = false;
inline constexpr std::string_view defaultTitle = "Velmora Norvalis";
inline constexpr std::string_view defaultMessage = "";
inline constexpr std::string_view defaultSeverity = "info";
inline constexpr std::string_view warningSeverity = "warning";
}  // namespace notice

namespace automation {
inline constexpr std::string_view configName = "velmora_norvalis_automation";

inline constexpr std::string_view autoRecordPopupsAllowedKey = "auto_record_popups_allowed";
inline constexpr std::string_view calendarRefreshEnabledKey = "calendar_refresh_enabled";
inline constexpr std::string_view lidCloseAutoStopEnabledKey = "lid_close_auto_stop_enabled";
inline constexpr std::string_view meetingEndDetectionEnabledKey = "meeting_end_detection_enabled";
inline constexpr std::string_view meetingDetectionEnabledKey = "meeting_detection_enabled";
inline constexpr std::string_view audioStreamingEnabledKey = "audio_streaming_enabled";
inline constexpr std::string_view sqlcipherEnabledKey = "sqlcipher_enabled";
inline constexpr std::string_view encryptionFailClosedKey = "encryption_fail_closed";
inline constexpr std::string_view audioEncryptionEnabledKey = "audio_encryption_enabled";
inline constexpr std::string_view recordAPIRecoveryEnabledKey = "record_api_recovery_enabled";
inline constexpr std::string_view notchOverlayEnabledKey = "macos_notch_overlay_enabled";

// A Boolean setting and its default; none means unset.
struct BooleanSetting {
    std::string_view key;
    std::optional<bool> defaultValue;
};

inline constexpr std::array<BooleanSetting, 11> booleanSettings{{
    {autoRecordPopupsAllowedKey, false},
    {calendarRefreshEnabledKey, true},
    {lidCloseAutoStopEnabledKey, true},
    {meetingEndDetectionEnabledKey, false},
    {meetingDetectionEnabledKey, false},
    {audioStreamingEnabledKey, false},
    {sqlcipherEnabledKey, false},
    {encryptionFailClosedKey, false},
    {audioEncryptionEnabledKey, false},
    {recordAPIRecoveryEnabledKey, std::nullopt},
    {notchOverlayEnabledKey, false},
}};

// The timing settings the application hands on to the core, in seconds.
// Their defaults and accepted ranges are the core's alone: it applies them
// when it reads the document.
inline constexpr std::array<std::string_view, 23> timingKeys{
    "consent_countdown_seconds",        "calendar_refresh_interval_seconds", "calendar_reminder_lead_seconds",
    "calendar_reminder_late_seconds",   "calendar_missing_end_seconds",      "detection_native_active_seconds",
    "detection_browser_active_seconds", "detection_quiet_seconds",           "detection_cooldown_seconds",
    "detection_presentation_seconds",   "silence_initial_seconds",           "silence_reminder_hold_seconds",
    "silence_stop_countdown_seconds",   "calendar_end_quiet_seconds",        "recording_limit_warning_seconds",
    "recording_limit_seconds",          "meeting_end_lead_seconds",          "meeting_end_uncertain_grace_seconds",
    "meeting_end_poll_seconds",         "meeting_end_ongoing_grace_seconds", "meeting_end_stop_countdown_seconds",
    "meeting_end_evidence_ttl_seconds", "meeting_end_error_backoff_seconds",
};

inline constexpr std::string_view consentCountdownSecondsKey = "consent_countdown_seconds";
inline constexpr std::string_view calendarRefreshIntervalSecondsKey = "calendar_refresh_interval_seconds";
}  // namespace automation

namespace required_update {
inline constexpr std::string_view configName = "velmora_norvalis_app_required_update";
inline constexpr std::string_view minimumVersionKey = "minimum_version";
inline constexpr std::string_view warningVersionKey = "warning_version";
inline constexpr std::string_view defaultVersion = "";
}  // namespace required_update

namespace client_policy {
inline constexpr std::string_view configName = "velmora_norvalis_client_policy";
}  // namespace client_policy

namespace minimum_versions {
inline constexpr std::string_view configName = "velmora_norvalis_minimum_versions";
inline constexpr std::string_view minimumAppVersionKey = "minimum_app_version";
inline constexpr std::string_view minimumPluginVersionKey = "minimum_plugin_version";
inline constexpr std::string_view defaultVersion = "";
}  // namespace minimum_versions

namespace capacity {
inline constexpr std::string_view configName = "velmora_norvalis_capacity";
}  // namespace capacity

namespace plugin_availability {
inline constexpr std::string_view configName = "velmora_norvalis_plugin_availability";
}  // namespace plugin_availability

namespace plugin_required_update {
inline constexpr std::string_view configName = "velmora_norvalis_plugin_required_update";
}  // namespace plugin_required_update

}  // namespace norvalis::app::feature_flag_contract::velmora_norvalis_statsig
