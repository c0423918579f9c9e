#include <sys/stat.h>

#include <gtest/gtest.h>

#include "crash_report_test_support.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace crash_report_tests {
namespace {

using norvalis::app::ports::CrashReportBreadcrumb;
using norvalis::app::ports::CrashReportLevel;
using norvalis::app::ports::CrashReportMessage;
using norvalis::app::ports::CrashReportScope;

class CrashReportSending : public CrashReportFixture {};

TEST_F(CrashReportSending, ACapturedEventArrivesAsOnePostThatParsesBackToTheHookedEvent) {
    HookedEvents hooked;
    auto o = options();
    o.hooks.beforeSend = [&hooked](CrashReportEvent e) -> std::optional<CrashReportEvent> {
        e.tags->insert_or_assign("hooked", "yes");
        e.message.reset();  // what the hook changes is what is sent
        hooked.add(e);
        return e;
    };
    auto client = makeClient();
    client->start(o);
    ASSERT_TRUE(client->isEnabled());
    client->configureScope([](CrashReportScope& scope) { scope.setTag("sessionId", "scope-session"); });
    client->addBreadcrumb({CrashReportLevel::info, "shared", "default", "velmora-norvalis.manual", "app:ready",
                           nlohmann::json{{"stage", "boot"}}, std::nullopt});

    CrashReportEvent event;
    event.level = CrashReportLevel::warning;
    event.message = CrashReportMessage{"velmora_norvalis.error.notification", std::nullopt, {}};
    event.tags = std::map<std::string, std::string>{{"event_type", "user_visible"}};
    event.contexts = std::map<std::string, nlohmann::json>{{"record_stream", {{"frames", 3}}}};
    const std::string id = client->captureEvent(event, [](CrashReportScope& scope) { scope.setTag("call", "1"); });
    EXPECT_EQ(id.size(), 32u);
    ASSERT_TRUE(client->flush(60s));

    const auto requests = double_.requests(hd::Route::Envelope);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.path, "/api/4242/envelope");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("X-Velmora-Crash-Key"), std::string(hd::kCrashKey));
    EXPECT_EQ(request.header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(request.status, 200u);

    const Envelope envelope = readEnvelope(request.body);
    EXPECT_EQ(envelope.header.at("event_id"), id);
    EXPECT_TRUE(envelope.header.at("sent_at").is_string());
    ASSERT_EQ(envelope.items.size(), 1u);
    EXPECT_EQ(envelope.items[0].type, "event");
    const auto decoded =
        readPayload(envelope.items[0].payload, norvalis::app::linux_crash_report::crash_report::readEvent);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().description;
    const auto sent = hooked.all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*decoded, sent[0]);

    // The scope, the capture's own scope change and the options reached the hook.
    EXPECT_EQ(decoded->tags->at("sessionId"), "scope-session");
    EXPECT_EQ(decoded->tags->at("call"), "1");
    EXPECT_EQ(decoded->tags->at("event_type"), "user_visible");
    EXPECT_EQ(decoded->releaseName, "com.tavlin.velmora-norvalis@1.2.3+45");
    ASSERT_TRUE(decoded->breadcrumbs);
    EXPECT_EQ(decoded->breadcrumbs->at(0).message, "app:ready");
    EXPECT_EQ(decoded->breadcrumbs->at(0).data, (nlohmann::json{{"stage", "boot"}}));
    EXPECT_EQ(decoded->contexts->at("record_stream"), (nlohmann::json{{"frames", 3}}));
    EXPECT_TRUE(envelopeFiles(folder_).empty());
}

TEST_F(CrashReportSending, WhatAHookDropsIsNeitherWrittenNorSent) {
    auto o = options();
    o.hooks.beforeSend = [](CrashReportEvent) -> std::optional<CrashReportEvent> { return std::nullopt; };
    o.hooks.beforeSendMetric =
        [](norvalis::app::ports::CrashReportMetric) -> std::optional<norvalis::app::ports::CrashReportMetric> {
        return std::nullopt;
    };
    auto client = makeClient();
    client->start(o);
    client->captureEvent(CrashReportEvent{});
    client->count("velmora_norvalis.update.deferred", 1, std::nullopt, {});
    EXPECT_TRUE(envelopeFiles(folder_).empty());
    EXPECT_TRUE(client->flush(2s));
    EXPECT_TRUE(double_.requests(hd::Route::Envelope).empty());
    EXPECT_TRUE(envelopeFiles(folder_).empty());
}

struct AnswerCase {
    const char* name;
    hd::HttpAnswer answer;
    bool kept;
};

TEST_F(CrashReportSending, AnswersDecideWhetherTheEnvelopeIsKept) {
    const AnswerCase cases[] = {
        {"503 keeps it for the next flush", hd::answers::detail(503, "busy"), true},
        {"429 keeps it for the next flush", hd::answers::retry_after_seconds(429, "1"), true},
        {"400 drops it", hd::answers::detail(400, "bad"), false},
        {"302 drops it and is not followed", hd::answers::redirect(302, double_.origin() + "/elsewhere"), false},
        {"201 is delivered", hd::answers::json(201, "{}"), false},
    };
    auto client = makeClient();
    client->start(options());
    std::size_t call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_.script(hd::Route::Envelope, ++call, hd::HttpScript{.answer = c.answer});
        client->captureEvent(CrashReportEvent{});
        ASSERT_TRUE(double_.wait_for_requests(call, 60s));
        if (c.kept) {
            // Nothing more goes out by itself; the file waits.
            EXPECT_TRUE(norvalis::support::testing::holds_for(
                [&] { return double_.requests(hd::Route::Envelope).size() == call; }, 300ms));
            EXPECT_EQ(envelopeFiles(folder_).size(), 1u);
            // The next flush sends it again, and the double's own answer takes it.
            EXPECT_TRUE(client->flush(60s));
            ++call;
        } else {
            EXPECT_TRUE(client->flush(60s));
        }
        EXPECT_EQ(double_.requests(hd::Route::Envelope).size(), call);
        EXPECT_TRUE(envelopeFiles(folder_).empty());
    }
    for (const auto& request : double_.requests()) EXPECT_NE(request.path, "/elsewhere");
}

TEST_F(CrashReportSending, AKeptEnvelopeWaitsForTheNextFlushNotTheNextEvent) {
    double_.script(hd::Route::Envelope, 1, hd::HttpScript{.answer = hd::answers::detail(503, "busy")});
    auto client = makeClient();
    client->start(options());
    client->captureEvent(CrashReportEvent{});
    ASSERT_TRUE(double_.wait_for_requests(1, 60s));
    // Let the round end, then queue another event: nothing is sent until a flush.
    std::this_thread::sleep_for(300ms);
    client->captureEvent(CrashReportEvent{});
    EXPECT_TRUE(norvalis::support::testing::holds_for(
        [&] { return double_.requests(hd::Route::Envelope).size() == 1u; }, 500ms));
    EXPECT_EQ(envelopeFiles(folder_).size(), 2u);
    EXPECT_TRUE(client->flush(60s));
    EXPECT_EQ(double_.requests(hd::Route::Envelope).size(), 3u);
}

TEST_F(CrashReportSending, FlushGivesUpAtItsTimeOutWhileTheServiceStalls) {
    double_.script_every(hd::Route::Envelope, hd::HttpScript{.withhold = true});
    auto client = makeClient();
    client->start(options());
    client->captureEvent(CrashReportEvent{});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->flush(1s));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 2s);
    // Closing cancels the stalled request; the envelope stays for the next start.
    const auto closing = std::chrono::steady_clock::now();
    client->close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 3s);
    EXPECT_EQ(envelopeFiles(folder_).size(), 1u);
}

TEST_F(CrashReportSending, TheQueueIsPrivateAndKeepsTheNewestHundred) {
    // An existing queue folder with a wider mode is narrowed.
    fs::create_directories(folder_ / "envelopes");
    fs::permissions(folder_ / "envelopes", fs::perms(0755));
    auto o = options();
    o.dsn = "https://key@127.0.0.1:9/4242";  // nothing listens: every envelope stays queued
    auto client = makeClient();
    client->start(o);
    client->captureEvent(CrashReportEvent{});
    const auto first = envelopeFiles(folder_);
    ASSERT_EQ(first.size(), 1u);
    for (int i = 1; i < 101; ++i) client->captureEvent(CrashReportEvent{});

    const auto files = envelopeFiles(folder_);
    EXPECT_EQ(files.size(), 100u);
    EXPECT_EQ(std::find(files.begin(), files.end(), first[0]), files.end());
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "envelopes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& name : files) {
        ASSERT_EQ(::stat((folder_ / "envelopes" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

TEST_F(CrashReportSending, AMalformedEndpointLeavesTheClientDisabled) {
    for (const char* endpoint : {"", "http://key@localhost/1", "https://localhost/1"}) {
        SCOPED_TRACE(endpoint);
        auto o = options();
        o.dsn = endpoint;
        bool hookRan = false;
        o.hooks.beforeSend = [&hookRan](CrashReportEvent e) -> std::optional<CrashReportEvent> {
            hookRan = true;
            return e;
        };
        auto client = makeClient();
        client->start(o);
        EXPECT_FALSE(client->isEnabled());
        EXPECT_EQ(client->captureEvent(CrashReportEvent{}), "");
        client->count("c", 1, std::nullopt, {});
        EXPECT_TRUE(client->flush(1s));
        EXPECT_FALSE(hookRan);
        EXPECT_TRUE(envelopeFiles(folder_).empty());
    }
    EXPECT_TRUE(double_.requests().empty());
}

TEST_F(CrashReportSending, TheBreadcrumbRingKeepsTheLatestSixtyFourThatItsHookLetThrough) {
    HookedEvents hooked;
    auto o = options();
    o.hooks.beforeBreadcrumb = [](CrashReportBreadcrumb b) -> std::optional<CrashReportBreadcrumb> {
        if (b.category == "dropped") return std::nullopt;
        return b;
    };
    o.hooks.beforeSend = [&hooked](CrashReportEvent e) -> std::optional<CrashReportEvent> {
        hooked.add(e);
        return std::nullopt;
    };
    auto client = makeClient();
    client->start(o);
    for (int i = 0; i < 70; ++i) {
        CrashReportBreadcrumb b;
        b.message = "b" + std::to_string(i);
        b.category = "kept";
        client->addBreadcrumb(b);
        b.category = "dropped";
        client->addBreadcrumb(b);
    }
    client->captureEvent(CrashReportEvent{});
    const auto events = hooked.all();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].breadcrumbs);
    ASSERT_EQ(events[0].breadcrumbs->size(), 64u);
    EXPECT_EQ(events[0].breadcrumbs->front().message, "b6");
    EXPECT_EQ(events[0].breadcrumbs->back().message, "b69");
    for (const auto& b : *events[0].breadcrumbs) EXPECT_EQ(b.category, "kept");
}

TEST_F(CrashReportSending, MetricsPassTheirHookWithTheClientsOwnAttributesAndGoOutOnFlush) {
    std::vector<norvalis::app::ports::CrashReportMetric> seen;
    auto o = options();
    o.hooks.beforeSendMetric =
        [&seen](norvalis::app::ports::CrashReportMetric m) -> std::optional<norvalis::app::ports::CrashReportMetric> {
        seen.push_back(m);
        if (m.name == "dropped") return std::nullopt;
        m.attributes = {{"surface", std::string("velmora_norvalis")}};
        return m;
    };
    auto client = makeClient();
    client->start(o);
    client->count("velmora_norvalis.update.deferred", 1, std::nullopt, {{"operation", std::string("update")}});
    client->gauge("runtime.thread.count", 12, std::nullopt, {{"recording_active", false}});
    client->count("dropped", 1, std::nullopt, {});
    EXPECT_TRUE(envelopeFiles(folder_).empty());  // metrics wait in memory until a flush
    ASSERT_TRUE(client->flush(60s));

    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [key, value] : seen[0].attributes) {
        if (key == "operation") continue;
        EXPECT_NE(std::find(norvalis::app::ports::crashReportClientDefaultAttributeKeys.begin(),
                            norvalis::app::ports::crashReportClientDefaultAttributeKeys.end(), key),
                  norvalis::app::ports::crashReportClientDefaultAttributeKeys.end())
            << key;
    }
    EXPECT_EQ(std::get<std::string>(seen[0].attributes.at("velmora.release")), "com.tavlin.velmora-norvalis@1.2.3+45");

    const auto requests = double_.requests(hd::Route::Envelope);
    ASSERT_EQ(requests.size(), 1u);
    const Envelope envelope = readEnvelope(requests[0].body);
    ASSERT_EQ(envelope.items.size(), 2u);
    std::vector<norvalis::app::ports::CrashReportMetric> sent;
    for (const auto& item : envelope.items) {
        EXPECT_EQ(item.type, "metric");
        auto metric = readPayload(item.payload, norvalis::app::linux_crash_report::crash_report::readMetric);
        ASSERT_TRUE(metric.has_value()) << metric.error().description;
        sent.push_back(*metric);
    }
    EXPECT_EQ(sent[0].name, "velmora_norvalis.update.deferred");
    EXPECT_EQ(sent[0].value,
              (norvalis::app::ports::CrashReportMetricValue{norvalis::app::ports::CrashReportCounterValue{1}}));
    EXPECT_EQ(sent[1].value,
              (norvalis::app::ports::CrashReportMetricValue{norvalis::app::ports::CrashReportGaugeValue{12}}));
    EXPECT_EQ(sent[1].attributes,
              (norvalis::app::ports::CrashReportAttributes{{"surface", std::string("velmora_norvalis")}}));
}

TEST_F(CrashReportSending, TheInstallationIdentifierIsPrivateAndOutlivesTheClient) {
    std::optional<std::string> first;
    {
        auto client = makeClient();
        EXPECT_FALSE(client->installationId());
        client->start(options());
        first = client->installationId();
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 36u);
    EXPECT_EQ(*first, [&] {
        std::string lower = *first;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        return lower;
    }());
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "installation-id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto again = makeClient();
    again->start(options());
    EXPECT_EQ(again->installationId(), first);
}

TEST_F(CrashReportSending, SessionsAreSentAsSessionItems) {
    auto o = options();
    o.enableAutoSessionTracking = true;
    auto client = makeClient();
    client->start(o);
    client->endSession();
    ASSERT_TRUE(client->flush(60s));
    const auto requests = double_.requests(hd::Route::Envelope);
    ASSERT_EQ(requests.size(), 2u);
    const auto started = nlohmann::json::parse(readEnvelope(requests[0].body).items.at(0).payload);
    const auto ended = nlohmann::json::parse(readEnvelope(requests[1].body).items.at(0).payload);
    EXPECT_EQ(readEnvelope(requests[0].body).items.at(0).type, "session");
    EXPECT_EQ(started.at("status"), "ok");
    EXPECT_EQ(started.at("init"), true);
    EXPECT_EQ(ended.at("status"), "exited");
    EXPECT_EQ(ended.at("sid"), started.at("sid"));
    EXPECT_EQ(started.at("attrs").at("release"), "com.tavlin.velmora-norvalis@1.2.3+45");
}

}  // namespace
}  // namespace crash_report_tests
