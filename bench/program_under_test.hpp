#pragma once

// The built program as the benchmarks measure it: started headless on a
// private temporary home (its own XDG folders, no display, not signed in,
// nothing recording), reached by companions through the stream descriptor it
// publishes, and read from outside through /proc (thread_counters.hpp).
//
// `programPath` lets a run measure another build of the program (for a figure
// before a change): $NORVALIS_BENCH_PROGRAM names it.
//
// The program meets what the user's session would offer only when the bench
// is given it: with DISPLAY set (an Xvfb, say) the program gets that display
// and starts with its windows instead of headless; with PULSE_SERVER set it
// reaches that sound server (its private runtime folder holds none).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "thread_counters.hpp"

namespace norvalis::bench {

inline std::string programPath(const char* built) {
    const char* other = std::getenv("NORVALIS_BENCH_PROGRAM");
    return other != nullptr && *other != '\0' ? other : built;
}

inline std::uint64_t wallMillis() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// ---- Frames --------------------------------------------------------------------

inline std::string framed(const std::string& message) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((message.size() >> (8 * i)) & 0xff);
    return out + message;
}

inline bool sendAll(int descriptor, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool receiveAll(int descriptor, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(descriptor, into + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One whole frame's message, or none at end of file.
inline std::optional<std::string> readFrame(int descriptor) {
    unsigned char head[4];
    if (!receiveAll(descriptor, reinterpret_cast<char*>(head), 4)) return std::nullopt;
    const std::size_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::size_t>(head[3]) << 24);
    std::string message(length, '\0');
    if (!receiveAll(descriptor, message.data(), length)) return std::nullopt;
    return message;
}

inline int connectTo(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// ---- A companion -----------------------------------------------------------------

// What became of one request.
enum class Answer { result, error, none };

// One companion connection: the handshake, then requests with their replay
// metadata, one at a time.
class Companion {
public:
    Companion(const std::string& endpoint, std::string epoch, std::string clientID)
        : epoch_(std::move(epoch)), clientID_(std::move(clientID)), descriptor_(connectTo(endpoint)) {}
    ~Companion() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    bool connected() const { return descriptor_ >= 0; }

    Answer initialize(const std::vector<std::string>& capabilities) {
        const nlohmann::json request = {
            {"id", "req-init-" + clientID_},
            {"jsonrpc", "2.0"},
            {"method", "companion.initialize"},
            {"params",
             {{"client", {{"id", clientID_}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
              {"protocolVersion", 2},
              {"requestedCapabilities", capabilities}}}};
        return exchange(request);
    }

    Answer getState() {
        ++sequence_;
        std::string id = std::to_string(sequence_);
        id = "req-" + std::string(id.size() < 8 ? 8 - id.size() : 0, '0') + id;
        const nlohmann::json request = {{"id", id},
                                        {"jsonrpc", "2.0"},
                                        {"meta",
                                         {{"clientId", clientID_},
                                          {"issuedAtMillis", wallMillis()},
                                          {"ownerEpoch", epoch_},
                                          {"sequence", sequence_}}},
                                        {"method", "companion.getState"},
                                        {"params", nlohmann::json::object()}};
        return exchange(request);
    }

    // The "data"."kind" of the last error answer, and its "data"."reason"
    // (empty when it gives none).
    const std::string& lastErrorKind() const { return lastErrorKind_; }
    const std::string& lastErrorReason() const { return lastErrorReason_; }

private:
    Answer exchange(const nlohmann::json& request) {
        if (descriptor_ < 0) return Answer::none;
        // A send that fails may meet a program that turned this companion
        // away: its error waits to be read before the end of the stream.
        (void)sendAll(descriptor_, framed(request.dump()));
        // Notifications may come first; the answer carries the request's id
        // (or "connection" when the program turned the connection away).
        for (;;) {
            const auto frame = readFrame(descriptor_);
            if (!frame) return Answer::none;
            const auto answer = nlohmann::json::parse(*frame, nullptr, false);
            if (!answer.is_object() || !answer.contains("id")) continue;
            if (answer.contains("result")) return Answer::result;
            if (answer.contains("error")) {
                const auto data = answer["error"].value("data", nlohmann::json::object());
                lastErrorKind_ = data.value("kind", "");
                lastErrorReason_ = data.value("reason", "");
                return Answer::error;
            }
            return Answer::none;
        }
    }

    std::string epoch_;
    std::string clientID_;
    int descriptor_ = -1;
    std::uint64_t sequence_ = 0;
    std::string lastErrorKind_;
    std::string lastErrorReason_;
};

// ---- The program -------------------------------------------------------------------

// The program on a fresh temporary home; ended (SIGTERM, then SIGKILL) and
// its home removed at the end.
class ProgramUnderTest {
public:
    explicit ProgramUnderTest(const std::string& executable) {
        char pattern[] = "/tmp/vn-program-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* dir : {"home", "data", "config", "cache", "run"}) {
            std::filesystem::create_directory(root_ / dir);
            ::chmod((root_ / dir).c_str(), 0700);
        }
        std::vector<std::string> environment = {"HOME=" + (root_ / "home").string(),
                                                "XDG_DATA_HOME=" + (root_ / "data").string(),
                                                "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                                "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                                "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                                "PATH=/usr/bin:/bin"};
        std::vector<char*> argv = {const_cast<char*>(executable.c_str())};
        for (const char* name : {"DISPLAY", "PULSE_SERVER"}) {
            const char* value = std::getenv(name);
            if (value != nullptr && *value != '\0') environment.push_back(std::string(name) + "=" + value);
        }
        if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
            argv.push_back(const_cast<char*>("--headless"));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& v : environment) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (root_ / "program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (root_ / "program.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProgramUnderTest() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            bool ended = false;
            for (int i = 0; i < 400 && !ended; ++i) {
                ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::string& epoch() const { return epoch_; }
    std::string standardError() const {
        std::ifstream in(root_ / "program.err");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Until the stream descriptor names an endpoint at which a companion's
    // handshake is answered (at most `bound`).
    bool waitUntilAnswering(const std::vector<std::string>& capabilities, std::chrono::seconds bound) {
        const auto descriptorPath =
            root_ / "data" / "velmora-norvalis" / "LocalNorvalisControl" / "stream-descriptor.json";
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::ifstream in(descriptorPath);
            std::stringstream text;
            text << in.rdbuf();
            const auto descriptor = nlohmann::json::parse(text.str(), nullptr, false);
            if (descriptor.is_object() && descriptor.contains("endpoint") && descriptor.contains("ownerEpoch")) {
                endpoint_ = descriptor["endpoint"].get<std::string>();
                epoch_ = descriptor["ownerEpoch"].get<std::string>();
                Companion probe(endpoint_, epoch_, "bench-probe");
                if (probe.initialize(capabilities) == Answer::result) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::string endpoint_;
    std::string epoch_;
};

}  // namespace norvalis::bench
