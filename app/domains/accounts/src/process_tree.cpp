#include "process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <set>
#include <string>
#include <string_view>

namespace norvalis::app::accounts::process_tree {
namespace {

constexpr std::size_t kMaximumChildren = 16384;

// The whole of a small /proc file; none when it cannot be opened.
std::optional<std::string> readProcFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        while (start < text.size() && text[start] == ' ') ++start;
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

void addChildrenFromFile(const std::string& content, std::vector<pid_t>& children) {
    for (const auto field : fields(content)) {
        std::string_view trimmed = field;
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
        if (auto pid = number<pid_t>(trimmed)) children.push_back(*pid);
        if (children.size() >= kMaximumChildren) return;
    }
}

bool isNumeric(const char* name) {
    if (*name == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return children;
    bool haveChildrenFiles = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isNumeric(entry->d_name)) continue;
        if (auto content = readProcFile(tasks + "/" + entry->d_name + "/children")) {
            haveChildrenFiles = true;
            addChildrenFromFile(*content, children);
            if (children.size() >= kMaximumChildren) break;
        }
    }
    ::closedir(dir);
    if (haveChildrenFiles) return children;

    // A kernel without the children files: every process naming it as parent.
    DIR* all = ::opendir("/proc");
    if (all == nullptr) return children;
    while (const dirent* entry = ::readdir(all)) {
        if (!isNumeric(entry->d_name)) continue;
        const auto candidate = number<pid_t>(entry->d_name);
        if (!candidate) continue;
        const auto record = readProcessRecord(*candidate);
        if (record && record->parent == pid) children.push_back(*candidate);
        if (children.size() >= kMaximumChildren) break;
    }
    ::closedir(all);
    return children;
}

}  // namespace

std::optional<ProcessRecord> readProcessRecord(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto content = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (!content) return std::nullopt;
    // The command name in parentheses may hold anything; the fields after
    // the last ")" start with the state (field 3).
    const std::size_t close = content->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto rest = fields(std::string_view(*content).substr(close + 1));
    // Fields 3 to 22 are rest[0] to rest[19].
    if (rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    const auto parent = number<pid_t>(rest[1]);
    const auto group = number<pid_t>(rest[2]);
    const auto ticks = number<std::uint64_t>(rest[19]);
    if (!parent || !group || !ticks) return std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t hz = perSecond > 0 ? static_cast<std::uint64_t>(perSecond) : 100;
    ProcessRecord record;
    record.identity = ProcessIdentity{pid, *ticks / hz, (*ticks % hz) * 1000000 / hz};
    record.parent = *parent;
    record.group = *group;
    record.state = rest[0][0];
    return record;
}

bool stillMatches(const ProcessIdentity& identity) {
    const auto record = readProcessRecord(identity.pid);
    return record && record->identity == identity;
}

std::vector<ProcessIdentity> descendants(pid_t root) {
    std::vector<ProcessIdentity> found;
    if (root < 2) return found;
    std::set<pid_t> seen{root};
    std::deque<pid_t> queue{root};
    while (!queue.empty()) {
        const pid_t pid = queue.front();
        queue.pop_front();
        for (const pid_t child : childrenOf(pid)) {
            if (child <= 1 || !seen.insert(child).second) continue;
            const auto record = readProcessRecord(child);
            if (!record) continue;
            found.push_back(record->identity);
            queue.push_back(child);
        }
    }
    return {found.rbegin(), found.rend()};
}

bool signalOwnedGroup(const std::optional<OwnedProcessGroup>& group, const std::vector<ProcessIdentity>& descendants,
                      int signal) {
    if (!group || group->id < 2 || group->id == ::getpgrp()) return false;
    std::vector<ProcessIdentity> candidates{group->leader};
    candidates.insert(candidates.end(), descendants.begin(), descendants.end());
    for (const auto& candidate : candidates) {
        const auto record = readProcessRecord(candidate.pid);
        if (record && record->identity == candidate && record->group == group->id) {
            return ::kill(-group->id, signal) == 0;
        }
    }
    return false;
}

void signalDescendants(const std::vector<ProcessIdentity>& descendants, int signal) {
    for (const auto& descendant : descendants) {
        if (stillMatches(descendant)) ::kill(descendant.pid, signal);
    }
}

}  // namespace norvalis::app::accounts::process_tree
