#pragma once

// Pieces shared by the server's source files.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/companion_contract/companion_envelopes.hpp"
#include "norvalis/app/control_transport/companion_control_server.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::control_transport {

struct DarwinCompanionControlV2Server::PendingWrite {
    std::string frame;
    std::size_t offset = 0;
    std::function<void(bool)> didWrite;
};

struct DarwinCompanionControlV2Server::Client {
    Token token;
    std::uint32_t peerPID = 0;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<runtime::FdSource> source;
    bool negotiated = false;
    int inFlight = 0;
    int ordinaryInFlight = 0;
    bool stopInFlight = false;
    bool updateInFlight = false;
    std::vector<PendingWrite> writes;
    std::size_t pendingWriteBytes = 0;
    std::shared_ptr<runtime::FdSource> writeSource;
    std::optional<Token> writeWatchdog;
    std::optional<Token> partialInputWatchdog;
    std::uint64_t lastActivityOrdinal = 0;
    // The sleeps of its deadlines and watchdogs: they end with the client,
    // so that a client that comes and goes at once leaves no task behind.
    std::vector<runtime::Task<void>> timers;
};

// The listening socket: its descriptor and readiness source, the endpoint
// path it was made at, and what identifies the socket file and its private
// directory, so that only our own socket is ever removed. Once stopped it
// stays stopped: no listener is made again and nothing is broadcast.
struct DarwinCompanionControlV2Server::Listening {
    bool stopped = false;
    int descriptor = -1;
    std::shared_ptr<runtime::FdSource> source;
    std::string endpoint;
    std::optional<SocketIdentity> socketIdentity;
    std::optional<ControlDirectoryIdentity> directoryIdentity;
    // A pass of accepts stopped at its batch and posted the rest behind
    // what the queue already holds.
    bool acceptResumePosted = false;

    // Removes the socket file only while it is still exactly ours.
    void discardSocket();
    // How the listener answers a connection made to its own path now.
    ListenerHealth probe() const;
};

// The admitted clients under their descriptors, the one read buffer they
// share on the queue, and the ordinal that ranks their last activity for
// idle eviction.
struct DarwinCompanionControlV2Server::ClientTable {
    std::map<int, std::shared_ptr<Client>> clients;
    std::vector<char> readBuffer;
    std::uint64_t nextActivityOrdinal = 0;
};

// The outbound side of the clients, on the server's queue: an answer's
// delivery (which confirms the negotiation once an initialize answer is
// written), each client's write queue with its limits and its write deadline,
// and the broadcast to the negotiated clients. It reaches the clients, the
// owner's encoder and the timers through the server that owns it.
class DarwinCompanionControlV2Server::Outbound {
public:
    explicit Outbound(DarwinCompanionControlV2Server& server);
    Outbound(const Outbound&) = delete;
    Outbound& operator=(const Outbound&) = delete;

    void deliverResponse(int descriptor, Token token, std::optional<Response> response,
                         const Classification& classification);
    // False when the frame is too large or the client's queue is full.
    bool enqueueWrite(std::string frame, int descriptor, std::function<void(bool)> didWrite);
    void flushWrites(int descriptor);
    void expireWrite(int descriptor, Token clientToken, Token watchdogToken);
    // A client that goes: every queued write is confirmed false and its write
    // source ends.
    void dropWrites(Client& client);
    // Runs on the queue.
    void broadcast(const MakeMessage& makeMessage);

private:
    void watchWrites(int descriptor, Client& client);

    DarwinCompanionControlV2Server& server_;
};

namespace control_transport_detail {

// A JSON-RPC error as the core writes its own: keys in ascending order, code
// `companionErrorCode`, the kind's fixed message, "data"."kind" and, when
// given, "data"."reason".
std::string companionErrorText(companion_contract::CompanionErrorKind kind, const support::JSON& id,
                               std::optional<std::string_view> reason = std::nullopt);

struct SocketAddress {
    sockaddr_un storage;
    socklen_t length = 0;
};

std::string directoryOf(const std::string& endpoint);
std::string lastComponent(const std::string& endpoint);
// None for a path of 0 or more than 103 bytes.
std::optional<SocketAddress> socketAddress(const std::string& path);
bool setCloseOnExec(int descriptor);
bool setNonBlocking(int descriptor);
int statNoFollow(const std::string& name, int directory, struct stat& status);
int unlinkEntry(const std::string& name, int directory);
// None when the directory cannot be verified as `expected`.
std::optional<bool> withVerifiedDirectory(const std::string& endpoint,
                                          const DarwinCompanionControlV2Server::ControlDirectoryIdentity& expected,
                                          const std::function<bool(int)>& body);
bool unlinkEndpointIfOwned(int directory, const std::string& endpoint,
                           const DarwinCompanionControlV2Server::SocketIdentity& identity);
bool reclaimEndpointEntry(int directory, const std::string& endpoint,
                          const DarwinCompanionControlV2Server::SocketIdentity& identity);
void removeOwnedSocket(const std::string& endpoint,
                       const DarwinCompanionControlV2Server::ControlDirectoryIdentity& directory,
                       const DarwinCompanionControlV2Server::SocketIdentity& identity);

}  // namespace control_transport_detail
}  // namespace norvalis::app::control_transport
