// The HTTPS session's connect deadline and cancellation hold while the name
// server never answers. Disabled in the ordinary run: the test
// "app-support-silent-resolver" runs them under norvalis-silent-resolver,
// where every DNS lookup waits for minutes.

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/https_session.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/hosted_double/silent_name_server.hpp"

namespace silent_resolver_session_tests {
namespace {

namespace hd = norvalis::network::hosted_double;
namespace rt = norvalis::app::runtime;
using norvalis::app::support::HTTPURLResponse;
using norvalis::app::support::NorvalisHTTPSDelegate;
using norvalis::app::support::NorvalisURLSession;
using norvalis::app::support::URLError;
using norvalis::app::support::URLErrorCode;
using norvalis::app::support::URLRequest;
using namespace std::chrono_literals;
using Result = std::expected<HTTPURLResponse, URLError>;

// Both parameters are taken by value so that they live in the coroutine's frame. Callers pass
// temporaries, and a detached task outlives the statement that created them.
rt::Async<Result> fetchOnce(NorvalisURLSession session, URLRequest request) {
    co_return co_await session.data(request, 1 << 20);
}

class SilentResolverSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once and keeps the test body from running.
        if (!hd::under_silent_name_server()) GTEST_SKIP() << "runs under norvalis-silent-resolver";
        hd::drop_name_queries();
    }

    NorvalisURLSession session(std::chrono::milliseconds connectTimeout) {
        NorvalisURLSession::Configuration configuration;
        configuration.connectTimeout = connectTimeout;
        auto delegate = std::make_shared<const NorvalisHTTPSDelegate>(
            true, norvalis::app::ports::EnvironmentMap{{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}});
        return NorvalisURLSession(runtime_.io(), runtime_.blocking(), delegate, configuration);
    }

    // Declared before double_, so it is built first and destroyed last.
    rt::Runtime runtime_;
    hd::HostedServiceDouble double_;
};

TEST_F(SilentResolverSession, DISABLED_TheConnectTimeoutEndsTheLookup) {
    const auto result =
        norvalis::app::testing::blockOn(runtime_.actors(), fetchOnce(session(500ms), URLRequest{hd::kUnansweredUrl}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, URLErrorCode::timedOut);
    // Waits for no time at all: the query must have arrived already, which ties the timeout above
    // to a pending lookup and not to some earlier step.
    EXPECT_TRUE(hd::await_name_query(0ms)) << "the lookup never reached the name server";

    // A name the hosts file answers still connects while that lookup hangs.
    const auto served =
        norvalis::app::testing::blockOn(runtime_.actors(), fetchOnce(session(5s), URLRequest{double_.origin() + "/a"}));
    ASSERT_TRUE(served.has_value()) << served.error().detail;
    // A 404 is an answer from the server, so it arrives as a value and not as a URLError; it is
    // proof enough of a connection.
    EXPECT_EQ(served->statusCode, 404u);
}

TEST_F(SilentResolverSession, DISABLED_CancellingTheTaskEndsTheLookup) {
    // The 60 s connect limit is as long as both 30 s waits below together, so that cancellation,
    // not the deadline, ends the lookup. The code checked at the end tells the two apart.
    auto task = rt::spawnDetached(runtime_.actors(), fetchOnce(session(60s), URLRequest{hd::kUnansweredUrl}));
    // Cancelling before the query is seen could end the task before its lookup began.
    ASSERT_TRUE(hd::await_name_query(30s));
    task.cancel();
    const auto result = norvalis::app::testing::blockOn(runtime_.actors(), task.value(), 30s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, URLErrorCode::cancelled);
}

}  // namespace
}  // namespace silent_resolver_session_tests
