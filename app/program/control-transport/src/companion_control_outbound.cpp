// The outbound side of the control server's clients: the answers' delivery,
// each client's write queue and its deadline, and the broadcast.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "companion_control_server_internal.hpp"

namespace norvalis::app::control_transport {

using Server = DarwinCompanionControlV2Server;

Server::Outbound::Outbound(Server& server) : server_(server) {}

// Runs on the server's queue. The token tells this client from a later one that was given the same
// descriptor number. Whatever happens to the answer, its didWrite hears of it, so that work
// waiting on the delivery can finish.
void Server::Outbound::deliverResponse(int descriptor, Token token, std::optional<Response> response,
                                       const Classification& classification) {
    assert(server_.queue_.isCurrent());
    Client* client = server_.clientWith(descriptor, token);
    if (!client) {
        if (response && response->didWrite) response->didWrite(false);
        return;
    }
    // The request is released before the answer is encoded or queued, so a slow or failed write
    // does not keep it open.
    server_.releaseRequest(*client, classification.kind);
    if (!response) {
        server_.disconnect(descriptor, "response-unavailable");
        return;
    }
    auto didWrite = response->didWrite ? response->didWrite : std::function<void(bool)>([](bool) {});
    auto frame = server_.authority_->encode(response->message);
    if (!frame) {
        didWrite(false);
        server_.disconnect(descriptor, "response-unavailable");
        return;
    }
    std::weak_ptr<Server> weak = server_.weak_from_this();
    const bool initialize = classification.kind == RequestKind::initialize;
    // A client counts as negotiated only once its initialize answer is fully written. broadcast
    // skips it until then, so no notification overtakes that answer.
    auto confirmNegotiation = [weak, descriptor, token, initialize, didWrite](bool written) {
        if (written && initialize) {
            if (auto server = weak.lock()) {
                if (Client* current = server->clientWith(descriptor, token)) {
                    current->negotiated = true;
                    server->report("initialize", "completed", std::nullopt, current->peerPID);
                }
            }
        }
        didWrite(written);
    };
    // What the client still owes of a frame was judged when its bytes were
    // read, and only a read changes it: an answer asks the owner nothing.
    if (!enqueueWrite(std::move(*frame), descriptor, confirmNegotiation)) {
        // A refused frame was never stored, so its callback has not run and must be told here.
        didWrite(false);
        server_.disconnect(descriptor, "response-backpressure");
    }
}

// False means that nothing was queued and didWrite was not called. True means that the frame was
// accepted, not that it was sent: the client may even have been disconnected during the flush.
bool Server::Outbound::enqueueWrite(std::string frame, int descriptor, std::function<void(bool)> didWrite) {
    const auto found = server_.table_->clients.find(descriptor);
    if (found == server_.table_->clients.end()) return false;
    Client& client = *found->second;
    if (frame.size() > maximumFrameBytes) return false;
    if (client.writes.size() > maximumQueuedFrames - 1) return false;
    // Written as a subtraction so that the sum cannot overflow, which needs maximumQueuedBytes to
    // be no less than maximumFrameBytes. With a limit of 100 and 70 bytes pending, a frame of 30
    // passes and one of 31 is refused.
    if (client.pendingWriteBytes > maximumQueuedBytes - frame.size()) return false;
    client.pendingWriteBytes += frame.size();
    client.writes.push_back(PendingWrite{std::move(frame), 0, std::move(didWrite)});
    // Most batches go out at once: only what the socket would not take yet
    // needs a write source and a deadline.
    const Token token = client.token;
    flushWrites(descriptor);
    // The flush can disconnect the client or run callbacks that do, so the reference from above
    // may be dead and the client is looked up again.
    Client* current = server_.clientWith(descriptor, token);
    if (!current || current->writes.empty()) return true;
    watchWrites(descriptor, *current);
    return true;
}

// Leaves an existing source and deadline as they are. If the duplicate cannot be made, the
// deadline is still set, and a later call tries again for the source.
void Server::Outbound::watchWrites(int descriptor, Client& client) {
    if (!client.writeSource) {
        // The read source owns the descriptor; the write source watches a
        // duplicate of it and closes only that.
        const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        if (duplicate >= 0) {
            auto source = runtime::FdSource::make(runtime::FdSource::Kind::write, duplicate, server_.environment_.io);
            std::weak_ptr<Server> weak = server_.weak_from_this();
            source->setSerialEventHandler(server_.queue_.executor(), [weak, descriptor] {
                if (auto server = weak.lock()) server->outbound_->flushWrites(descriptor);
            });
            client.writeSource = source;
            source->activate();
        }
    }
    // The deadline runs from the first backlog until the queue is empty; further frames do not
    // extend it.
    if (!client.writeWatchdog) {
        const Token watchdog = Token::random();
        client.writeWatchdog = watchdog;
        const Token clientToken = client.token;
        server_.after(client, writeDeadline, [descriptor, clientToken, watchdog](Server& server) {
            server.outbound_->expireWrite(descriptor, clientToken, watchdog);
        });
    }
}

void Server::Outbound::flushWrites(int descriptor) {
    assert(server_.queue_.isCurrent());
    const auto found = server_.table_->clients.find(descriptor);
    if (found == server_.table_->clients.end()) return;
    // A copy of the pointer keeps the client alive while the callbacks and disconnects below may
    // take it out of the table.
    auto client = found->second;
    const Token token = client->token;
    for (;;) {
        if (client->writes.empty()) {
            // Clearing the token disarms the timer already running: expireWrite finds that it no
            // longer matches and returns.
            client->writeWatchdog.reset();
            if (auto source = std::exchange(client->writeSource, nullptr)) {
                source->cancel();
            }
            return;
        }
        PendingWrite& first = client->writes.front();
        const ssize_t written = ::send(descriptor, first.frame.data() + first.offset, first.frame.size() - first.offset,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            // A partial send leaves the frame at the front: after 60 of 100 bytes the next send
            // starts at offset 60 with 40 left.
            first.offset += static_cast<std::size_t>(written);
            client->pendingWriteBytes -= static_cast<std::size_t>(written);
            if (first.offset == first.frame.size()) {
                // The callback is moved out and the entry erased before the call, because the
                // callback may queue another frame or drop the client, and the entry must not be
                // in use then.
                auto didWrite = std::move(first.didWrite);
                client->writes.erase(client->writes.begin());
                if (didWrite) didWrite(true);
                if (!server_.clientWith(descriptor, token)) return;
            }
            continue;
        }
        if (written == 0) {
            server_.disconnect(descriptor, "write-failed");
            return;
        }
        if (errno == EINTR) continue;
        // The socket is full. The rest stays queued for the write source's next event or the next
        // enqueueWrite.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        server_.disconnect(descriptor, "write-failed");
        return;
    }
}

// Both tokens must match: the first rules out a new client on the same descriptor, the second a
// deadline whose backlog has since drained.
void Server::Outbound::expireWrite(int descriptor, Token clientToken, Token watchdogToken) {
    assert(server_.queue_.isCurrent());
    Client* client = server_.clientWith(descriptor, clientToken);
    if (!client || client->writeWatchdog != watchdogToken) return;
    if (!client->writes.empty()) server_.disconnect(descriptor, "response-timeout");
}

// The queue is emptied before any callback runs, so a callback finds no old writes. A frame that
// was sent in part is also reported as not written.
void Server::Outbound::dropWrites(Client& client) {
    auto writes = std::exchange(client.writes, {});
    client.pendingWriteBytes = 0;
    if (auto source = std::exchange(client.writeSource, nullptr)) {
        source->cancel();
    }
    for (auto& write : writes) {
        if (write.didWrite) write.didWrite(false);
    }
}

void Server::Outbound::broadcast(const MakeMessage& makeMessage) {
    assert(server_.queue_.isCurrent());
    // Looping over a copy lets disconnect change the table meanwhile, and the copied pointers keep
    // the clients alive. Each is therefore checked against the live table before its message is
    // made.
    const auto snapshot = server_.table_->clients;
    for (const auto& [descriptor, client] : snapshot) {
        if (!client->negotiated || !server_.clientWith(descriptor, client->token)) continue;
        auto message = makeMessage(*client->connection);
        if (!message) {
            server_.disconnect(descriptor, "notification-invalid");
            continue;
        }
        // An empty message means there is nothing to tell this client; it stays connected, unlike
        // one whose message failed.
        if (!*message) continue;
        auto frame = server_.authority_->encode(**message);
        if (!frame || !enqueueWrite(std::move(*frame), descriptor, [](bool) {})) {
            server_.disconnect(descriptor, "notification-delivery-failed");
        }
    }
}

}  // namespace norvalis::app::control_transport
