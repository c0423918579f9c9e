/*
 * Turns the endpoint text into its parts through a chain of refusals, and builds from them the URL
 * that envelopes are posted to. Boost.URL checks the general grammar; the tests after it narrow
 * the result to the accepted form. Pieces are kept encoded and "%" is not an allowed character, so
 * an escaped key, host name or project is refused, not decoded.
 */
#include "dsn.hpp"

#include <boost/url/parse.hpp>

namespace norvalis::app::linux_crash_report::crash_report {

namespace {

bool isToken(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string DSN::envelopeURL() const {
    // Nothing is escaped here: the key, host name and project checks in parseDSN() leave no
    // character that would need it.
    std::string url = "https://" + host;
    if (port) url += ":" + std::to_string(*port);
    return url + "/api/" + project + "/envelope";
}

std::optional<DSN> parseDSN(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    const auto& url = *parsed;
    // A password counts as present even when empty, so "key:@host" is refused too.
    if (url.scheme() != "https" || !url.has_authority() || !url.has_userinfo() || url.has_password()) {
        return std::nullopt;
    }
    if (url.has_query() || url.has_fragment()) return std::nullopt;
    DSN dsn;
    dsn.key = std::string(url.encoded_user());
    if (!isToken(dsn.key)) return std::nullopt;
    switch (url.host_type()) {
        case boost::urls::host_type::name:
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6: break;
        default: return std::nullopt;
    }
    dsn.host = std::string(url.encoded_host());
    if (url.host_type() == boost::urls::host_type::name) {
        // Percent escapes or unusual characters in a host name are refused.
        for (char c : dsn.host) {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!ok) return std::nullopt;
        }
    }
    if (dsn.host.empty()) return std::nullopt;
    if (url.has_port()) {
        // port_number() is 0 for an empty port and for one beyond 65535.
        if (url.port_number() == 0) return std::nullopt;
        dsn.port = url.port_number();
    }
    const std::string_view path = url.encoded_path();
    if (!path.starts_with('/')) return std::nullopt;
    // Drops the leading slash. "/a/b" leaves "a/b", refused for its slash, and "/" leaves an empty
    // project, refused as well.
    dsn.project = std::string(path.substr(1));
    if (!isToken(dsn.project)) return std::nullopt;
    return dsn;
}

}  // namespace norvalis::app::linux_crash_report::crash_report
