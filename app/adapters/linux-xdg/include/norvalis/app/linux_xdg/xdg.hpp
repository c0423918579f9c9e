#pragma once

// The Linux process environment and the user's XDG folders.
//
// `PosixProcessEnvironment`: `snapshot` copies `environ` (an entry without
// "=" is skipped; of a repeated name the first counts, as getenv finds it);
// `set` is setenv with overwrite, answering its status (0 or -1).
//
// `XdgUserFolders` answers from an environment snapshot taken at
// construction, so a later change of the environment does not move the
// folders. Home folders come from the account database (getpwuid_r of the
// real user id, getpwnam_r for a named user). The data, cache and
// configuration folders are answered with the symbolic links on the way to
// them resolved (a home or base folder linked to another disk is an ordinary
// set-up; the application's own folders below them never follow a link),
// the part that does not exist yet as written.

#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_folders.hpp"

namespace norvalis::app::linux_xdg {

class PosixProcessEnvironment final : public ports::ProcessEnvironment {
public:
    ports::EnvironmentMap snapshot() const override;
    std::int32_t set(const std::string& name, const std::string& value) override;
};

class XdgUserFolders final : public ports::UserFolders {
public:
    explicit XdgUserFolders(ports::EnvironmentMap environment);

    std::optional<std::string> homeFolder() const override;
    std::optional<std::string> homeFolder(std::string_view user) const override;
    std::optional<std::string> dataFolder() const override;
    std::optional<std::string> cacheFolder() const override;
    std::optional<std::string> configFolder() const override;
    std::optional<std::string> runtimeFolder() const override;

private:
    std::optional<std::string> baseFolder(const char* variable, std::string_view underHome) const;

    ports::EnvironmentMap environment_;
};

}  // namespace norvalis::app::linux_xdg
