#include "norvalis/app/accounts/vexil_app_server_service.hpp"

#include <filesystem>

namespace norvalis::app::accounts {

std::vector<std::string> VexilAppServerService::launchArguments(VexilAppServerLaunchPurpose purpose) {
    std::vector<std::string> arguments{"app-server", "--analytics-default-enabled"};
    if (purpose == VexilAppServerLaunchPurpose::calendarConnector) {
        const std::string connector = "apps." + std::string(calendarConnectorIdentifier) + ".enabled=true";
        for (const std::string& override_ : {std::string("features.plugins=false"), std::string("features.apps=true"),
                                             std::string("apps._default.enabled=false"), connector}) {
            arguments.push_back("-c");
            arguments.push_back(override_);
        }
    }
    return arguments;
}

std::string standardizedPath(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view component = path.substr(start, slash - start);
        if (component.empty() || component == ".") {
            // nothing
        } else if (component == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(component);
            }
        } else {
            kept.push_back(component);
        }
        start = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    if (out.empty()) out = ".";
    return out;
}

std::expected<ports::EnvironmentMap, std::error_code> VexilAppServerService::childEnvironment(
    const std::string& vexilHomeURL, const ports::UserFolders& folders, const ports::EnvironmentMap& base) {
    ports::EnvironmentMap environment = base;
    environment.erase("TAVLIN_API_KEY");

    std::vector<std::string> entries;
    if (const auto home = folders.homeFolder()) {
        entries.push_back(*home + "/.pyenv/shims");
        entries.push_back(*home + "/.pyenv/bin");
        entries.push_back(*home + "/.cargo/bin");
    }
    for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        entries.emplace_back(fixed);
    }
    if (const auto inherited = base.find("PATH"); inherited != base.end()) entries.push_back(inherited->second);
    std::string path;
    for (const auto& entry : entries) {
        if (entry.empty()) continue;
        if (!path.empty()) path += ':';
        path += entry;
    }
    environment["PATH"] = path;

    const std::string home = standardizedPath(vexilHomeURL);
    std::error_code error;
    std::filesystem::create_directories(home, error);
    if (error) return std::unexpected(error);
    environment["VEXIL_HOME"] = home;
    return environment;
}

}  // namespace norvalis::app::accounts
