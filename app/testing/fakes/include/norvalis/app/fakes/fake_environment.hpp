#pragma once

// Fakes of `norvalis::app::ports::ProcessEnvironment` and `norvalis::app::ports::UserFolders`.
//
// `FakeProcessEnvironment` holds a map that `snapshot` copies. Every `set`
// call is recorded in order; it answers the next scripted status (0 when
// none is left) and changes the map only when that status is 0.
//
// `FakeUserFolders` answers what the test put in its members; a named
// user's home folder comes from `users`.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_folders.hpp"

namespace norvalis::app::fakes {

class FakeProcessEnvironment final : public ports::ProcessEnvironment {
public:
    struct SetCall {
        std::string name;
        std::string value;
        friend bool operator==(const SetCall&, const SetCall&) = default;
    };

    FakeProcessEnvironment() = default;
    explicit FakeProcessEnvironment(ports::EnvironmentMap variables) : variables_(std::move(variables)) {}

    ports::EnvironmentMap snapshot() const override;
    std::int32_t set(const std::string& name, const std::string& value) override;

    // The statuses the next `set` calls answer, in order.
    void scriptStatuses(std::vector<std::int32_t> statuses);
    std::vector<SetCall> setCalls() const;

private:
    mutable std::mutex mutex_;
    ports::EnvironmentMap variables_;
    std::deque<std::int32_t> statuses_;
    std::vector<SetCall> calls_;
};

class FakeUserFolders final : public ports::UserFolders {
public:
    std::optional<std::string> home;
    std::map<std::string, std::string, std::less<>> users;
    std::optional<std::string> data;
    std::optional<std::string> cache;
    std::optional<std::string> config;
    std::optional<std::string> runtime;

    std::optional<std::string> homeFolder() const override { return home; }
    std::optional<std::string> homeFolder(std::string_view user) const override;
    std::optional<std::string> dataFolder() const override { return data; }
    std::optional<std::string> cacheFolder() const override { return cache; }
    std::optional<std::string> configFolder() const override { return config; }
    std::optional<std::string> runtimeFolder() const override { return runtime; }
};

}  // namespace norvalis::app::fakes
