#pragma once

// The Vexil tool as the auth service runs it: the account's Vexil home, the
// executable handed to the provider (resolved once by the first successful
// selection, then kept), command discovery through the user's login shell,
// and the factory of app-server bridges (which always resolve afresh). A
// plain object on the auth service's actor; `runShellCommand` blocks it
// while the command runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/vexil_tool_screening.hpp"

namespace norvalis::app::accounts {

class VexilCommands {
public:
    template <class T>
    using Result = AuthService::Result<T>;

    // Told, on every resolution, the rules of the discovery candidates the
    // screening refused (none: every one there passed).
    using DiscoveryRefused = std::function<void(std::vector<VexilToolScreeningRule>)>;

    VexilCommands(runtime::asio::any_io_executor actors, VexilFileManager fileManager,
                  std::shared_ptr<ports::UserFolders> userFolders, ports::EnvironmentMap launchEnvironment,
                  std::shared_ptr<NativeVexilAuthentication> nativeAuthentication,
                  std::shared_ptr<ports::ProcessLauncher> launcher, std::shared_ptr<ports::Clock> clock,
                  std::string claimsKey, DiscoveryRefused discoveryRefused);

    const std::string& vexilHomeURL() const noexcept { return vexilHomeURL_; }

    Result<std::string> configuredNativeVexilCommand();
    Result<std::pair<std::string, std::string>> nativeVexilConfiguration();
    std::string resolveVexilCommand();
    bool supportsAppServer(std::string path);
    Result<std::string> runShellCommand(std::string commandLine, std::int64_t timeoutSeconds);
    runtime::Async<Result<std::shared_ptr<VexilNorvalisAppServerBridge>>> makeAppServerBridge(
        account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
        std::optional<VelmoraWorkspaceKind> workspaceKind, AuthService::Deadline deadline,
        VexilAppServerLaunchPurpose purpose);

private:
    const runtime::asio::any_io_executor actors_;
    const VexilFileManager fileManager_;
    const std::shared_ptr<ports::UserFolders> userFolders_;
    const ports::EnvironmentMap launchEnvironment_;
    const std::string vexilHomeURL_;
    const std::shared_ptr<NativeVexilAuthentication> nativeAuthentication_;
    const std::shared_ptr<ports::ProcessLauncher> launcher_;
    const std::shared_ptr<ports::Clock> clock_;
    const std::string claimsKey_;
    const DiscoveryRefused discoveryRefused_;
    std::optional<VexilCommandCacheEntry> cachedVexilCommand_;
    std::optional<std::string> nativeVexilCommand_;
};

}  // namespace norvalis::app::accounts
