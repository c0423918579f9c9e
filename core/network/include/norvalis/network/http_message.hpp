#pragma once

// Requests and answers as the core's HTTP client sends and receives them:
// plain values, independent of the HTTP library underneath.
//
// Header names keep the spelling they were given or received with and are
// compared without regard to ASCII case. A header marked sensitive (a bearer,
// an account id) is sent like any other; it is kept out of diagnostic output,
// and its value is wiped when the header goes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::network {

struct HttpHeader {
    std::string name;
    std::string value;
    bool sensitive = false;

    // Wipes a sensitive value (every copy wipes its own).
    ~HttpHeader();
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute http or https URL
    std::vector<HttpHeader> headers;
    std::string body;  // sent with a Content-Length when not empty, or when the method is POST, PUT or PATCH
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;  // in the order received
    std::string body;
};

// Header names compared without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b) noexcept;

// The value of the first header of that name (ASCII case ignored).
std::optional<std::string_view> find_header(std::span<const HttpHeader> headers, std::string_view name) noexcept;

// True when `text` may be sent as a header value: no NUL, CR or LF, no other
// control character except HTAB, and no leading or trailing SP or HTAB.
bool is_valid_header_value(std::string_view text) noexcept;

}  // namespace norvalis::network
