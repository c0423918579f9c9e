// A stand-in for the Vexil command-line tool, run by the credential tests as a
// real child process. It knows three command lines:
//   app-server --listen stdio:// ...   newline-delimited JSON-RPC on stdin/stdout
//   login status ...                   the login-status probe
//   app-server --help                  the app-server support probe
//
// Its child gets no PATH and a cleared environment, so it finds everything in
// its working directory (the CLI home):
//   fake-vexil-scenario.json  what to do (below); a missing file means defaults
//   fake-vexil-log.jsonl      appended: {"event":"start","pid","argv","env","cwd","fds",
//                             "signals_blocked","signals_ignored"}
//                             and {"event":"read","line"} for every line read
//   fake-vexil-app-server-runs  how many app-server children started so far
//
// Scenario:
//   {"app_server": [run, ...],   the n-th app-server child plays run n (the last repeats)
//    "login_status": [action, ...], "probe": [action, ...]}
//   run: {"start": [action, ...],                       before reading anything
//         "on": {"<method>": [[action, ...], ...]},     the k-th request of that method plays list k
//         "eof": [action, ...]}                         when stdin ends (then exit 0)
//   Without a script, "initialize" is answered with a small result and
//   everything else gets no answer.
// Actions (one object each):
//   {"result": v [, "pad_to": n]}  answer the current request (n: the line's length, line feed included)
//   {"error": v}                   error answer to the current request
//   {"line": v [, "pad_to": n]}    any JSON value as one line
//   {"raw": "text" [, "stream": "stderr"]}  bytes exactly as given
//   {"raw_hex": "ff0a" [, "stream": "stderr"]}  bytes given in hexadecimal (not UTF-8)
//   {"repeat": "text", "count": n [, "stream": "stderr"]}  the text n times (floods),
//        written in pieces of at most 1 MiB
//   {"notify": n}                  n notifications
//   {"sleep_ms": n}   {"hang": true}   {"close_stdout": true}   {"close_stdin": true}
//   {"wait_for_file": "file"}  wait (at most 30 s) until the file exists in the home
//   {"exit": n [, "linger_ms": m]}   {"signal": n [, "linger_ms": m]}
//        linger: a grandchild keeps stdout open until m ms after this process
//        has ended, so that the reader sees the end of output only after the exit
//   {"grandchild": "file" [, "leave_group": true]}  a grandchild that sleeps forever;
//        its pid goes to the file; with leave_group it starts a session of its own
//        first (still a descendant, no longer in this process's group)
//   {"ignore_signal": n}  ignore signal n from now on (a child that outlives SIGTERM)
//   {"replace_self": true}  replace the executable file with a copy of itself

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

const char* const kScenario = "fake-vexil-scenario.json";
const char* const kLog = "fake-vexil-log.jsonl";
const char* const kRuns = "fake-vexil-app-server-runs";

std::string g_program;

[[noreturn]] void quit(int status) { _exit(status); }

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void log_record(const json& record) {
    const int fd = ::open(kLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    ::close(fd);
}

json read_scenario() {
    std::ifstream in(kScenario);
    if (!in) return json::object();
    return json::parse(in);
}

int next_run_index() {
    int runs = 0;
    {
        std::ifstream in(kRuns);
        if (in) in >> runs;
    }
    std::ofstream(kRuns, std::ios::trunc) << runs + 1;
    return runs;
}

// The value's compact line, padded through a "padding" member so that the
// line (line feed included) is exactly `pad_to` bytes long.
std::string line_of(json value, const json& action) {
    if (!action.contains("pad_to")) return value.dump() + "\n";
    const auto target = action["pad_to"].get<std::size_t>();
    value["padding"] = "";
    const std::size_t base = value.dump().size() + 1;
    if (base > target) {
        std::fprintf(stderr, "fake-vexil: pad_to %zu is too short\n", target);
        quit(70);
    }
    value["padding"] = std::string(target - base, 'x');
    return value.dump() + "\n";
}

void linger_then(int status_or_signal, bool is_signal, int linger_ms) {
    if (linger_ms > 0) {
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Keeps stdout open until the parent has ended, then a little longer.
            while (::getppid() == parent) ::usleep(1000);
            ::usleep(static_cast<useconds_t>(linger_ms) * 1000);
            quit(0);
        }
        ::close(STDOUT_FILENO);
    }
    if (is_signal) {
        ::signal(status_or_signal, SIG_DFL);
        ::kill(::getpid(), status_or_signal);
        for (;;) ::pause();
    }
    quit(status_or_signal);
}

void replace_self() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string replacement = g_program + ".replacement";
    {
        std::ofstream out(replacement, std::ios::binary | std::ios::trunc);
        out << content.str();
    }
    ::chmod(replacement.c_str(), 0755);
    if (::rename(replacement.c_str(), g_program.c_str()) != 0) quit(71);
}

void run_actions(const json& actions, const json* request_id) {
    for (const auto& action : actions) {
        if (action.contains("result") || action.contains("error")) {
            json answer = json::object();
            answer["jsonrpc"] = "2.0";
            answer["id"] = request_id != nullptr ? *request_id : json();
            if (action.contains("result")) {
                answer["result"] = action["result"];
            } else {
                answer["error"] = action["error"];
            }
            write_all(STDOUT_FILENO, line_of(answer, action));
        } else if (action.contains("line")) {
            write_all(STDOUT_FILENO, line_of(action["line"], action));
        } else if (action.contains("raw")) {
            const bool to_stderr = action.value("stream", "stdout") == "stderr";
            write_all(to_stderr ? STDERR_FILENO : STDOUT_FILENO, action["raw"].get<std::string>());
        } else if (action.contains("raw_hex")) {
            const bool to_stderr = action.value("stream", "stdout") == "stderr";
            const std::string hex = action["raw_hex"].get<std::string>();
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
            write_all(to_stderr ? STDERR_FILENO : STDOUT_FILENO, bytes);
        } else if (action.contains("repeat")) {
            const bool to_stderr = action.value("stream", "stdout") == "stderr";
            const std::string unit = action["repeat"].get<std::string>();
            std::size_t left = action.value("count", std::size_t{0});
            const std::size_t per_piece = unit.empty() ? 1 : std::max<std::size_t>(1, (1u << 20) / unit.size());
            while (left > 0) {
                const std::size_t now = std::min(left, per_piece);
                std::string piece;
                piece.reserve(now * unit.size());
                for (std::size_t i = 0; i < now; ++i) piece += unit;
                write_all(to_stderr ? STDERR_FILENO : STDOUT_FILENO, piece);
                left -= now;
            }
        } else if (action.contains("ignore_signal")) {
            ::signal(action["ignore_signal"].get<int>(), SIG_IGN);
        } else if (action.contains("notify")) {
            for (int i = 0; i < action["notify"].get<int>(); ++i) {
                write_all(STDOUT_FILENO, "{\"jsonrpc\":\"2.0\",\"method\":\"fake/progress\",\"params\":{\"step\":" +
                                             std::to_string(i) + "}}\n");
            }
        } else if (action.contains("sleep_ms")) {
            ::usleep(action["sleep_ms"].get<useconds_t>() * 1000);
        } else if (action.contains("wait_for_file")) {
            const std::string file = action["wait_for_file"].get<std::string>();
            for (int i = 0; i < 30000 && ::access(file.c_str(), F_OK) != 0; ++i) ::usleep(1000);
        } else if (action.contains("hang")) {
            for (;;) ::pause();
        } else if (action.contains("close_stdout")) {
            ::close(STDOUT_FILENO);
        } else if (action.contains("close_stdin")) {
            ::close(STDIN_FILENO);
        } else if (action.contains("exit")) {
            linger_then(action["exit"].get<int>(), false, action.value("linger_ms", 0));
        } else if (action.contains("signal")) {
            linger_then(action["signal"].get<int>(), true, action.value("linger_ms", 0));
        } else if (action.contains("grandchild")) {
            const pid_t child = ::fork();
            if (child == 0) {
                if (action.value("leave_group", false)) ::setsid();
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                for (;;) ::pause();
            }
            std::ofstream(action["grandchild"].get<std::string>(), std::ios::trunc) << child;
        } else if (action.contains("replace_self")) {
            replace_self();
        } else {
            std::fprintf(stderr, "fake-vexil: unknown action %s\n", action.dump().c_str());
            quit(70);
        }
    }
}

void app_server(const json& scenario) {
    const int index = next_run_index();
    json run = json::object();
    if (scenario.contains("app_server") && !scenario["app_server"].empty()) {
        const auto& runs = scenario["app_server"];
        run = runs[std::min<std::size_t>(static_cast<std::size_t>(index), runs.size() - 1)];
    }
    if (run.contains("start")) run_actions(run["start"], nullptr);

    std::map<std::string, std::size_t> seen;
    std::string pending;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            log_record({{"event", "read"}, {"line", line}});
            const json request = json::parse(line, nullptr, false);
            if (request.is_discarded() || !request.is_object() || !request.contains("method")) continue;
            const std::string method = request["method"].get<std::string>();
            const json id = request.value("id", json());
            const std::size_t occurrence = seen[method]++;
            const json* script = nullptr;
            if (run.contains("on") && run["on"].contains(method)) {
                const auto& lists = run["on"][method];
                if (occurrence < lists.size()) script = &lists[occurrence];
            }
            if (script != nullptr) {
                run_actions(*script, &id);
            } else if (method == "initialize") {
                json answer = json::object();
                answer["result"] = json{{"userAgent", "fake-vexil/1.0"}};
                run_actions(json::array({answer}), &id);
            }
        }
    }
    if (run.contains("eof")) run_actions(run["eof"], nullptr);
    quit(0);
}

}  // namespace

// The descriptors this process started with (the directory listing's own left out).
json open_descriptors() {
    json fds = json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

// "SigBlk" and "SigIgn" of /proc/self/status: the blocked and ignored signal sets.
std::string status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            const auto value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    }
    return "";
}

int main(int argc, char** argv) {
    json fds = open_descriptors();
    std::sort(fds.begin(), fds.end());
    g_program = argv[0];
    std::vector<std::string> arguments(argv, argv + argc);
    json environment = json::array();
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    log_record({{"event", "start"},
                {"pid", ::getpid()},
                {"argv", arguments},
                {"env", environment},
                {"cwd", cwd},
                {"fds", fds},
                {"signals_blocked", status_field("SigBlk")},
                {"signals_ignored", status_field("SigIgn")}});

    const json scenario = read_scenario();
    if (argc >= 3 && arguments[1] == "app-server" && arguments[2] == "--help") {
        run_actions(scenario.value("probe", json::array()), nullptr);
        quit(0);
    }
    if (argc >= 2 && arguments[1] == "app-server") app_server(scenario);
    if (argc >= 3 && arguments[1] == "login" && arguments[2] == "status") {
        run_actions(scenario.value("login_status", json::array()), nullptr);
        quit(0);
    }
    std::fprintf(stderr, "fake-vexil: unknown command line\n");
    quit(64);
}
