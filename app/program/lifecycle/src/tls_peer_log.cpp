#include "tls_peer_log.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::lifecycle {
namespace {

// `known_` is indexed by client.
static_assert(static_cast<std::size_t>(support::TlsClient::recordStream) == 0 &&
              static_cast<std::size_t>(support::TlsClient::hostedRequests) == 1 &&
              static_cast<std::size_t>(support::TlsClient::application) == 2);

runtime::Async<void> writeLine(std::shared_ptr<observability::Logger> logger, observability::LogMetadata metadata) {
    co_await logger->warn(std::string(TlsPeerLog::event), std::move(metadata));
}

}  // namespace

observability::LogMetadata TlsPeerLog::metadata(support::TlsClient client,
                                                const norvalis::support::TlsRefusal& refusal) {
    return {{"client", std::string(support::tlsClientWord(client))},
            {"refused", std::string(norvalis::support::tls_refusal_kind_word(refusal.kind))},
            {"why", std::string(norvalis::support::tls_refusal_reason(refusal))}};
}

void TlsPeerLog::report(const support::TlsPeerReport& report) {
    std::lock_guard lock(mutex_);
    Known& known = known_[static_cast<std::size_t>(report.client)];
    if (known.refusal == report.refusal) return;
    known.refusal = report.refusal;
    known.written = false;
    if (known.refusal && logger_) {
        write(report.client, *known.refusal);
        known.written = true;
    }
}

void TlsPeerLog::attach(std::shared_ptr<observability::Logger> logger, boost::asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    logger_ = std::move(logger);
    executor_ = std::move(executor);
    for (std::size_t client = 0; client < known_.size(); ++client) {
        Known& known = known_[client];
        if (!known.refusal || known.written) continue;
        write(static_cast<support::TlsClient>(client), *known.refusal);
        known.written = true;
    }
}

// Under the lock, so that lines go out in the order the reports came.
void TlsPeerLog::write(support::TlsClient client, const norvalis::support::TlsRefusal& refusal) {
    runtime::spawnDetached(executor_, writeLine(logger_, metadata(client, refusal)));
}

}  // namespace norvalis::app::lifecycle
