// The Vexil executable the provider runs, the shell-command runner of
// command discovery, and the factory of app-server bridges.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/support/launch_context.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "process_tree.hpp"
#include "vexil_commands.hpp"

namespace norvalis::app::accounts {
namespace {

using namespace std::chrono_literals;

constexpr auto kShellPoll = 100ms;
constexpr auto kShellKillGrace = 1500ms;

// The account's login shell when it is an absolute executable, else /bin/sh.
std::string loginShell() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_shell != nullptr) {
        const std::string shell(found->pw_shell);
        if (!shell.empty() && shell.front() == '/' && ::access(shell.c_str(), X_OK) == 0) return shell;
    }
    return "/bin/sh";
}

// Both output pipes of one shell child, read while it runs.
struct ShellOutput {
    std::mutex lock;
    std::string stdoutBytes;
    std::string stderrBytes;
    bool stdoutClosed = false;
    bool stderrClosed = false;

    void append(bool isStdout, const char* bytes, std::size_t count) {
        std::lock_guard guard(lock);
        (isStdout ? stdoutBytes : stderrBytes).append(bytes, count);
    }
    void close(bool isStdout) {
        std::lock_guard guard(lock);
        (isStdout ? stdoutClosed : stderrClosed) = true;
    }
    bool bothClosed() {
        std::lock_guard guard(lock);
        return stdoutClosed && stderrClosed;
    }
};

void drainShellPipe(const std::shared_ptr<ShellOutput>& output, runtime::FdSource& source, bool isStdout) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(source.fd(), buffer, sizeof buffer);
        if (n > 0) {
            output->append(isStdout, buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        output->close(isStdout);
        source.cancel();
        return;
    }
}

void readShellPipe(const std::shared_ptr<ShellOutput>& output, const std::shared_ptr<runtime::FdSource>& source,
                   bool isStdout) {
    if (!source) {
        output->close(isStdout);
        return;
    }
    // The source calls its handler only while alive and lets go of it when it
    // closes: a plain pointer back to it is safe.
    runtime::FdSource* raw = source.get();
    source->setEventHandler(nullptr, [output, raw, isStdout] { drainShellPipe(output, *raw, isStdout); });
    source->activate();
}

// What a timed-out shell child left: the child, its group and descendants.
struct ShellRemains {
    std::shared_ptr<ports::Process> process;
    std::optional<process_tree::OwnedProcessGroup> group;
    std::vector<process_tree::ProcessIdentity> descendants;
    std::optional<process_tree::ProcessIdentity> root;

    bool anyAlive() const {
        if (process->isRunning()) return true;
        for (const auto& descendant : descendants) {
            if (process_tree::stillMatches(descendant)) return true;
        }
        return false;
    }
    void signalAll(int signal) const {
        process_tree::signalOwnedGroup(group, descendants, signal);
        process_tree::signalDescendants(descendants, signal);
        if (process->isRunning()) process->signal(signal);
    }
};

support::NorvalisError commandFailure(std::string message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::move(message)}};
}

std::string validUTF8OrEmpty(std::string bytes) {
    if (!norvalis::support::is_valid_utf8(bytes)) return {};
    return bytes;
}

}  // namespace

VexilCommands::VexilCommands(runtime::asio::any_io_executor actors, VexilFileManager fileManager,
                             std::shared_ptr<ports::UserFolders> userFolders, ports::EnvironmentMap launchEnvironment,
                             std::shared_ptr<NativeVexilAuthentication> nativeAuthentication,
                             std::shared_ptr<ports::ProcessLauncher> launcher, std::shared_ptr<ports::Clock> clock,
                             std::string claimsKey, DiscoveryRefused discoveryRefused)
    : actors_(std::move(actors)),
      fileManager_(std::move(fileManager)),
      userFolders_(std::move(userFolders)),
      launchEnvironment_(std::move(launchEnvironment)),
      vexilHomeURL_(support::NorvalisVexilLaunchContext::vexilHomeURL(*userFolders_, launchEnvironment_)),
      nativeAuthentication_(std::move(nativeAuthentication)),
      launcher_(std::move(launcher)),
      clock_(std::move(clock)),
      claimsKey_(std::move(claimsKey)),
      discoveryRefused_(std::move(discoveryRefused)) {}

VexilCommands::Result<std::string> VexilCommands::configuredNativeVexilCommand() {
    if (nativeVexilCommand_) return *nativeVexilCommand_;
    std::string command = resolveVexilCommand();
    if (auto selected = nativeAuthentication_->selectExecutable(command, vexilHomeURL_); !selected) {
        return std::unexpected(AuthServiceError(selected.error()));
    }
    nativeVexilCommand_ = command;
    return command;
}

VexilCommands::Result<std::pair<std::string, std::string>> VexilCommands::nativeVexilConfiguration() {
    auto command = configuredNativeVexilCommand();
    if (!command) return std::unexpected(std::move(command.error()));
    return std::pair{std::move(*command), vexilHomeURL_};
}

std::string VexilCommands::resolveVexilCommand() {
    const vexil_command_resolver::CommandRunner runner = [this](const std::string& line,
                                                                double seconds) -> std::optional<std::string> {
        auto output = runShellCommand(line, static_cast<std::int64_t>(std::ceil(seconds)));
        if (!output) return std::nullopt;
        return std::move(*output);
    };
    const vexil_command_resolver::AppServerCheck check = [this](const std::string& path) {
        return supportsAppServer(path);
    };
    // What the user named or put on PATH and the screening refused is said,
    // whichever tool the resolution then takes.
    if (discoveryRefused_)
        discoveryRefused_(vexil_command_resolver::discoveryRefusals(launchEnvironment_, fileManager_));
    return vexil_command_resolver::resolve(cachedVexilCommand_, launchEnvironment_, fileManager_, runner, check);
}

bool VexilCommands::supportsAppServer(std::string path) {
    return nativeAuthentication_->supportsAppServer(path, vexilHomeURL_);
}

VexilCommands::Result<std::string> VexilCommands::runShellCommand(std::string commandLine,
                                                                  std::int64_t timeoutSeconds) {
    auto environment = VexilAppServerService::childEnvironment(vexilHomeURL_, *userFolders_, launchEnvironment_);
    if (!environment) return std::unexpected(AuthServiceError(environment.error()));

    ports::LaunchRequest request;
    request.executablePath = loginShell();
    request.arguments = {"-lc", commandLine};
    request.ownProcessGroup = true;
    request.environment = std::move(*environment);
    auto launched = launcher_->launch(std::move(request));
    if (!launched) return std::unexpected(AuthServiceError(launched.error()));
    const std::shared_ptr<ports::Process> process = std::move(*launched);
    const auto started = std::chrono::steady_clock::now();

    // Read while the child runs, so that a chatty child never fills a pipe
    // and stalls into the time limit.
    auto output = std::make_shared<ShellOutput>();
    readShellPipe(output, process->standardOutput(), true);
    readShellPipe(output, process->standardError(), false);

    // Steady time, so a wall-clock jump neither ends the command early nor
    // lets it run on.
    const auto deadline = started + std::chrono::seconds(std::max<std::int64_t>(timeoutSeconds, 0));
    while (process->isRunning()) {
        if (std::chrono::steady_clock::now() > deadline) {
            auto remains = std::make_shared<ShellRemains>();
            remains->process = process;
            const pid_t pid = process->processIdentifier();
            if (const auto record = process_tree::readProcessRecord(pid)) {
                remains->root = record->identity;
                remains->descendants = process_tree::descendants(pid);
                if (pid > 1 && record->group == pid) {
                    remains->group = process_tree::OwnedProcessGroup{pid, record->identity};
                }
            }
            remains->signalAll(SIGTERM);
            // Whatever ignores the request is killed later from a timer; the
            // launcher reaps the child, so the caller learns of the time-out
            // now.
            auto timer = std::make_shared<runtime::asio::steady_timer>(actors_, kShellKillGrace);
            timer->async_wait([timer, remains](const boost::system::error_code&) {
                if (remains->anyAlive()) remains->signalAll(SIGKILL);
            });
            if (auto source = process->standardOutput()) source->cancel();
            if (auto source = process->standardError()) source->cancel();
            return std::unexpected(AuthServiceError(commandFailure("Command timed out: " + commandLine)));
        }
        std::this_thread::sleep_for(kShellPoll);
    }
    // The child has ended; its pipes close with it unless something it left
    // running still holds them, which is waited for only up to the deadline.
    while (!output->bothClosed() && std::chrono::steady_clock::now() <= deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (auto source = process->standardOutput()) source->cancel();
    if (auto source = process->standardError()) source->cancel();

    std::string stdoutText;
    std::string stderrText;
    {
        std::lock_guard guard(output->lock);
        stdoutText = validUTF8OrEmpty(output->stdoutBytes);
        stderrText = validUTF8OrEmpty(output->stderrBytes);
    }
    const auto ended = process->termination();
    if (ended && ended->reason == ports::Termination::Reason::exit && ended->status == 0) return stdoutText;
    std::string message(norvalis::support::trim_unicode_white_space(stderrText));
    if (message.empty()) message = "Command failed: " + commandLine;
    return std::unexpected(AuthServiceError(commandFailure(std::move(message))));
}

runtime::Async<VexilCommands::Result<std::shared_ptr<VexilNorvalisAppServerBridge>>> VexilCommands::makeAppServerBridge(
    account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
    std::optional<VelmoraWorkspaceKind> workspaceKind, AuthService::Deadline deadline,
    VexilAppServerLaunchPurpose purpose) {
    using Bridge = VexilNorvalisAppServerBridge;
    if (!workspaceKind) {
        co_return std::unexpected(
            AuthServiceError(commandFailure(std::string(AuthService::bridgeScopeUnavailableText))));
    }
    VexilAppServerService service;
    service.vexilCommand = resolveVexilCommand();
    auto environment = VexilAppServerService::childEnvironment(vexilHomeURL_, *userFolders_, launchEnvironment_);
    if (!environment) co_return std::unexpected(AuthServiceError(environment.error()));
    service.environment = std::move(*environment);
    service.launchPurpose = purpose;

    auto bridge = std::make_shared<Bridge>(actors_, std::move(service), launcher_, clock_, claimsKey_);
    auto started = co_await bridge->isolated(&Bridge::start, expectedFingerprint, *workspaceKind, deadline);
    if (!started) {
        co_await bridge->isolated(&Bridge::close);
        co_return std::unexpected(authServiceError(std::move(started.error())));
    }
    co_return bridge;
}

// The service's face of the Vexil tool.

const std::string& AuthService::vexilHomeURL() const noexcept { return commands_->vexilHomeURL(); }

AuthService::Result<std::string> AuthService::configuredNativeVexilCommand() {
    return commands_->configuredNativeVexilCommand();
}

AuthService::Result<std::pair<std::string, std::string>> AuthService::nativeVexilConfiguration() {
    return commands_->nativeVexilConfiguration();
}

std::string AuthService::resolveVexilCommand() { return commands_->resolveVexilCommand(); }

bool AuthService::supportsAppServer(std::string path) { return commands_->supportsAppServer(std::move(path)); }

AuthService::Result<std::string> AuthService::runShellCommand(std::string commandLine, std::int64_t timeoutSeconds) {
    return commands_->runShellCommand(std::move(commandLine), timeoutSeconds);
}

runtime::Async<AuthService::Result<std::shared_ptr<VexilNorvalisAppServerBridge>>> AuthService::makeAppServerBridge(
    account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
    std::optional<VelmoraWorkspaceKind> workspaceKind, Deadline deadline, VexilAppServerLaunchPurpose purpose) {
    return commands_->makeAppServerBridge(std::move(expectedFingerprint), workspaceKind, deadline, purpose);
}

}  // namespace norvalis::app::accounts
