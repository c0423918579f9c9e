#include "norvalis/app/fakes/fake_crash_report_client.hpp"

#include <gtest/gtest.h>

namespace {

namespace ports = norvalis::app::ports;
using norvalis::app::fakes::FakeCrashReportClient;

// The fake runs the hooks where the real client does, so callers' tests see
// exactly what their hooks let through.
TEST(FakeCrashReportClient, RunsTheInstalledHooksAndKeepsOnlyWhatTheyLetThrough) {
    ports::CrashReportOptions options;
    options.dsn = "https://key@host/1";
    options.maxBreadcrumbs = 2;
    options.hooks.initialScope = [](ports::CrashReportScope scope) {
        scope.setTag("initial", "kept");
        return scope;
    };
    options.hooks.beforeBreadcrumb = [](ports::CrashReportBreadcrumb b) -> std::optional<ports::CrashReportBreadcrumb> {
        if (b.origin != "velmora-norvalis.manual") return std::nullopt;
        return b;
    };
    options.hooks.beforeSend = [](ports::CrashReportEvent e) -> std::optional<ports::CrashReportEvent> {
        if (e.level == ports::CrashReportLevel::debug) return std::nullopt;
        e.tags->insert_or_assign("rewritten", "yes");
        return e;
    };
    options.hooks.beforeSendMetric = [](ports::CrashReportMetric m) -> std::optional<ports::CrashReportMetric> {
        if (m.name != "kept") return std::nullopt;
        return m;
    };
    FakeCrashReportClient client;
    EXPECT_FALSE(client.isEnabled());
    client.start(options);
    ASSERT_TRUE(client.isEnabled());
    EXPECT_EQ(client.installationId(), std::string(FakeCrashReportClient::kInstallationId));

    for (const char* origin :
         {"velmora-norvalis.manual", "automatic", "velmora-norvalis.manual", "velmora-norvalis.manual"}) {
        ports::CrashReportBreadcrumb b;
        b.origin = origin;
        client.addBreadcrumb(b);
    }
    client.setUser(ports::CrashReportUser{"user-1", std::nullopt, std::nullopt});

    ports::CrashReportEvent dropped;
    dropped.level = ports::CrashReportLevel::debug;
    client.captureEvent(dropped);
    ports::CrashReportEvent kept;
    kept.level = ports::CrashReportLevel::error;
    const std::string id =
        client.captureEvent(kept, [](ports::CrashReportScope& scope) { scope.setUser(std::nullopt); });

    const auto events = client.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventId, id);
    EXPECT_EQ(events[0].tags, (std::map<std::string, std::string>{{"initial", "kept"}, {"rewritten", "yes"}}));
    EXPECT_FALSE(events[0].user);  // the capture's own scope cleared it
    ASSERT_TRUE(events[0].breadcrumbs);
    EXPECT_EQ(events[0].breadcrumbs->size(), 2u);  // the ring's limit, automatic ones dropped
    EXPECT_EQ(client.scope().user->userId, "user-1");

    client.count("kept", 1, std::nullopt, {});
    client.gauge("dropped", 1, std::nullopt, {});
    ASSERT_EQ(client.metrics().size(), 1u);
    EXPECT_TRUE(client.metrics()[0].attributes.contains("user.id"));  // the client's own attribute, before the hook
}

}  // namespace
