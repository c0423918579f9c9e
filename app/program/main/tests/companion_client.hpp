#pragma once

// A companion client for the program tests: the control socket's
// length-prefixed JSON frames, and one "companion.getState" asked the way a
// companion asks it (the stream descriptor, "companion.initialize", then the
// request).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"

namespace norvalis::app::main::program_test {

// The companion's side of the control socket: length-prefixed JSON frames.
// It reads the socket all the time, as a companion does, on a thread of its
// own: the program drops a client that leaves its notifications unread for
// seconds, and a test that waits on something else meanwhile (a log line, a
// window) must not be dropped for it.
class CompanionConnection {
public:
    using JSON = nlohmann::json;

    explicit CompanionConnection(const std::string& endpoint) {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, endpoint.c_str(), sizeof(address.sun_path) - 1);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (connected_) reader_ = std::thread([this] { readAll(); });
    }
    ~CompanionConnection() {
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (socket_ >= 0) ::close(socket_);
    }
    CompanionConnection(const CompanionConnection&) = delete;
    CompanionConnection& operator=(const CompanionConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const JSON& message) {
        const std::string body = message.dump();
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
        frame += body;
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::send(socket_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads frames until one satisfies `wanted` or the bound passes; every
    // message read is kept in `seen`.
    std::optional<JSON> readUntil(const std::function<bool(const JSON&)>& wanted, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + norvalis::support::testing::hangCeiling(bound);
        std::unique_lock lock(lock_);
        while (true) {
            while (auto message = nextBuffered()) {
                seen.push_back(*message);
                if (wanted(*message)) return message;
            }
            if (ended_ || std::chrono::steady_clock::now() >= end) return std::nullopt;
            arrived_.wait_until(lock, end);
        }
    }
    std::optional<JSON> answerTo(const std::string& id, std::chrono::milliseconds bound) {
        return readUntil([&](const JSON& m) { return m.value("id", std::string()) == id; }, bound);
    }
    std::string transcript() const {
        std::string out;
        for (const auto& message : seen) out += message.dump().substr(0, 600) + "\n";
        return out;
    }

    std::vector<JSON> seen;

private:
    void readAll() {
        char chunk[65536];
        while (true) {
            const ssize_t n = ::recv(socket_, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard guard(lock_);
            if (n <= 0) {
                ended_ = true;
                arrived_.notify_all();
                return;
            }
            buffered_.append(chunk, static_cast<std::size_t>(n));
            arrived_.notify_all();
        }
    }
    // With `lock_` held.
    std::optional<JSON> nextBuffered() {
        if (buffered_.size() < 4) return std::nullopt;
        std::size_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(buffered_[i]);
        if (buffered_.size() < 4 + length) return std::nullopt;
        JSON message = JSON::parse(buffered_.substr(4, length), nullptr, false);
        buffered_.erase(0, 4 + length);
        return message;
    }

    int socket_ = -1;
    bool connected_ = false;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::string buffered_;
    bool ended_ = false;
    std::thread reader_;
};

// The state "companion.getState" answers on the program whose control
// directory is given; none when the program cannot be reached or gives none.
// Each call is a companion of its own: the owner refuses a client's
// sequence number it has seen.
inline std::optional<nlohmann::json> companionState(const std::filesystem::path& control,
                                                    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    using JSON = nlohmann::json;
    static int calls = 0;
    const std::string number = std::to_string(++calls % 10000);
    const std::string client = "client-" + std::string(4 - number.size(), '0') + number;
    const auto descriptor = jsonFile(control / "stream-descriptor.json");
    if (!descriptor) return std::nullopt;
    CompanionConnection companion(descriptor->value("endpoint", ""));
    if (!companion.connected()) return std::nullopt;
    const JSON initialize{
        {"id", "req-init"},
        {"jsonrpc", "2.0"},
        {"method", "companion.initialize"},
        {"params",
         {{"client", {{"id", client}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
          {"protocolVersion", 2},
          {"requestedCapabilities", companion_contract::companion_control_v2_contract::capabilities()}}}};
    if (!companion.send(initialize)) return std::nullopt;
    const auto initialized = companion.answerTo("req-init", bound);
    if (!initialized || !initialized->contains("result")) return std::nullopt;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const JSON reading{{"id", "req-00000001"},
                       {"jsonrpc", "2.0"},
                       {"meta",
                        {{"clientId", client},
                         {"issuedAtMillis", now},
                         {"ownerEpoch", descriptor->value("ownerEpoch", "")},
                         {"sequence", 1}}},
                       {"method", "companion.getState"},
                       {"params", JSON::object()}};
    if (!companion.send(reading)) return std::nullopt;
    const auto answer = companion.answerTo("req-00000001", bound);
    if (!answer || !answer->contains("result") || !(*answer)["result"].is_object()) return std::nullopt;
    return (*answer)["result"];
}

}  // namespace norvalis::app::main::program_test
