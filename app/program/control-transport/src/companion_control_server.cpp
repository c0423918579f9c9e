// The server object and its clients (acceptance, reads, admission,
// time-outs); the outbound side is in companion_control_outbound.cpp.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "companion_control_server_internal.hpp"

namespace norvalis::app::control_transport {

using support::rawValue;

using Server = DarwinCompanionControlV2Server;

// Draws 16 random bytes and packs them into the two halves of a token. The kernel hands a closed
// descriptor number out again, so the token is what tells two clients of one number apart; it also
// names one run of a watchdog.
Server::Token Server::Token::random() {
    Token token;
    unsigned char bytes[16] = {};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so each pass asks for those still lacking.
    while (filled < sizeof(bytes)) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    for (int i = 0; i < 8; ++i) {
        token.high = (token.high << 8) | bytes[i];
        token.low = (token.low << 8) | bytes[8 + i];
    }
    return token;
}

// The server has to be owned by a shared pointer: timers and posted jobs take weak_from_this,
// which is empty for an object owned otherwise, and their work would be dropped in silence.
std::shared_ptr<Server> Server::make(std::string endpoint, std::shared_ptr<Authority> authority, Diagnostic diagnostic,
                                     Handler handler, Environment environment) {
    return std::make_shared<Server>(Private{}, std::move(endpoint), std::move(authority), std::move(diagnostic),
                                    std::move(handler), std::move(environment));
}

// Members are initialized in the order the class declares them, not the order written here, so
// queue_ has to be declared before environment_: it reads environment.queuePool, and environment
// is then moved from.
Server::DarwinCompanionControlV2Server(Private, std::string endpoint, std::shared_ptr<Authority> authority,
                                       Diagnostic diagnostic, Handler handler, Environment environment)
    : queue_(queueLabel, runtime::SerialQueue::Kind::actor, environment.queuePool),
      authority_(std::move(authority)),
      handler_(std::move(handler)),
      diagnostic_(std::move(diagnostic)),
      environment_(std::move(environment)),
      listening_(std::make_unique<Listening>()),
      table_(std::make_unique<ClientTable>()),
      outbound_(std::make_unique<Outbound>(*this)) {
    listening_->endpoint = std::move(endpoint);
}

// No job can hold the server now (they hold it weakly), so its state is ours
// and the stop steps run inline.
Server::~DarwinCompanionControlV2Server() { stopOnQueue(); }

void Server::report(const char* category, const char* event, const std::optional<std::string>& reason,
                    std::optional<std::uint32_t> pid) const {
    if (diagnostic_) diagnostic_(category, event, reason, pid);
}

// Waits out the sleep, then moves the step onto the queue, where client state may be touched. The
// arguments are taken by value because they must live in the coroutine frame across the wait.
runtime::Async<void> Server::sleepThenPost(runtime::Async<bool> sleep, std::weak_ptr<Server> server,
                                           std::function<void(Server&)> step) {
    if (!co_await std::move(sleep)) co_return;
    auto alive = server.lock();
    if (!alive) co_return;
    // The lock above ends with this coroutine, so the job locks again: the server may be gone
    // before the queue reaches it.
    alive->queue_.post([server, step] {
        if (auto held = server.lock()) step(*held);
    });
}

// Disconnect cancels the timers kept here, but a step already posted by then still runs. Each step
// must therefore look its client up again by descriptor and token.
void Server::after(Client& client, std::chrono::nanoseconds delay, std::function<void(Server&)> step) {
    // The sleep is made here so that the waiting timer holds no reference to
    // the clock, which outlives the server.
    auto sleep = environment_.clock->sleepFor(delay);
    auto body = sleepThenPost(std::move(sleep), weak_from_this(), std::move(step));
    // Finished timers are swept here; a watchdog armed again and again would otherwise pile them
    // up while the client stays.
    std::erase_if(client.timers, [](const runtime::Task<void>& timer) { return timer.isFinished(); });
    client.timers.push_back(runtime::spawnDetached(environment_.tasks, std::move(body)));
}

// Finds the client a deferred step was meant for. If client 9 left and a new connection got
// descriptor 9, the entry exists but its token differs, and the step gets null. The pointer is
// borrowed from the table and must not be used after a disconnect.
Server::Client* Server::clientWith(int descriptor, const Token& token) {
    const auto found = table_->clients.find(descriptor);
    if (found == table_->clients.end() || found->second->token != token) return nullptr;
    return found->second.get();
}

std::string control_transport_detail::companionErrorText(companion_contract::CompanionErrorKind kind,
                                                         const support::JSON& id,
                                                         std::optional<std::string_view> reason) {
    support::JSON data = {{"kind", std::string(rawValue(kind))}};
    if (reason) data["reason"] = std::string(*reason);
    const support::JSON answer = {{"error",
                                   {{"code", companion_contract::companionErrorCode},
                                    {"data", std::move(data)},
                                    {"message", std::string(companion_contract::companionErrorMessage(kind))}}},
                                  {"id", id},
                                  {"jsonrpc", "2.0"}};
    return answer.dump();
}

// ---- Clients -------------------------------------------------------------------

// Connections are taken a batch at a time. A pass that drained the backlog
// while peers kept refilling it would hold the queue, and with it every
// admitted companion's reads and answers, for as long as they connect; the
// rest is taken after what the queue already holds. The readiness is edge
// triggered, so the rest is posted rather than left for the next connection.
void Server::acceptConnections() {
    assert(queue_.isCurrent());
    // Each accepted connection counts towards the batch, admitted or not, and so does an
    // interrupted accept, because continue also runs ++taken.
    for (std::size_t taken = 0; !listening_->stopped && listening_->descriptor >= 0; ++taken) {
        if (taken == acceptsPerPass) {
            // One resume job at a time: a readiness event that arrives before it runs would
            // otherwise post another, and the passes would multiply.
            if (listening_->acceptResumePosted) return;
            listening_->acceptResumePosted = true;
            std::weak_ptr<Server> weak = weak_from_this();
            queue_.post([weak] {
                auto server = weak.lock();
                if (!server) return;
                server->listening_->acceptResumePosted = false;
                server->acceptConnections();
            });
            return;
        }
        const int descriptor = ::accept4(listening_->descriptor, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            if (errno == EINTR) continue;
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        // The peer must run under this process's effective user. The pid has to be positive
        // because it becomes unsigned below, where -1 would read as 4294967295.
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            credentials.uid != ::geteuid() || credentials.pid <= 0) {
            report("connection", "rejected", "peer-invalid", std::nullopt);
            ::close(descriptor);
            continue;
        }
        const auto pid = static_cast<std::uint32_t>(credentials.pid);
        // Room is made in two steps: clients whose peer is gone leave first, and a live idle one
        // is given up only if the table is still full.
        if (table_->clients.size() >= maximumClients) endClosedClients();
        if (table_->clients.size() >= maximumClients) evictIdleClient();
        if (table_->clients.size() > maximumClients - 1) {
            report("connection", "rejected", "client-capacity", pid);
            sendBackOff(descriptor, "client-capacity");
            ::close(descriptor);
            continue;
        }
        admitClient(descriptor, pid);
    }
}

// The error a companion turned away reads before the end of its stream, so
// that it backs off and comes again instead of seeing the connection vanish.
// No request of it was read, and a frame's id must be a string, so it
// carries the reserved id "connection"; the reason tells why. Written at once
// or not at all: a fresh socket's buffer always takes a frame this small, and
// one that does not is closed without it.
void Server::sendBackOff(int descriptor, std::string_view reason) {
    const auto frame = authority_->encode(control_transport_detail::companionErrorText(
        companion_contract::CompanionErrorKind::operationCancelled, connectionAnswerID, reason));
    if (!frame) return;
    (void)::send(descriptor, frame->data(), frame->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Server::admitClient(int descriptor, std::uint32_t pid) {
    assert(queue_.isCurrent());
    auto connection = authority_->openConnection();
    if (!connection) {
        report("connection", "rejected", "authority-unavailable", pid);
        ::close(descriptor);
        return;
    }
    auto source = runtime::FdSource::make(runtime::FdSource::Kind::read, descriptor, environment_.io);
    std::weak_ptr<Server> weak = weak_from_this();
    // The source belongs to a client that the server owns, so a strong reference here would make a
    // cycle and keep the server alive.
    source->setSerialEventHandler(queue_.executor(), [weak, descriptor] {
        if (auto server = weak.lock()) server->readAvailable(descriptor);
    });
    auto client = std::make_shared<Client>();
    client->token = Token::random();
    client->peerPID = pid;
    client->connection = std::move(*connection);
    client->source = source;
    client->lastActivityOrdinal = ++table_->nextActivityOrdinal;
    // Entered before the source is activated, because readAvailable ignores a descriptor that is
    // not in the table.
    table_->clients[descriptor] = client;
    source->activate();
    report("connection", "accepted", std::nullopt, pid);
    const Token token = client->token;
    after(*client, initializationDeadline,
          [descriptor, token](Server& server) { server.expireInitialization(descriptor, token); });
}

void Server::expireInitialization(int descriptor, Token token) {
    assert(queue_.isCurrent());
    Client* client = clientWith(descriptor, token);
    // A request still being handled at the deadline spares the client, as it may be the initialize
    // that completes the negotiation.
    if (client && !client->negotiated && client->inFlight == 0) disconnect(descriptor, "initialization-timeout");
}

// Clients whose peer has already closed, with nothing left unread, would
// end as "peer-closed" at their next read: at capacity that read is done
// now, so that connections made and closed in a loop, accepted in the same
// pass as a companion that stays, do not take its place.
void Server::endClosedClients() {
    // Collected first, because disconnect erases from the map this loop walks.
    std::vector<int> closed;
    for (const auto& [descriptor, client] : table_->clients) {
        char byte = 0;
        if (::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) closed.push_back(descriptor);
    }
    for (const int descriptor : closed) disconnect(descriptor, "peer-closed");
}

void Server::evictIdleClient() {
    std::optional<int> chosen;
    std::uint64_t smallest = 0;
    for (const auto& [descriptor, client] : table_->clients) {
        // Clients not yet negotiated are left to expireInitialization. The others passed over have
        // a request being handled or bytes still to be written, which eviction would lose.
        if (!client->negotiated || client->inFlight != 0 || !client->writes.empty() || client->pendingWriteBytes != 0) {
            continue;
        }
        const auto pending = client->connection->pendingInputStatus();
        if (!pending || *pending) continue;
        char byte = 0;
        const ssize_t peeked = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Unread bytes would be input lost, so the socket must be empty or at its end. errno is
        // read right after recv, before another call can change it.
        if (!(peeked == 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
        // With ordinals 12, 7 and 9 the client at 7 goes, the one idle longest.
        if (!chosen || client->lastActivityOrdinal < smallest) {
            chosen = descriptor;
            smallest = client->lastActivityOrdinal;
        }
    }
    if (!chosen) return;
    // It owes nothing and is owed nothing; what it sends next would meet a
    // closed socket, so it is told first.
    sendBackOff(*chosen, "idle-capacity");
    disconnect(*chosen, "idle-capacity");
}

void Server::readAvailable(int descriptor) {
    assert(queue_.isCurrent());
    const auto found = table_->clients.find(descriptor);
    if (found == table_->clients.end()) return;
    // A shared copy, since disconnect erases the table's entry while this method still uses the
    // client.
    auto client = found->second;
    // One buffer for every read: the queue runs one read at a time.
    if (table_->readBuffer.size() != readBytes) table_->readBuffer.resize(readBytes);
    const ssize_t got = ::recv(descriptor, table_->readBuffer.data(), table_->readBuffer.size(), 0);
    if (got == 0) {
        disconnect(descriptor, "peer-closed");
        return;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        disconnect(descriptor, "read-failed");
        return;
    }
    client->lastActivityOrdinal = ++table_->nextActivityOrdinal;
    const std::string_view received(table_->readBuffer.data(), static_cast<std::size_t>(got));
    auto messages = authority_->push(received, client->connection->identifier());
    if (!messages) {
        disconnect(descriptor, "frame-invalid");
        return;
    }
    checkPartialFrame(descriptor, *client);
    // checkPartialFrame may have disconnected the client; messages cut from the same read must
    // then not start.
    if (!clientWith(descriptor, client->token)) return;
    for (auto& message : *messages) {
        const auto wall = environment_.clock->wall().time_since_epoch();
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
        // A clock set before 1970 gives a negative count, which as unsigned would be huge; it is
        // raised to 0.
        auto classification =
            client->connection->classify(message, static_cast<std::uint64_t>(std::max<std::int64_t>(0, millis)));
        // One refused message ends the connection and drops the rest of the batch; those before it
        // are already spawned.
        if (!classification || !admitRequest(*client, classification->kind)) {
            disconnect(descriptor, "request-rejected");
            return;
        }
        if (classification->kind == RequestKind::initialize) {
            report("initialize", "started", std::nullopt, client->peerPID);
        }
        auto body = runRequest(handler_, client, std::move(message), std::move(*classification), weak_from_this(),
                               descriptor, client->token);
        runtime::spawnDetached(environment_.requests ? environment_.requests : environment_.tasks, std::move(body));
    }
}

// The handler is awaited in a task of its own, so that a slow one does not hold up other clients;
// the answer, even an empty one, is posted back to the queue.
runtime::Async<void> Server::runRequest(Handler handler, std::shared_ptr<Client> client, std::string message,
                                        Classification classification, std::weak_ptr<Server> server, int descriptor,
                                        Token token) {
    auto pending = handler(client->connection, client->peerPID, std::move(message), classification);
    std::optional<Response> answer = co_await std::move(pending);
    auto alive = server.lock();
    if (!alive) {
        if (answer && answer->didWrite) answer->didWrite(false);
        co_return;
    }
    auto shared = std::make_shared<std::optional<Response>>(std::move(answer));
    alive->queue_.post([server, descriptor, token, shared, classification] {
        auto held = server.lock();
        if (!held) {
            if (*shared && (*shared)->didWrite) (*shared)->didWrite(false);
            return;
        }
        held->outbound_->deliverResponse(descriptor, token, std::move(*shared), classification);
    });
}

// A protocol error, and a kind the owner does not list, count as ordinary.
bool Server::admitRequest(Client& client, RequestKind kind) {
    // State changes only after the checks have passed, so a refusal leaves the client's counters
    // and flags as they were.
    if (client.inFlight > maximumInFlight - 1) return false;
    switch (kind) {
        // stop and quitForUpdate have one slot each outside the ordinary count, so a client whose
        // ordinary slots are full can still send them while the total allows.
        case RequestKind::stop:
            if (client.stopInFlight) return false;
            client.stopInFlight = true;
            break;
        case RequestKind::quitForUpdate:
            if (client.updateInFlight) return false;
            client.updateInFlight = true;
            break;
        case RequestKind::initialize:
            if (client.negotiated) return false;
            break;
        case RequestKind::ordinary:
        case RequestKind::protocolError:
        case RequestKind::unrecognized:
            if (client.ordinaryInFlight > maximumOrdinaryInFlight - 1) return false;
            client.ordinaryInFlight += 1;
            break;
    }
    client.inFlight += 1;
    return true;
}

// Undoes admitRequest, so it must get the kind that was admitted. The counters stop at 0, since a
// negative one would admit requests beyond the limit.
void Server::releaseRequest(Client& client, RequestKind kind) {
    client.inFlight = std::max(0, client.inFlight - 1);
    switch (kind) {
        case RequestKind::stop: client.stopInFlight = false; break;
        case RequestKind::quitForUpdate: client.updateInFlight = false; break;
        case RequestKind::initialize: break;
        case RequestKind::ordinary:
        case RequestKind::protocolError:
        case RequestKind::unrecognized: client.ordinaryInFlight = std::max(0, client.ordinaryInFlight - 1); break;
    }
}

void Server::checkPartialFrame(int descriptor, Client& client) {
    const auto pending = client.connection->pendingInputStatus();
    if (!pending) {
        disconnect(descriptor, "frame-invalid");
        return;
    }
    if (!*pending) {
        client.partialInputWatchdog.reset();
        return;
    }
    // Further bytes do not restart a running watchdog; a peer sending one byte at a time would
    // otherwise put the deadline off without end.
    if (client.partialInputWatchdog) return;
    const Token watchdog = Token::random();
    client.partialInputWatchdog = watchdog;
    armPartialFrameTimer(descriptor, client, watchdog);
}

void Server::armPartialFrameTimer(int descriptor, Client& client, Token watchdogToken) {
    after(client, partialFrameDeadline, [descriptor, clientToken = client.token, watchdogToken](Server& server) {
        server.expirePartialFrame(descriptor, clientToken, watchdogToken);
    });
}

void Server::expirePartialFrame(int descriptor, Token clientToken, Token watchdogToken) {
    assert(queue_.isCurrent());
    Client* client = clientWith(descriptor, clientToken);
    // The frame that armed this timer may be complete and another begun. That one has a new
    // watchdog token, so the old expiry does nothing; an unset watchdog differs from the token as
    // well.
    if (!client || client->partialInputWatchdog != watchdogToken) return;
    if (client->inFlight < 1) {
        disconnect(descriptor, "partial-frame-timeout");
    } else {
        // While a request is being handled, the peer gets another period under the same token.
        armPartialFrameTimer(descriptor, *client, watchdogToken);
    }
}

void Server::disconnect(int descriptor, const std::string& reason) {
    const auto found = table_->clients.find(descriptor);
    if (found == table_->clients.end()) return;
    auto client = found->second;
    // Erased first, so that a callback which comes back into disconnect, such as a didWrite(false)
    // from dropWrites, finds nothing to do. The shared copy keeps the client alive for the steps
    // below.
    table_->clients.erase(found);
    report("connection", "disconnected", reason, client->peerPID);
    for (const auto& timer : client->timers) timer.cancel();
    client->timers.clear();
    outbound_->dropWrites(*client);
    client->connection->close();
    client->source->cancel();
}

void Server::broadcast(MakeMessage makeMessage) {
    std::weak_ptr<Server> weak = weak_from_this();
    // The stopped flag belongs to the queue, so it is tested there and not by the caller;
    // makeMessage goes along and is not used once the server has stopped.
    queue_.post([weak, makeMessage = std::move(makeMessage)] {
        auto server = weak.lock();
        if (!server || server->listening_->stopped) return;
        server->outbound_->broadcast(makeMessage);
    });
}

}  // namespace norvalis::app::control_transport
