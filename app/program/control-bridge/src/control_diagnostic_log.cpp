#include "control_diagnostic_log.hpp"

#include <string>
#include <utility>

namespace norvalis::app::control_bridge {

std::shared_ptr<ControlDiagnosticLog> ControlDiagnosticLog::make(std::shared_ptr<observability::Logger> logger,
                                                                 runtime::asio::any_io_executor main) {
    return std::make_shared<ControlDiagnosticLog>(Private{}, std::move(logger), std::move(main));
}

ControlDiagnosticLog::ControlDiagnosticLog(Private, std::shared_ptr<observability::Logger> logger,
                                           runtime::asio::any_io_executor main)
    : logger_(std::move(logger)), main_(std::move(main)) {}

void ControlDiagnosticLog::record(observability::LogMetadata metadata) {
    {
        std::lock_guard hold(lock_);
        if (waiting_.size() < maximumWaiting) {
            waiting_.push_back(std::move(metadata));
        } else {
            dropped_ += 1;
        }
        if (writing_) return;
        writing_ = true;
    }
    runtime::spawnDetached(main_, write(shared_from_this()));
}

runtime::Async<void> ControlDiagnosticLog::write(std::shared_ptr<ControlDiagnosticLog> self) {
    while (true) {
        std::vector<observability::LogMetadata> batch;
        std::uint64_t dropped = 0;
        {
            std::lock_guard hold(self->lock_);
            if (self->waiting_.empty() && self->dropped_ == 0) {
                self->writing_ = false;
                co_return;
            }
            batch.swap(self->waiting_);
            dropped = std::exchange(self->dropped_, 0);
        }
        // Those dropped came after every one of the batch: the batch was full.
        for (auto& metadata : batch) {
            auto line = self->logger_->info(message, std::move(metadata));
            co_await std::move(line);
        }
        if (dropped > 0) {
            auto line = self->logger_->warn(
                message, observability::LogMetadata{
                             {"stage", "diagnostics"}, {"outcome", "dropped"}, {"count", std::to_string(dropped)}});
            co_await std::move(line);
        }
    }
}

}  // namespace norvalis::app::control_bridge
