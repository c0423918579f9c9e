#pragma once

// URLs of the hosted service, read and written the way browsers and the
// service's own URL library read them (the WHATWG URL rules for the schemes
// "http", "https", "ws" and "wss").
//
// `WebUrl::parse` accepts an absolute URL of one of those four schemes and
// holds it in its serialised form:
// - scheme and host lower-cased; the scheme's default port (80 for http and
//   ws, 443 for https and wss) dropped; a port written with leading zeros
//   written without them;
// - an empty path written "/"; "." and ".." segments (also spelt "%2e")
//   removed;
// - in the query, "'" written "%27".
// Inputs that an RFC 3986 reader and a WHATWG reader would take apart
// differently are refused instead of being guessed at:
// - leading or trailing C0 controls or spaces, a tab, CR or LF anywhere, a
//   backslash anywhere;
// - a host that is empty, not ASCII, percent-encoded, or that ends in a
//   number without being a dotted-decimal IPv4 address of four parts
//   ("127.1", "0x7f.0.0.1", "127.000.0.1");
// - user information ("user:pass@"), IPvFuture hosts, ports above 65535, and
//   any character that RFC 3986 does not allow unescaped.
//
// `join` resolves a reference against a URL by RFC 3986 section 5, then
// applies the same rules to the result. For the references this system uses
// (".", a relative segment such as "end-detection", an absolute path) the
// result equals what a WHATWG reader gives.
//
// Queries are application/x-www-form-urlencoded: `form_encode` writes space as
// "+" and leaves only ASCII letters, digits and "*-._" unescaped (upper-case
// hex); `form_decode` reads "+" as space and "%XX" as its byte, keeps a "%"
// that starts no escape, and drops empty pairs.
//
// Invariant: `href()` of a WebUrl parses again to an equal WebUrl.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvalis::support {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

std::string form_encode(const FormPairs& pairs);
FormPairs form_decode(std::string_view query);

class WebUrl {
public:
    static std::optional<WebUrl> parse(std::string_view text);

    // `reference` resolved against this URL; none when either is refused.
    std::optional<WebUrl> join(std::string_view reference) const;

    // The same URL with its query replaced by the form-encoded pairs (no
    // query at all when `pairs` is empty) and without a fragment.
    WebUrl with_query(const FormPairs& pairs) const;

    const std::string& href() const noexcept { return href_; }
    const std::string& scheme() const noexcept { return scheme_; }
    // The host as written in the URL ("[::1]" with its brackets).
    const std::string& host() const noexcept { return host_; }
    // The host without IPv6 brackets, as a resolver or a certificate check takes it.
    std::string hostname() const;
    bool host_is_ip() const noexcept { return host_is_ip_; }
    // The port in use: the written one, or the scheme's default.
    std::uint16_t port() const noexcept { return port_; }
    // "https" and "wss".
    bool is_secure() const noexcept { return scheme_ == "https" || scheme_ == "wss"; }
    const std::string& path() const noexcept { return path_; }
    // The query without its "?"; none when the URL has no "?".
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    FormPairs query_pairs() const { return query_ ? form_decode(*query_) : FormPairs{}; }
    // Path and query, as an HTTP request line names the resource.
    std::string target() const;
    // The URL without its query and fragment.
    std::string without_query() const;

    friend bool operator==(const WebUrl& a, const WebUrl& b) { return a.href_ == b.href_; }

private:
    WebUrl() = default;
    void serialise();

    std::string href_;
    std::string scheme_;
    std::string host_;
    bool host_is_ip_ = false;
    std::uint16_t port_ = 0;
    bool port_written_ = false;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace norvalis::support
