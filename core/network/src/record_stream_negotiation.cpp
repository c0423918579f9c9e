#include "norvalis/network/record_stream_negotiation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <optional>

#include "norvalis/support/json.hpp"
#include "norvalis/support/unicode_text.hpp"

#ifndef NORVALIS_CORE_VERSION
#error "NORVALIS_CORE_VERSION must be defined by the build"
#endif

extern char** environ;

namespace norvalis::network::record_stream_negotiation {

namespace {

namespace contract = record_audio_streaming_contract;

constexpr std::size_t kMaxOsVersionBytes = 128;
// The version tool prints one short line; more than this is kept from memory and refused.
constexpr std::size_t kMaxToolOutput = 65'536;

bool is_version_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
}

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
    ~SpawnAttributes() {
        if (ok_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

// Runs `tool -productVersion` with no shell and returns its standard output
// when it exits 0.
std::optional<std::string> run_version_tool(const std::string& tool) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    FileActions actions;
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    // The process ignores SIGPIPE (and may ignore the stop signals); the tool
    // gets their default actions back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    // The child starts with no signal blocked, whatever the calling thread
    // blocks, and with only the three standard streams open.
    const bool prepared =
        actions.ok() && attributes.ok() &&
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) == 0 &&
        posix_spawnattr_setsigmask(attributes.get(), &none) == 0 &&
        posix_spawnattr_setsigdefault(attributes.get(), &defaults) == 0 &&
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    std::string program = tool;
    std::string argument = "-productVersion";
    char* argv[] = {program.data(), argument.data(), nullptr};
    const int spawned = prepared ? posix_spawn(&pid, tool.c_str(), actions.get(), attributes.get(), argv, environ) : -1;
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }

    std::string output;
    bool overflow = false;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Keep draining past the bound so that the tool never blocks on a full pipe.
        if (output.size() + static_cast<std::size_t>(n) > kMaxToolOutput) {
            overflow = true;
        } else {
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || overflow) return std::nullopt;
    return output;
}

std::optional<std::string> read_os_version(const std::string& tool) {
    const std::optional<std::string> output = run_version_tool(tool);
    if (!output || !support::is_valid_utf8(*output)) return std::nullopt;
    const std::string_view version = support::trim_unicode_white_space(*output);
    if (version.empty() || version.size() > kMaxOsVersionBytes) return std::nullopt;
    for (char c : version) {
        if (c < 32 || c > 126) return std::nullopt;
    }
    return std::string(version);
}

ClientIdentity& process_identity() {
    // Never destroyed: requests on background threads may still read it
    // while the process exits.
    static ClientIdentity& identity = *new ClientIdentity{std::string(core_version()), std::string(kVersionTool)};
    return identity;
}

}  // namespace

std::string_view core_version() noexcept { return NORVALIS_CORE_VERSION; }

const std::string& user_agent() { return process_identity().user_agent(); }

const contract::AudioStreamClientInfo& client_info() { return process_identity().client_info(); }

ClientIdentity::ClientIdentity(std::string core_version, std::string version_tool)
    : core_version_(std::move(core_version)), version_tool_(std::move(version_tool)) {}

const std::string& ClientIdentity::user_agent() {
    std::call_once(user_agent_once_, [this] {
        bool usable = true;
        for (char c : core_version_) usable = usable && is_version_byte(c);
        user_agent_ = std::string(kUserAgentPrefix) + (usable ? core_version_ : std::string("unknown"));
    });
    return user_agent_;
}

const contract::AudioStreamClientInfo& ClientIdentity::client_info() {
    std::call_once(client_info_once_, [this] {
        contract::AudioStreamClientInfo info;
        info.app_name = std::string(kAppName);
        info.app_version = user_agent().substr(kUserAgentPrefix.size());
        info.os = "macos";
        info.os_version = read_os_version(version_tool_);
        info.architecture = "x86_64";
        info.supported_encodings = {"opus", "silence"};
        // Every value is bounded, so the written description always fits.
        [[maybe_unused]] const auto written = contract::document_text(info);
        assert(written && written->size() <= kAudioStreamClientInfoMaximumBytes);
        client_info_ = std::move(info);
    });
    return client_info_;
}

}  // namespace norvalis::network::record_stream_negotiation
