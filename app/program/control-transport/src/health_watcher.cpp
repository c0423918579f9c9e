// The health channel's watcher: the support file, the directory watch, one
// request at a time to the handler, and the deadline-bound response.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <chrono>

#include "norvalis/app/control_transport/control_health_watcher.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::control_transport {

using support::encodeJSON;

using Watcher = DarwinControlHealthWatcher;
namespace pf = support::norvalis_private_filesystem;

// Shared ownership is a precondition of the class: start, stop and scheduleProcessing call
// shared_from_this, which throws when no shared_ptr holds the object.
std::shared_ptr<Watcher> Watcher::make(std::string root, ControlDirectoryIdentity rootIdentity, Handler handler,
                                       Environment environment) {
    return std::make_shared<Watcher>(Private{}, std::move(root), rootIdentity, std::move(handler),
                                     std::move(environment));
}

// queue_ reads environment.queuePool while environment_ takes the whole environment by move, so
// queue_ has to be initialized, and therefore declared, ahead of environment_.
Watcher::DarwinControlHealthWatcher(Private, std::string root, ControlDirectoryIdentity rootIdentity, Handler handler,
                                    Environment environment)
    : queue_(queueLabel, runtime::SerialQueue::Kind::actor, environment.queuePool),
      root_(std::move(root)),
      rootIdentity_(rootIdentity),
      handler_(std::move(handler)),
      environment_(std::move(environment)) {}

Watcher::~DarwinControlHealthWatcher() {
    // A watch never cancelled would stay armed on the io pool.
    if (source_) source_->cancel();
}

std::uint64_t Watcher::nowUnixMillis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, and the cast would turn it into a huge
    // number that puts nearly every deadline in the past. It is clamped to 0 instead.
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::string Watcher::pathOf(const char* name) const { return root_ + "/" + name; }

bool Watcher::isActive() const {
    // stop writes active_ on its caller's thread, so this flag needs the lock; the request state
    // below is touched on queue_ alone.
    std::lock_guard hold(lock_);
    return active_;
}

bool Watcher::publicationAllowed(std::optional<std::uint64_t> deadlineUnixMillis) const {
    if (!isActive()) return false;
    if (!deadlineUnixMillis) return true;
    // The deadline itself is already too late: with 1000, a clock at 999 may publish and one at
    // 1000 may not.
    return nowUnixMillis() < *deadlineUnixMillis;
}

runtime::Async<std::expected<void, Watcher::StartError>> Watcher::start(
    companion_contract::CompanionHealthSupport support) {
    // The captured self keeps the watcher alive until the queued work has run, even if the caller
    // lets go of it meanwhile.
    auto self = shared_from_this();
    auto work = [self, support] { return self->startOnQueue(support); };
    co_return co_await queue_.run(std::move(work));
}

std::expected<void, Watcher::StartError> Watcher::startOnQueue(
    const companion_contract::CompanionHealthSupport& support) {
    assert(queue_.isCurrent());
    using Error = DarwinControlStreamServerError;
    // 1. Once, while active, for the directory recorded.
    if (!isActive() || source_) return std::unexpected(StartError{Error::endpointProtectionFailed});
    if (pf::controlDirectoryIdentity(root_) != std::optional(rootIdentity_)) {
        return std::unexpected(StartError{Error::endpointProtectionFailed});
    }
    // 2. Opened for watching only.
    support::UniqueFd directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return std::unexpected(StartError{Error::listenerUnavailable});
    // 3. The descriptor and the path name the same recorded directory.
    struct stat held {};
    struct stat named {};
    // The path could be swapped between the first identity check and the open. fstat describes
    // what was opened and lstat what the path names now, so a swap shows as two different inode
    // numbers; both must also match the recorded device and inode.
    if (::fstat(directory.get(), &held) != 0 || ::lstat(root_.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino || pf::controlDirectoryIdentity(root_) != std::optional(rootIdentity_) ||
        static_cast<std::int64_t>(held.st_dev) != rootIdentity_.device || held.st_ino != rootIdentity_.inode) {
        return std::unexpected(StartError{Error::endpointProtectionFailed});
    }
    // 4. The watch, bound to the descriptor just verified.
    auto watch = runtime::DirectoryWatch::make(directory.get(), environment_.io);
    if (!watch) return std::unexpected(StartError{Error::listenerUnavailable});
    // The watcher owns the watch through source_, so a strong pointer in the event handler would
    // form a cycle and the destructor would never run.
    std::weak_ptr<Watcher> weak = weak_from_this();
    (*watch)->setEventHandler(queue_.executor(), [weak](runtime::DirectoryWatch::Change) {
        if (auto watcher = weak.lock()) watcher->processPendingRequest();
    });
    // The cancel handler takes over the descriptor, which keeps it open after this function
    // returns and closes it once the watch is cancelled.
    auto held_directory = std::make_shared<support::UniqueFd>(std::move(directory));
    (*watch)->setCancelHandler([held_directory] { held_directory->reset(); });
    source_ = *watch;
    // Activated before the request file is read in step 6, so a request that arrives in between is
    // still seen, by the event or by that read.
    source_->activate();

    // 5. The support file.
    auto written = writeJSONFile(encodeJSON(support), supportFileName, std::nullopt);
    // Without its support file the start is undone completely. Clearing source_ also lets a later
    // start pass the check in step 1.
    if (!written) {
        source_->cancel();
        source_.reset();
        return std::unexpected(StartError{std::move(written.error())});
    }
    supportIdentity_ = *written;

    // 6. A request left before the start.
    processPendingRequest();
    return {};
}

void Watcher::processPendingRequest() {
    assert(queue_.isCurrent());
    if (!isActive()) return;
    // Changes during a running request collapse into one flag: five events lead to a single new
    // read after completion, which sees only the latest request file.
    if (processing_) {
        changedWhileProcessing_ = true;
        return;
    }
    auto request = pf::readControlData(pathOf(requestFileName), companion_contract::companionHealthFileMaximumBytes,
                                       rootIdentity_);
    // A missing or unreadable request is no error here; the next directory change tries again.
    if (!request) return;
    // The same file identity was already handed on: our own writes change
    // the directory too, and must not answer it again.
    if (lastRequestIdentity_ == request->identity) return;
    // Recorded before the handler runs, so a request that ends up without an answer is not retried
    // either. Only a file with another identity starts the handler again.
    lastRequestIdentity_ = request->identity;
    processing_ = true;
    // The task holds only a weak pointer, so a slow handler does not keep the watcher alive.
    runtime::spawnDetached(environment_.tasks, runHandler(handler_, std::move(request->data), weak_from_this()));
}

runtime::Async<void> Watcher::runHandler(Handler handler, std::string request, std::weak_ptr<Watcher> watcher) {
    std::optional<Response> answer;
    // An empty handler leaves the answer empty, yet completion is still posted below; otherwise
    // processing_ would stay set and block later requests.
    if (handler) {
        auto asking = handler(std::move(request));
        answer = co_await std::move(asking);
    }
    auto current = watcher.lock();
    if (!current) co_return;
    current->queue_.post(
        [current, answer = std::move(answer)]() mutable { current->completeRequest(std::move(answer)); });
}

void Watcher::completeRequest(std::optional<Response> answer) {
    assert(queue_.isCurrent());
    // The watcher may have been stopped while the handler ran, so activity is checked again before
    // anything is written.
    if (isActive() && answer) {
        auto written = writeJSONFile(encodeJSON(answer->message), responseFileName, answer->deadlineUnixMillis);
        if (written) {
            responseIdentity_ = *written;
        } else {
            // After a failed write the file under the response name can't be vouched for, so its
            // identity is forgotten and the cleanup leaves it alone.
            responseIdentity_.reset();
        }
    }
    processing_ = false;
    if (changedWhileProcessing_) {
        // Cleared before the new read, since that read may start another request during which the
        // flag is needed again.
        changedWhileProcessing_ = false;
        processPendingRequest();
    }
}

std::expected<Watcher::ControlFileIdentity, pf::ControlJSONWriteFailure> Watcher::writeJSONFile(
    const support::OrderedJSON& document, const char* name, std::optional<std::uint64_t> deadlineUnixMillis) {
    using Failure = pf::ControlJSONWriteFailure;
    // The text round trip turns the ordered document into the plain JSON value that the writer
    // takes, and refuses anything but an object.
    auto text = norvalis::support::dump_compact(document);
    if (!text) return std::unexpected(Failure{pf::ControlJSONWriteError::invalid});
    auto object = norvalis::support::parse_json(*text);
    if (!object || !object->is_object()) return std::unexpected(Failure{pf::ControlJSONWriteError::invalid});
    const std::string path = pathOf(name);
    std::weak_ptr<Watcher> weak = weak_from_this();
    // The writer gets this as its go-ahead: it refuses once the watcher is gone, stopped or at its
    // deadline.
    auto guard = [weak, deadlineUnixMillis] {
        auto watcher = weak.lock();
        return watcher && watcher->publicationAllowed(deadlineUnixMillis);
    };
    auto outcome =
        pf::writeControlJSON(*object, path, companion_contract::companionHealthFileMaximumBytes, rootIdentity_, guard);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Any outcome short of visible counts as a failure, so no identity is recorded for it.
    if (*outcome != pf::ControlJSONWriteOutcome::visible) {
        return std::unexpected(Failure{pf::ControlJSONWriteError::permissionsRejected});
    }
    auto identity = pf::controlFileIdentity(path, rootIdentity_);
    if (!identity) return std::unexpected(Failure{pf::ControlJSONWriteError::permissionsRejected});
    return *identity;
}

void Watcher::scheduleProcessing() {
    auto self = shared_from_this();
    queue_.post([self] { self->processPendingRequest(); });
}

void Watcher::stop() {
    {
        std::lock_guard hold(lock_);
        // The flag drops before the cleanup is queued. Work already waiting on the queue, such as
        // a finished answer, then finds the watcher inactive and publishes nothing ahead of the
        // removal.
        active_ = false;
    }
    auto self = shared_from_this();
    queue_.post([self] { self->removePublishedFiles(); });
}

void Watcher::removePublishedFiles() {
    assert(queue_.isCurrent());
    if (source_) {
        source_->cancel();
        source_.reset();
    }
    // Only files still exactly as we wrote them, in the recorded directory.
    if (supportIdentity_) pf::removeControlFile(supportFileName, root_, rootIdentity_, supportIdentity_);
    if (responseIdentity_) pf::removeControlFile(responseFileName, root_, rootIdentity_, responseIdentity_);
    // With the identities and source_ cleared, a second stop finds nothing left to cancel or
    // remove.
    supportIdentity_.reset();
    responseIdentity_.reset();
}

}  // namespace norvalis::app::control_transport
