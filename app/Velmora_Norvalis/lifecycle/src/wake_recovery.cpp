/*
 * Keeps the executor, workspace and network path it is given but subscribes to none of them:
 * start() and stop() do nothing, watchesNetworkPath() is false and the wake callback is not
 * stored.
 */
#include "norvalis/app/lifecycle/wake_recovery.hpp"

namespace norvalis::app {

struct UploadWakeRecovery::State {};

UploadWakeRecovery::UploadWakeRecovery(rt::asio::any_io_executor main, std::shared_ptr<ports::Workspace> workspace,
                                       std::shared_ptr<ports::NetworkPathSource> networkPath, WakeUploads)
    : main_(std::move(main)), workspace_(std::move(workspace)), networkPath_(std::move(networkPath)) {}

UploadWakeRecovery::~UploadWakeRecovery() = default;

void UploadWakeRecovery::start() {}
void UploadWakeRecovery::stop() {}
bool UploadWakeRecovery::watchesNetworkPath() const noexcept { return false; }

}  // namespace norvalis::app
