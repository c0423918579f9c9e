// The size-bounded reader against the hosted-service double over real TLS on
// loopback, as "hosted.test": the deadline clamp, the length and streaming
// limits, a body trickled past the deadline, a caller cancelled while the
// head is awaited, and a redirect handed back as it came.

#include "norvalis/app/feature_flags/bounded_response.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosted_double_session.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::feature_flags {
namespace bounded_response_tests {

namespace bounded = velmora_norvalis_bounded_response;
namespace hd = norvalis::network::hosted_double;
using namespace std::chrono_literals;

// The host must be the name the fixture gives its double, since requests carry this URL unchanged.
const std::string kURL = "https://hosted.test/backend-api/meetings/settings/check";
const std::string kOversize = "The hosted reply is too large.";

// The chunk size is set whatever the framing. With 16-byte chunks a 65-byte body takes four full
// chunks and a fifth of one byte, so in the chunked case it is the last chunk that crosses a limit
// of 64.
hd::HttpAnswer bodyAnswer(std::string body, hd::Framing framing = hd::Framing::ContentLength) {
    hd::HttpAnswer answer;
    answer.body = std::move(body);
    answer.framing = framing;
    answer.chunk_size = 16;
    return answer;
}

TEST(BoundedResponseTimeoutTest, TheBudgetIsClampedToAPositiveFiniteValueOfAtMostFiveMinutes) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double given;
        std::chrono::nanoseconds expected;
    };
    // Zero, negative, NaN and infinite budgets fall back to 30 s, so infinity does not mean "as
    // long as allowed"; a finite 1000 s is cut to 300 s instead. Small values are rounded to the
    // nearest nanosecond: 1.5 ns becomes 2 ns, and the smallest denormal becomes 0 ns.
    for (const Case& c : {Case{0.0, 30s}, Case{-0.0, 30s}, Case{-5.0, 30s}, Case{std::nan(""), 30s}, Case{inf, 30s},
                          Case{-inf, 30s}, Case{1000.0, 300s}, Case{300.0, 300s}, Case{0.25, 250ms}, Case{1.5e-9, 2ns},
                          Case{std::numeric_limits<double>::denorm_min(), 0ns}}) {
        EXPECT_EQ(bounded::effectiveTimeout(c.given), c.expected) << c.given;
    }
}

class BoundedResponseTest : public ::testing::Test {
protected:
    std::shared_ptr<support::NorvalisURLSession> session() {
        return bounded::makeSession(runtime.io(), runtime.blocking(),
                                    feature_flags::hosted_session::configurationFor(hosted),
                                    feature_flags::hosted_session::environmentFor(hosted));
    }

    // A member coroutine: it uses the fixture through `this`, so the fixture must live until it
    // ends. The request is a local, which keeps it in the coroutine frame while the read is
    // suspended.
    runtime::Async<std::expected<bounded::Reply, bounded::Failure>> fetch(double timeout, std::int64_t limit) {
        const support::URLRequest request{kURL, "GET", {{"Accept", "application/json"}}, ""};
        auto result = co_await bounded::data(request, session(), timeout, limit, kOversize, runtime.io());
        co_return result;
    }

    // The 60 s bounds only the test's wait. The reader's own deadline is `timeout`, after
    // clamping.
    std::expected<bounded::Reply, bounded::Failure> run(double timeout, std::int64_t limit) {
        return testing::blockOn(runtime.io(), fetch(timeout, limit), 60s);
    }

    void answerWith(hd::HttpAnswer answer, std::optional<hd::Pace> trickle = std::nullopt) {
        hosted.script_every(hd::Route::Other, hd::HttpScript{.answer = std::move(answer), .trickle = trickle});
    }

    // The whole error is compared, text included, so a network failure with any other message does
    // not count as oversize. A success gives false.
    static bool isOversize(const std::expected<bounded::Reply, bounded::Failure>& result) {
        if (result) return false;
        const auto* error = std::get_if<support::NorvalisError>(&result.error());
        return error != nullptr && *error == support::NorvalisError{support::NorvalisError::network{kOversize}};
    }

    // A missed deadline and a cancelled caller both end in this code, so the tests that use it
    // tell the two apart by elapsed time.
    static bool isCancelled(const std::expected<bounded::Reply, bounded::Failure>& result) {
        if (result) return false;
        const auto* error = std::get_if<support::URLError>(&result.error());
        return error != nullptr && error->code == support::URLErrorCode::cancelled;
    }

    // Polls every 20 ms and looks at the newest connection only. The empty check has to come
    // first, because `back()` on an empty list is undefined.
    bool connectionEnded(std::chrono::milliseconds limit) const {
        return norvalis::support::testing::eventually(
            [&] {
                const auto connections = hosted.connections();
                return !connections.empty() && connections.back().ended_at;
            },
            limit, 20ms);
    }

    // GoogleTest builds a new fixture for each test, so the double's connections and requests
    // start from none every time.
    runtime::Runtime runtime;
    hd::HostedServiceDouble hosted{std::vector<std::string>{"hosted.test"}};
};

TEST_F(BoundedResponseTest, BodiesUpToTheLimitPassAndOneByteMoreFails) {
    struct Case {
        const char* name;
        std::size_t bodyBytes;
        hd::Framing framing;
        std::int64_t limit;
        bool passes;
    };
    // Each framing is tried at the edge: 64 bytes pass a limit of 64 and 65 fail. A declared 65
    // has its own test below. The two rows with limit -1 differ on purpose: a declared length of 0
    // is already greater than -1 and fails, while an undeclared body that turns out empty passes.
    const std::vector<Case> cases{
        {"declared, exactly the limit", 64, hd::Framing::ContentLength, 64, true},
        {"undeclared, exactly the limit", 64, hd::Framing::CloseDelimited, 64, true},
        {"undeclared, one byte more", 65, hd::Framing::CloseDelimited, 64, false},
        {"chunked, exactly the limit", 64, hd::Framing::Chunked, 64, true},
        {"chunked, one byte more", 65, hd::Framing::Chunked, 64, false},
        {"limit 0, empty declared body", 0, hd::Framing::ContentLength, 0, true},
        {"limit 0, empty undeclared body", 0, hd::Framing::CloseDelimited, 0, true},
        {"limit 0, one undeclared byte", 1, hd::Framing::CloseDelimited, 0, false},
        {"negative limit, empty undeclared body", 0, hd::Framing::CloseDelimited, -1, true},
        {"negative limit, declared length 0", 0, hd::Framing::ContentLength, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.bodyBytes, 'x');
        answerWith(bodyAnswer(body, c.framing));
        const auto result = run(10, c.limit);
        if (c.passes) {
            // Stops the whole test on failure, since the lines below dereference the result.
            ASSERT_TRUE(result);
            EXPECT_EQ(result->first, body);
            EXPECT_EQ(result->second.statusCode, 200u);
        } else {
            EXPECT_TRUE(isOversize(result));
        }
    }
}

TEST_F(BoundedResponseTest, ADeclaredLengthOverTheLimitFailsBeforeAnyBodyByte) {
    // The head goes out at once; the body would follow only 60 s later.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n";
    // `head` is never sent; only its length is used, as the size of the first portion. It must
    // match the head the double writes byte for byte: a longer text here would let body bytes out
    // early, a shorter one would hold back the end of the head.
    answerWith(bodyAnswer(std::string(65, 'x')), hd::Pace{head.size(), 60s});
    // The count comes from a free function rather than this session, so it is compared with its
    // value at the start, not with zero.
    const std::size_t before = bounded::runningTasks();
    const auto started = std::chrono::steady_clock::now();
    const auto result = run(60, 64);
    EXPECT_TRUE(isOversize(result));
    // The body and the reader's deadline are both 60 s away, so an answer within 30 s can only
    // come from the declared length.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(bounded::runningTasks(), before);
}

TEST_F(BoundedResponseTest, ABodyTrickledPastTheDeadlineFailsAtTheDeadline) {
    // 400 bytes, 8 at a time every 500 ms: some 25 seconds in all.
    answerWith(bodyAnswer(std::string(400, 'x')), hd::Pace{8, 500ms});
    const std::size_t before = bounded::runningTasks();
    const auto started = std::chrono::steady_clock::now();
    // The limit is far above the 400 bytes served, which leaves the 0.5 s deadline as the only
    // reason to stop.
    const auto result = run(0.5, 1'000'000);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(isCancelled(result));
    // The lower bound leaves 100 ms of slack under the deadline; the upper one stays well below
    // the time the full body would need.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(bounded::runningTasks(), before);
    EXPECT_TRUE(connectionEnded(10s));
}

TEST_F(BoundedResponseTest, CancellingTheCallerWhileTheHeadIsAwaitedEndsPromptlyWithNoTaskLeft) {
    hosted.script_every(hd::Route::Other, hd::HttpScript{.withhold = true});
    const std::size_t before = bounded::runningTasks();
    auto call = runtime::spawn(runtime.io(), fetch(120, 1024));
    // Cancelling before this point could end the call before anything was sent. The logged request
    // shows that the head is what the call now waits for.
    ASSERT_TRUE(hosted.wait_for_requests(1, 20s));
    // Shows that the counter does rise during a call; without it the equality at the end would
    // prove little.
    EXPECT_GT(bounded::runningTasks(), before);
    const auto cancelledAt = std::chrono::steady_clock::now();
    call.cancel();
    // Cancellation arrives as an ordinary failed result, so the value can still be awaited after
    // `cancel()`. The 120 s deadline is too far off to be what ended the call.
    const auto result = testing::blockOn(runtime.io(), call.value(), 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 10s);
    EXPECT_TRUE(isCancelled(result));
    EXPECT_EQ(bounded::runningTasks(), before);
    EXPECT_TRUE(connectionEnded(10s));
}

TEST_F(BoundedResponseTest, ARedirectIsReturnedAsItCame) {
    answerWith(hd::answers::redirect(302, "https://elsewhere.test/next"));
    const auto result = run(10, 4096);
    ASSERT_TRUE(result);
    // The target is a name the double does not serve, so the 302 and its Location are the real
    // evidence that the redirect was not followed. The request count adds that the first host was
    // not asked again.
    EXPECT_EQ(result->second.statusCode, 302u);
    EXPECT_EQ(result->second.value("Location"), "https://elsewhere.test/next");
    EXPECT_EQ(hosted.requests().size(), 1u);
}

}  // namespace bounded_response_tests
}  // namespace norvalis::app::feature_flags
