// The hosted onboarding check against the hosted-service double over real
// TLS on loopback as "hosted.test", with the real hosted account authority,
// a virtual wall clock and the cache document as a real private file: the
// cache windows, the cannot-verify notice and its diagnostics, the one 401
// retry, the reply bound and the request budget, shared flights, and the
// account fence with its purges.

#include "norvalis/app/onboarding/hosted_onboarding_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosted_double_session.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/account_scope.hpp"

namespace norvalis::app::onboarding {

using support::rawValue;

// Readable decisions in failure messages.
void PrintTo(const VelmoraNorvalisHostedOnboardingDecision& decision, std::ostream* out) {
    *out << "{" << rawValue(decision.state) << ", "
         << (decision.source ? std::string(rawValue(*decision.source)) : std::string("no source")) << ", "
         << (decision.shouldPresentNotice ? "notice" : "no notice") << "}";
}

namespace hosted_onboarding_service_tests {

using Service = VelmoraNorvalisHostedOnboardingService;
using Decision = VelmoraNorvalisHostedOnboardingDecision;
using State = VelmoraNorvalisHostedOnboardingState;
using Source = VelmoraNorvalisHostedOnboardingSource;
namespace hd = norvalis::network::hosted_double;
using namespace std::chrono_literals;

const std::string kSubject = "user-7";
// The fingerprint is derived from the subject and the double's account id. The signed-in identity,
// the credential, the stored records and the default argument of decide() all use this one value,
// so a check that leaves the defaults alone asks about the signed-in scope.
const std::string kScope = norvalis::support::account_scope_fingerprint(kSubject, std::string(hd::kAccountId));
const std::string kApiRoot = "https://hosted.test/backend-api/meetings";
const std::string kPreferencesPath = "/backend-api/meetings/settings/preferences";
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMinute = 60'000;

// The two unavailable decisions differ in the notice flag alone, and neither names a source.
// Comparing with one of them therefore also checks whether the notice was raised.
const Decision kUnavailable{State::unavailable, std::nullopt, false};
const Decision kNotice{State::unavailable, std::nullopt, true};

// A presented notice is logged as a warning and a suppressed one as information. Connectivity is a
// separate field, because an offline failure and a repeated failure both suppress the notice and
// would otherwise look alike in the log.
observability::CollectingLogger::Entry unavailableEntry(bool presented, bool offline) {
    return {presented ? observability::LogLevel::warn : observability::LogLevel::info,
            "norvalis:hosted-onboarding:unavailable",
            observability::LogMetadata{{"connectivity", offline ? "offline" : "available"},
                                       {"notice", presented ? "present" : "suppressed"}}};
}

// Builds the camelCase spelling of the reply; some tests pass a snake_case body instead. The
// feature counts as enabled when both values are true: true with false, and false with true, are
// both expected to give disabled.
std::string preferences(bool feature, bool configured) {
    return support::JSON{{"featureEnabled", feature}, {"configuredFeatureEnabled", configured}}.dump();
}

// Holds what outlives a single service: the clock, the authority, the log, the double and the
// document path. Tests build a new service to drop in-memory state while keeping the document, or
// reuse one service to see what it remembers.
class HostedOnboardingServiceTest : public ::testing::Test {
protected:
    HostedOnboardingServiceTest() {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string and
        // its data() pointer. The string then holds the real directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "norvalis-onboarding-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        documentPath = root + "/settings/hosted-onboarding-v1.json";
        hosted.set_preferences(preferences(true, true));
        // Signing in at generation 1 matters to the cache tests: there a new service accepts a
        // document already on disk, while a service that first meets generation 3 purges it before
        // checking.
        authority->observeSignedIn(identity(), 1);
    }
    ~HostedOnboardingServiceTest() override {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    static accounts::HostedAccountIdentity identity() {
        // The parsed fingerprint is dereferenced without a check, so kScope must stay a
        // well-formed fingerprint.
        return {std::string(hd::kAccountId), kSubject,
                *account_contract::VelmoraAuthScopeFingerprint::fromRawValue(kScope)};
    }

    std::shared_ptr<support::NorvalisURLSession> session() {
        return feature_flags::hosted_session::sessionFor(runtime, hosted);
    }

    // The credential of the current epoch; `tokens` names the token of each
    // freshness (cached first).
    Service::CredentialResolver resolver() {
        // A coroutine lambda reads its captures through the closure and does not copy them into
        // its frame, so the resolver held by the service has to outlive a call that is still
        // suspended. The deadline argument is ignored; tests use up the budget by moving the clock
        // in onResolve.
        return [this](accounts::AuthCredentialFreshness freshness, Service::Deadline)
                   -> runtime::Async<std::expected<accounts::AuthCredential, accounts::AuthServiceError>> {
            accounts::AuthCredential credential;
            {
                // The lock covers the recorded freshness, the token choice and the hook, and is
                // released before the credential is completed. Because onResolve runs while it is
                // held, a hook must not lock the same mutex again.
                std::lock_guard lock(mutex);
                freshnesses.push_back(freshness);
                credential.token =
                    freshness == accounts::AuthCredentialFreshness::allowCached ? cachedToken : refreshedToken;
                if (onResolve) onResolve();
            }
            credential.accountID = accountID;
            credential.authScopeFingerprint = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(kScope);
            // The generation is read when the credential is resolved, not when the service is
            // built, so after a new sign-in the same service receives a credential of the new
            // generation.
            credential.accountGeneration = authority->currentGeneration();
            co_return credential;
        };
    }

    // Services made here share the document, clock, authority and logger of the fixture but start
    // without flights or a remembered generation. Passing false leaves the authority unset, which
    // turns off the account fence.
    std::shared_ptr<Service> makeService(bool withAuthority = true) {
        Service::Configuration configuration;
        configuration.fileURL = documentPath;
        configuration.apiRoot = kApiRoot;
        configuration.session = session();
        configuration.credentialResolver = resolver();
        if (withAuthority) configuration.hostedAccountAuthority = authority;
        // The closure keeps its own shared pointer to the clock and reads the wall time at each
        // call, so an advance made by a test is seen by a service that already exists.
        configuration.now = [clock = clock] { return clock->wall(); };
        configuration.logger = logger;
        configuration.makeUUID = [this] { return "flight-" + std::to_string(++flights); };
        configuration.io = runtime.io();
        return std::make_shared<Service>(runtime.actors(), std::move(configuration));
    }

    // Runs one decision to its end on the calling thread. The 60 s limit is longer than the 30 s
    // flight, so a check that uses its whole budget still ends through the service and not through
    // this wait.
    Decision decide(const std::shared_ptr<Service>& service, bool forceRefresh = false,
                    const std::string& fingerprint = kScope) {
        return testing::blockOn(runtime.io(), service->decision(fingerprint, forceRefresh), 60s);
    }

    // Uses the service's own conversion, so that record ages in the tests are exact to the
    // millisecond and free of rounding differences.
    std::int64_t nowMs() const { return Service::milliseconds(clock->wall()); }

    // The settings directory does not exist after construction, so it is created before the
    // document is written. A failed ASSERT leaves this helper only; the calling test goes on with
    // the failure recorded.
    void writeDocument(const support::JSON& document) const {
        ASSERT_TRUE(support::norvalis_private_filesystem::createPrivateDirectory(root + "/settings"));
        ASSERT_TRUE(support::norvalis_private_filesystem::writeControlJSON(document, documentPath, 4096));
    }
    // The first two times are given as ages and a negative age stores 0, meaning it never
    // happened; noticeAt is an absolute time. For example, (false, -1, 899999) stores verifiedAtMs
    // 0 and lastAttemptAtMs now - 899999, which is the shape of a failed attempt with no earlier
    // verification.
    void writeRecord(bool enabled, std::int64_t verifiedAgo, std::int64_t attemptAgo, std::int64_t noticeAt = 0) const {
        const std::int64_t now = nowMs();
        writeDocument(Service::documentOf({kScope, enabled, verifiedAgo < 0 ? 0 : now - verifiedAgo,
                                           attemptAgo < 0 ? 0 : now - attemptAgo, noticeAt}));
    }
    // A file that cannot be opened gives no value, which lets tests tell an absent document from
    // an empty one.
    std::optional<std::string> documentText() const {
        std::ifstream in(documentPath);
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // Counts what the double has logged since the last clear_log(), so a test that loops over
    // cases has to clear the log before it compares counts.
    std::size_t preferenceRequests() const { return hosted.requests(hd::Route::Preferences).size(); }
    // The script stays in force for later requests until another replaces it; an empty script
    // brings back the body given to set_preferences().
    void answerEvery(hd::HttpScript script) { hosted.script_every(hd::Route::Preferences, std::move(script)); }
    void answerStatus(unsigned status) { answerEvery({.answer = hd::answers::json(status, "{}")}); }

    // Declared first and so destroyed last, after the double, the clock and the authority declared
    // below it.
    runtime::Runtime runtime;
    hd::HostedServiceDouble hosted{std::vector<std::string>{"hosted.test"}};
    // The fixed start is 1767603600000 ms since the epoch. Time then moves by explicit advances
    // alone, so stored times can be compared exactly, and an age of 30 days still gives a positive
    // time.
    std::shared_ptr<testing::VirtualClock> clock = [] {
        testing::VirtualClock::Readings start;
        start.wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + 9h;
        return std::make_shared<testing::VirtualClock>(nullptr, start);
    }();
    std::shared_ptr<accounts::HostedAccountAuthority> authority = std::make_shared<accounts::HostedAccountAuthority>();
    std::shared_ptr<observability::CollectingLogger> logger = std::make_shared<observability::CollectingLogger>();
    std::string root;
    std::string documentPath;
    std::atomic<int> flights{0};

    std::mutex mutex;
    // Both tokens start as the one the double accepts, so tests that do not concern credentials
    // pass on the first attempt.
    std::string cachedToken{hd::kBearerToken};
    std::string refreshedToken{hd::kBearerToken};
    std::string accountID{hd::kAccountId};
    std::vector<accounts::AuthCredentialFreshness> freshnesses;
    std::function<void()> onResolve;
};

TEST(HostedOnboardingServiceValues, TheMillisecondsClock) {
    struct Case {
        double seconds;
        std::int64_t expected;
    };
    // Fractions of a millisecond are cut off, not rounded: 1.0019 s is 1001.9 ms and gives 1001.
    // Negative, NaN, infinite and too large inputs give 0. The last case is the nearest
    // representable result: doubles just below 2^63 are 1024 apart, so 9223372036854774000 becomes
    // 9223372036854773760, which still fits.
    const std::vector<Case> cases{
        {0, 0},
        {1.0019, 1001},
        {-0.5, 0},
        {1767603600.123, 1767603600123},
        {std::nan(""), 0},
        {INFINITY, 0},
        {9223372036854775.808, 0},  // exactly 2^63 ms
        {9223372036854774.0, 9223372036854773760},
    };
    for (const Case& c : cases) EXPECT_EQ(Service::milliseconds(c.seconds), c.expected) << c.seconds;
    // Without a generation the key is the bare fingerprint. With one, the suffix keeps flights of
    // different generations apart, so a check begun under a new sign-in cannot join one left from
    // the previous sign-in.
    EXPECT_EQ(Service::flightKey(kScope, std::nullopt), kScope);
    EXPECT_EQ(Service::flightKey(kScope, 12), kScope + "#12");
}

TEST(HostedOnboardingServiceValues, OnlyAWellFormedDocumentIsAccepted) {
    // The time 0 is valid and stands for "never", so a record without a notice passes. The cases
    // below each change one thing in this document, which ties a refusal to that change.
    const support::JSON good = Service::documentOf({kScope, true, 10, 20, 0});
    ASSERT_EQ(Service::acceptedDocument(good), (VelmoraNorvalisHostedOnboardingCache{kScope, true, 10, 20, 0}));
    struct Case {
        const char* name;
        std::function<void(support::JSON&)> change;
        bool accepted;
    };
    // Types are checked as strictly as values: 1.0 is no schema version, 1 is no Boolean and false
    // is no time, even though loose conversion would accept them. 9223372036854775808 is one more
    // than a signed 64-bit time can hold. Unknown keys are tolerated.
    const std::vector<Case> cases{
        {"an extra key", [](support::JSON& d) { d["other"] = 1; }, true},
        {"schemaVersion 2", [](support::JSON& d) { d["schemaVersion"] = 2; }, false},
        {"schemaVersion 1.0", [](support::JSON& d) { d["schemaVersion"] = 1.0; }, false},
        {"enabled as the number 1", [](support::JSON& d) { d["enabled"] = 1; }, false},
        {"a negative time", [](support::JSON& d) { d["verifiedAtMs"] = -1; }, false},
        {"a time above 2^63-1", [](support::JSON& d) { d["lastAttemptAtMs"] = 9223372036854775808ULL; }, false},
        {"a Boolean time", [](support::JSON& d) { d["lastFailureNoticeAtMs"] = false; }, false},
        {"a fractional time", [](support::JSON& d) { d["lastAttemptAtMs"] = 20.5; }, false},
        {"a bad fingerprint", [](support::JSON& d) { d["scopeFingerprint"] = "v1:XYZ"; }, false},
        {"a missing time", [](support::JSON& d) { d.erase("lastFailureNoticeAtMs"); }, false},
    };
    for (const Case& c : cases) {
        support::JSON document = good;
        c.change(document);
        EXPECT_EQ(Service::acceptedDocument(document).has_value(), c.accepted) << c.name;
    }
}

TEST_F(HostedOnboardingServiceTest, CacheWindowsOnTheVirtualClock) {
    // An enabled answer is fresh for 3 * 86400000 = 259200000 ms, and that age itself still counts
    // as fresh; one millisecond more asks the service again.
    const std::int64_t fresh = 259'200'000;
    // The hold after an attempt is 15 * 60000 = 900000 ms with its end excluded: 899999 is still
    // held, 900000 sends a request.
    const std::int64_t hold = 900'000;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Decision expected;
        std::size_t requests;
    };
    // Returns a closure and writes nothing yet. The loop deletes the previous document before it
    // runs the closure, so a record written while the table is built would be lost.
    auto record = [this](bool enabled, std::int64_t verifiedAgo, std::int64_t attemptAgo) {
        return [this, enabled, verifiedAgo, attemptAgo] { writeRecord(enabled, verifiedAgo, attemptAgo); };
    };
    // The unchanged document is an enabled record one minute old, which would be served from the
    // cache. A request in these cases therefore shows that the change made the document unusable.
    auto document = [this](std::function<void(support::JSON&)> change) {
        return [this, change] {
            support::JSON d = Service::documentOf({kScope, true, nowMs() - kMinute, nowMs() - kMinute, 0});
            change(d);
            writeDocument(d);
        };
    };
    const Decision fromCache{State::enabled, Source::cache, false};
    const Decision fromAPI{State::enabled, Source::api, false};
    // A failed attempt is one later than the verification, and it blocks both a stale enabled
    // record and a scope never verified. A disabled answer lasts as long as the hold of its last
    // attempt, however old the verification: verified 30 days ago and attempted 600000 ms ago, it
    // is still served.
    const std::vector<Case> cases{
        {"no document", [] {}, fromAPI, 1},
        {"enabled exactly 3 days old", record(true, fresh, fresh), fromCache, 0},
        {"enabled 1 ms past 3 days", record(true, fresh + 1, fresh + 1), fromAPI, 1},
        {"stale enabled held by a failed attempt", record(true, fresh + 1, hold - 1), kUnavailable, 0},
        {"a failed attempt 899999 ms old", record(false, -1, hold - 1), kUnavailable, 0},
        {"a failed attempt 900000 ms old", record(false, -1, hold), fromAPI, 1},
        {"disabled, attempt 10 minutes ago", record(false, 30 * kDay, 10 * kMinute),
         Decision{State::disabled, Source::cache, false}, 0},
        {"disabled, attempt 15 minutes ago", record(false, 30 * kDay, 15 * kMinute), fromAPI, 1},
        {"enabled verified in the future",
         [this] {
             // The age here is -60000 ms, which a plain "less than the limit" test would take for
             // fresh. Times ahead of the clock must count as unusable, or a clock set back would
             // stretch the window.
             writeDocument(Service::documentOf({kScope, true, nowMs() + kMinute, nowMs() + kMinute, 0}));
         },
         fromAPI, 1},
        {"a failed attempt in the future",
         [this] {
             // The same rule applies to the hold: an attempt stamped in the future must not block
             // checks until the clock catches up.
             writeDocument(Service::documentOf({kScope, false, 0, nowMs() + kMinute, 0}));
         },
         fromAPI, 1},
        {"schemaVersion 2", document([](support::JSON& d) { d["schemaVersion"] = 2; }), fromAPI, 1},
        {"enabled as the number 1", document([](support::JSON& d) { d["enabled"] = 1; }), fromAPI, 1},
        {"a negative time", document([](support::JSON& d) { d["lastFailureNoticeAtMs"] = -5; }), fromAPI, 1},
        {"a bad fingerprint", document([](support::JSON& d) { d["scopeFingerprint"] = "v1:abc"; }), fromAPI, 1},
        {"another scope's document", document([](support::JSON& d) {
             // This fingerprint is well formed but belongs to another scope, so the document
             // passes validation and is refused by the comparison with the requested scope.
             d["scopeFingerprint"] = norvalis::support::account_scope_fingerprint("someone", "else");
         }),
         fromAPI, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(documentPath);
        hosted.clear_log();
        c.prepare();
        // A new service per case makes the document the sole possible source of a cached answer.
        EXPECT_EQ(decide(makeService()), c.expected);
        EXPECT_EQ(preferenceRequests(), c.requests);
    }
}

TEST_F(HostedOnboardingServiceTest, AVerificationIsStoredAsTheSortedPrivateDocument) {
    // Four days is past the 3-day window, so a request is made. The notice time 1234 is there to
    // show that a successful check carries it over into the new document.
    writeRecord(true, 4 * kDay, 4 * kDay, 1234);
    hosted.set_preferences(R"({"feature_enabled":true,"configured_feature_enabled":false})");
    auto service = makeService();
    EXPECT_EQ(decide(service), (Decision{State::disabled, Source::api, false}));
    const std::string now = std::to_string(nowMs());
    // The comparison is on exact text, so it fixes key order and spacing too. The clock does not
    // move during the check, which is why the attempt and the verification have the same time.
    EXPECT_EQ(documentText(), R"({"enabled":false,"lastAttemptAtMs":)" + now +
                                  R"(,"lastFailureNoticeAtMs":1234,"schemaVersion":1,"scopeFingerprint":")" + kScope +
                                  R"(","verifiedAtMs":)" + now + "}");
    struct stat status {};
    ASSERT_EQ(::stat(documentPath.c_str(), &status), 0);
    // The mask keeps the nine permission bits and drops the file type bits that st_mode also
    // holds.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(logger->entries(), (std::vector<observability::CollectingLogger::Entry>{
                                     {observability::LogLevel::info, "norvalis:hosted-onboarding:verified",
                                      observability::LogMetadata{{"enabled", "false"}, {"source", "api"}}}}));
    // Within the hold the stored disabled answer is served from the cache.
    clock->advance(5min);
    // 300000 ms is inside the 900000 ms hold, so the request count below stays at 1.
    EXPECT_EQ(decide(service), (Decision{State::disabled, Source::cache, false}));
    EXPECT_EQ(preferenceRequests(), 1u);

    // The request carries exactly these headers.
    const auto requests = hosted.requests(hd::Route::Preferences);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "GET " + kPreferencesPath + " HTTP/1.1");
    EXPECT_EQ(requests[0].sni, "hosted.test");
    std::vector<std::string> lines;
    for (const auto& line : requests[0].header_lines) {
        // Other headers of the request are skipped. The four kinds kept are compared as a list, so
        // a duplicate or a different order fails as well.
        if (line.starts_with("User-Agent:") || line.starts_with("Authorization:") ||
            line.starts_with("Velmora-Account-Id:") || line.starts_with("Cache-Control:")) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"User-Agent: " + support::norvalis_app_configuration::releaseName(),
                                               "Authorization: Bearer " + std::string(hd::kBearerToken),
                                               "Velmora-Account-Id: " + std::string(hd::kAccountId),
                                               "Cache-Control: no-store, max-age=0"}));
}

TEST_F(HostedOnboardingServiceTest, TheNoticeIsPresentedOnceADayAndNeverForConnectivity) {
    // The stale enabled record is what makes a notice possible: failures with no earlier enabled
    // record give plain unavailable in the other tests.
    writeRecord(true, 4 * kDay, 4 * kDay);
    answerStatus(500);
    auto service = makeService();
    const Decision first = decide(service);
    EXPECT_EQ(first, kNotice);
    EXPECT_EQ(first.noticeText(), support::norvalis_l10n::string("native.setup.cannot_verify_enabled"));
    // The literal text is checked beside the lookup above, since a lookup alone would agree with
    // itself whatever text the key gave.
    EXPECT_EQ(first.noticeText(), "Setup could not be verified.");
    EXPECT_EQ(logger->entries().back(), unavailableEntry(true, false));

    // 15 minutes ends the hold, so a second request goes out and fails, but the notice is far less
    // than a day old and stays suppressed.
    clock->advance(15min);
    const Decision second = decide(service);
    EXPECT_EQ(second, kUnavailable);
    EXPECT_EQ(second.noticeText(), std::nullopt);
    EXPECT_EQ(logger->entries().back(), unavailableEntry(false, false));
    EXPECT_EQ(preferenceRequests(), 2u);

    // A day after the notice, it is due again.
    clock->advance(std::chrono::milliseconds(kDay));
    // The last notice is now one day and 15 minutes old.
    EXPECT_EQ(decide(service), kNotice);

    // A forced check never presents it, even when due, and never uses a
    // fresh cache either.
    clock->advance(std::chrono::milliseconds(2 * kDay));
    EXPECT_EQ(decide(service, true), kUnavailable);
    // This record is one minute old and enabled. An unforced decision would return it; the
    // disabled answer from the service below shows that the forced one did not.
    writeRecord(true, kMinute, kMinute);
    // Removes the status 500 script, so that the preferences set next are what the double sends.
    hosted.script_every(hd::Route::Preferences, {});
    hosted.set_preferences(preferences(false, true));
    const std::size_t before = preferenceRequests();
    auto fresh = makeService();
    EXPECT_EQ(decide(fresh, true), (Decision{State::disabled, Source::api, false}));
    EXPECT_EQ(preferenceRequests(), before + 1);
}

TEST_F(HostedOnboardingServiceTest, ARefusedConnectionIsOfflineAndPresentsNoNotice) {
    // The same stale record as in the notice test, so a notice would be due here and the refused
    // connection is what suppresses it.
    writeRecord(true, 4 * kDay, 4 * kDay);
    hosted.refuse_connections();
    EXPECT_EQ(decide(makeService()), kUnavailable);
    EXPECT_EQ(logger->entries().back(), unavailableEntry(false, true));
    hosted.accept_connections();
}

TEST_F(HostedOnboardingServiceTest, OneRetryWithARefreshedCredentialAfterA401) {
    struct Case {
        const char* name;
        std::string cached;
        std::string refreshed;
        std::string preferencesBody;
        Decision expected;
        std::vector<std::string> authorizations;
        // Last and with a default, so that cases not about the account id can leave it out of
        // their braces.
        std::string accountID = std::string(hd::kAccountId);
    };
    // The list of authorizations gives the number of attempts as well as their tokens. An unusable
    // cached token or account id ends the check with no request and no retry, even when the
    // refreshed token is good. A camelCase value of null is not replaced by its snake_case twin,
    // and a reply other than 401 is not retried.
    const std::vector<Case> cases{
        {"old then new",
         "old",
         "new",
         R"({"feature_enabled":true,"configured_feature_enabled":false})",
         Decision{State::disabled, Source::api, false},
         {"Bearer old", "Bearer new"}},
        {"a second 401 ends the check",
         "old",
         "older",
         preferences(true, true),
         kUnavailable,
         {"Bearer old", "Bearer older"}},
        {"a token with an inner line feed sends nothing", "ne\nw", "new", preferences(true, true), kUnavailable, {}},
        {"featureEnabled null gives no answer",
         "new",
         "new",
         R"({"featureEnabled":null,"feature_enabled":true,"configuredFeatureEnabled":true})",
         kUnavailable,
         {"Bearer new"}},
        {"an account id with a control character sends nothing",
         "new",
         "new",
         preferences(true, true),
         kUnavailable,
         {},
         "acct\adouble"},
        // The double requires the header, so both attempts are refused.
        {"a blank account id is left out",
         "new",
         "new",
         preferences(true, true),
         kUnavailable,
         {"Bearer new", "Bearer new"},
         " \n "},
    };
    // "old" and "older" are not registered with the double, which is why it answers them with 401.
    hosted.accept_credential("new", std::string(hd::kAccountId));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(documentPath);
        hosted.clear_log();
        // The tokens and the account id are fixture members that keep the values of the previous
        // case, so each case sets them before its service resolves a credential.
        cachedToken = c.cached;
        refreshedToken = c.refreshed;
        accountID = c.accountID;
        hosted.set_preferences(c.preferencesBody);
        EXPECT_EQ(decide(makeService()), c.expected);
        std::vector<std::string> authorizations;
        for (const auto& request : hosted.requests(hd::Route::Preferences)) {
            authorizations.push_back(request.header("Authorization").value_or(""));
        }
        EXPECT_EQ(authorizations, c.authorizations);
    }
}

TEST_F(HostedOnboardingServiceTest, AnOversizedOrSilentReplyEndsTheCheck) {
    // A declared length one byte over the bound fails before the body.
    hd::HttpAnswer oversized = hd::answers::json(200, preferences(true, true));
    // The body itself is small and valid; the announced length, 65536 + 1, is the one thing wrong
    // with this reply.
    oversized.announced_length = 65537;
    answerEvery({.answer = oversized});
    EXPECT_EQ(decide(makeService()), kUnavailable);
    EXPECT_EQ(logger->entries().back(), unavailableEntry(false, false));

    // A server that never answers: the request gets only the time left of the
    // 30 s flight, here 1 s, because the credential took 29 s.
    std::filesystem::remove(documentPath);
    answerEvery({.withhold = true});
    // The hook moves the virtual clock while the credential is being resolved, leaving 30 - 29 = 1
    // s for the request.
    onResolve = [this] { clock->advance(29s); };
    // The wait is measured in real time. The 14 s limit leaves room for a slow machine, yet fails
    // if the request were given the full 30 s.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(decide(makeService()), kUnavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 14s);
    EXPECT_TRUE(hosted.wait_for_requests(1, 1s));
}

// Both decisions start in one step of an io thread, so the second never
// waits behind the test thread's scheduling: it reaches the service while the
// double still holds the first one's answer.
runtime::Async<std::pair<runtime::Task<Decision>, runtime::Task<Decision>>> startTogether(
    boost::asio::any_io_executor io, std::shared_ptr<Service> service) {
    // Neither task is awaited here. The service is taken by value, so this coroutine's frame keeps
    // it alive while both decisions start, and the caller awaits the returned tasks afterwards.
    auto one = runtime::spawn(io, service->decision(kScope, false));
    auto two = runtime::spawn(io, service->decision(kScope, false));
    co_return std::pair{std::move(one), std::move(two)};
}

TEST_F(HostedOnboardingServiceTest, ConcurrentDecisionsShareOneFlight) {
    struct Case {
        const char* name;
        hd::HttpScript script;
        std::vector<Decision> allowed;
        std::size_t notices;
    };
    // The 1 s delay keeps the flight open long enough for the second decision to join it. After a
    // failure either caller may receive the notice, so both decisions are allowed and the notice
    // count decides the case.
    const std::vector<Case> cases{
        {"verified", {.delay = 1s}, {Decision{State::enabled, Source::api, false}}, 0},
        {"failed after a stale enabled record",
         {.answer = hd::answers::json(500, "{}"), .delay = 1s},
         {kNotice, kUnavailable},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(documentPath);
        writeRecord(true, 4 * kDay, 4 * kDay);
        hosted.clear_log();
        answerEvery(c.script);
        auto service = makeService();
        auto [one, two] = testing::blockOn(runtime.io(), startTogether(runtime.io(), service), 30s);
        const Decision first = testing::blockOn(runtime.io(), one.value(), 30s);
        const Decision second = testing::blockOn(runtime.io(), two.value(), 30s);
        EXPECT_EQ(preferenceRequests(), 1u);
        // States must agree, but whole decisions may differ, since one shared failure gives the
        // notice to a single caller.
        EXPECT_EQ(first.state, second.state);
        std::size_t notices = 0;
        for (const Decision& d : {first, second}) {
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), d), c.allowed.end());
            notices += d.shouldPresentNotice ? 1 : 0;
        }
        EXPECT_EQ(notices, c.notices);
        // A finished flight has to leave the table, or later decisions would join an old result.
        EXPECT_EQ(service->flightCount(), 0u);
    }
}

TEST_F(HostedOnboardingServiceTest, AnotherGenerationPurgesAndVerifiesAgain) {
    auto service = makeService();
    EXPECT_EQ(decide(service), (Decision{State::enabled, Source::api, false}));
    EXPECT_EQ(decide(service), (Decision{State::enabled, Source::cache, false}));
    ASSERT_TRUE(documentText());

    // The same account at generation 2: the fresh record of generation 1 is
    // not trusted; the purge removes it before the new check.
    authority->observeSignedIn(identity(), 2);
    // With the service failing, an enabled answer could come only from the old record, so the
    // expected unavailable shows that it was not used.
    answerEvery({.answer = hd::answers::json(500, "{}")});
    EXPECT_EQ(decide(service), kUnavailable);
    EXPECT_EQ(preferenceRequests(), 2u);
    EXPECT_EQ(service->activeHostedGeneration(), 2u);
    // What is on disk now is generation 2's failed attempt, and it is trusted.
    const auto stored = Service::acceptedDocument(support::JSON::parse(*documentText()));
    ASSERT_TRUE(stored);
    // Zero means never verified: the verification of generation 1 is not carried into the new
    // record.
    EXPECT_EQ(stored->verifiedAtMs, 0);
    EXPECT_EQ(service->trustedDurableReceiptGeneration(), 2u);

    // A decision for a scope that is not the signed-in one asks nothing.
    EXPECT_EQ(decide(service, false, norvalis::support::account_scope_fingerprint("someone", "else")), kUnavailable);
    // The count stays at 2, one check per generation, so the foreign scope was refused without a
    // request.
    EXPECT_EQ(preferenceRequests(), 2u);
}

TEST_F(HostedOnboardingServiceTest, AnEpochEndingMidFlightAnswersUnavailableAndRecordsNothing) {
    answerEvery({.delay = 1500ms});
    auto service = makeService();
    auto one = runtime::spawn(runtime.io(), service->decision(kScope, false));
    auto two = runtime::spawn(runtime.io(), service->decision(kScope, false));
    // Waiting for the request to arrive places the sign-out inside the flight; without it the
    // epoch could end before anything was sent.
    ASSERT_TRUE(hosted.wait_for_requests(1, 20s));
    // The epoch is copied before the sign-out, so that invalidate() can be told which epoch ended.
    const auto epoch = *authority->currentEpoch();
    authority->observeSignedOut(2);
    EXPECT_TRUE(testing::blockOn(runtime.io(), service->invalidate(epoch), 30s));
    EXPECT_EQ(testing::blockOn(runtime.io(), one.value(), 30s), kUnavailable);
    EXPECT_EQ(testing::blockOn(runtime.io(), two.value(), 30s), kUnavailable);
    // The double still had a good answer to give, so an absent document shows that a late reply is
    // not stored for an account that has signed out.
    EXPECT_FALSE(documentText());
    EXPECT_EQ(service->activeHostedGeneration(), std::nullopt);
    EXPECT_TRUE(logger->entries().empty());
    EXPECT_EQ(service->flightCount(), 0u);
}

TEST_F(HostedOnboardingServiceTest, APurgeRemovesAnyDocumentOfOursButNoLink) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        Decision expected;
        bool documentIsOurs;
    };
    const std::vector<Case> cases{
        {"another schema",
         [this] {
             support::JSON d = Service::documentOf({kScope, true, nowMs(), nowMs(), 0});
             d["schemaVersion"] = 2;
             writeDocument(d);
         },
         Decision{State::enabled, Source::api, false}, true},
        {"not JSON",
         [this] {
             // The file is first created through the private writer and then overwritten in place,
             // which keeps its permissions. Its content is then the one thing wrong with it.
             writeDocument(support::JSON::object());
             std::ofstream(documentPath, std::ios::trunc) << "{not json";
         },
         Decision{State::enabled, Source::api, false}, true},
        {"a link",
         [this] {
             ASSERT_TRUE(support::norvalis_private_filesystem::createPrivateDirectory(root + "/settings"));
             // The link points to a real file, so the case is about the link itself and not about
             // a missing target.
             std::ofstream(root + "/elsewhere.json") << "{}";
             std::filesystem::create_symlink(root + "/elsewhere.json", documentPath);
         },
         kUnavailable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself in the last case, not the file it points to.
        std::filesystem::remove(documentPath);
        hosted.clear_log();
        c.prepare();
        // The first generation served is 3: whatever is on disk is purged first.
        authority->observeSignedIn(identity(), authority->currentGeneration() + 2);
        // Later cases meet generations 5 and 7. The service is new each time, so it has no trusted
        // generation and must purge before it can use the document.
        auto service = makeService();
        EXPECT_EQ(decide(service), c.expected);
        // The next decision tries again rather than staying unavailable.
        const Decision again =
            c.expected.state == State::enabled ? Decision{State::enabled, Source::cache, false} : kUnavailable;
        // After a successful purge the new record is trusted and comes from the cache, so the two
        // decisions cost one request. With the link in place the purge fails again, and no request
        // is sent.
        EXPECT_EQ(decide(service), again);
        if (c.documentIsOurs) {
            EXPECT_EQ(preferenceRequests(), 1u);
        } else {
            EXPECT_EQ(preferenceRequests(), 0u);
            // symlink_status describes the link, where status would follow it and report a regular
            // file.
            EXPECT_EQ(std::filesystem::symlink_status(documentPath).type(), std::filesystem::file_type::symlink);
        }
    }
}

TEST_F(HostedOnboardingServiceTest, WithoutAnAuthorityTheDocumentIsAlwaysTrusted) {
    // Generation 9 would make a service with an authority purge the document first. This service
    // has none, so the record written next is used as it stands.
    authority->observeSignedIn(identity(), 9);
    writeRecord(true, kMinute, kMinute);
    auto service = makeService(false);
    EXPECT_EQ(decide(service), (Decision{State::enabled, Source::cache, false}));
    EXPECT_EQ(preferenceRequests(), 0u);
    // Its flights are keyed by the bare fingerprint and its failures still
    // hold the cache for 15 minutes.
    std::filesystem::remove(documentPath);
    answerStatus(503);
    // The first call asks and records the failed attempt. The clock does not move, so the second
    // is inside the hold and is answered without a request.
    EXPECT_EQ(decide(service), kUnavailable);
    EXPECT_EQ(decide(service), kUnavailable);
    EXPECT_EQ(preferenceRequests(), 1u);
}

}  // namespace hosted_onboarding_service_tests
}  // namespace norvalis::app::onboarding
