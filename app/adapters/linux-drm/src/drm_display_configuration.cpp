#include "norvalis/app/linux_drm/drm_display_configuration.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

namespace norvalis::app::linux_drm {

namespace {

// The first line of a small sysfs attribute, without its newline; none when
// it cannot be read.
std::optional<std::string> readAttribute(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string line;
    std::getline(file, line);
    if (file.bad()) return std::nullopt;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// "card0-HDMI-A-1" → "HDMI-A"; none for what is not a connector ("card0",
// "renderD128", "version").
std::optional<std::string> connectorType(const std::string& entry) {
    if (entry.rfind("card", 0) != 0) return std::nullopt;
    std::size_t index = 4;
    while (index < entry.size() && std::isdigit(static_cast<unsigned char>(entry[index]))) ++index;
    if (index == 4 || index >= entry.size() || entry[index] != '-') return std::nullopt;
    std::string connector = entry.substr(index + 1);
    const auto dash = connector.rfind('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    return connector.substr(0, dash);
}

bool isBuiltInType(const std::string& type) { return type == "eDP" || type == "LVDS" || type == "DSI"; }

}  // namespace

DrmDisplayConfiguration::DrmDisplayConfiguration(std::filesystem::path root, DockedReader docked)
    : root_(std::move(root)), docked_(std::move(docked)) {}

DrmDisplayConfiguration::DockedReader DrmDisplayConfiguration::logindDocked(
    std::shared_ptr<linux_logind::LogindManagerProperties> logind, std::chrono::milliseconds limit) {
    return [logind = std::move(logind), limit]() -> std::optional<bool> {
        if (!logind) return std::nullopt;
        return logind->readFlagWaiting("Docked", limit);
    };
}

std::optional<std::vector<ports::OnlineDisplay>> DrmDisplayConfiguration::onlineDisplays(std::size_t maxCount) {
    std::error_code error;
    std::vector<std::string> entries;
    std::filesystem::directory_iterator it(root_, error);
    for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path().filename().string());
    }
    if (error) {
        const std::optional<bool> docked = docked_ ? docked_() : std::nullopt;
        if (!docked) return std::nullopt;
        std::vector<ports::OnlineDisplay> answer;
        if (*docked && maxCount > 0) answer.push_back(ports::OnlineDisplay{.id = 1, .active = true});
        return answer;
    }
    std::sort(entries.begin(), entries.end());
    std::vector<ports::OnlineDisplay> displays;
    std::uint32_t nextID = 0;
    for (const auto& entry : entries) {
        const auto type = connectorType(entry);
        if (!type) continue;
        const std::uint32_t id = ++nextID;
        const auto connector = root_ / entry;
        if (readAttribute(connector / "status") != "connected") continue;
        if (displays.size() == maxCount) break;
        displays.push_back(ports::OnlineDisplay{
            id,
            isBuiltInType(*type),
            readAttribute(connector / "enabled") == "enabled",
            readAttribute(connector / "dpms") != "On",
            0,
        });
    }
    return displays;
}

}  // namespace norvalis::app::linux_drm
