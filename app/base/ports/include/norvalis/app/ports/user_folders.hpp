#pragma once

// The current user's folders.
//
//   - home: the account database's home folder of the real user id
//     (getpwuid_r), not $HOME; `homeFolder(user)` is a named user's
//     (getpwnam_r), as "~user" expands. None when the account has no entry
//     or its home is not an absolute path.
//   - data, cache and config: the XDG base folders, each the variable
//     ($XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_CONFIG_HOME) when it holds an
//     absolute path, else under the home folder (".local/share", ".cache",
//     ".config"). None only when neither is known.
//   - runtime: $XDG_RUNTIME_DIR when it is an absolute path to a directory
//     owned by the effective user id with mode 0700; otherwise none, and the
//     caller uses its own fallback.
// Every answer is an absolute path without a trailing slash ("/" stays).
//
// The production folders are `norvalis::app::linux_xdg::XdgUserFolders`
// (app/adapters/linux-xdg); tests use `norvalis::app::fakes::FakeUserFolders`.

#include <optional>
#include <string>
#include <string_view>

namespace norvalis::app::ports {

class UserFolders {
public:
    virtual ~UserFolders() = default;

    virtual std::optional<std::string> homeFolder() const = 0;
    virtual std::optional<std::string> homeFolder(std::string_view user) const = 0;
    virtual std::optional<std::string> dataFolder() const = 0;
    virtual std::optional<std::string> cacheFolder() const = 0;
    virtual std::optional<std::string> configFolder() const = 0;
    virtual std::optional<std::string> runtimeFolder() const = 0;
};

}  // namespace norvalis::app::ports
