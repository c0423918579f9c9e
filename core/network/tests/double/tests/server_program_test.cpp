// The double as a program of its own: a real child process, reached over TLS
// on loopback by a client that trusts only the CA the program names.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509_vfy.h>

#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "support.hpp"
#include "test_client.hpp"
#include "test_origin.hpp"
#include "vexil_place.hpp"

#ifndef HOSTED_DOUBLE_SERVER
#error "HOSTED_DOUBLE_SERVER must name the hosted-double-server executable"
#endif

extern char** environ;

namespace norvalis::network::hosted_double::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The server program as a child whose standard output this test reads.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> arguments = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        output_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string program = norvalis::support::testing::tree_path(HOSTED_DOUBLE_SERVER);
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of its output, without the line feed; empty when none
    // came within `limit` or the output ended.
    std::string line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + norvalis::support::testing::hangCeiling(limit);
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return {};
            pollfd readable{output_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
            char bytes[4096];
            const ssize_t n = ::read(output_, bytes, sizeof bytes);
            if (n <= 0) return {};
            buffer_.append(bytes, static_cast<std::size_t>(n));
        }
    }

    // Its exit status once it ended within `limit`; none otherwise.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        int status = 0;
        const bool ended = norvalis::support::testing::eventually(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit, 10ms);
        if (!ended) return std::nullopt;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

struct FirstLine {
    std::uint16_t port = 0;
    std::string origin;
    std::filesystem::path ca;
};

std::optional<FirstLine> parse_first_line(const std::string& text) {
    static const std::regex form(R"(port (\d+) origin (\S+) ca (.+))");
    std::smatch match;
    if (!std::regex_match(text, match, form)) return std::nullopt;
    return FirstLine{static_cast<std::uint16_t>(std::stoul(match[1].str())), match[2].str(), match[3].str()};
}

std::vector<Header> credential(const std::string& token, std::string_view account) {
    return {{"Authorization", "Bearer " + token}, {"Velmora-Account-Id", std::string(account)}};
}

TEST(HostedDoubleServer, ServesTheSignedInVexilAccountOverTrustedTlsAndEndsCleanlyOnSigterm) {
    const fs::path frameSummary = fs::temp_directory_path() / ("double-frames-" + std::to_string(::getpid()));
    ServerProcess server({"--frame-summary", frameSummary.string()});
    const std::string first = server.line(20s);
    const auto line = parse_first_line(first);
    ASSERT_TRUE(line) << "first line: \"" << first << "\"";
    EXPECT_EQ(line->origin, "https://127.0.0.1:" + std::to_string(line->port));
    ASSERT_TRUE(std::filesystem::is_regular_file(line->ca));

    // What a client process is told: the origin by address and the CA file.
    ClientOptions options;
    options.host = "127.0.0.1";
    options.ca_file = line->ca;
    Connection http(line->port, options);
    ASSERT_EQ(http.error(), "");
    EXPECT_EQ(http.verify_result(), X509_V_OK);

    // The fake tool's signed-in token is made under the origin's claims key:
    // it is the credential the server takes, and only for its own account.
    const std::string token = ffi::testing::vexil_token(kSignedInVexilAccount, line->origin);
    struct Case {
        const char* what;
        std::vector<Header> headers;
        unsigned status;
    };
    const Case cases[] = {
        {"the signed-in account's token", credential(token, kSignedInVexilAccountId), 200},
        {"that token for another account", credential(token, "acct-2"), 401},
        {"the same account under another origin's key",
         credential(ffi::testing::vexil_token(kSignedInVexilAccount, "https://127.0.0.1:1"), kSignedInVexilAccountId),
         401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(http.request("GET", "/backend-api/meetings/settings/preferences", c.headers).status, c.status);
    }

    // One recording's frames on both lanes, reported when the server ends.
    const Reply started = http.request("POST", std::string(kMeetingsSessions),
                                       with(credential(token, kSignedInVexilAccountId),
                                            {{"Content-Type", "application/json"}, {"Idempotency-Key", "key-1"}}),
                                       start_body(kEpoch));
    ASSERT_EQ(started.status, 201u) << started.body;
    const std::string sid = json::parse(started.body).at("session_id");
    const Reply replay =
        http.request("PATCH", session_path(sid, "audio"),
                     with(credential(token, kSignedInVexilAccountId), {{"Content-Type", "application/octet-stream"}}),
                     concat(pcm_frames(kEpoch, {1, 2, 2})));
    ASSERT_EQ(replay.status, 200u) << replay.body;

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    const auto status = server.wait(10s);
    ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(server.line(5s), "session " + sid + " microphone 1 480 system 2 960");
    EXPECT_EQ(server.line(5s), "") << "one line per session";
    // What it holds of the frames: each is a 108-byte header and its payload
    // (480 samples of PCM here, none of them short of 20 ms).
    std::ifstream summary(frameSummary);
    std::string held;
    std::getline(summary, held);
    EXPECT_EQ(held, "session " + sid + " microphone 1 1068 960 0 system 2 2136 1920 0");
    std::error_code ignored;
    fs::remove(frameSummary, ignored);
    // The double stopped: its certificates' directory is gone.
    EXPECT_FALSE(std::filesystem::exists(line->ca));
}

// With an address of its own the server listens at port 443 there, so the
// origin it names carries no port; it answers the hosted routes with the
// bodies it was given and logs every request to the file, as it comes.
TEST(HostedDoubleServer, ServesTheGivenBodiesAtPort443OfItsAddressAndLogsEachRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
    const fs::path directory = fs::temp_directory_path() / ("double-server-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const std::string bootstrap = R"({"statsigPayload":"{\"dynamic_configs\":{\"a\":{\"value\":{}}}}"})";
    const std::string notes = R"({"notes":[{"id":"n1"}]})";
    std::ofstream(directory / "bootstrap.json") << bootstrap;
    std::ofstream(directory / "notes.json") << notes;
    const fs::path log = directory / "requests.jsonl";
    ServerProcess server({"--address", "127.77.1.9", "--bootstrap", (directory / "bootstrap.json").string(), "--notes",
                          (directory / "notes.json").string(), "--request-log", log.string()});
    const std::string first = server.line(20s);
    const auto line = parse_first_line(first);
    ASSERT_TRUE(line) << "first line: \"" << first << "\"";
    EXPECT_EQ(line->port, 443);
    EXPECT_EQ(line->origin, "https://127.77.1.9");

    ClientOptions options;
    options.host = "127.77.1.9";
    options.ca_file = line->ca;
    Connection http(line->port, options);
    ASSERT_EQ(http.error(), "");
    EXPECT_EQ(http.verify_result(), X509_V_OK);
    const auto headers =
        credential(ffi::testing::vexil_token(kSignedInVexilAccount, line->origin), kSignedInVexilAccountId);
    const Reply flags = http.request("POST", "/backend-api/quib/statsig/bootstrap", headers, "{}");
    EXPECT_EQ(flags.status, 200u);
    EXPECT_EQ(flags.body, bootstrap);
    const Reply listed = http.request("GET", "/backend-api/meetings/notes", headers);
    EXPECT_EQ(listed.body, notes);

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait(10s).has_value());
    std::ifstream in(log);
    std::vector<json> logged;
    for (std::string text; std::getline(in, text);) logged.push_back(json::parse(text));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].at("route"), "Bootstrap");
    EXPECT_EQ(logged[0].at("method"), "POST");
    EXPECT_EQ(logged[0].at("status"), 200);
    EXPECT_EQ(logged[0].at("call"), 1);
    EXPECT_EQ(logged[1].at("route"), "Notes");
    EXPECT_EQ(logged[1].at("target"), "/backend-api/meetings/notes");
    fs::remove_all(directory);
}

// The refused peers of a client's TLS cases, at an address of the server's
// own: every certificate but the other host's names that address, so that
// each case fails for its one reason alone.
TEST(HostedDoubleServer, PresentsTheCertificateAndTlsVersionsItIsToldTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 443 needs root";
    struct Case {
        std::vector<std::string> options;
        long verify_result;
        const char* error;  // a part of the handshake's failure; empty: none
    };
    const Case cases[] = {
        {{"--certificate", "trusted"}, X509_V_OK, ""},
        {{"--certificate", "other-ca"}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "certificate verify failed"},
        {{"--certificate", "expired"}, X509_V_ERR_CERT_HAS_EXPIRED, "certificate verify failed"},
        {{"--certificate", "other-host"}, X509_V_ERR_IP_ADDRESS_MISMATCH, "certificate verify failed"},
        {{"--tls-versions", "only-1.1"}, X509_V_OK, "protocol version"},
        {{"--tls-versions", "current"}, X509_V_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> arguments{"--address", "127.77.1.10"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ServerProcess server(arguments);
        const auto line = parse_first_line(server.line(20s));
        ASSERT_TRUE(line);
        ClientOptions options;
        options.host = "127.77.1.10";
        options.ca_file = line->ca;
        const Connection connection(line->port, options);
        EXPECT_EQ(connection.verify_result(), c.verify_result);
        if (std::string_view(c.error).empty()) {
            EXPECT_EQ(connection.error(), "");
        } else {
            EXPECT_NE(connection.error().find(c.error), std::string::npos) << connection.error();
        }
        ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
        ASSERT_TRUE(server.wait(10s).has_value());
    }
    // A value it does not know is refused at the start.
    ServerProcess wrong({"--certificate", "self-signed"});
    const auto status = wrong.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
}

}  // namespace
}  // namespace norvalis::network::hosted_double::testing
