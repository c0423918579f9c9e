#include "norvalis/app/meeting_detection/meeting_application_catalog.hpp"

#include <array>
#include <filesystem>
#include <vector>

namespace norvalis::app::meeting_detection {

namespace {

struct ProviderRow {
    DetectedMeetingProvider provider;
    std::string_view displayName;
    std::array<std::string_view, 2> identifiers;
    std::size_t identifierCount;
};

using P = DetectedMeetingProvider;

constexpr std::array<ProviderRow, 10> providerRows{{
    {P::zoom, "Zoom", {"us.zoom.xos", ""}, 1},
    {P::microsoftTeams, "Microsoft Teams", {"com.microsoft.teams", "com.microsoft.teams2"}, 2},
    {P::googleChrome, "Chrome", {"com.google.Chrome", "com.google.Chrome.canary"}, 2},
    {P::microsoftEdge, "Microsoft Edge", {"com.microsoft.edgemac", ""}, 1},
    {P::firefox, "Firefox", {"org.mozilla.firefox", "org.mozilla.firefoxdeveloperedition"}, 2},
    {P::safari, "Safari", {"com.apple.Safari", ""}, 1},
    {P::arc, "Arc", {"company.thebrowser.Browser", ""}, 1},
    {P::brave, "Brave", {"com.brave.Browser", ""}, 1},
    {P::webex, "Webex", {"Cisco-Systems.Spark", ""}, 1},
    {P::slack, "Slack", {"com.tinyspeck.slackmacgap", ""}, 1},
}};

constexpr std::array<DetectedMeetingProvider, 10> allProviders{
    P::zoom, P::microsoftTeams, P::googleChrome, P::microsoftEdge, P::firefox, P::safari,
    P::arc,  P::brave,          P::webex,        P::slack};

const ProviderRow& rowOf(DetectedMeetingProvider provider) {
    for (const ProviderRow& row : providerRows) {
        if (row.provider == provider) return row;
    }
    return providerRows[0];  // unreachable for a valid enumerator
}

std::string standardized(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().generic_string();
}

}  // namespace

std::span<const DetectedMeetingProvider> allDetectedMeetingProviders() { return allProviders; }

std::optional<DetectedMeetingProvider> detectedMeetingProvider(std::optional<std::string_view> bundleIdentifier) {
    if (!bundleIdentifier) return std::nullopt;
    for (const ProviderRow& row : providerRows) {
        for (std::size_t i = 0; i < row.identifierCount; ++i) {
            if (row.identifiers[i] == *bundleIdentifier) return row.provider;
        }
    }
    return std::nullopt;
}

std::optional<DetectedMeetingProvider> detectedMeetingProviderFromCode(std::uint8_t code) {
    for (const ProviderRow& row : providerRows) {
        if (providerCode(row.provider) == code) return row.provider;
    }
    return std::nullopt;
}

std::string_view displayName(DetectedMeetingProvider provider) { return rowOf(provider).displayName; }

std::span<const std::string_view> bundleIdentifiers(DetectedMeetingProvider provider) {
    const ProviderRow& row = rowOf(provider);
    return std::span<const std::string_view>(row.identifiers.data(), row.identifierCount);
}

std::optional<std::string> outermostApplicationBundle(const std::optional<std::string>& location) {
    if (!location) return std::nullopt;
    std::filesystem::path current = std::filesystem::path(*location).lexically_normal();
    std::optional<std::string> result;
    while (true) {
        std::string text = current.generic_string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        if (text.empty() || text == "/") break;
        const std::filesystem::path trimmed(text);
        if (trimmed.extension() == ".app") result = text;
        current = trimmed.parent_path();
    }
    return result;
}

std::optional<bool> owns(const MeetingDetectionApplication& application, const MeetingAudioProcess& process) {
    if (process.processIdentifier == application.processIdentifier) return true;

    const std::optional<std::string> processBundle = outermostApplicationBundle(process.bundleURL);
    const std::optional<std::string> applicationBundle = outermostApplicationBundle(application.bundleURL);
    if (processBundle && applicationBundle) return *processBundle == *applicationBundle;

    if (process.bundleIdentifier && !process.bundleIdentifier->empty()) {
        const std::string& identifier = *process.bundleIdentifier;
        const std::string helper = application.bundleIdentifier + ".helper";
        if (identifier == application.bundleIdentifier || identifier == helper) return true;
        return identifier.starts_with(helper + ".");
    }

    if (!process.executableURL || !applicationBundle) return std::nullopt;
    const std::string executable = standardized(*process.executableURL);
    if (executable == *applicationBundle) return true;
    return executable.starts_with(*applicationBundle + "/");
}

}  // namespace norvalis::app::meeting_detection
