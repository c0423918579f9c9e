#pragma once

// The one request function of the hosted calendar, settings and notes
// fetches (see norvalis/network/hosted_calendar.hpp for its rules).

#include <expected>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "norvalis/network/hosted_calendar.hpp"
#include "norvalis/support/web_url.hpp"

namespace norvalis::network::hosted_calendar {

inline constexpr std::uint64_t kHostedBodyLimit = 4'194'304;
inline constexpr std::chrono::seconds kHostedRequestLimit{15};

// GET `url` with the auth's headers; the JSON value of a 2xx answer.
network::asio::awaitable<std::expected<nlohmann::json, HostedRequestError>> get_json(const network::HttpClient& client,
                                                                                     const support::WebUrl& url,
                                                                                     const HostedRequestAuth& auth);

// The origin joined with a path (and query): https, or http on a loopback
// host; none otherwise.
std::optional<support::WebUrl> hosted_url(const HostedService& service, std::string_view path_and_query);

template <class T>
using HostedResult = std::expected<T, HostedRequestError>;

// Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view text) noexcept;

}  // namespace norvalis::network::hosted_calendar
