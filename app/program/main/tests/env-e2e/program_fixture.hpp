#pragma once

// The end-to-end tests' fixture: the program and its peers as separate
// processes. The hosted-service double as a server on loopback TLS, a
// session bus of the test's own, the fake Vexil tool signed in to the
// double's account, and the test-origin build of the program on a fresh data
// home, with the PulseAudio, Xvfb and D-Bus peers of the test's environment.
// The test is the companion: it finds the program through its stream
// descriptor and speaks to it over the control socket; it reads what the
// program leaves outside itself (its log, its files) and what the double saw
// (its request log, its summary at the end).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../child_process.hpp"
#include "../companion_client.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "vexil_place.hpp"

extern char** environ;

namespace norvalis::app::main {
namespace e2e {

namespace fs = std::filesystem;
using main::program_test::fileText;
using main::program_test::jsonFile;
using namespace std::chrono_literals;
using JSON = nlohmann::json;
using Clock = std::chrono::steady_clock;

using Child = main::program_test::ChildProcess;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                       std::chrono::milliseconds step = 50ms) {
    return norvalis::support::testing::eventually(condition, bound, step);
}
using norvalis::support::testing::holds_for;

inline std::string requiredEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline std::int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Clicks, as a user would, the point `find` reads off the screen once it
// shows there (within `bound`); false when it never does.
inline bool clickOnceShown(linux_workspace_testing::X11TestWindows& x11,
                           const std::function<std::optional<std::pair<int, int>>()>& find,
                           std::chrono::milliseconds bound) {
    std::optional<std::pair<int, int>> point;
    const bool shown = eventually(
        [&] {
            point = find();
            return point.has_value();
        },
        bound);
    return shown && x11.click(point->first, point->second);
}

using main::program_test::CompanionConnection;

// The companion state a message carries: an answer's result (or its
// "state"), or a state notification's params (or their "state").
inline const JSON* stateIn(const JSON& message) {
    for (const char* outer : {"result", "params"}) {
        if (!message.contains(outer) || !message[outer].is_object()) continue;
        const JSON& body = message[outer];
        const JSON& document = body.contains("state") && body["state"].is_object() ? body["state"] : body;
        if (document.contains("recording") && document["recording"].is_object()) return &document;
    }
    return nullptr;
}

// The system-audio helper among the program's children, while one runs.
inline std::optional<pid_t> helperOf(pid_t program) {
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task", ignored)) {
        std::istringstream children(fileText(task.path() / "children"));
        for (pid_t child = 0; children >> child;) {
            if (fileText("/proc/" + std::to_string(child) + "/comm") == "ostrel\n") return child;
        }
    }
    return std::nullopt;
}

inline bool saysRecording(const JSON& message) {
    const JSON* state = stateIn(message);
    return state && (*state)["recording"].value("phase", std::string()) == "recording";
}

inline std::string sessionIn(const JSON& message) {
    const JSON* state = stateIn(message);
    if (!state) return {};
    const JSON& recording = (*state)["recording"];
    if (!recording.contains("session") || !recording["session"].is_object()) return {};
    return recording["session"].value("id", std::string());
}

// How many recordings a state counts as delivered (the service's receipt
// received), from the store, so across starts too.
inline std::uint64_t deliveredIn(const JSON& state) {
    if (!state.contains("recordingSummary") || !state["recordingSummary"].is_object()) return 0;
    return state["recordingSummary"].value("delivered", std::uint64_t{0});
}

using main::program_test::childrenOfThisProcess;
using main::program_test::describeProcesses;

// How the double is started: where it listens (a loopback address other
// than 127.0.0.1 makes it listen at port 443 there, so that its origin
// carries no port), the answers of its hosted routes (JSON texts; empty: the
// double's own), whether it keeps a request log the test reads, whether it
// writes the frames of its sessions when it ends, and the certificate and TLS
// versions it presents.
struct DoubleOptions {
    std::string address;
    std::string preferences;
    std::string calendar;
    std::string notes;
    std::string bootstrap;
    bool requestLog = false;
    bool frameLog = false;
    // The double's --certificate and --tls-versions (empty: its own).
    std::string certificate;
    std::string tlsVersions;
};

// A loopback address of the form 127.x.y.z chosen at random, so that tests
// running at the same time each have their own port 443.
inline std::string randomLoopbackAddress() {
    std::random_device random;
    std::uniform_int_distribution<int> octet(2, 254);
    return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
           std::to_string(octet(random));
}

// A time as the hosted service writes it: UTC with milliseconds.
inline std::string utcMillis(std::chrono::system_clock::time_point at) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

// A TZ setting for the program in which the clock now reads midday, so that
// an event some minutes or hours away falls on the program's today whatever
// hour of the day the suite runs (the home shows only today's events).
inline std::string middayZone() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long minuteOfDay =
        static_cast<long>(std::chrono::duration_cast<std::chrono::minutes>(now).count() % (24L * 60));
    // POSIX writes the offset west of UTC: local = UTC - offset.
    const long west = minuteOfDay - 12L * 60;
    char text[32];
    std::snprintf(text, sizeof text, "TZ=<midday>%s%02ld:%02ld", west < 0 ? "-" : "+", std::labs(west) / 60,
                  std::labs(west) % 60);
    return text;
}

// One calendar page: an event with a join link that starts `in` from now and
// lasts half an hour.
inline std::string calendarPage(std::chrono::seconds in, const std::string& title) {
    const auto now = std::chrono::system_clock::now();
    const auto start = now + in;
    const JSON event{{"eventId", "evt-e2e-meeting"},
                     {"title", title},
                     {"start", utcMillis(start)},
                     {"end", utcMillis(start + std::chrono::minutes(30))},
                     {"meetingUrl", "https://meet.example.com/abc-defg-hij"},
                     {"numAttendees", 4},
                     {"responseStatus", "accepted"}};
    return JSON{
        {"events", JSON::array({event})}, {"generatedAt", utcMillis(now)}, {"stale", false}, {"truncated", false}}
        .dump();
}

// A feature-flag bootstrap reply whose payload holds these dynamic configs,
// each under its plain name with its settings as "value".
inline std::string bootstrapReply(const JSON& configs) {
    JSON dynamic = JSON::object();
    for (const auto& [name, value] : configs.items()) dynamic[name] = JSON{{"value", value}};
    return JSON{{"statsigPayload", JSON{{"dynamic_configs", dynamic}}.dump()}}.dump();
}

// The feature-flag vendor's key for a config name, as the service keys the
// configs of its bootstrap: h = h * 31 + each UTF-16 unit, modulo 2^32, in
// decimal (the names here are ASCII).
inline std::string vendorConfigKey(std::string_view name) {
    std::uint32_t hash = 0;
    for (const unsigned char c : name) hash = hash * 31u + c;
    return std::to_string(hash);
}

// A bootstrap reply as the hosted service serves it: the vendor's initialize
// document, each dynamic config under the vendor's key of its name with its
// evaluation beside "value", the user it was evaluated for and the time.
inline std::string hostedBootstrapReply(const JSON& configs) {
    JSON dynamic = JSON::object();
    for (const auto& [name, value] : configs.items()) {
        const std::string key = vendorConfigKey(name);
        dynamic[key] = JSON{{"name", key},        {"value", value},           {"rule_id", "default"},
                            {"group", "default"}, {"is_device_based", false}, {"secondary_exposures", JSON::array()}};
    }
    const JSON document{{"dynamic_configs", dynamic},
                        {"feature_gates", JSON::object()},
                        {"layer_configs", JSON::object()},
                        {"has_updates", true},
                        {"time", wallMillis()},
                        {"user", {{"userID", "user-0001"}}}};
    return JSON{{"statsigPayload", document.dump()}}.dump();
}

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Whatever the program leaves running when it ends comes to this
        // process, where the test sees it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        for (const char* dir : {"home", "data", "config", "cache", "run"}) {
            fs::create_directory(root / dir);
            ::chmod((root / dir).c_str(), 0700);
        }
        display = fileText(requiredEnvironment("NORVALIS_XVFB_DISPLAY_FILE"));
        while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
        ASSERT_FALSE(display.empty()) << "no display from the Xvfb peer";
    }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

    fs::path support() const { return root / "data" / "velmora-norvalis"; }
    fs::path control() const { return support() / "LocalNorvalisControl"; }

    // The program's environment: a fresh data home, the peers' addresses,
    // the double as its hosted origin, the built helper (a program the test
    // names finds its own).
    std::vector<std::string> programEnvironment(const std::string& origin, const std::string& ca,
                                                const std::string& sessionBus) const {
        std::vector<std::string> out = {
            "DBUS_SESSION_BUS_ADDRESS=" + sessionBus,
            "HOME=" + (root / "home").string(),
            "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "PATH=" + (programsFirst.empty() ? std::string() : programsFirst.string() + ":") + "/usr/bin:/bin",
            "DISPLAY=" + display,
            "NORVALIS_TEST_HOSTED_ORIGIN=" + origin,
            "VEXIL_CA_CERTIFICATE=" + ca,
        };
        if (programExecutable.empty()) {
            out.push_back("NORVALIS_SYSTEM_AUDIO_HELPER=" + norvalis::support::testing::tree_path(OSTREL_PATH));
        }
        for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE", "DBUS_SYSTEM_BUS_ADDRESS",
                                 "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
        }
        out.insert(out.end(), extraEnvironment.begin(), extraEnvironment.end());
        return out;
    }
    JSON request(int sequence, const std::string& method, JSON parameters) const {
        const std::string number = std::to_string(sequence);
        return JSON{
            {"id", "req-" + std::string(8 - number.size(), '0') + number},
            {"jsonrpc", "2.0"},
            {"meta",
             {{"clientId", kClient}, {"issuedAtMillis", wallMillis()}, {"ownerEpoch", epoch}, {"sequence", sequence}}},
            {"method", method},
            {"params", std::move(parameters)}};
    }
    // One request of the companion's answered; none after 60 s.
    std::optional<JSON> call(const std::string& method, JSON parameters) {
        const JSON asking = request(++sequence, method, std::move(parameters));
        if (!companion->send(asking)) return std::nullopt;
        return companion->answerTo(asking["id"].get<std::string>(), 60s);
    }

    static JSON initialize() {
        return JSON{{"id", "req-init"},
                    {"jsonrpc", "2.0"},
                    {"method", "companion.initialize"},
                    {"params",
                     {{"client", {{"id", kClient}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
                      {"protocolVersion", 2},
                      {"requestedCapabilities", companion_contract::companion_control_v2_contract::capabilities()}}}};
    }

    // The signed-in account as the hosted service knows it: the double at
    // port 443 of a loopback address of the test's own (the feature-flag
    // bootstrap refuses an origin with a port, so this needs root: the test
    // is skipped otherwise), the account's setup enabled and configured, the
    // feature flags holding `configs`, and a request log.
    DoubleOptions hostedAccount(const JSON& configs) {
        if (::geteuid() != 0) {
            ADD_FAILURE() << "the double's port 443 needs root";
            return {};
        }
        DoubleOptions options;
        options.address = randomLoopbackAddress();
        options.preferences =
            R"({"configuredFeatureEnabled":true,"featureEnabled":true,"meetingDetectionEnabled":true,)"
            R"("recordingNotificationsEnabled":true})";
        options.bootstrap = bootstrapReply(configs);
        options.requestLog = true;
        return options;
    }
    static bool canServeAnAccount() { return ::geteuid() == 0; }

    // The double, a session bus of the test's own and the fake Vexil tool.
    void startPeers(const DoubleOptions& options = {}) {
        // The double, and the origin and authority it prints.
        std::vector<std::string> arguments{norvalis::support::testing::tree_path(HOSTED_DOUBLE_SERVER)};
        if (!options.address.empty()) arguments.insert(arguments.end(), {"--address", options.address});
        const std::pair<const char*, const std::string*> bodies[] = {{"--preferences", &options.preferences},
                                                                     {"--calendar", &options.calendar},
                                                                     {"--notes", &options.notes},
                                                                     {"--bootstrap", &options.bootstrap}};
        for (const auto& [option, body] : bodies) {
            if (body->empty()) continue;
            const fs::path file = root / ("double" + std::string(option + 1) + ".json");
            std::ofstream(file, std::ios::binary) << *body;
            arguments.insert(arguments.end(), {option, file.string()});
        }
        if (options.requestLog) arguments.insert(arguments.end(), {"--request-log", requestLogFile().string()});
        if (options.frameLog) arguments.insert(arguments.end(), {"--frame-log", frameLogFile().string()});
        if (!options.certificate.empty()) arguments.insert(arguments.end(), {"--certificate", options.certificate});
        if (!options.tlsVersions.empty()) arguments.insert(arguments.end(), {"--tls-versions", options.tlsVersions});
        server = std::make_unique<Child>(arguments, std::vector<std::string>{"PATH=/usr/bin:/bin"}, root / "server",
                                         Child::Output::read);
        const auto first = server->readLine(60s);
        ASSERT_TRUE(first.has_value()) << server->standardError();
        std::istringstream words(*first);
        std::string portWord, port, originWord, caWord;
        words >> portWord >> port >> originWord >> origin >> caWord;
        std::getline(words >> std::ws, ca);
        ASSERT_EQ(portWord + originWord + caWord, "portoriginca") << *first;

        // With a display and no session bus, the program's secret store
        // would start one for the display (and a keyring on it) that
        // outlives the program and the test.
        sessionBus =
            std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                             "--nosyslog", "--print-address=1"},
                                    std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string()},
                                    root / "session-bus", Child::Output::read);
        const auto address = sessionBus->readLine(30s);
        ASSERT_TRUE(address && !address->empty()) << sessionBus->standardError();
        sessionBusAddress = *address;

        // Signed in to the account the double accepts, the token's claims
        // under this origin.
        JSON signedIn;
        signedIn["on"]["getAuthStatus"] = JSON::array({JSON::array(
            {{{"result",
               {{"authMethod", "velmora"}, {"authToken", norvalis::ffi::testing::vexil_token(1, origin)}}}}})});
        vexil.play(JSON::array({signedIn}));
    }

    // Starts the program on the test's data home and connects as the
    // companion once it publishes a descriptor of a new owner epoch.
    void startProgramAndConnect(const std::string& files) {
        const std::string previousEpoch = epoch;
        program = std::make_unique<Child>(
            std::vector<std::string>{
                programExecutable.empty()
                    ? norvalis::support::testing::tree_path(VELMORA_NORVALIS_TEST_ORIGIN_EXECUTABLE)
                    : programExecutable.string(),
                "--vexil-cli-path", vexilCliPath.empty() ? vexil.executable() : vexilCliPath.string(), "--vexil-home",
                vexil.home(), "--vexil-launcher-pid", std::to_string(::getpid())},
            programEnvironment(origin, ca, sessionBusAddress), root / files, Child::Output::file);
        JSON descriptor;
        ASSERT_TRUE(eventually(
            [&] {
                const auto read = jsonFile(control() / "stream-descriptor.json");
                if (!read || read->value("ownerEpoch", "") == previousEpoch) return false;
                descriptor = *read;
                return true;
            },
            90s))
            << diagnostics();
        epoch = descriptor.value("ownerEpoch", "");
        ASSERT_FALSE(epoch.empty()) << descriptor.dump();
        companion = std::make_unique<CompanionConnection>(descriptor.value("endpoint", ""));
        ASSERT_TRUE(companion->connected()) << descriptor.dump();
        ASSERT_TRUE(companion->send(initialize()));
        const auto initialized = companion->answerTo("req-init", 30s);
        ASSERT_TRUE(initialized && initialized->contains("result")) << companion->transcript() << diagnostics();
    }

    // Asks for both permissions, as a companion's setup does.
    void requestPermissions() {
        for (const char* kind : {"microphone", "systemAudio"}) {
            const JSON asking = request(++sequence, "permissions.request", {{"kind", kind}});
            ASSERT_TRUE(companion->send(asking));
            const auto answer = companion->answerTo(asking["id"].get<std::string>(), 60s);
            ASSERT_TRUE(answer && answer->contains("result")) << kind << "\n"
                                                              << companion->transcript() << diagnostics();
        }
    }

    // Asks for both permissions and waits until the state offers the start
    // (the core opened, the capture service ready).
    void grantPermissionsAndAwaitStart() {
        requestPermissions();
        if (HasFatalFailure()) return;
        JSON offered;
        const bool startEnabled = eventually(
            [&] {
                const auto state = currentState();
                if (!state) return false;
                offered = (*state)["recording"];
                return offered["controls"]["start"].value("enabled", false);
            },
            90s, 500ms);
        ASSERT_TRUE(startEnabled) << offered.dump() << "\n" << diagnostics();
    }

    // Once the start is offered, starts, and answers the session once the
    // live state says recording. The start passes the consent countdown the
    // overlay presents.
    void startRecording(std::string& session) {
        grantPermissionsAndAwaitStart();
        if (HasFatalFailure()) return;

        const JSON start = request(++sequence, "recording.start", JSON::object());
        ASSERT_TRUE(companion->send(start));
        const auto recording = companion->readUntil(
            [&](const JSON& message) {
                return saysRecording(message) ||
                       (message.value("id", std::string()) == start["id"].get<std::string>() &&
                        message.contains("error"));
            },
            90s);
        ASSERT_TRUE(recording && saysRecording(*recording)) << companion->transcript() << diagnostics();
        session = sessionIn(*recording);
        if (session.empty()) {
            const auto started = companion->answerTo(start["id"].get<std::string>(), 60s);
            ASSERT_TRUE(started.has_value()) << companion->transcript();
            session = sessionIn(*started);
        }
        ASSERT_FALSE(session.empty()) << companion->transcript();
    }

    // The peers, the program, and a companion's recording started.
    void startARecording(std::string& session) {
        startPeers();
        if (HasFatalFailure()) return;
        startProgramAndConnect("program");
        if (HasFatalFailure()) return;
        startRecording(session);
    }

    // The state a "companion.getState" answers, if it answers one.
    std::optional<JSON> currentState() {
        const JSON reading = request(++sequence, "companion.getState", JSON::object());
        if (!companion->send(reading)) return std::nullopt;
        const auto answer = companion->answerTo(reading["id"].get<std::string>(), 10s);
        const JSON* state = answer ? stateIn(*answer) : nullptr;
        if (!state) return std::nullopt;
        return *state;
    }

    // Delivery goes on in the core until the service's receipt; the state
    // the program reports then counts the recording delivered.
    void expectDelivered() {
        JSON lastState;
        const bool delivered = eventually(
            [&] {
                const auto state = currentState();
                if (state) lastState = *state;
                return state && deliveredIn(*state) >= 1;
            },
            120s, 2s);
        EXPECT_TRUE(delivered) << lastState.dump() << "\n" << diagnostics();
    }

    // SIGTERM ends the program with status 0: a graceful end, within the
    // deadline after which termination is forced (and the status is 1).
    void terminateProgram() {
        companion.reset();
        program->signal(SIGTERM);
        const auto status = program->waitForExit(60s);
        ASSERT_TRUE(status.has_value()) << "the program did not end on SIGTERM\n" << diagnostics();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << diagnostics();
    }

    // Once the session bus is gone too, with the keyring it started (which
    // comes to this process as an orphan), nothing else may be left: what is
    // came from the program.
    void expectNothingLeftButTheDouble() {
        sessionBus->signal(SIGTERM);
        EXPECT_TRUE(sessionBus->waitForExit(20s).has_value());
        std::set<pid_t> left;
        eventually(
            [&] {
                left = childrenOfThisProcess();
                left.erase(server->pid());
                // Reap what came here and ended meanwhile.
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return left.empty();
            },
            10s);
        EXPECT_TRUE(left.empty()) << describeProcesses(left);
    }

    // The double acknowledged frames of both lanes of the one recording (the
    // double names sessions by its own record-stream ids).
    void expectBothLanesAcknowledged() {
        server->signal(SIGTERM);
        const auto serverStatus = server->waitForExit(30s);
        ASSERT_TRUE(serverStatus.has_value());
        EXPECT_TRUE(WIFEXITED(*serverStatus) && WEXITSTATUS(*serverStatus) == 0) << *serverStatus;
        bool bothLanes = false;
        const auto summary = server->remainingLines();
        for (const auto& line : summary) {
            std::istringstream in(line);
            std::string sessionWord, id, microphoneWord, systemWord;
            std::uint64_t microphoneFrames = 0, microphoneSamples = 0, systemFrames = 0, systemSamples = 0;
            in >> sessionWord >> id >> microphoneWord >> microphoneFrames >> microphoneSamples >> systemWord >>
                systemFrames >> systemSamples;
            if (sessionWord == "session" && microphoneFrames > 0 && systemFrames > 0) bothLanes = true;
        }
        std::string lines;
        for (const auto& line : summary) lines += line + "\n";
        EXPECT_EQ(summary.size(), 1u) << lines;
        EXPECT_TRUE(bothLanes) << lines;
    }

    fs::path requestLogFile() const { return root / "double-requests.jsonl"; }
    // The frames the double held, written once it has ended.
    fs::path frameLogFile() const { return root / "double-frames.jsonl"; }
    fs::path logFile() const { return support() / "Logs" / "velmora-norvalis.log"; }

    // The requests the double logged so far, one JSON object each.
    std::vector<JSON> doubleRequests() const {
        std::vector<JSON> requests;
        std::istringstream lines(fileText(requestLogFile()));
        for (std::string line; std::getline(lines, line);) {
            auto parsed = JSON::parse(line, nullptr, false);
            if (parsed.is_object()) requests.push_back(std::move(parsed));
        }
        return requests;
    }
    std::vector<JSON> doubleRequests(const std::string& route) const {
        std::vector<JSON> requests;
        for (auto& request : doubleRequests()) {
            if (request.value("route", "") == route) requests.push_back(std::move(request));
        }
        return requests;
    }

    // The metadata of every line of the program's log written for `event`
    // (an empty object for a line without metadata), in order.
    std::vector<JSON> logEntries(const std::string& event) const { return program_test::logEntries(logFile(), event); }
    // Whether the log holds a line for `event` whose metadata holds every
    // member of `members`.
    bool logHas(const std::string& event, const JSON& members) const {
        for (const auto& entry : logEntries(event)) {
            bool all = true;
            for (const auto& [key, value] : members.items()) all = all && entry.value(key, JSON()) == value;
            if (all) return true;
        }
        return false;
    }

    std::string diagnostics() const {
        return "--- program stderr\n" + (program ? program->standardError() : std::string()) + "--- program log\n" +
               fileText(logFile()) + "--- double stderr\n" + (server ? server->standardError() : std::string()) +
               "--- double requests\n" + fileText(requestLogFile());
    }

    static constexpr const char* kClient = "client-0001";
    norvalis::app::testing::TemporaryDirectory directory{"norvalis-e2e"};
    fs::path root{directory.path()};
    std::string display;
    std::string epoch;
    std::string origin;
    std::string ca;
    std::string sessionBusAddress;
    int sequence = 0;
    // Added to the program's environment.
    std::vector<std::string> extraEnvironment;
    // A directory the program finds the programs it starts in before the
    // system's (none: the system's alone).
    fs::path programsFirst;
    // The program to start (none: the build tree's test-origin program,
    // with the built helper).
    fs::path programExecutable;
    // The Vexil tool the program is told of (none: the fake tool's place).
    fs::path vexilCliPath;
    norvalis::ffi::testing::VexilPlace vexil;
    // Destroyed in reverse: the companion, the program, then the peers.
    std::unique_ptr<Child> server;
    std::unique_ptr<Child> sessionBus;
    std::unique_ptr<Child> program;
    std::unique_ptr<CompanionConnection> companion;
};

}  // namespace e2e
}  // namespace norvalis::app::main