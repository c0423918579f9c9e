// The HTTP client's connect deadline and cancellation hold while the name
// server never answers. Disabled in the ordinary run: the test
// "core-network-silent-resolver" runs them under norvalis-silent-resolver
// (tests/silent_resolver), where every DNS lookup waits for minutes.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/hosted_double/silent_name_server.hpp"
#include "runtime.hpp"

namespace silent_resolver_tests {
namespace {

namespace net = norvalis::network;
namespace hd = norvalis::network::hosted_double;
using norvalis::network::record_stream::RecordStreamError;
using norvalis::network::record_stream::RecordStreamErrorKind;
using namespace std::chrono_literals;
using Outcome = std::expected<net::HttpResponse, RecordStreamError>;

// One GET with the given connect timeout, run under the caller's limit; the
// test fails instead of hanging when it does not end within `guard`.
std::optional<Outcome> fetch_within(std::chrono::seconds guard, const hd::HostedServiceDouble& service, std::string url,
                                    std::chrono::nanoseconds connect, std::chrono::nanoseconds limit) {
    auto client = net::build_http_client(
        net::TlsConversation::hosted_requests, connect, 5s, [ca = service.ca_file().string()](std::string_view name) {
            return name == "VEXIL_CA_CERTIFICATE" ? std::optional<std::string>(ca) : std::nullopt;
        });
    if (!client) return std::nullopt;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto answer = done->get_future();
    std::thread([client = *client, url = std::move(url), limit, done] {
        done->set_value(net::run_with_limit<net::HttpResponse>(
            limit,
            [client, request = net::HttpRequest{"GET", url, {}, {}}]()
                -> net::asio::awaitable<std::expected<net::HttpResponse, RecordStreamError>> {
                auto response = co_await client.send(request);
                if (!response) co_return std::unexpected(net::classify_transport_error(response.error()));
                co_return std::move(*response);
            }));
    }).detach();
    if (answer.wait_for(guard) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

TEST(SilentResolver, DISABLED_ARequestEndsAtItsDeadlinesWhileTheLookupHangs) {
    if (!hd::under_silent_name_server()) GTEST_SKIP() << "runs under norvalis-silent-resolver";
    hd::HostedServiceDouble service;
    struct Case {
        const char* name;
        std::chrono::nanoseconds connect;
        std::chrono::nanoseconds limit;
    };
    const Case cases[] = {
        {"the connect timeout", 500ms, 60s},
        {"the caller's limit, which cancels the request", 60s, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::drop_name_queries();
        const auto outcome = fetch_within(30s, service, hd::kUnansweredUrl, c.connect, c.limit);
        ASSERT_TRUE(outcome) << "the request waited for the name server";
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().kind(), RecordStreamErrorKind::Timeout);
        EXPECT_TRUE(hd::await_name_query(0ms)) << "the lookup never reached the name server";
    }

    // Lookups left hanging hold nobody else up: a name the hosts file
    // answers still connects at once.
    const auto served = fetch_within(30s, service, service.origin() + "/a", 5s, 20s);
    ASSERT_TRUE(served);
    ASSERT_TRUE(served->has_value()) << static_cast<int>(served->error().kind());
    EXPECT_EQ((*served)->status, 404);
    EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace silent_resolver_tests
