/*
 * Ties together a temporary directory, freshly made certificates, the state and log of the
 * service, and the server that listens for clients. Construction makes the directory and the
 * trusted certificate first and starts the server last; stop() goes the other way. The server asks
 * through a callback which certificate to present, so tests can switch it while the server runs,
 * under a mutex. Most other public methods pass straight to the service, which outlives the
 * server. The functions at the end build ready-made HTTP answers, mainly for failure cases.
 */
#include "norvalis/hosted_double/hosted_service_double.hpp"

#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "certificates.hpp"
#include "server.hpp"
#include "service.hpp"

namespace norvalis::network::hosted_double {

namespace {

// Binary mode writes the bytes unchanged, which the bundles of an exact size depend on.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// mkdtemp overwrites the six X characters in place, so it needs a writable string, and the same
// string then holds the final path. The directory is created with access for its owner only.
std::filesystem::path make_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvalis-hosted-double-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    return pattern;
}

// PEM text skips what comes before a BEGIN line: the filler is lines of dots.
std::string padded_bundle(const std::string& pem, std::size_t size) {
    // The result is exactly `size` bytes, and `size` must not be below the PEM's length because
    // the subtraction is unsigned. With 200 bytes of room, three lines of 65 bytes fill 195 and
    // five newlines fill the rest. The PEM comes last, so a reader that stops early misses the
    // certificate.
    std::string filler;
    const std::size_t room = size - pem.size();
    while (filler.size() + 65 <= room) filler += std::string(64, '.') + "\n";
    filler += std::string(room - filler.size(), '\n');
    return filler + pem;
}

}  // namespace

// Members are destroyed in reverse order, so the server goes first and its callback never meets a
// destroyed certificate, mutex or service. New members the server uses belong above it.
struct HostedServiceDouble::Impl {
    Impl(const std::vector<std::string>& extra_names, const Listen& listen)
        : directory(make_directory()), address(listen.address) {
        // A constructor that throws gets no destructor call, so the directory made in the
        // initialiser list has to be removed here before the exception goes on.
        try {
            ca = make_ca("Hosted double CA");
            std::vector<std::string> names{"localhost"};
            names.insert(names.end(), extra_names.begin(), extra_names.end());
            trusted = make_leaf(ca, LeafSpec{names, addresses()});
            ca_pem = certificate_pem(ca.certificate.get());
            write_file(directory / "ca.pem", ca_pem);
            // Started only when the trusted certificate exists, since the callback may be needed
            // as soon as a client connects. It captures `this`, which stays valid because Impl is
            // held by pointer and does not move.
            server.emplace(
                service, [this] { return presented(); }, address, listen.tls_port);
            // Copied out of the server so that ports and origins can still be asked for after
            // stop().
            tls_port = server->tls_port();
            plain_port = server->plain_port();
        } catch (...) {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
            throw;
        }
    }

    // The returned pointers are used after the lock is released. That works because a certificate,
    // once made, is not replaced or removed while Impl lives; replacing one would leave the server
    // with a dangling pointer. The optionals can be dereferenced because `which` names a
    // certificate only after it was made.
    Server::Presented presented() {
        std::lock_guard lock(mutex);
        const KeyAndCertificate& chosen = which == ServerCertificate::OtherCa     ? *other_ca_leaf
                                          : which == ServerCertificate::Expired   ? *expired
                                          : which == ServerCertificate::OtherHost ? *other_host
                                                                                  : trusted;
        return {chosen.certificate.get(), chosen.key.get(), versions == TlsVersions::OnlyTls1_1};
    }

    // The addresses a certificate of the double's own host names.
    std::vector<std::string> addresses() const {
        std::vector<std::string> listed{"127.0.0.1"};
        // Avoids naming the same address twice when the double listens on the default loopback
        // address; another address gives two entries.
        if (address != listed.front()) listed.push_back(address);
        return listed;
    }

    // The caller must hold the mutex. The first call makes the CA, its leaf and the file, and
    // later calls keep them, so a client that loaded the file goes on matching the leaf. The leaf
    // carries valid names and times, which leaves the unknown issuer as the reason to reject it.
    void make_other_ca() {
        if (other_ca) return;
        other_ca = make_ca("Another CA");
        other_ca_leaf = make_leaf(*other_ca, LeafSpec{{"localhost"}, addresses()});
        write_file(directory / "other-ca.pem", certificate_pem(other_ca->certificate.get()));
    }

    std::filesystem::path directory;
    std::string address;
    Service service;
    std::mutex mutex;  // the certificates below and `which`
    KeyAndCertificate ca;
    KeyAndCertificate trusted;
    std::string ca_pem;
    std::optional<KeyAndCertificate> other_ca;
    std::optional<KeyAndCertificate> other_ca_leaf;
    std::optional<KeyAndCertificate> expired;
    std::optional<KeyAndCertificate> other_host;
    // Also guarded by the mutex. Empty until bundle_files() has written all four files.
    std::optional<BundleFiles> bundles;
    ServerCertificate which = ServerCertificate::Trusted;
    // Read and written under the mutex as well, and independent of which certificate is chosen.
    TlsVersions versions = TlsVersions::Current;
    std::uint16_t tls_port = 0;
    std::uint16_t plain_port = 0;
    std::optional<Server> server;  // last: it stops before what it uses goes
};

HostedServiceDouble::HostedServiceDouble() : impl_(std::make_unique<Impl>(std::vector<std::string>{}, Listen{})) {}

HostedServiceDouble::HostedServiceDouble(const std::vector<std::string>& extra_names)
    : impl_(std::make_unique<Impl>(extra_names, Listen{})) {}

HostedServiceDouble::HostedServiceDouble(const std::vector<std::string>& extra_names, const Listen& listen)
    : impl_(std::make_unique<Impl>(extra_names, listen)) {}

HostedServiceDouble::~HostedServiceDouble() { stop(); }

// An empty server marks the double as stopped, so a second call, such as the destructor's after an
// explicit stop, does nothing. The server is destroyed before the directory is removed. Afterwards
// the paths still come back but the files are gone, while ca_pem() and the logs remain available.
void HostedServiceDouble::stop() {
    if (!impl_->server) return;
    impl_->server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(impl_->directory, ignored);
}

std::uint16_t HostedServiceDouble::port() const { return impl_->tls_port; }
std::uint16_t HostedServiceDouble::plain_port() const { return impl_->plain_port; }
std::string HostedServiceDouble::origin() const { return "https://localhost:" + std::to_string(port()); }
std::string HostedServiceDouble::ip_origin() const {
    // 443 is the default port for https and is left out, the form in which clients usually
    // normalise an origin; port 8443 would add ":8443". The token and the environment variable in
    // serve_as_test_origin are built from this exact string.
    return "https://" + impl_->address + (port() == 443 ? std::string() : ":" + std::to_string(port()));
}
std::string HostedServiceDouble::plain_origin() const {
    return "http://" + impl_->address + ":" + std::to_string(plain_port());
}
std::string HostedServiceDouble::sessions_endpoint() const {
    return origin() + "/backend-api/record/stream/v2/sessions";
}

std::filesystem::path HostedServiceDouble::directory() const { return impl_->directory; }
std::filesystem::path HostedServiceDouble::ca_file() const { return impl_->directory / "ca.pem"; }
std::string HostedServiceDouble::ca_pem() const { return impl_->ca_pem; }

// Certificates other than the trusted one are made on first use. `which` changes last, so if
// making one throws, the double keeps presenting the previous certificate.
void HostedServiceDouble::present_certificate(ServerCertificate which) {
    std::lock_guard lock(impl_->mutex);
    switch (which) {
        case ServerCertificate::OtherCa: impl_->make_other_ca(); break;
        case ServerCertificate::Expired:
            if (!impl_->expired) {
                impl_->expired =
                    make_leaf(impl_->ca, LeafSpec{{"localhost"}, impl_->addresses(), -2 * 86'400, -86'400});
            }
            break;
        case ServerCertificate::OtherHost:
            // The address list is left empty on purpose: with the double's address in it, a client
            // connecting by address would find a match and accept the certificate.
            if (!impl_->other_host) impl_->other_host = make_leaf(impl_->ca, LeafSpec{{"other.invalid"}, {}});
            break;
        case ServerCertificate::Trusted: break;
    }
    impl_->which = which;
}

void HostedServiceDouble::offer_tls_versions(TlsVersions which) {
    std::lock_guard lock(impl_->mutex);
    impl_->versions = which;
}

std::filesystem::path HostedServiceDouble::other_ca_file() {
    std::lock_guard lock(impl_->mutex);
    // Makes the CA if needed, so the file exists even when that certificate has never been
    // presented.
    impl_->make_other_ca();
    return impl_->directory / "other-ca.pem";
}

BundleFiles HostedServiceDouble::bundle_files() {
    std::lock_guard lock(impl_->mutex);
    // Later calls return the same paths without writing again, so files already handed to a client
    // do not change under it.
    if (impl_->bundles) return *impl_->bundles;
    // 1024 * 1024 bytes. The two padded bundles are 1,048,576 and 1,048,577 bytes long, one on
    // each side of the boundary, and both end with the same valid CA.
    constexpr std::size_t kLimit = 1'048'576;
    BundleFiles files{impl_->directory / "bundle-exact-limit.pem", impl_->directory / "bundle-over-limit.pem",
                      impl_->directory / "bundle-key-only.pem", impl_->directory / "bundle-certificate-and-key.pem"};
    // One key serves both files. It is unrelated to the CA, whose own private key is never written
    // out.
    const auto key = make_key();
    write_file(files.exact_limit, padded_bundle(impl_->ca_pem, kLimit));
    write_file(files.over_limit, padded_bundle(impl_->ca_pem, kLimit + 1));
    write_file(files.key_only, private_key_pem(key.get()));
    write_file(files.certificate_and_key, impl_->ca_pem + private_key_pem(key.get()));
    // Stored only after all writes succeeded, so a failed call is tried again in full next time.
    impl_->bundles = files;
    return files;
}

void HostedServiceDouble::accept_credential(std::string token, std::string account_id) {
    impl_->service.accept_credential(std::move(token), std::move(account_id));
}
void HostedServiceDouble::refuse_credential(std::string_view token) { impl_->service.refuse_credential(token); }
void HostedServiceDouble::accept_crash_key(std::string key) { impl_->service.accept_crash_key(std::move(key)); }

std::string HostedServiceDouble::create_session(std::string recording_epoch) {
    return impl_->service.create_session(std::move(recording_epoch));
}
std::vector<std::string> HostedServiceDouble::session_ids() const { return impl_->service.session_ids(); }
std::optional<Session> HostedServiceDouble::session(std::string_view session_id) const {
    return impl_->service.session(session_id);
}
bool HostedServiceDouble::update_session(std::string_view session_id, const std::function<void(Session&)>& change) {
    return impl_->service.update_session(session_id, change);
}
void HostedServiceDouble::on_new_session(std::function<void(Session&)> adjust) {
    impl_->service.on_new_session(std::move(adjust));
}

void HostedServiceDouble::set_preferences(std::string body) { impl_->service.set_preferences(std::move(body)); }
void HostedServiceDouble::set_calendar_pages(std::vector<CalendarPage> pages) {
    impl_->service.set_calendar_pages(std::move(pages));
}
void HostedServiceDouble::set_notes(std::string body) { impl_->service.set_notes(std::move(body)); }
void HostedServiceDouble::set_bootstrap(std::string body) { impl_->service.set_bootstrap(std::move(body)); }

void HostedServiceDouble::script(Route route, std::size_t call, HttpScript script) {
    impl_->service.script(route, call, std::move(script));
}
void HostedServiceDouble::script_every(Route route, HttpScript script) {
    impl_->service.script_every(route, std::move(script));
}
void HostedServiceDouble::script_websocket(std::size_t call, WebSocketScript script) {
    impl_->service.script_websocket(call, std::move(script));
}
void HostedServiceDouble::refuse_connections(std::chrono::milliseconds for_how_long) {
    // The connection controls do nothing once the double is stopped, whereas scripts and logs
    // belong to the service and still work.
    if (impl_->server) impl_->server->refuse_connections(for_how_long);
}
void HostedServiceDouble::accept_connections() {
    if (impl_->server) impl_->server->accept_connections();
}
void HostedServiceDouble::silence_connections(std::size_t count) {
    if (impl_->server) impl_->server->silence_connections(count);
}

std::vector<LoggedConnection> HostedServiceDouble::connections() const { return impl_->service.connections(); }
std::vector<LoggedRequest> HostedServiceDouble::requests() const { return impl_->service.requests(); }
std::vector<LoggedRequest> HostedServiceDouble::requests(Route route) const {
    std::vector<LoggedRequest> selected;
    for (auto& request : impl_->service.requests()) {
        // Matches keep the order of the full log, so an index here counts calls to this route
        // alone.
        if (request.route == route) selected.push_back(std::move(request));
    }
    return selected;
}
std::vector<LoggedMessage> HostedServiceDouble::messages() const { return impl_->service.messages(); }
std::size_t HostedServiceDouble::calls(Route route) const { return impl_->service.calls(route); }
bool HostedServiceDouble::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->service.wait_for_connections(count, limit);
}
bool HostedServiceDouble::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->service.wait_for_requests(count, limit);
}
bool HostedServiceDouble::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
    return impl_->service.wait_for_messages(count, limit);
}
void HostedServiceDouble::clear_log() { impl_->service.clear_log(); }

// ---------------------------------------------------------------------------

namespace answers {

HttpAnswer json(unsigned status, std::string body) {
    HttpAnswer answer;
    answer.status = status;
    answer.headers.push_back({"Content-Type", "application/json"});
    answer.body = std::move(body);
    return answer;
}

// Only quotes and backslashes are escaped: a"b becomes {"detail":"a\"b"}. Control characters would
// pass through and make the JSON invalid, so give it plain text.
HttpAnswer detail(unsigned status, std::string_view detail) {
    std::string body = "{\"detail\":\"";
    for (char c : detail) {
        if (c == '"' || c == '\\') body += '\\';
        body += c;
    }
    return json(status, body + "\"}");
}

// Numbers 0 to 5 choose bodies of different shapes: a plain string under "detail", an object there
// with a code or a message, or an object under "error". A client has to look in each place to tell
// the reasons apart. Any other number, negative ones included, gives a generic refusal.
HttpAnswer forbidden(int reason) {
    switch (reason) {
        case 0: return detail(403, "record_feature_disabled");
        case 1: return detail(403, "Paid plan required.");
        case 2: return json(403, R"({"detail":{"code":"quorum_verification_required"}})");
        case 3: return json(403, R"({"error":{"code":"view_as_access_denied"}})");
        case 4: return json(403, R"({"detail":{"message":"Endpoint requires a federal compliance workspace"}})");
        case 5: return json(403, R"({"detail":{"message":"Endpoint not available to federal compliance workspaces"}})");
        default: return detail(403, "forbidden");
    }
}

HttpAnswer redirect(unsigned status, std::string location) {
    HttpAnswer answer;
    answer.status = status;
    answer.headers.push_back({"Location", std::move(location)});
    return answer;
}

HttpAnswer unauthorized() { return detail(401, "invalid_token"); }

// The text goes into the header unchanged, so a test can also send a value that is not a number.
HttpAnswer retry_after_seconds(unsigned status, std::string_view seconds) {
    HttpAnswer answer = detail(status, "retry later");
    answer.headers.push_back({"Retry-After", std::string(seconds)});
    return answer;
}

HttpAnswer retry_after_date(unsigned status, std::chrono::system_clock::time_point retry_at,
                            std::optional<std::chrono::system_clock::time_point> date) {
    HttpAnswer answer = detail(status, "retry later");
    // With a Date header a client can work out the wait from the server's clock instead of its
    // own: a retry time 30 seconds after that date means 30 seconds, however wrong the local clock
    // is. Without it only the local clock is left to compare with.
    if (date) answer.headers.push_back({"Date", http_date(*date)});
    answer.headers.push_back({"Retry-After", http_date(retry_at)});
    return answer;
}

// The text stops after a colon, so parsing fails at the end of the input although the content type
// promises JSON.
HttpAnswer malformed_json(unsigned status) { return json(status, R"({"schema_version":2,"session_id":)"); }

HttpAnswer oversized(unsigned status, std::size_t bytes, Framing framing) {
    constexpr std::string_view kOpen = "{\"pad\":\"";
    constexpr std::string_view kClose = "\"}";
    // The wrapper takes 8 + 2 = 10 bytes, so 100 requested bytes give 90 of padding and a body of
    // exactly 100. For 10 or fewer the padding is zero, which avoids unsigned wraparound, and the
    // body is 10 bytes. It stays valid JSON, so size is the only ground for refusing it.
    const std::size_t pad = bytes > kOpen.size() + kClose.size() ? bytes - kOpen.size() - kClose.size() : 0;
    HttpAnswer answer = json(status, std::string(kOpen) + std::string(pad, 'x') + std::string(kClose));
    answer.framing = framing;
    return answer;
}

std::string http_date(std::chrono::system_clock::time_point at) {
    // HTTP dates use English names, so they come from fixed tables; strftime would follow the
    // process's locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    // The reentrant form fills a local struct, so concurrent calls do not share a buffer. HTTP
    // dates are in GMT, hence no local time.
    gmtime_r(&seconds, &tm);
    char text[40];
    // tm_year counts from 1900, while tm_mon and tm_wday start at zero and index the tables
    // directly. A four-digit year gives 29 characters and a terminator, which fit in the 40.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace answers

}  // namespace norvalis::network::hosted_double
