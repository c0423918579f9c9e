/*
 * Works out which application a Linux process belongs to, when it started and whether it has
 * ended. A raw name comes from the Flatpak info file, else the cgroup path, else the executable
 * link, and a table turns known Linux names into one identifier per application. A reader object
 * holds a pidfd together with the start ticks taken at opening. The pidfd stays tied to one
 * process, while the /proc lookups go by pid number, so a snapshot asks the pidfd again after
 * reading before it reports a running application.
 */
#include "norvalis/app/linux_proc/proc_application_metadata.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace norvalis::app::linux_proc {

namespace {

// One lookup row, read from left to right. Several names may lead to the same identifier; the
// views point at string literals, which live as long as the program.
struct IdentityRow {
    std::string_view identity;
    std::string_view applicationIdentifier;
};

// Linux names of the meeting applications and their identifiers.
constexpr std::array<IdentityRow, 21> identityTable{{
    {"zoom", "us.zoom.xos"},
    {"ZoomLauncher", "us.zoom.xos"},
    {"us.zoom.Zoom", "us.zoom.xos"},
    {"teams", "com.microsoft.teams"},
    {"teams-for-linux", "com.microsoft.teams"},
    {"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"com.google.Chrome", "com.google.Chrome"},
    {"msedge", "com.microsoft.edgemac"},
    {"com.microsoft.Edge", "com.microsoft.edgemac"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"org.mozilla.firefox", "org.mozilla.firefox"},
    {"brave", "com.brave.Browser"},
    {"com.brave.Browser", "com.brave.Browser"},
    {"CiscoCollabHost", "Cisco-Systems.Spark"},
    {"webex", "Cisco-Systems.Spark"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"com.slack.Slack", "com.tinyspeck.slackmacgap"},
}};

// Reads at most limit bytes and cuts off the rest. Files under /proc report a size of zero, so the
// buffer is allocated up front and then shrunk to the count that was really read. A file that
// can't be opened gives nullopt, an empty one gives an empty string.
std::optional<std::string> readFile(const std::string& path, std::size_t limit = 1 << 16) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), std::streamsize(limit));
    text.resize(std::size_t(in.gcount()));
    return text;
}

std::string procPath(pid_t pid, std::string_view leaf) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The part of the stat line after the command name, which may itself hold
// blanks and parentheses.
std::optional<std::uint64_t> startTicksOf(pid_t pid) {
    const auto stat = readFile(procPath(pid, "stat"));
    if (!stat) return std::nullopt;
    // The last parenthesis ends the command name: in "7 (a) b) S 1" a search from the front would
    // stop inside the name and shift the fields after it.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Fields from 3 (state) on; the start time is field 22.
    for (int index = 3; index <= 22; ++index) {
        // Twenty reads, for fields 3 to 22, leave the start time in field; a line that ends early
        // gives nullopt.
        if (!(fields >> field)) return std::nullopt;
    }
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    // The whole field must be digits, so a partly numeric one is refused rather than cut short.
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

std::optional<std::int64_t> bootTimeSeconds() {
    // The btime line stands after the per-CPU and interrupt lines, which grow with the machine,
    // hence the larger limit of 1 MiB.
    const auto stat = readFile("/proc/stat", 1 << 20);
    if (!stat) return std::nullopt;
    std::istringstream lines(*stat);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("btime ")) {
            std::int64_t seconds = 0;
            // Skips the six characters of "btime " so that parsing starts at the first digit.
            const char* begin = line.data() + 6;
            const auto [end, error] = std::from_chars(begin, line.data() + line.size(), seconds);
            if (error == std::errc()) return seconds;
        }
    }
    return std::nullopt;
}

// Adds the process's ticks since boot to the boot time. The result is nullopt if either reading is
// missing or the tick rate is unknown.
std::optional<std::chrono::system_clock::time_point> launchDateOf(std::optional<std::uint64_t> ticks) {
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const auto boot = bootTimeSeconds();
    if (!ticks || !boot || ticksPerSecond <= 0) return std::nullopt;
    // Multiplying before dividing keeps the fraction of a second: at 100 ticks per second, 12345
    // ticks become 123,450,000,000 ns, or 123.45 s after boot.
    const auto sinceBoot = std::chrono::nanoseconds(std::int64_t(*ticks) * 1'000'000'000 / ticksPerSecond);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(*boot) + sinceBoot));
}

// Undoes the \xNN escapes of systemd unit names: "teams\x2dfor" becomes "teams-for". A backslash
// that doesn't start a full escape with two hex digits is copied as it stands.
std::string unescapeUnit(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            unsigned value = 0;
            const auto [end, error] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
            if (error == std::errc() && end == text.data() + i + 4) {
                out.push_back(char(value));
                // Three here and one from the loop step over the four characters of the escape.
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// The comparison is exact and case-sensitive: "zoom" becomes "us.zoom.xos", while "Zoom" is not in
// the table and comes back unchanged.
std::string mapApplicationIdentity(std::string_view identity) {
    for (const IdentityRow& row : identityTable) {
        if (!row.identity.empty() && row.identity == identity) return std::string(row.applicationIdentifier);
    }
    return std::string(identity);
}

// Takes the name from the [Application] section alone, since a [Runtime] section has a name= line
// too, which names the runtime. An empty name is passed over.
std::optional<std::string> flatpakIdentity(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    bool inApplication = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("[")) {
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name=") && line.size() > 5) {
            return line.substr(5);
        }
    }
    return std::nullopt;
}

// Looks through the parts of each cgroup path for systemd units named "app-...". A later match
// replaces an earlier one, so the innermost unit of a path wins. Example:
// "app-gnome-org.mozilla.firefox-1234.scope" loses "app-" and ".scope", then "-1234", then
// "gnome-", which leaves "org.mozilla.firefox".
std::optional<std::string> appScopeIdentity(std::string_view cgroupText) {
    std::optional<std::string> found;
    std::istringstream lines{std::string(cgroupText)};
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.rfind(':');
        std::string_view path(line);
        // A cgroup line reads "0::/path"; what follows the last colon is the path.
        if (colon != std::string::npos) path.remove_prefix(colon + 1);
        std::size_t start = 0;
        while (start < path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) slash = path.size();
            std::string_view unit = path.substr(start, slash - start);
            start = slash + 1;
            if (!unit.starts_with("app-")) continue;
            std::string_view name = unit.substr(4);
            if (name.ends_with(".scope")) {
                name.remove_suffix(6);
                // A scope name ends in "-" and a number. Without that dash it doesn't have the
                // expected form and is skipped.
                const auto dash = name.rfind('-');
                if (dash == std::string_view::npos) continue;
                name = name.substr(0, dash);
            } else if (name.ends_with(".service")) {
                name.remove_suffix(8);
                // The instance after "@" is dropped, so "slack@8f2a" gives "slack"; a service
                // without one keeps its name.
                if (const auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
            } else {
                continue;
            }
            // A launcher prefix ("gnome-", "flatpak-") goes before a
            // reverse-domain id.
            if (const auto dash = name.find('-'); dash != std::string_view::npos &&
                                                  name.find('.', dash) != std::string_view::npos &&
                                                  name.substr(0, dash).find('.') == std::string_view::npos) {
                name = name.substr(dash + 1);
            }
            // Unescaping has to come last: an escaped dash belongs to the name and must not be
            // taken for a separator by the splits above.
            if (!name.empty()) found = unescapeUnit(name);
        }
    }
    return found;
}

std::optional<std::string> executablePath(pid_t pid) {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink(procPath(pid, "exe").c_str(), buffer.data(), buffer.size());
    // readlink adds no terminating zero and cuts a long target silently, so a result that fills
    // the buffer may be incomplete and is refused.
    if (length <= 0 || std::size_t(length) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), std::size_t(length));
    // An absolute path also assures callers that a search for the last slash finds one.
    if (!path.starts_with("/")) return std::nullopt;
    return path;
}

// Tries the sources from the most to the least specific and falls through when one is absent or
// names nothing. The result has not yet gone through the identity table.
std::optional<std::string> rawApplicationIdentity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // The root link shows the file system as the process sees it, so the info file is found inside
    // the sandbox and not on the host.
    if (const auto info = readFile(procPath(pid, "root/.flatpak-info"))) {
        if (auto id = flatpakIdentity(*info)) return id;
    }
    if (const auto cgroup = readFile(procPath(pid, "cgroup"))) {
        if (auto id = appScopeIdentity(*cgroup)) return id;
    }
    if (auto path = executablePath(pid)) {
        // A replaced executable reads "/path/name (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        if (path->ends_with(deleted)) path->resize(path->size() - deleted.size());
        const auto slash = path->rfind('/');
        std::string name = path->substr(slash + 1);
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

std::optional<std::string> applicationIdentity(pid_t pid) {
    auto raw = rawApplicationIdentity(pid);
    if (!raw) return std::nullopt;
    return mapApplicationIdentity(*raw);
}

std::optional<std::chrono::system_clock::time_point> processStartTime(pid_t pid) {
    return launchDateOf(startTicksOf(pid));
}

// Returns null for a pid that is not positive or can't be opened, for example because the process
// is gone. Missing start ticks don't make it fail; the reader then has no launch date.
std::shared_ptr<ProcApplicationMetadata> ProcApplicationMetadata::open(pid_t pid) {
    if (pid <= 0) return nullptr;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return nullptr;
    // Read after the pidfd is held: the start time then belongs to the
    // process the pidfd refers to, unless it has already ended.
    auto ticks = startTicksOf(pid);
    return std::shared_ptr<ProcApplicationMetadata>(new ProcApplicationMetadata(pid, pidfd, ticks));
}

ProcApplicationMetadata::ProcApplicationMetadata(pid_t pid, int pidfd, std::optional<std::uint64_t> startTicks)
    : pid_(pid), pidfd_(pidfd), startTicks_(startTicks) {}

// The object owns the pidfd handed to its constructor.
ProcApplicationMetadata::~ProcApplicationMetadata() { ::close(pidfd_); }

bool ProcApplicationMetadata::isTerminated() {
    // A pidfd becomes readable when its process ends, even before the parent has reaped it. The
    // zero timeout makes this a query that doesn't wait.
    pollfd entry{pidfd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    return ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Checks for the end before and after the /proc reads. A pid number can't pass to another process
// while its owner still runs, so if the last check finds the process alive, the identity read by
// number was its own.
ports::MeetingApplicationMetadataSnapshot ProcApplicationMetadata::snapshot() {
    if (isTerminated()) return ports::MeetingApplicationTerminated{};
    auto identity = applicationIdentity(pid_);
    if (!identity)
        return isTerminated() ? ports::MeetingApplicationMetadataSnapshot(ports::MeetingApplicationTerminated{})
                              : ports::MeetingApplicationUnavailable{};
    ports::MeetingDetectionApplication application{pid_, std::move(*identity), std::nullopt, launchDateOf(startTicks_)};
    if (isTerminated()) return ports::MeetingApplicationTerminated{};
    return ports::MeetingApplicationRunning{std::move(application)};
}

// Two readers match when pid and start ticks agree, because the pid alone may have been reused.
// Unknown ticks on both sides compare equal but prove nothing, so they count as a match just for
// the very same object. A null or foreign reading gives false.
bool ProcApplicationMetadata::isSameApplication(const ports::MeetingApplicationMetadataReading* other) const {
    const auto* proc = dynamic_cast<const ProcApplicationMetadata*>(other);
    if (!proc) return false;
    return proc == this || (proc->pid_ == pid_ && proc->startTicks_ == startTicks_ && startTicks_.has_value());
}

}  // namespace norvalis::app::linux_proc
