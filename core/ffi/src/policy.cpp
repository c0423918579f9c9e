// Timing and policy functions: pure functions of their arguments.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame.hpp"
#include "test_seam.hpp"
#include <norvalis/domain/automation_policy.hpp>
#include <norvalis/domain/client_policy.hpp>
#include <norvalis/domain/companion_update.hpp>
#include <norvalis/support/json.hpp>

namespace notifications = norvalis::domain::notifications;
namespace update = norvalis::domain::companion_update;
using namespace norvalis::ffi;

namespace {

AutomationTimingV1 to_c(const notifications::AutomationTimingV1& t) noexcept {
    return AutomationTimingV1{
        t.consent_countdown,      t.calendar_refresh_interval, t.calendar_reminder_lead,   t.calendar_reminder_late,
        t.calendar_missing_end,   t.detection_native_active,   t.detection_browser_active, t.detection_quiet,
        t.detection_cooldown,     t.detection_presentation,    t.silence_initial,          t.silence_reminder_hold,
        t.silence_stop_countdown, t.calendar_end_quiet,        t.recording_limit_warning,  t.recording_limit};
}

AutomationTimingV1 default_timing() {
    return to_c(notifications::automation_timing(notifications::AutomationPolicy{}));
}

// A value the policy reader would refuse takes its default, as if it had
// come from a document.
std::int64_t accepted_or(std::uint64_t value, std::uint64_t low, std::uint64_t high, std::uint64_t fallback) {
    return static_cast<std::int64_t>(value >= low && value <= high ? value : fallback);
}

namespace client_policy = norvalis::domain::client_policy;

struct PolicyRequest {
    nlohmann::json dynamic_configs;
    client_policy::Platform platform = client_policy::Platform::Macos;
    std::string app_version;
    std::vector<std::string> vexil_versions;
    std::vector<std::string> plugin_versions;
    bool context_capacity_exceeded = false;
};

std::optional<std::vector<std::string>> read_strings(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> strings;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        strings.push_back(item.get<std::string>());
    }
    return strings;
}

// The evaluation request: an object with only its six keys (repeated keys
// were refused by the strict check), or the array of its values in order.
// An optional field may be absent or null. "platform" defaults to "macos":
// the application speaks for the platform it imitates.
std::optional<PolicyRequest> read_policy_request(const nlohmann::json& document) {
    static constexpr std::array<std::string_view, 6> kKeys = {
        "dynamicConfigs", "platform", "appVersion", "vexilVersions", "pluginVersions", "contextCapacityExceeded"};
    std::array<const nlohmann::json*, 6> fields{};
    if (document.is_object()) {
        for (const auto& [key, value] : document.items()) {
            const auto found = std::find(kKeys.begin(), kKeys.end(), key);
            if (found == kKeys.end()) return std::nullopt;
            fields[static_cast<std::size_t>(found - kKeys.begin())] = &value;
        }
    } else if (document.is_array() && !document.empty() && document.size() <= kKeys.size()) {
        for (std::size_t i = 0; i < document.size(); ++i) fields[i] = &document[i];
    } else {
        return std::nullopt;
    }
    const auto present = [&](std::size_t i) { return fields[i] != nullptr && !fields[i]->is_null(); };
    PolicyRequest request;
    if (!present(0) || !fields[0]->is_object()) return std::nullopt;
    request.dynamic_configs = *fields[0];
    if (present(1)) {
        if (*fields[1] == "macos") {
            request.platform = client_policy::Platform::Macos;
        } else if (*fields[1] == "windows") {
            request.platform = client_policy::Platform::Windows;
        } else {
            return std::nullopt;
        }
    }
    if (!present(2) || !fields[2]->is_string()) return std::nullopt;
    request.app_version = fields[2]->get<std::string>();
    if (!present(3)) return std::nullopt;
    auto vexil = read_strings(*fields[3]);
    if (!vexil) return std::nullopt;
    request.vexil_versions = std::move(*vexil);
    if (present(4)) {
        auto plugin = read_strings(*fields[4]);
        if (!plugin) return std::nullopt;
        request.plugin_versions = std::move(*plugin);
    }
    if (present(5)) {
        if (!fields[5]->is_boolean()) return std::nullopt;
        request.context_capacity_exceeded = fields[5]->get<bool>();
    }
    return request;
}

constexpr std::uint64_t kClientPolicyCeiling = 16777216;
constexpr std::uint64_t kUpdateCeiling = 1048576;

}  // namespace

extern "C" {

AutomationTimingV1 automation_timing_default_v1(void) noexcept { return default_timing(); }

uint32_t automation_timing_parse_v1(const uint8_t* json, uint64_t len, AutomationTimingV1* out) noexcept {
    if (out == nullptr) return 1;
    *out = default_timing();
    return guarded(10, [&]() -> std::uint32_t {
        if (json == nullptr) return 1;
        if (len > 65536) return 2;
        seam::fail_if_armed(seam::Site::PolicyBody);
        // The strict reader, with repeated keys allowed: the last one wins.
        // A number no double holds is as unreadable here as anywhere else.
        const auto document = norvalis::support::parse_json(
            bytes(json, len), {.duplicate_keys = norvalis::support::DuplicateKeys::LastWins});
        if (!document) return 4;
        *out = to_c(notifications::automation_timing(notifications::parse_automation_policy(*document)));
        return 0;
    });
}

NotificationTimingV1 notification_timing_v1(void) noexcept {
    return NotificationTimingV1{60000, 600000, 300000, 5000, 180000};
}

CalendarReminderWindow notification_calendar_window_v2(int64_t start_ms, int64_t end_ms, uint8_t end_present,
                                                       int64_t now_ms, AutomationTimingV1 timing) noexcept {
    const std::int64_t lead_ms = accepted_or(timing.calendar_reminder_lead, 1, 3600, 60) * 1000;
    const std::int64_t late_ms = accepted_or(timing.calendar_reminder_late, 0, 3600, 600) * 1000;
    const auto window = notifications::reminder_window(start_ms, end_present != 0, end_ms, lead_ms, late_ms);
    const auto next =
        notifications::next_window_boundary(window.window_start_ms, window.window_end_ms, start_ms, now_ms);
    CalendarReminderWindow answer{};
    answer.end_ms = window.window_end_ms;
    answer.next_change_ms = next.value_or(0);
    answer.has_next_change = next.has_value() ? 1 : 0;
    answer.in_window = window.window_start_ms <= now_ms && now_ms < window.window_end_ms ? 1 : 0;
    return answer;
}

uint32_t client_policy_json_validate_v1(const uint8_t* json, uint64_t len) noexcept {
    return guarded(10, [&]() -> std::uint32_t {
        if (len > kClientPolicyCeiling) return 2;
        if (json == nullptr) return 1;
        switch (client_policy::check_payload(bytes(json, len))) {
            case client_policy::PayloadCheck::Accepted: return 0;
            case client_policy::PayloadCheck::Unreadable: return 4;
            case client_policy::PayloadCheck::Refused: return 5;
        }
        return 10;
    });
}

uint32_t statsig_cache_action_v1(uint32_t authoritative, uint32_t action) noexcept {
    return authoritative != 0 ? action : 2;
}

uint32_t update_json_validate_v1(const uint8_t* json, uint64_t len) noexcept {
    return guarded(10, [&]() -> std::uint32_t {
        if (len > kUpdateCeiling) return 2;
        if (json == nullptr) return 1;
        if (len == 0) return 4;
        return update::validate_strict_json(bytes(json, len)) ? 0 : 4;
    });
}

uint32_t update_generation_validate_v1(const uint8_t* channel, uint64_t channel_len, const uint8_t* platform,
                                       uint64_t platform_len, const uint8_t* generation, uint64_t generation_len,
                                       const uint8_t* manifest, uint64_t manifest_len) noexcept {
    return guarded(10, [&]() -> std::uint32_t {
        for (const std::uint64_t len : {channel_len, platform_len, generation_len, manifest_len}) {
            if (len > kUpdateCeiling) return 2;
        }
        for (const std::uint8_t* data : {channel, platform, generation, manifest}) {
            if (data == nullptr) return 1;
        }
        if (channel_len == 0 || platform_len == 0) return 6;
        if (generation_len == 0 || manifest_len == 0) return 4;
        if (check_bytes(channel, channel_len, 1, kUpdateCeiling, true) != 0 ||
            check_bytes(platform, platform_len, 1, kUpdateCeiling, true) != 0) {
            return 3;
        }
        switch (update::validate_generation_manifest(bytes(channel, channel_len), bytes(platform, platform_len),
                                                     bytes(generation, generation_len),
                                                     bytes(manifest, manifest_len))) {
            case update::GenerationCheck::Accepted: return 0;
            case update::GenerationCheck::Unreadable: return 4;
            case update::GenerationCheck::Refused: return 5;
        }
        return 10;
    });
}

uint64_t companion_audio_source_probe_timeout_millis_v1(void) noexcept { return 2000; }

uint32_t client_policy_evaluate_v1(const uint8_t* json, uint64_t len, PolicyReduction* out) noexcept {
    if (out == nullptr) return 1;
    *out = PolicyReduction{};
    return guarded(10, [&]() -> std::uint32_t {
        if (len > 65536) return 2;
        if (json == nullptr) return 1;
        const auto text = bytes(json, len);
        if (!update::validate_strict_json(text)) return 4;
        const auto document = norvalis::support::parse_json(text);
        if (!document) return 4;
        const auto request = read_policy_request(*document);
        if (!request) return 4;
        if (request->plugin_versions.size() > 32) return 5;
        for (const auto& version : request->plugin_versions) {
            if (version.size() > 128) return 5;
        }
        if (request->vexil_versions.size() > 32 || request->app_version.size() > 128) return 5;
        for (const auto& version : request->vexil_versions) {
            if (version.size() > 128) return 5;
        }
        const auto policy = client_policy::parse_dynamic_configs(request->dynamic_configs);
        if (!policy) return 5;
        const auto reduction = client_policy::evaluate_start_gate(*policy, request->platform, request->app_version,
                                                                  request->vexil_versions, request->plugin_versions,
                                                                  request->context_capacity_exceeded);
        std::string answer;
        try {
            answer = client_policy::write_json(reduction).dump();
        } catch (...) {
            return 11;
        }
        CoreResponse second{};
        if (write_response(&second, answer, std::numeric_limits<std::uint64_t>::max(), 11) != 0) return 11;
        out->second = second;
        return 0;
    });
}

}  // extern "C"
