#include "norvalis/app/meeting_detection/meeting_application_catalog.hpp"

#include <gtest/gtest.h>

#include "norvalis/app/observability/meeting_detection_diagnostic.hpp"

namespace norvalis::app::meeting_detection::catalog_test {

TEST(DetectedMeetingProvider, MapsExactIdentifiersToCodesAndNames) {
    struct Case {
        std::optional<std::string_view> identifier;
        std::optional<std::uint8_t> code;
        std::string_view name;
    };
    const Case cases[] = {
        {"us.zoom.xos", 1, "Zoom"},
        {"com.microsoft.teams2", 2, "Microsoft Teams"},
        {"com.google.Chrome.canary", 3, "Chrome"},
        {"com.google.chrome", std::nullopt, ""},
        {"org.mozilla.firefoxdeveloperedition", 5, "Firefox"},
        {"Cisco-Systems.Spark", 10, "Webex"},
        {"com.tinyspeck.slackmacgap", 11, "Slack"},
        {"us.zoom.xos.helper", std::nullopt, ""},
        {"", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.identifier.value_or("<none>")));
        const auto provider = detectedMeetingProvider(c.identifier);
        ASSERT_EQ(provider.has_value(), c.code.has_value());
        if (provider) {
            EXPECT_EQ(providerCode(*provider), *c.code);
            EXPECT_EQ(displayName(*provider), c.name);
        }
    }
}

TEST(DetectedMeetingProvider, CodesRoundTripAndNineIsUnassigned) {
    for (const DetectedMeetingProvider provider : allDetectedMeetingProviders()) {
        EXPECT_EQ(detectedMeetingProviderFromCode(providerCode(provider)), provider);
        for (const std::string_view identifier : bundleIdentifiers(provider)) {
            EXPECT_EQ(detectedMeetingProvider(identifier), provider) << identifier;
        }
    }
    for (const std::uint8_t code : {0, 9, 12, 255}) {
        EXPECT_FALSE(detectedMeetingProviderFromCode(std::uint8_t(code))) << int(code);
    }
    EXPECT_EQ(allDetectedMeetingProviders().size(), 10u);
}

TEST(MeetingApplicationAttribution, DecidesByPidBundleIdentifierAndExecutable) {
    const MeetingDetectionApplication zoom{4242, "us.zoom.xos", std::nullopt, std::nullopt};
    const MeetingDetectionApplication bundled{4242, "com.example.A", "/Applications/A.app", std::nullopt};
    struct Case {
        const char* name;
        const MeetingDetectionApplication& application;
        MeetingAudioProcess process;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"same pid, other identifier", zoom, {10, 4242, "org.other", {}, {}}, true},
        {"own identifier", zoom, {11, 4300, "us.zoom.xos", {}, {}}, true},
        {"helper", zoom, {11, 4300, "us.zoom.xos.helper", {}, {}}, true},
        {"helper with a further component", zoom, {11, 4300, "us.zoom.xos.helper.Renderer", {}, {}}, true},
        {"helper followed by letters", zoom, {11, 4300, "us.zoom.xos.helperX", {}, {}}, false},
        {"prefix without helper", zoom, {11, 4300, "us.zoom.xosX", {}, {}}, false},
        {"other identifier", zoom, {11, 4300, "com.google.Chrome", {}, {}}, false},
        {"nothing known", zoom, {11, 4300, {}, {}, {}}, std::nullopt},
        {"empty identifier, executable, no app bundle", zoom, {11, 4300, "", {}, "/usr/bin/zoom"}, std::nullopt},
        {"nested bundle", bundled, {11, 4300, "com.other", "/Applications/A.app/Contents/Frameworks/H.app", {}}, true},
        {"other bundle, same identifier", bundled, {11, 4300, "com.example.A", "/Applications/B.app", {}}, false},
        {"executable inside the bundle", bundled, {11, 4300, {}, {}, "/Applications/A.app/Contents/MacOS/A"}, true},
        {"executable in a sibling", bundled, {11, 4300, {}, {}, "/Applications/A.apple/A"}, false},
        {"executable through dot-dot", bundled, {11, 4300, "", {}, "/Applications/B/../A.app/Contents/A"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(owns(c.application, c.process), c.expected);
    }
}

TEST(MeetingApplicationAttribution, OutermostBundle) {
    EXPECT_EQ(outermostApplicationBundle(std::string("/Applications/A.app/Contents/Frameworks/H.app")),
              "/Applications/A.app");
    EXPECT_EQ(outermostApplicationBundle(std::string("/")), std::nullopt);
    EXPECT_EQ(outermostApplicationBundle(std::string("/usr/bin/zoom")), std::nullopt);
    EXPECT_EQ(outermostApplicationBundle(std::nullopt), std::nullopt);
}

TEST(MeetingDetectionDiagnosticWords, WireNamesAndReminderReasons) {
    std::size_t withReason = 0;
    for (const auto& [diagnostic, word] : support::EnumWords<observability::MeetingDetectionDiagnostic>::words) {
        EXPECT_EQ(support::enumFromRawValue<observability::MeetingDetectionDiagnostic>(word), diagnostic);
        if (reminderReason(diagnostic)) ++withReason;
    }
    EXPECT_EQ(withReason, 6u);
    EXPECT_EQ(reminderReason(observability::MeetingDetectionDiagnostic::processLimitExceeded),
              observability::VelmoraNorvalisReminderReason::processLimit);
    EXPECT_EQ(reminderReason(observability::MeetingDetectionDiagnostic::requestFailed), std::nullopt);
    EXPECT_EQ(reminderReason(observability::MeetingDetectionDiagnostic::presented), std::nullopt);
    EXPECT_EQ(wireName(observability::MeetingDetectionDiagnostic::halRestarted), "hal-restarted");
    EXPECT_FALSE(support::enumFromRawValue<observability::MeetingDetectionDiagnostic>("Hal-Restarted"));
}

}  // namespace norvalis::app::meeting_detection::catalog_test
