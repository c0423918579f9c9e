#pragma once

// A small Beast client for the double's own tests: one TCP connection (TLS or
// plain) to 127.0.0.1, with HTTP requests, raw bytes and a Beast WebSocket on
// it. Every operation is bounded; nothing here retries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace norvalis::network::hosted_double::testing {

struct ClientOptions {
    bool tls = true;
    // The name checked against the certificate and sent as SNI; an IP literal
    // is checked as an address, sends no SNI and is where the client
    // connects (127.0.0.1 for a name).
    std::string host = "localhost";
    std::filesystem::path ca_file;
    std::vector<std::string> alpn{"http/1.1"};
    // TLS 1.1 accepted too (at OpenSSL's security level 0); else 1.2 or later.
    bool allow_tls_1_1 = false;
    std::chrono::milliseconds limit{10'000};  // each operation
};

// How a read ended.
enum class End : std::uint8_t {
    None,       // it read something
    Eof,        // the stream ended cleanly
    Truncated,  // TLS ended without close_notify
    Reset,
    Closed,  // a WebSocket close frame
    Timeout,
    Other,
};

struct Reply {
    std::string error;  // empty when an answer was read
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

struct Read {
    End end = End::None;
    std::string data;
    std::string error;
};

struct WebSocketMessage {
    End end = End::None;
    bool text = false;
    std::string data;
    std::uint16_t close_code = 0;
    std::string error;
};

class Connection {
public:
    Connection(std::uint16_t port, ClientOptions options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Empty when connected; otherwise why not (a refused connection, a failed handshake).
    const std::string& error() const;
    bool refused() const;
    long verify_result() const;    // X509_V_OK when the server's certificate was accepted
    int protocol_version() const;  // the TLS version agreed (TLS1_2_VERSION, ...); 0 without one

    Reply request(std::string_view method, std::string_view target, std::vector<Header> headers = {},
                  std::string body = {});

    bool write(std::string_view bytes);
    // One read; a limit shorter than the connection's leaves the connection usable when it passes.
    Read read_some(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    Read read_to_end();  // every byte until the stream ends; `end` says how
    std::size_t reads() const;

    // A Beast WebSocket on this connection: empty on success, else why not.
    std::string websocket_handshake(std::string_view target, std::vector<Header> headers);
    std::string echoed_protocol() const;
    bool send_binary(std::string_view bytes);
    WebSocketMessage read_message(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    void close_websocket(std::uint16_t code = 1000);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Options of a TLS client that trusts the double's CA.
ClientOptions trusting(const HostedServiceDouble& service);

// The record-stream request headers of the double's default credential.
std::vector<Header> bearer_headers();
std::vector<Header> upgrade_headers(std::string_view token = kBearerToken);

}  // namespace norvalis::network::hosted_double::testing
