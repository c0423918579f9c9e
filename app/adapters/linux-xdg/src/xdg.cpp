#include "norvalis/app/linux_xdg/xdg.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace norvalis::app::linux_xdg {
namespace {

// The path without trailing slashes ("/" stays); none unless absolute.
std::optional<std::string> absoluteFolder(std::string path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The home folder of an account entry, looked up by `lookup` with a buffer
// that grows while the call answers ERANGE.
template <class Lookup>
std::optional<std::string> accountHome(Lookup lookup) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    while (true) {
        passwd entry{};
        passwd* found = nullptr;
        const int status = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        return absoluteFolder(found->pw_dir);
    }
}

// The folder with the symbolic links on the way to it resolved: a home or a
// base folder that links to another disk is an ordinary set-up, and what the
// application keeps below it is then reached from its real place, where no
// link is followed. A tail that does not exist yet stays as written; a path
// that cannot be resolved for another reason stays as it is.
std::string resolvedFolder(const std::string& path) {
    std::string existing = path;
    std::string tail;
    while (true) {
        if (char* real = ::realpath(existing.c_str(), nullptr)) {
            std::string resolved(real);
            std::free(real);
            return tail.empty() ? resolved : (resolved == "/" ? std::string() : resolved) + tail;
        }
        if (errno != ENOENT || existing == "/") return path;
        const std::size_t slash = existing.rfind('/');
        tail = existing.substr(slash) + tail;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
}

}  // namespace

ports::EnvironmentMap PosixProcessEnvironment::snapshot() const {
    ports::EnvironmentMap variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return variables;
}

std::int32_t PosixProcessEnvironment::set(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1);
}

XdgUserFolders::XdgUserFolders(ports::EnvironmentMap environment) : environment_(std::move(environment)) {}

std::optional<std::string> XdgUserFolders::homeFolder() const {
    const uid_t uid = ::getuid();
    return accountHome([uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buffer, size, found);
    });
}

std::optional<std::string> XdgUserFolders::homeFolder(std::string_view user) const {
    const std::string name(user);
    if (name.empty()) return std::nullopt;
    return accountHome([&name](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::optional<std::string> XdgUserFolders::baseFolder(const char* variable, std::string_view underHome) const {
    if (const auto found = environment_.find(variable); found != environment_.end()) {
        if (auto folder = absoluteFolder(found->second)) return resolvedFolder(*folder);
    }
    auto home = homeFolder();
    if (!home) return std::nullopt;
    if (*home != "/") home->push_back('/');
    home->append(underHome);
    return resolvedFolder(*home);
}

std::optional<std::string> XdgUserFolders::dataFolder() const { return baseFolder("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> XdgUserFolders::cacheFolder() const { return baseFolder("XDG_CACHE_HOME", ".cache"); }
std::optional<std::string> XdgUserFolders::configFolder() const { return baseFolder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> XdgUserFolders::runtimeFolder() const {
    const auto found = environment_.find("XDG_RUNTIME_DIR");
    if (found == environment_.end()) return std::nullopt;
    auto folder = absoluteFolder(found->second);
    if (!folder) return std::nullopt;
    struct stat info {};
    // The folder itself, not what a link there points to.
    if (::lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != 0700) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace norvalis::app::linux_xdg
