/*
 * Gathers what arrives on a file descriptor into a string while test threads wait for a given text
 * or for the end of the stream. The source's event handler writes to a shared State under its
 * mutex and notifies. The waiting and reading methods look at the same State, which stays valid
 * for the handler even if the collector goes first. A wait returns false when its time limit
 * passes first.
 */
#include "norvalis/app/testing/output_collector.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::testing {

struct OutputCollector::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string text;
    bool ended = false;

    template <class Predicate>
    bool waitUntil(std::chrono::milliseconds limit, Predicate predicate) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, norvalis::support::testing::hangCeiling(limit), [&] { return predicate(); });
    }
};

OutputCollector::OutputCollector(std::shared_ptr<runtime::FdSource> source)
    : source_(std::move(source)), state_(std::make_shared<State>()) {
    // Weak, because the source stores this handler: a strong pointer would make the source own
    // itself.
    std::weak_ptr<runtime::FdSource> weak = source_;
    source_->setEventHandler(nullptr, [state = state_, weak] {
        auto self = weak.lock();
        if (!self) return;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(self->fd(), buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(state->mutex);
                state->text.append(buffer, static_cast<std::size_t>(n));
                state->changed.notify_all();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Drained for now. The loop reads up to this point on each event, so the descriptor
            // must be non-blocking.
            if (n < 0 && errno == EAGAIN) return;
            {
                std::lock_guard lock(state->mutex);
                // End of file and read errors other than EINTR and EAGAIN both land here.
                state->ended = true;
                state->changed.notify_all();
            }
            self->cancel();
            return;
        }
    });
    source_->activate();
}

OutputCollector::~OutputCollector() { source_->cancel(); }

std::string OutputCollector::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}

bool OutputCollector::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

bool OutputCollector::waitForText(std::string_view needle, std::chrono::milliseconds limit) const {
    return state_->waitUntil(limit, [&] { return state_->text.find(needle) != std::string::npos; });
}

bool OutputCollector::waitForEnd(std::chrono::milliseconds limit) const {
    return state_->waitUntil(limit, [&] { return state_->ended; });
}

}  // namespace norvalis::app::testing
