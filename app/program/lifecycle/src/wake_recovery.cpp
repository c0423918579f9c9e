#include "norvalis/app/lifecycle/wake_recovery.hpp"

#include <cassert>
#include <optional>
#include <utility>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::lifecycle {

// Handlers reach the state through a weak pointer and test `running`: the
// sources may still deliver a report posted before the watch ended.
struct UploadWakeRecovery::State {
    WakeUploads wakeUploads;
    bool running = false;
    std::optional<ports::Workspace::Token> wakeToken;
    std::unique_ptr<ports::NetworkPathWatch> pathWatch;
    // The last usability the path source reported; none before its first.
    std::optional<bool> pathUsable;

    void wake() const {
        if (running && wakeUploads) wakeUploads();
    }

    void pathReported(bool usable) {
        if (!running) return;
        const bool returned = usable && pathUsable == false;
        pathUsable = usable;
        if (returned) wake();
    }
};

UploadWakeRecovery::UploadWakeRecovery(runtime::asio::any_io_executor main, std::shared_ptr<ports::Workspace> workspace,
                                       std::shared_ptr<ports::NetworkPathSource> networkPath, WakeUploads wakeUploads)
    : main_(std::move(main)),
      workspace_(std::move(workspace)),
      networkPath_(std::move(networkPath)),
      state_(std::make_shared<State>()) {
    state_->wakeUploads = std::move(wakeUploads);
}

UploadWakeRecovery::~UploadWakeRecovery() { stop(); }

void UploadWakeRecovery::start() {
    assert(runtime::onMainExecutor());
    if (state_->running) return;
    state_->running = true;
    state_->pathUsable.reset();
    const std::weak_ptr<State> weak = state_;
    if (workspace_) {
        state_->wakeToken = workspace_->addObserver(ports::WorkspaceNotification::systemDidWake, main_, [weak] {
            if (auto state = weak.lock()) state->wake();
        });
    }
    if (networkPath_) {
        state_->pathWatch = networkPath_->start(main_, [weak](bool usable) {
            if (auto state = weak.lock()) state->pathReported(usable);
        });
    }
}

void UploadWakeRecovery::stop() {
    assert(runtime::onMainExecutor());
    if (!state_->running) return;
    state_->running = false;
    if (state_->wakeToken) {
        assert(workspace_);
        workspace_->removeObserver(*state_->wakeToken);
        state_->wakeToken.reset();
    }
    state_->pathWatch.reset();
}

bool UploadWakeRecovery::watchesNetworkPath() const noexcept {
    assert(runtime::onMainExecutor());
    return state_->pathWatch != nullptr;
}

}  // namespace norvalis::app::lifecycle
