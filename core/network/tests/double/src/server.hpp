#pragma once

// The double's networking: one io_context thread, a TLS and a plain acceptor
// on one loopback address (127.0.0.1 unless the double is told another), and a coroutine per connection that reads
// requests off the wire, asks the Service what to answer and writes it. Every Boost.Asio and Beast include stays in
// server.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace norvalis::network::hosted_double {

class Service;

class Server {
public:
    // What the next TLS handshake presents: its certificate and key (the
    // pointers must stay valid while the server runs) and whether it speaks
    // TLS 1.1 alone; called on the double's thread.
    struct Presented {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        bool only_tls_1_1 = false;
    };
    using CertificateSource = std::function<Presented()>;

    // Binds both ports on `address` (the TLS port is `tls_port`, or an
    // ephemeral one when 0; the plain port is always ephemeral) and starts
    // the thread; throws on failure.
    Server(Service& service, CertificateSource certificate, const std::string& address = "127.0.0.1",
           std::uint16_t tls_port = 0);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void stop();

    std::uint16_t tls_port() const;
    std::uint16_t plain_port() const;

    void refuse_connections(std::chrono::milliseconds for_how_long);
    void accept_connections();
    void silence_connections(std::size_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvalis::network::hosted_double
