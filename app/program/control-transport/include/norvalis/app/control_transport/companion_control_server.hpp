#pragma once

// The companion control socket server: an owner-only Unix-domain stream
// socket in a private directory, through which companion clients reach the
// core's companion-control owner. The server only moves bytes: the owner
// decodes, classifies and encodes every message; the request handler makes
// the answers.
//
// Threads: every piece of server state lives on one serial queue
// ("com.tavlin.velmora-norvalis.companion-control-v2"); socket readiness
// comes from `norvalis::app::runtime::FdSource`s whose handlers run on it, and time-outs are
// sleeps on the injected uptime clock that come back to it; a client's
// sleeps end when it is disconnected. The request
// handler runs in a task of its own (on `requests`, else on `tasks`) and
// returns to the queue only to deliver its answer. The diagnostic sink is always called on the queue.
//
// Listener: `start` makes the socket (`makeListener`: a verified 0700
// directory of the effective user, reached without links; nothing at the
// path; a path of 1 to 103 bytes; the bound file re-checked as our own socket
// and moded 0600 through the directory's descriptor; backlog 16). Every
// removal is relative to a verified directory descriptor and only of an
// entry that is still exactly the socket we made (`isOwnedEndpointSocket`).
// `stop` (also run when the last reference goes) disconnects every client,
// removes our socket file and then its directory when nothing else is in
// it, and reports ("listener","stopped") exactly once,
// also before any start.
//
// Clients: a peer is admitted only when SO_PEERCRED gives our effective uid
// and a pid above 0; at most 16 clients. A connection that finds all 16
// taken first ends the clients whose peer has closed with nothing unread
// ("peer-closed", as their next read would), then evicts the least recently
// active negotiated idle client ("idle-capacity"), else it is refused
// ("client-capacity"). The evicted or refused one is first sent a JSON-RPC
// error it can back off from (the reserved id
// "connection", kind "operation-cancelled", "data"."reason" the reason) and
// then closed;
// reads of at most 65536 bytes go into the client's owner connection; a
// client must negotiate within 2 s and may not leave a partial frame for 5 s
// while nothing is in flight; at most 16 requests in flight, of which 14
// ordinary, one "stop" and one "quitForUpdate"; a refused request ends the
// client ("request-rejected") with nothing written.
//
// Delivery: frames come from the owner's `encode`; a client queues at most
// 16 frames and 2097160 bytes, each frame at most 1048580 bytes, and must
// drain every batch within 4 s of its first frame. Every `Response` reaching
// delivery gets exactly one `didWrite`: true once its last byte was written,
// false when it was dropped. A client is negotiated only when the last byte
// of its initialize answer was written; broadcasts reach negotiated clients
// only. Every send carries MSG_NOSIGNAL.
//
// Every client and watchdog carries a random 128-bit token: a timer or an
// answer whose token no longer matches the client now under its descriptor
// does nothing.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvalis/app/core_bridge/companion_control_authority.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/fd_source.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::control_transport {

enum class DarwinControlStreamServerError {
    endpointExists,
    endpointIsTooLong,
    endpointProtectionFailed,
    listenerUnavailable
};

// The owner check of `replaceListener` refused the new listener.
struct ListenerOwnerRejected {
    std::string message;
    friend bool operator==(const ListenerOwnerRejected&, const ListenerOwnerRejected&) = default;
};

class DarwinCompanionControlV2Server final : public std::enable_shared_from_this<DarwinCompanionControlV2Server> {
    struct Private {};

public:
    using Authority = core_bridge::velmora_norvalis_core_bridge::CompanionControlV2Authority;
    using Connection = core_bridge::velmora_norvalis_core_bridge::CompanionControlV2Connection;
    using Classification = Authority::Classification;
    using RequestKind = core_bridge::velmora_norvalis_core_bridge::CompanionRequestKind;
    using ControlDirectoryIdentity = support::norvalis_private_filesystem::ControlDirectoryIdentity;
    using Error = DarwinControlStreamServerError;

    static constexpr const char* queueLabel = "com.tavlin.velmora-norvalis.companion-control-v2";
    static constexpr std::size_t maximumClients = 16;
    static constexpr int listenBacklog = 16;
    // Connections taken in one pass of the queue: as many as the backlog holds.
    static constexpr std::size_t acceptsPerPass = listenBacklog;
    // The id of the error a connection turned away is sent.
    static constexpr const char* connectionAnswerID = "connection";
    static constexpr std::size_t readBytes = 65536;
    static constexpr std::chrono::seconds initializationDeadline{2};
    static constexpr std::chrono::seconds partialFrameDeadline{5};
    static constexpr std::chrono::seconds writeDeadline{4};
    static constexpr int maximumInFlight = 16;
    static constexpr int maximumOrdinaryInFlight = 14;
    static constexpr std::size_t maximumFrameBytes = 1048580;
    static constexpr std::size_t maximumQueuedFrames = 16;
    static constexpr std::size_t maximumQueuedBytes = 2097160;

    // The handler's answer: the message (JSON, not yet framed) and its one
    // write confirmation.
    struct Response {
        std::string message;
        std::function<void(bool)> didWrite;
    };

    using Handler = std::function<runtime::Async<std::optional<Response>>(std::shared_ptr<Connection> connection,
                                                                          std::uint32_t peerPID, std::string message,
                                                                          Classification classification)>;
    using Diagnostic =
        std::function<void(const std::string& category, const std::string& event,
                           const std::optional<std::string>& reason, std::optional<std::uint32_t> peerPID)>;
    // Makes one client's notification; none skips the client; an error ends it.
    using MakeMessage = std::function<std::expected<std::optional<std::string>, std::string>(Connection& connection)>;

    enum class ListenerHealth { responsive, endpointUnavailable, indeterminate };

    struct SocketIdentity {
        std::int64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
    };

    struct ListenerRecord {
        int descriptor = -1;
        SocketIdentity socketIdentity;
        ControlDirectoryIdentity directoryIdentity;
    };

    // Where the server's work runs: the pool under its serial queue, the io
    // executor that watches descriptors, where request tasks and timers run,
    // and the uptime clock of the watchdogs. With the io executor itself as
    // the queue's pool a readiness runs the read on the thread that saw it;
    // any other pool costs one more thread wake-up per read. `requests`, when
    // given, is where the request tasks run instead: a handler that must run
    // on one executor names it here, and its request then starts there with
    // no extra hop.
    struct Environment {
        runtime::asio::any_io_executor queuePool;
        runtime::asio::any_io_executor io;
        runtime::asio::any_io_executor tasks;
        std::shared_ptr<ports::Clock> clock;
        runtime::asio::any_io_executor requests{};
    };

    using ReplaceError = std::variant<DarwinControlStreamServerError, ListenerOwnerRejected>;
    using ValidateOwner = std::function<std::expected<void, ListenerOwnerRejected>()>;

    static std::shared_ptr<DarwinCompanionControlV2Server> make(std::string endpoint,
                                                                std::shared_ptr<Authority> authority,
                                                                Diagnostic diagnostic, Handler handler,
                                                                Environment environment);
    DarwinCompanionControlV2Server(Private, std::string endpoint, std::shared_ptr<Authority> authority,
                                   Diagnostic diagnostic, Handler handler, Environment environment);
    ~DarwinCompanionControlV2Server();
    DarwinCompanionControlV2Server(const DarwinCompanionControlV2Server&) = delete;
    DarwinCompanionControlV2Server& operator=(const DarwinCompanionControlV2Server&) = delete;

    const runtime::SerialQueue& queue() const noexcept { return queue_; }

    // Synchronous: wait for the queue (inline when already on it).
    std::expected<void, Error> start();
    void stop();

    runtime::Async<ListenerHealth> listenerHealth();
    runtime::Async<std::optional<std::pair<std::string, ControlDirectoryIdentity>>> reusableEndpoint();
    runtime::Async<std::expected<void, ReplaceError>> replaceListener(std::string endpoint,
                                                                      ControlDirectoryIdentity directoryIdentity,
                                                                      ValidateOwner validateOwner);
    // Returns at once; the job runs on the queue.
    void broadcast(MakeMessage makeMessage);

    // Reads no server state; may run anywhere.
    static std::expected<ListenerRecord, Error> makeListener(const std::string& endpoint,
                                                             std::optional<ControlDirectoryIdentity> expected);
    static bool isOwnedEndpointSocket(const struct stat& status, const SocketIdentity& identity) noexcept;

    struct Client;
    struct PendingWrite;

private:
    struct Token {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        static Token random();
        friend bool operator==(const Token&, const Token&) = default;
    };

    void report(const char* category, const char* event, const std::optional<std::string>& reason,
                std::optional<std::uint32_t> pid) const;
    void stopOnQueue();
    void installListener(const std::string& endpoint, const ListenerRecord& record);
    // Runs `step` on the queue once `delay` has passed, unless the client
    // was disconnected first: its timers end with it.
    void after(Client& client, std::chrono::nanoseconds delay,
               std::function<void(DarwinCompanionControlV2Server&)> step);

    void acceptConnections();
    void admitClient(int descriptor, std::uint32_t pid);
    void readAvailable(int descriptor);
    void disconnect(int descriptor, const std::string& reason);
    void endClosedClients();
    void evictIdleClient();
    void sendBackOff(int descriptor, std::string_view reason);
    bool admitRequest(Client& client, RequestKind kind);
    void releaseRequest(Client& client, RequestKind kind);
    void checkPartialFrame(int descriptor, Client& client);
    void expireInitialization(int descriptor, Token token);
    void armPartialFrameTimer(int descriptor, Client& client, Token watchdogToken);
    void expirePartialFrame(int descriptor, Token clientToken, Token watchdogToken);
    Client* clientWith(int descriptor, const Token& token);

    static runtime::Async<void> sleepThenPost(runtime::Async<bool> sleep,
                                              std::weak_ptr<DarwinCompanionControlV2Server> server,
                                              std::function<void(DarwinCompanionControlV2Server&)> step);
    static runtime::Async<void> runRequest(Handler handler, std::shared_ptr<Client> client, std::string message,
                                           Classification classification,
                                           std::weak_ptr<DarwinCompanionControlV2Server> server, int descriptor,
                                           Token token);

    runtime::SerialQueue queue_;
    std::shared_ptr<Authority> authority_;
    Handler handler_;
    Diagnostic diagnostic_;
    Environment environment_;

    // Everything below lives on the queue: the listening socket and the
    // endpoint it was made at, the admitted clients, and the outbound side
    // (the answers' delivery, the clients' write queues, the broadcast). The
    // parts are defined beside the sources.
    struct Listening;
    struct ClientTable;
    class Outbound;
    std::unique_ptr<Listening> listening_;
    std::unique_ptr<ClientTable> table_;
    std::unique_ptr<Outbound> outbound_;
};

}  // namespace norvalis::app::control_transport
