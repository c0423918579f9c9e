#pragma once

// The health channel: companions ask through files in the control directory
// whether the control endpoint answers, without opening the socket.
//
//   "health-support.json"   written at start: {ownerEpoch, pid, version}
//   "health-request.json"   written by a companion: {deadlineUnixMillis,
//                           ownerEpoch, requestId, version}
//   "health-response.json"  the answer: {endpoint, ownerEpoch, requestId,
//                           version}
// Every file is at most 2048 bytes, read and written only inside the control
// directory with the recorded identity; the application's files are compact
// JSON objects with sorted keys, mode 0600, published through a temporary
// file and a rename. The request is never parsed here: its exact bytes go to
// the handler.
//
// `start(support)` checks that the watcher is still active and not started,
// and that the directory it opens is the recorded one (by path, without
// following a link, and by descriptor), watches the directory (inotify,
// bound to that descriptor), writes the support file and picks up a request
// already present. Refusals: `endpointProtectionFailed` (stopped, started
// before, directory changed or unreadable), `listenerUnavailable` (the
// directory cannot be opened), or the support file's write error; a failed
// start leaves nothing watched.
//
// Requests. Each directory change rereads "health-request.json"; a file
// whose identity (device, inode, size, times) equals the last one handed on
// is ignored, so the watcher's own writes, which also change the directory,
// never answer a request twice, and the same bytes written again are a new
// request. One request is with the handler at a time; changes meanwhile
// lead to exactly one more pass, which reads the latest file. The handler's
// answer is published only while the watcher is active and before its
// deadline (wall clock); a late answer is not left visible.
//
// `stop()` returns at once (any thread) and then, on the watcher's queue,
// stops the watch and removes the support and response files only while they
// are still the ones this watcher wrote. The request file is never removed.
// A stopped watcher never starts again.
//
// All state but `active` lives on the serial queue
// "com.tavlin.velmora-norvalis.control-health"; the handler runs in a task of
// its own on `tasks` and only its answer comes back to the queue. Directory
// events hold the watcher weakly.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "norvalis/app/companion_contract/companion_health.hpp"
#include "norvalis/app/control_transport/companion_control_server.hpp"
#include "norvalis/app/runtime/directory_watch.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::control_transport {

class DarwinControlHealthWatcher final : public std::enable_shared_from_this<DarwinControlHealthWatcher> {
    struct Private {};

public:
    using ControlDirectoryIdentity = support::norvalis_private_filesystem::ControlDirectoryIdentity;
    using ControlFileIdentity = support::norvalis_private_filesystem::ControlFileIdentity;

    static constexpr const char* queueLabel = "com.tavlin.velmora-norvalis.control-health";
    static constexpr const char* supportFileName = "health-support.json";
    static constexpr const char* requestFileName = "health-request.json";
    static constexpr const char* responseFileName = "health-response.json";

    // The handler's answer and the wall-clock time (ms since 1970) from which
    // on it must not become visible.
    struct Response {
        companion_contract::CompanionHealthResponse message;
        std::uint64_t deadlineUnixMillis = 0;
    };
    using Handler = std::function<runtime::Async<std::optional<Response>>(std::string request)>;

    struct Environment {
        runtime::asio::any_io_executor queuePool;
        runtime::asio::any_io_executor io;
        runtime::asio::any_io_executor tasks;
    };

    using StartError =
        std::variant<DarwinControlStreamServerError, support::norvalis_private_filesystem::ControlJSONWriteFailure>;

    static std::shared_ptr<DarwinControlHealthWatcher> make(std::string root, ControlDirectoryIdentity rootIdentity,
                                                            Handler handler, Environment environment);
    DarwinControlHealthWatcher(Private, std::string root, ControlDirectoryIdentity rootIdentity, Handler handler,
                               Environment environment);
    ~DarwinControlHealthWatcher();
    DarwinControlHealthWatcher(const DarwinControlHealthWatcher&) = delete;
    DarwinControlHealthWatcher& operator=(const DarwinControlHealthWatcher&) = delete;

    const runtime::SerialQueue& queue() const noexcept { return queue_; }

    runtime::Async<std::expected<void, StartError>> start(companion_contract::CompanionHealthSupport support);
    void stop();

    // Whether the watcher was not stopped yet (any thread).
    bool active() const { return isActive(); }
    // Hands the queue one pass over "health-request.json", whether or not
    // the watcher was started: a request already waiting is answered even
    // when the support file could not be written.
    void scheduleProcessing();

    // The wall clock in ms since 1970, negative times as 0.
    static std::uint64_t nowUnixMillis();

private:
    std::expected<void, StartError> startOnQueue(const companion_contract::CompanionHealthSupport& support);
    void processPendingRequest();
    void completeRequest(std::optional<Response> answer);
    void removePublishedFiles();
    bool isActive() const;
    bool publicationAllowed(std::optional<std::uint64_t> deadlineUnixMillis) const;
    std::expected<ControlFileIdentity, support::norvalis_private_filesystem::ControlJSONWriteFailure> writeJSONFile(
        const support::OrderedJSON& document, const char* name, std::optional<std::uint64_t> deadlineUnixMillis);
    std::string pathOf(const char* name) const;

    static runtime::Async<void> runHandler(Handler handler, std::string request,
                                           std::weak_ptr<DarwinControlHealthWatcher> watcher);

    runtime::SerialQueue queue_;
    mutable std::mutex lock_;
    bool active_ = true;  // guarded by lock_
    const std::string root_;
    const ControlDirectoryIdentity rootIdentity_;
    Handler handler_;
    Environment environment_;

    // Everything below lives on the queue.
    std::shared_ptr<runtime::DirectoryWatch> source_;
    std::optional<ControlFileIdentity> supportIdentity_;
    std::optional<ControlFileIdentity> responseIdentity_;
    std::optional<ControlFileIdentity> lastRequestIdentity_;
    bool processing_ = false;
    bool changedWhileProcessing_ = false;
};

}  // namespace norvalis::app::control_transport
