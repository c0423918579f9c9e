#pragma once

// A temporary home for the fake Vexil tool run as a real app-server child:
// the child starts in it, plays the scenario written there and logs its
// start (argv, environment, pid) and every line it reads. Also small waits
// on real processes: whether a pid has ended (gone, or a zombie nobody has
// reaped yet).

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::accounts::testing_support {

class FakeVexilHome {
public:
    FakeVexilHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvalis-vexil-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~FakeVexilHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    FakeVexilHome(const FakeVexilHome&) = delete;
    FakeVexilHome& operator=(const FakeVexilHome&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // {"app_server": runs}: the n-th child plays run n, the last repeats.
    void writeRuns(const nlohmann::json& runs) const {
        std::ofstream(file("fake-vexil-scenario.json"), std::ios::trunc) << nlohmann::json{{"app_server", runs}}.dump();
    }

    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> records;
        std::ifstream in(file("fake-vexil-log.jsonl"));
        for (std::string line; std::getline(in, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded()) records.push_back(std::move(record));
        }
        return records;
    }

    std::vector<nlohmann::json> starts() const { return recordsOf("start"); }

    // The JSON messages the children read, in order.
    std::vector<nlohmann::json> messagesRead() const {
        std::vector<nlohmann::json> messages;
        for (const auto& record : recordsOf("read")) {
            messages.push_back(nlohmann::json::parse(record["line"].get<std::string>(), nullptr, false));
        }
        return messages;
    }

    std::vector<std::string> methodsRead() const {
        std::vector<std::string> methods;
        for (const auto& message : messagesRead()) {
            methods.push_back(message.is_object() ? message.value("method", std::string()) : std::string());
        }
        return methods;
    }

    // The pid a grandchild wrote to `name`.
    std::optional<pid_t> pidIn(const std::string& name) const {
        std::ifstream in(file(name));
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        return std::nullopt;
    }

private:
    std::vector<nlohmann::json> recordsOf(const std::string& event) const {
        std::vector<nlohmann::json> out;
        for (auto& record : log()) {
            if (record.value("event", std::string()) == event) out.push_back(std::move(record));
        }
        return out;
    }

    std::string path_;
};

// State and group of a process from /proc; none when it is gone.
struct ProcState {
    char state = '?';
    pid_t group = 0;
};

inline std::optional<ProcState> procState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    ProcState out;
    pid_t parent = 0;
    rest >> out.state >> parent >> out.group;
    return out;
}

inline bool hasEnded(pid_t pid) {
    const auto state = procState(pid);
    return !state || state->state == 'Z' || state->state == 'X';
}

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return norvalis::support::testing::eventually(condition, limit, std::chrono::milliseconds(10));
}

}  // namespace norvalis::app::accounts::testing_support
