/*
 * Serves environment variables and users' home folders from maps, and lets a test script the
 * status that each set call returns.
 */
#include "norvalis/app/fakes/fake_environment.hpp"

namespace norvalis::app::fakes {

ports::EnvironmentMap FakeProcessEnvironment::snapshot() const {
    std::lock_guard lock(mutex_);
    return variables_;
}

std::int32_t FakeProcessEnvironment::set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    // Logged before the status is known, so failed calls are listed too.
    calls_.push_back({name, value});
    std::int32_t status = 0;
    if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.pop_front();
    }
    // Only status 0 stores the value. With 5 scripted, the first set returns 5 and changes
    // nothing; the next finds the script used up, returns 0 and stores.
    if (status == 0) variables_[name] = value;
    return status;
}

void FakeProcessEnvironment::scriptStatuses(std::vector<std::int32_t> statuses) {
    std::lock_guard lock(mutex_);
    statuses_.assign(statuses.begin(), statuses.end());
}

std::vector<FakeProcessEnvironment::SetCall> FakeProcessEnvironment::setCalls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::string> FakeUserFolders::homeFolder(std::string_view user) const {
    if (const auto found = users.find(user); found != users.end()) return found->second;
    return std::nullopt;
}

}  // namespace norvalis::app::fakes
