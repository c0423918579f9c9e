/*
 * Turns text into a WebUrl in one canonical spelling and refuses forms that RFC 3986 and WHATWG
 * readers would take differently. WebUrl::parse screens the raw text, lets Boost.URL split it,
 * normalises the parts and ends in serialise, which builds href_ from them. join resolves against
 * href_ and sends the outcome through parse again, so a joined URL meets the same rules. A method
 * that changes a part must call serialise afterwards, or href_ goes stale. The form functions
 * convert between a query and its name and value pairs.
 */
#include "norvalis/support/web_url.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "norvalis/support/ascii.hpp"

namespace norvalis::support {
namespace {

namespace urls = boost::urls;

constexpr char kHex[] = "0123456789ABCDEF";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What both readers agree to reject before either looks at the structure:
// where they part ways (stripped versus refused), the input is refused.
bool passes_raw_checks(std::string_view text) {
    if (text.empty()) return false;
    auto edge = [](unsigned char c) { return c <= 0x20; };
    if (edge(static_cast<unsigned char>(text.front())) || edge(static_cast<unsigned char>(text.back()))) return false;
    // A WHATWG reader drops tabs and line breaks wherever they stand and takes a backslash for a
    // slash in these schemes, so it would read a\b after the scheme as host a and path /b.
    return text.find_first_of(std::string_view("\t\n\r\\", 4)) == std::string_view::npos;
}

std::uint16_t default_port(std::string_view scheme) { return (scheme == "https" || scheme == "wss") ? 443 : 80; }

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// A WHATWG reader takes a host whose last label is a number as an IPv4
// address in one of its many spellings; an RFC 3986 reader takes it as a name.
bool ends_in_number(std::string_view host) {
    // One final dot only marks a fully qualified name, so "10.1." is still judged by its label
    // "1".
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (std::ranges::all_of(last, [](unsigned char c) { return c >= '0' && c <= '9'; })) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        // all_of is true for an empty range, so a bare "0x" counts as a number too; WHATWG readers
        // take it for 0.
        return std::ranges::all_of(last.substr(2), [](unsigned char c) { return hex_value(c) >= 0; });
    }
    return false;
}

bool is_single_dot(std::string_view segment) {
    const auto s = lower(segment);
    return s == "." || s == "%2e";
}

// An encoded dot counts as a dot, in either case of the hex digit, so "%2E." climbs just as ".."
// does.
bool is_double_dot(std::string_view segment) {
    const auto s = lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

std::string normalise_path(std::string_view path) {
    if (path.empty()) return "/";
    // Holds because parse requires an authority, after which a path is either empty or starts with
    // a slash.
    assert(path.front() == '/');
    std::vector<std::string_view> output;
    std::string_view rest = path.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = last ? rest : rest.substr(0, slash);
        if (is_double_dot(segment)) {
            // Climbing above the root is ignored: "/../x" gives "/x".
            if (!output.empty()) output.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the closing slash:
            // "/a/b/.." gives "/a/", not "/a".
            if (last) output.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) output.emplace_back();
        } else {
            output.push_back(segment);
        }
        if (last) break;
        rest = rest.substr(slash + 1);
    }
    std::string out;
    for (const auto segment : output) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

// Works byte by byte, so "a b&é" in UTF-8 becomes "a+b%26%C3%A9". The unsigned type keeps c >> 4
// between 0 and 15, as the index into kHex needs.
void form_escape(std::string& out, std::string_view text) {
    for (const unsigned char c : text) {
        if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". An escape that is cut short or has
// other characters than hex digits is copied as it stands: "100%" comes back unchanged.
std::string form_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
                   hex_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string form_encode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        form_escape(out, name);
        out += '=';
        form_escape(out, value);
    }
    return out;
}

// Splits before unescaping, so an encoded & or = stays inside its name or value. Empty items are
// skipped and the first = divides: "a=1&&b=c=d&e" gives (a, 1), (b, c=d) and e with an empty
// value.
FormPairs form_decode(std::string_view query) {
    FormPairs pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(form_unescape(item), std::string());
            } else {
                pairs.emplace_back(form_unescape(item.substr(0, eq)), form_unescape(item.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<WebUrl> WebUrl::parse(std::string_view text) {
    if (!passes_raw_checks(text)) return std::nullopt;
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const urls::url_view& view = *parsed;

    WebUrl url;
    url.scheme_ = lower(view.scheme());
    if (!is_special(url.scheme_)) return std::nullopt;
    if (!view.has_authority() || view.has_userinfo()) return std::nullopt;

    switch (view.host_type()) {
        case urls::host_type::ipv4:
            url.host_ = std::string(view.encoded_host());
            url.host_is_ip_ = true;
            break;
        case urls::host_type::ipv6:
            // Written anew from the parsed address, so that different spellings of one IPv6
            // address end up the same. The brackets stay in host_, and hostname takes them off.
            url.host_ = "[" + view.host_ipv6_address().to_string() + "]";
            url.host_is_ip_ = true;
            break;
        case urls::host_type::name: {
            const std::string_view host = view.encoded_host();
            // A percent sign is refused because one reader would decode the host and another would
            // keep it as written.
            if (host.empty() || host.find('%') != std::string_view::npos || ends_in_number(host)) return std::nullopt;
            url.host_ = lower(host);
            break;
        }
        default: return std::nullopt;
    }

    url.port_ = default_port(url.scheme_);
    if (view.has_port() && !view.port().empty()) {
        std::uint32_t port = 0;
        for (const unsigned char c : view.port()) {
            port = port * 10 + (c - '0');
            // Checked after each digit, so port never goes above 655359 and cannot wrap, however
            // many digits follow.
            if (port > 65535) return std::nullopt;
        }
        // The scheme's own port is left out of the text, so https with port 443 and https without
        // a port give the same href_.
        if (port != url.port_) {
            url.port_ = static_cast<std::uint16_t>(port);
            url.port_written_ = true;
        }
    }

    url.path_ = normalise_path(view.encoded_path());
    if (view.has_query()) {
        std::string query;
        for (const char c : std::string_view(view.encoded_query())) {
            // WHATWG readers escape the apostrophe in the query of these schemes; doing so here
            // leaves one spelling.
            if (c == '\'') {
                query += "%27";
            } else {
                query += c;
            }
        }
        // An empty query is kept apart from a missing one, so a trailing ? survives in href_.
        url.query_ = std::move(query);
    }
    if (view.has_fragment()) url.fragment_ = std::string(view.encoded_fragment());
    url.serialise();
    return url;
}

std::optional<WebUrl> WebUrl::join(std::string_view reference) const {
    if (!passes_raw_checks(reference)) return std::nullopt;
    const auto ref = urls::parse_uri_reference(reference);
    const auto base = urls::parse_uri(href_);
    if (!ref || !base) return std::nullopt;
    urls::url resolved;
    if (!urls::resolve(*base, *ref, resolved)) return std::nullopt;
    // Parsing again refuses what the reference may have brought in, such as a scheme outside the
    // four or a user name.
    return parse(resolved.buffer());
}

WebUrl WebUrl::with_query(const FormPairs& pairs) const {
    WebUrl url = *this;
    // An empty list removes the query altogether, so no bare ? is left behind.
    url.query_ = pairs.empty() ? std::nullopt : std::optional<std::string>(form_encode(pairs));
    url.fragment_.reset();
    url.serialise();
    return url;
}

std::string WebUrl::hostname() const {
    if (host_.size() >= 2 && host_.front() == '[') return host_.substr(1, host_.size() - 2);
    return host_;
}

// The form an HTTP request line takes; the fragment is left out because it is not sent to a
// server.
std::string WebUrl::target() const { return query_ ? path_ + "?" + *query_ : path_; }

std::string WebUrl::without_query() const {
    std::string out = scheme_ + "://" + host_;
    if (port_written_) out += ":" + std::to_string(port_);
    return out + path_;
}

void WebUrl::serialise() {
    href_ = without_query();
    if (query_) href_ += "?" + *query_;
    if (fragment_) href_ += "#" + *fragment_;
}

}  // namespace norvalis::support
