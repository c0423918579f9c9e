#pragma once

// For tests run under norvalis-silent-resolver (core/network/tests/
// silent_resolver): the name server that never answers, as the test sees it.
//
// `under_silent_name_server()` tells whether the test runs there.
// `drop_name_queries()` forgets the queries that have arrived so far (call it
// before starting the lookup to be seen); `await_name_query(limit)` waits at
// most `limit` for one: true once a lookup has reached the name server (and
// is now waiting for an answer that never comes).

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

namespace norvalis::network::hosted_double {

// An https URL whose host only the (silent) name server could answer.
inline constexpr const char* kUnansweredUrl = "https://never-answered.norvalis.test/a";

inline int silent_name_server_socket() {
    const char* text = std::getenv("NORVALIS_SILENT_NAME_SERVER");
    return text != nullptr ? std::atoi(text) : -1;
}

inline bool under_silent_name_server() { return silent_name_server_socket() >= 0; }

inline void drop_name_queries() {
    const int fd = silent_name_server_socket();
    char query[512];
    while (fd >= 0 && ::recv(fd, query, sizeof query, MSG_DONTWAIT) >= 0) {
    }
}

inline bool await_name_query(std::chrono::milliseconds limit) {
    const int fd = silent_name_server_socket();
    if (fd < 0) return false;
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace norvalis::network::hosted_double
