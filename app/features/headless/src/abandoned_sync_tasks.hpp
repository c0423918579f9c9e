#pragma once

// The sync tasks that outlive their attempt: attempts abandoned by a reset
// (cancelled or not) and the cancellation hooks a reset started. Each is
// kept until it ends, so hand-off can cancel them and shutdown can await
// them. Changed only on the runtime's actor; the watchers that drop an
// ended task hold the runtime only weakly (through `Host::lifetime`).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

class AbandonedSyncTasks {
public:
    // Where the watchers run, and what keeps the owner alive while they do.
    struct Host {
        runtime::asio::any_io_executor executor;
        std::function<std::weak_ptr<void>()> lifetime;
    };

    explicit AbandonedSyncTasks(Host host) : host_(std::move(host)) {}

    void trackOrphaned(runtime::Task<void> task);
    void trackCancellation(runtime::Task<void> task);
    void untrack(bool orphaned, const std::string& id);

    // Under a committed claim: every kept task is cancelled.
    void cancelAll();
    // At shutdown: the abandoned attempts are cancelled, the cancellation
    // hooks only awaited; answers every kept task to await.
    std::vector<runtime::Task<void>> cancelOrphanedForShutdown();
    void clear();

    std::size_t orphanedSyncTaskCount() const noexcept { return orphaned_.size(); }
    std::size_t syncCancellationTaskCount() const noexcept { return cancellations_.size(); }

private:
    void track(bool orphaned, runtime::Task<void> task);

    Host host_;
    std::map<std::string, runtime::Task<void>> orphaned_;
    std::map<std::string, runtime::Task<void>> cancellations_;
};

}  // namespace norvalis::app::headless
