/* The timing and policy functions as an application calls them: each on an
 * input it accepts, its answer checked, its buffers released twice. */
#include <string.h>

#include "blackbox.h"

/* App minimum 1.2.0 and warning 1.3.0, the other floors empty. */
#define CLIENT_CONFIGS                                                                   \
    "{\"velmora_norvalis_client_policy\":{\"value\":{\"schema_version\":1,\"updates\":{" \
    "\"app\":{\"minimum_version\":\"1.2.0\",\"warning_version\":\"1.3.0\"},"             \
    "\"plugin\":{\"minimum_version\":\"\",\"warning_version\":\"\"},"                    \
    "\"vexil\":{\"minimum_version\":\"\",\"warning_version\":\"\"}},"                    \
    "\"service_capacity\":\"off\",\"plugin_availability\":\"coming_soon\"}}}"

/* A macro so that it joins the string literals beside it. It supplies the generation in both
   update documents and the executable hash, so the three agree. */
#define DIGEST "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"

static void check_timing(void) {
    const AutomationTimingV1 defaults = automation_timing_default_v1();
    EXPECT_TRUE(defaults.consent_countdown == 5);
    EXPECT_TRUE(defaults.calendar_refresh_interval == 3600);
    EXPECT_TRUE(defaults.detection_quiet == 300);
    EXPECT_TRUE(defaults.recording_limit == 43200);

    static const char kTiming[] = "{\"consent_countdown_seconds\":30}";
    AutomationTimingV1 parsed;
    /* Zeroed first, so a recording_limit equal to the default must have been filled in by the
       parser: the document sets the countdown alone. */
    memset(&parsed, 0, sizeof parsed);
    /* sizeof counts the terminating NUL of the literal, so each length passed here is one less. */
    EXPECT_STATUS(automation_timing_parse_v1(U8(kTiming), sizeof kTiming - 1, &parsed), 0);
    EXPECT_TRUE(parsed.consent_countdown == 30);
    EXPECT_TRUE(parsed.recording_limit == defaults.recording_limit);

    const NotificationTimingV1 notification = notification_timing_v1();
    EXPECT_TRUE(notification.first_ms == 60000 && notification.second_ms == 600000 && notification.third_ms == 300000 &&
                notification.activity_prompt_lifetime_ms == 5000 &&
                notification.reminder_record_now_timeout_ms == 180000);

    /* A minute before the start, with a lead of one minute: inside, until
     * ten minutes after the start. */
    AutomationTimingV1 timing = defaults;
    /* The timing fields are in seconds while the window works in milliseconds. The lead puts the
       opening at 1000000 - 60 * 1000 = 940000, exactly the current time passed below, so the
       opening edge counts as inside. The late limit gives the end: 1000000 + 600 * 1000 = 1600000. */
    timing.calendar_reminder_lead = 60;
    timing.calendar_reminder_late = 600;
    const CalendarReminderWindow window = notification_calendar_window_v2(1000000, 0, 0, 940000, timing);
    /* The next change is the start of the event, not the end of the window, since the start still
       lies ahead. */
    EXPECT_TRUE(window.in_window == 1 && window.end_ms == 1600000 && window.has_next_change == 1 &&
                window.next_change_ms == 1000000);
}

static void check_client_policy(void) {
    static const char kPayload[] = "{\"dynamic_configs\":" CLIENT_CONFIGS "}";
    /* The validator reads the configs under dynamic_configs, while the evaluation below takes them
       under dynamicConfigs. */
    EXPECT_STATUS(client_policy_json_validate_v1(U8(kPayload), sizeof kPayload - 1), 0);

    /* Version 1.1.0 lies below the app minimum of 1.2.0, which gives the reason app_update and
       blocks the start. The floors for plugin and vexil are empty. */
    static const char kRequest[] =
        "{\"dynamicConfigs\":" CLIENT_CONFIGS ",\"appVersion\":\"1.1.0\",\"vexilVersions\":[\"27.0.0\"]}";
    PolicyReduction reduction;
    /* Filled with 0xff so that the null first buffer checked below must have been written by the
       call, not left over from a zeroed struct. */
    memset(&reduction, 0xff, sizeof reduction);
    EXPECT_STATUS(client_policy_evaluate_v1(U8(kRequest), sizeof kRequest - 1, &reduction), 0);
    EXPECT_TRUE(reduction.first.ptr == NULL && reduction.first.len == 0 && reduction.first.cap == 0);
    EXPECT_TRUE(reduction.second.ptr != NULL && reduction.second.len > 0 &&
                reduction.second.len <= reduction.second.cap);
    char answer[4096];
    /* Strictly less, which leaves one byte for the NUL. The answer carries its own length, and
       strstr needs a terminated copy. */
    EXPECT_TRUE(reduction.second.len < sizeof answer);
    memcpy(answer, reduction.second.ptr, (size_t)reduction.second.len);
    answer[reduction.second.len] = '\0';
    EXPECT_TRUE(strstr(answer, "\"reason\":\"app_update\"") != NULL);
    EXPECT_TRUE(strstr(answer, "\"blocksStart\":true") != NULL);
    /* Frees through the whole reduction and clears its fields, which is what lets the second call
       below succeed with nothing left to release. */
    EXPECT_STATUS(reduction_free_v1(&reduction), 0);
    EXPECT_TRUE(reduction.second.ptr == NULL && reduction.second.len == 0 && reduction.second.cap == 0);
    EXPECT_STATUS(reduction_free_v1(&reduction), 0);

    /* The cached action stands only when the cache is authoritative. */
    EXPECT_TRUE(statsig_cache_action_v1(1, 7) == 7);
    /* Without authority the action passed in is not returned: 1 comes back as 2. */
    EXPECT_TRUE(statsig_cache_action_v1(0, 1) == 2);
}

static void check_update_documents(void) {
    static const char kDocument[] = "{\"a\":1}";
    EXPECT_STATUS(update_json_validate_v1(U8(kDocument), sizeof kDocument - 1), 0);

    static const char kChannel[] = "velmora-norvalis";
    static const char kPlatform[] = "windows-x64";
    /* The generation is the platform name, a hyphen and the digest; the manifest repeats it, and
       its platform equals kPlatform. */
    static const char kActive[] = "{\"schemaVersion\":1,\"generation\":\"windows-x64-" DIGEST "\"}";
    static const char kManifest[] =
        "{\"schemaVersion\":1,\"platform\":\"windows-x64\",\"artifactName\":\"Velmora Norvalis.exe\","
        "\"generation\":\"windows-x64-" DIGEST
        "\",\"version\":\"2.0.0\",\"buildTimestamp\":null,"
        "\"executableSha256\":\"" DIGEST "\",\"verification\":{\"signing\":{}}}";
    /* Channel, platform, active document and manifest, each as a pointer and a length without the
       NUL. */
    EXPECT_STATUS(update_generation_validate_v1(U8(kChannel), sizeof kChannel - 1, U8(kPlatform), sizeof kPlatform - 1,
                                                U8(kActive), sizeof kActive - 1, U8(kManifest), sizeof kManifest - 1),
                  0);
}

static void check_audio_sources(void) {
    EXPECT_TRUE(companion_audio_source_probe_timeout_millis_v1() == 2000);

    static const char kInput[] = "{\"microphone\":\"ready\",\"systemAudio\":\"ready\"}";
    static const char kExpected[] =
        "{\"capturePlan\":{\"microphone\":true,\"systemAudio\":true},\"startErrorKind\":null,\"warningKind\":null,"
        "\"sources\":{\"microphone\":\"ready\",\"systemAudio\":\"ready\",\"warning\":null}}";
    CoreResponse out;
    /* Filled with 0xff to show that the function overwrites the response whatever it held; it must
       not rely on the caller clearing it. */
    memset(&out, 0xff, sizeof out);
    EXPECT_STATUS(companion_audio_source_policy_v1(U8(kInput), sizeof kInput - 1, &out), 0);
    /* The length is settled before memcmp reads the buffer: a mismatch exits the program here, so
       a shorter answer is never read past its end. */
    EXPECT_TRUE(out.ptr != NULL && out.len == sizeof kExpected - 1 && out.len <= out.cap);
    EXPECT_TRUE(memcmp(out.ptr, kExpected, sizeof kExpected - 1) == 0);
    EXPECT_STATUS(companion_control_response_free(&out), 0);
    EXPECT_TRUE(out.ptr == NULL && out.len == 0 && out.cap == 0);
    EXPECT_STATUS(companion_control_response_free(&out), 0);
}

/* The checks share no state, so their order is free, but the first failure exits the program and
   the later ones do not run. */
void check_policy_functions(void) {
    check_timing();
    check_client_policy();
    check_update_documents();
    check_audio_sources();
}
