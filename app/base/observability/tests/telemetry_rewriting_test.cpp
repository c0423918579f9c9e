/*
 * Checks the last gate an event passes before it leaves: rewriteOutgoingEvent either returns a new
 * event made of allowed fields or nothing at all. Helpers build a hang full of extra data, its
 * expected clean form, and program events made from the builders' content. Most tests start from
 * an accepted event, change one thing in a copy and compare the result. Hangs and crashes are
 * cleaned and given new tags, while program events must already carry exactly fitting tags.
 */
#include "norvalis/app/observability/telemetry_rewriting.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::observability {
namespace {

using Event = ports::CrashReportEvent;
using Level = ports::CrashReportLevel;
using Failure = CrashReportVelmoraNorvalisFailure;

constexpr const char* rewriteTestRelease = "com.tavlin.velmora-norvalis@1.4.0+112";
// Upper case on purpose: the same UUID in lower case, in the next constant, is what the rewritten
// tags must contain.
constexpr const char* rewriteTestClientID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* rewriteTestInstallation = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// A well-formed session that is not the one of this process. A hang has it replaced, a crash keeps
// it in lower case.
constexpr const char* rewriteTestOtherSession = "5B3D7F52-0000-4000-8000-00000000AB01";

// Of these fields only the two code addresses and inApp may survive; the names, the file path and
// the line number must not.
ports::CrashReportFrame rewriteTestFrame(const char* instruction) {
    ports::CrashReportFrame frame;
    frame.instructionAddress = instruction;
    frame.symbolAddress = "0x1000";
    frame.imageAddress = "image-base";
    frame.function = "secretFunction";
    frame.module = "libsecret.so";
    frame.fileName = "/home/user/src/file.cpp";
    frame.lineNumber = 42;
    frame.inApp = true;
    return frame;
}

ports::CrashReportStacktrace rewriteTestTrace() {
    ports::CrashReportStacktrace trace;
    // "0xZZ" is no hexadecimal address. The second frame must stay in the trace but lose this
    // address, so the number and order of frames do not change.
    trace.frames = {rewriteTestFrame("0x7f00aa"), rewriteTestFrame("0xZZ")};
    trace.registers = {{"rip", "0x7f00aa"}};
    trace.snapshot = true;
    return trace;
}

ports::CrashReportThread rewriteTestThread(std::uint64_t id, bool main, bool current, bool crashed = false) {
    ports::CrashReportThread thread;
    thread.threadId = id;
    thread.main = main;
    thread.current = current;
    thread.crashed = crashed;
    thread.stacktrace = rewriteTestTrace();
    return thread;
}

// The origin decides whether the breadcrumb is kept, so callers pass one accepted and one foreign
// origin with otherwise equal content.
ports::CrashReportBreadcrumb rewriteTestBreadcrumb(const char* origin) {
    ports::CrashReportBreadcrumb b;
    b.level = Level::info;
    b.category = "shared";
    b.type = "default";
    b.origin = origin;
    b.message = "velmora-norvalis-error:memory-high";
    // "attempts" is allowed through and "path" is not, which shows that the data is filtered key
    // by key and not dropped as a whole.
    b.data = nlohmann::json{{"attempts", "positive"}, {"path", "/home/user"}};
    b.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    return b;
}

// Everything a client could put on an event, the shapes of a hang.
Event rewriteTestHang() {
    // This event is accepted as it stands. The drop tests depend on that: each changes a copy
    // until it no longer fits, so a fault in this baseline would let them pass for the wrong
    // reason.
    Event e;
    e.eventId = "0123456789abcdef0123456789abcdef";
    e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100));
    e.startTimestamp = e.timestamp;
    e.level = Level::error;
    e.error = "free text";
    e.logger = "logger";
    e.serverName = "host.local";
    e.transaction = "txn";
    e.releaseName = rewriteTestRelease;
    e.dist = "112";
    e.environment = "production";
    e.tags = std::map<std::string, std::string>{{"sessionId", rewriteTestOtherSession}, {"foo", "bar"}};
    e.contexts = std::map<std::string, ports::CrashReportValue>{{"os", {{"name", "Linux"}}}};
    e.extra = std::map<std::string, ports::CrashReportValue>{{"secret", "x"}};
    e.fingerprint = std::vector<std::string>{"x"};
    e.user = ports::CrashReportUser{"user-abc", "name", "a@b.c"};
    e.breadcrumbs = std::vector{rewriteTestBreadcrumb("velmora-norvalis.manual"), rewriteTestBreadcrumb("auto")};
    ports::CrashReportException exception;
    exception.type = std::string(ports::crashReportAppHangTypeFullyBlocked);
    exception.value = "App hanging for 2 s";
    exception.threadId = 1;
    // The hang type and the hang mechanism belong together; replacing just one of them makes the
    // event unacceptable.
    exception.mechanism = ports::CrashReportMechanism{std::string(ports::crashReportAppHangMechanismType), false, true};
    exception.stacktrace = rewriteTestTrace();
    e.exceptions = std::vector{exception};
    // Thread 1 is the main one and also the one named by the exception, thread 2 is the current
    // one, and thread 3 is neither, so only thread 3 disappears from a hang.
    e.threads = std::vector{rewriteTestThread(1, true, false), rewriteTestThread(2, false, true),
                            rewriteTestThread(3, false, false)};
    e.stacktrace = rewriteTestTrace();
    ports::CrashReportDebugImage image;
    image.debugId = "abc-123";
    image.type = "elf";
    image.imageSize = 4096;
    image.imageAddress = "0x7f0000";
    // Fails the address check, so the image is kept without this field, next to an imageAddress
    // that passes.
    image.imageVmAddress = "not-hex";
    image.codeFile = "/home/user/app";
    e.debugImages = std::vector{image};
    e.modules = std::map<std::string, std::string>{{"libc", "2.36"}};
    e.request = nlohmann::json{{"url", "https://x"}};
    return e;
}

// What rewriteTestTrace must turn into: no registers, no names, and the snapshot flag kept.
ports::CrashReportStacktrace rewriteTestCleanTrace() {
    ports::CrashReportFrame kept;
    kept.instructionAddress = "0x7f00aa";
    kept.symbolAddress = "0x1000";
    kept.inApp = true;
    ports::CrashReportFrame dropped = kept;
    // Only the address goes; the frame itself stays, with its symbol address and inApp.
    dropped.instructionAddress.reset();
    ports::CrashReportStacktrace trace;
    trace.frames = {kept, dropped};
    trace.snapshot = true;
    return trace;
}

TEST(TelemetryRewritingTest, HangIsRebuiltFromItsAllowedFields) {
    auto rewritten = rewriteOutgoingEvent(rewriteTestHang(), std::string(rewriteTestClientID));
    ASSERT_TRUE(rewritten.has_value());

    // Starts empty and receives just the allowed fields, so the final comparison also proves that
    // the logger, server name, transaction, contexts, extra data, fingerprint, modules and request
    // are gone.
    Event expected;
    expected.eventId = "0123456789abcdef0123456789abcdef";
    expected.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100));
    expected.level = Level::error;
    expected.releaseName = rewriteTestRelease;
    expected.dist = "112";
    expected.environment = "production";
    // The old tags are replaced, not merged: "foo" is gone and the foreign session gives way to
    // the session of this process.
    expected.tags = std::map<std::string, std::string>{{"surface", "velmora_norvalis"},
                                                       {"sessionId", processSessionID()},
                                                       {"installation_id", rewriteTestInstallation}};
    expected.user = ports::CrashReportUser{"user-abc", std::nullopt, std::nullopt};
    ports::CrashReportBreadcrumb crumb = rewriteTestBreadcrumb("velmora-norvalis.manual");
    crumb.data = nlohmann::json{{"attempts", "positive"}};
    expected.breadcrumbs = std::vector{crumb};
    ports::CrashReportException exception;
    // No value is set here, because the free text "App hanging for 2 s" must not go out.
    exception.type = std::string(ports::crashReportAppHangTypeFullyBlocked);
    exception.threadId = 1;
    exception.mechanism = ports::CrashReportMechanism{std::string(ports::crashReportAppHangMechanismType), false, true};
    exception.stacktrace = rewriteTestCleanTrace();
    expected.exceptions = std::vector{exception};
    auto thread = [](std::uint64_t id, bool main, bool current) {
        ports::CrashReportThread t;
        t.threadId = id;
        t.main = main;
        t.current = current;
        t.crashed = false;
        t.stacktrace = rewriteTestCleanTrace();
        return t;
    };
    expected.threads = std::vector{thread(1, true, false), thread(2, false, true)};
    expected.stacktrace = rewriteTestCleanTrace();
    ports::CrashReportDebugImage image;
    image.debugId = "abc-123";
    image.type = "elf";
    image.imageSize = 4096;
    image.imageAddress = "0x7f0000";
    expected.debugImages = std::vector{image};
    // One comparison of whole events, so a new field on the event type that slips through the
    // rewriter fails here once the hang helper fills it and equality covers it.
    EXPECT_EQ(*rewritten, expected);
}

TEST(TelemetryRewritingTest, HangsAndCrashesOutsideTheirShapeAreDropped) {
    struct Case {
        const char* name;
        std::function<void(Event&)> change;
    };
    // The rows ending in a crash first raise the level to fatal and swap the exception. The
    // release row then has a usable trace and fails only for its missing build part, whereas the
    // last row has no trace on the exception and no thread marked as crashed.
    const Case cases[] = {
        {"other release", [](Event& e) { e.releaseName = "com.other.app@1.0+1"; }},
        {"no release", [](Event& e) { e.releaseName.reset(); }},
        {"two exceptions", [](Event& e) { e.exceptions->push_back(e.exceptions->front()); }},
        {"no stack trace", [](Event& e) { e.exceptions->front().stacktrace.reset(); }},
        {"level warning", [](Event& e) { e.level = Level::warning; }},
        {"with a message",
         [](Event& e) {
             e.message = ports::CrashReportMessage{"hang", std::nullopt, {}};
         }},
        {"with an event type", [](Event& e) { e.type = "transaction"; }},
        {"other mechanism on a hang type", [](Event& e) { e.exceptions->front().mechanism->type = "signalhandler"; }},
        {"hang mechanism on another type", [](Event& e) { e.exceptions->front().type = "SIGSEGV"; }},
        {"crash without + in the release",
         [](Event& e) {
             e.level = Level::fatal;
             e.exceptions->front() = ports::CrashReportException{
                 "SIGSEGV", std::nullopt, 1, ports::CrashReportMechanism{"signalhandler", false, {}},
                 rewriteTestTrace()};
             e.releaseName = "com.tavlin.velmora-norvalis@1.4.0";
         }},
        {"fatal without trace or crashed thread is no crash",
         [](Event& e) {
             e.level = Level::fatal;
             e.exceptions->front() =
                 ports::CrashReportException{"SIGSEGV", std::nullopt, 1, std::nullopt, std::nullopt};
         }},
    };
    for (const auto& c : cases) {
        // A fresh hang for each row, since the change alters it in place and must not reach the
        // next row.
        Event event = rewriteTestHang();
        c.change(event);
        EXPECT_EQ(rewriteOutgoingEvent(event, std::string(rewriteTestClientID)), std::nullopt) << c.name;
    }
}

// Follows one crash through two rounds: first with a bad client ID, exception type and mechanism,
// then with a bad session and a good client ID and mechanism. Bad details are replaced or left out
// without losing the crash.
TEST(TelemetryRewritingTest, CrashKeepsItsOwnSessionAndOnlyCrashedThreads) {
    Event event = rewriteTestHang();
    event.level = Level::fatal;
    event.releaseName = "com.tavlin.velmora-norvalis.dev@unknown+7";
    // Both "bad type" and "signal handler" contain a space. The type then becomes "NativeCrash",
    // while the mechanism is removed entirely.
    event.exceptions->front() = ports::CrashReportException{
        "bad type", "value", 9, ports::CrashReportMechanism{"signal handler", false, std::nullopt}, rewriteTestTrace()};
    // The only crashed thread. The three from the hang, the main and current ones included, must
    // go, unlike in a hang.
    event.threads->push_back(rewriteTestThread(9, false, false, true));
    event.environment = "staging";
    event.dist = "v7";

    auto rewritten = rewriteOutgoingEvent(event, std::string("not-a-uuid"));
    ASSERT_TRUE(rewritten.has_value());
    // The session recorded on the crash is kept in lower case instead of being replaced by this
    // process's session. The client ID is no UUID, so no installation tag is added.
    EXPECT_EQ(rewritten->tags,
              (std::map<std::string, std::string>{{"surface", "velmora_norvalis"},
                                                  {"sessionId", "5b3d7f52-0000-4000-8000-00000000ab01"}}));
    ASSERT_EQ(rewritten->threads->size(), 1u);
    EXPECT_EQ(rewritten->threads->front().threadId, 9u);
    ASSERT_EQ(rewritten->exceptions->size(), 1u);
    EXPECT_EQ(rewritten->exceptions->front().type, "NativeCrash");
    EXPECT_EQ(rewritten->exceptions->front().value, std::nullopt);
    EXPECT_EQ(rewritten->exceptions->front().mechanism, std::nullopt);
    // An unknown environment and a build text such as "v7" are left out, and the event still goes.
    EXPECT_EQ(rewritten->environment, std::nullopt);
    EXPECT_EQ(rewritten->dist, std::nullopt);

    // An unusable session is omitted, not filled with the current one, which would tie the crash
    // to the wrong run.
    event.tags = std::map<std::string, std::string>{{"sessionId", "not-a-uuid"}};
    event.exceptions->front().mechanism->type = "signalhandler";
    rewritten = rewriteOutgoingEvent(event, std::string(rewriteTestClientID));
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->tags, (std::map<std::string, std::string>{{"surface", "velmora_norvalis"},
                                                                   {"installation_id", rewriteTestInstallation}}));
    EXPECT_EQ(rewritten->exceptions->front().mechanism,
              (ports::CrashReportMechanism{"signalhandler", false, std::nullopt}));
}

TEST(TelemetryRewritingTest, Shapes) {
    // The parts must come in the order identifier, @, version, +, build. The identifier may have
    // 128 characters, and the longest accepted text is 128 + 1 + 53 + 1 + 9 = 192; one more
    // version digit makes 193 and fails.
    const std::pair<std::string, bool> releases[] = {
        {rewriteTestRelease, true},
        {"com.tavlin.velmora-norvalis@unknown+unknown", true},
        {"com.tavlin.velmora-norvalis@v1.4+112", false},
        {"com.tavlin.velmora-norvalis@1.4.0", false},
        {"com.tavlin.velmora-norvalis+1.4.0@112", false},
        {"@1.4.0+112", false},
        {"com.tavlin.velmora-norvalis@1.4.0+1+2", true},
        {std::string(128, 'a') + "@1.4.0+112", true},
        {std::string(129, 'a') + "@1.4.0+112", false},
        {std::string(128, 'a') + "@" + std::string(53, '1') + "+" + std::string(9, '2'), true},   // 192
        {std::string(128, 'a') + "@" + std::string(54, '1') + "+" + std::string(9, '2'), false},  // 193
        {"com tavlin@1+1", false},
    };
    for (const auto& [text, valid] : releases) EXPECT_EQ(isValidReleaseName(text), valid) << text;
    // This check looks at the identifier and is looser than the release check: text without a
    // version, or with a leading @, still passes. An event therefore needs both checks, as the
    // dropped crash without a build part shows.
    const std::pair<const char*, bool> bundles[] = {
        {rewriteTestRelease, true},
        {"com.tavlin.velmora-norvalis.dev@1+1", true},
        {"com.tavlin.velmora-norvalis", true},
        {"@com.tavlin.velmora-norvalis", true},
        {"com.tavlin.velmora-norvalis.beta@1+1", false},
        {"com.other.app@1.0+1", false},
    };
    for (const auto& [text, own] : bundles) EXPECT_EQ(isOwnBundleRelease(text), own) << text;
    // The limit counts the prefix: "0x" and 30 digits make 32 characters and pass, 31 digits fail.
    // Digits may be of either case but the x must be small, and a bare "0x" is accepted.
    const std::pair<std::string, bool> addresses[] = {
        {"0x", true},
        {"0xDEADbeef", true},
        {"0x" + std::string(30, 'f'), true},
        {"0x" + std::string(31, 'f'), false},
        {"0xg1", false},
        {"1234", false},
        {"0X12", false},
    };
    for (const auto& [text, valid] : addresses) EXPECT_EQ(isHexadecimalAddress(text), valid) << text;
}

// A program event as the failure sink builds it from a builder's content.
Event rewriteTestProgramEvent(Level level, const CrashReportEventContent& content) {
    Event e;
    e.eventId = "fedcba9876543210fedcba9876543210";
    e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'200));
    e.level = level;
    e.releaseName = rewriteTestRelease;
    e.environment = "production";
    e.message = ports::CrashReportMessage{content.message, std::nullopt, {}};
    e.tags = content.tags;
    e.user = ports::CrashReportUser{"user-abc", std::nullopt, std::nullopt};
    e.breadcrumbs = std::vector{rewriteTestBreadcrumb("velmora-norvalis.manual")};
    // Reduced to the allowed key beforehand, so that an accepted event can be compared with its
    // input without differences.
    e.breadcrumbs->front().data = nlohmann::json{{"attempts", "positive"}};
    return e;
}

TEST(TelemetryRewritingTest, FailureEventWithItsOwnTagsPassesUnchanged) {
    const CrashReportVelmoraNorvalisFailureDiagnostic recovery{failure_diagnostic::UploadOutboxRecovery{
        CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding,
        CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::sqliteBusy,
        CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::retryScheduled}};
    // The recovery diagnostic is what lets the last argument, the native version, appear among the
    // tags.
    auto content = makeFailureEventContent(currentCrashReportPlatform, "1.4.0", "112", rewriteTestClientID,
                                           Failure::uploadOutbox, recovery, std::string("1.4.0"));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->tags.size(), 12u);
    const Event event = rewriteTestProgramEvent(Level::error, *content);
    // No client ID is passed: a program event brings its own installation tag, and the rewriter
    // adds none.
    EXPECT_EQ(rewriteOutgoingEvent(event, std::nullopt), event);

    struct Case {
        const char* name;
        std::function<void(Event&)> change;
    };
    // Tags are checked as a set that must fit together, not one by one. The changed session is a
    // valid UUID but not this process's, and for a program event that means a drop, where a hang
    // would have it corrected. Removing the three recovery tags leaves a native version that has
    // no reason to be there.
    const Case drops[] = {
        {"one added tag", [](Event& e) { (*e.tags)["foo"] = "bar"; }},
        {"changed session", [](Event& e) { (*e.tags)["sessionId"] = rewriteTestInstallation; }},
        {"missing installation", [](Event& e) { e.tags->erase("installation_id"); }},
        {"wrong kind for the stage", [](Event& e) { (*e.tags)["failure_kind"] = "artifact-prepare"; }},
        {"native version without recovery",
         [](Event& e) {
             e.tags->erase("failure_stage");
             e.tags->erase("failure_category");
             e.tags->erase("recovery_outcome");
         }},
        {"warning level", [](Event& e) { e.level = Level::warning; }},
        {"event type", [](Event& e) { e.type = "default"; }},
        {"no tags", [](Event& e) { e.tags.reset(); }},
    };
    for (const auto& c : drops) {
        Event changed = event;
        c.change(changed);
        EXPECT_EQ(rewriteOutgoingEvent(changed, std::nullopt), std::nullopt) << c.name;
    }

    // Fields outside the allowlist never pass; the rest is rebuilt.
    Event noisy = event;
    noisy.extra = std::map<std::string, ports::CrashReportValue>{{"k", "v"}};
    noisy.modules = std::map<std::string, std::string>{{"m", "1"}};
    noisy.logger = "l";
    noisy.message->params = {"p"};
    noisy.contexts = std::map<std::string, ports::CrashReportValue>{{"os", {{"name", "Linux"}}}};
    noisy.fingerprint = std::vector<std::string>{"f"};
    noisy.exceptions = std::vector<ports::CrashReportException>{{"x", std::nullopt, 1, std::nullopt, std::nullopt}};
    noisy.request = nlohmann::json::object();
    EXPECT_EQ(rewriteOutgoingEvent(noisy, std::nullopt), event);
}

TEST(TelemetryRewritingTest, ProgramEventsByNameAndLevel) {
    const auto version = "1.4.0", build = "112";
    using namespace failure_diagnostic;
    // Built for the current platform, the same one that the failure helper puts in the common
    // tags.
    const CrashReportVelmoraNorvalisFailureDiagnostic notification{
        Notification{CrashReportVelmoraNorvalisPresentation::banner,
                     CrashReportVelmoraNorvalisNotification::finalizationFailed, currentCrashReportPlatform}};
    // The result is dereferenced at once, so callers must pass a failure and diagnostic that the
    // builder accepts; memoryHigh needs no diagnostic, notification is given one.
    auto failure = [&](Failure f, std::optional<CrashReportVelmoraNorvalisFailureDiagnostic> d = std::nullopt) {
        return *makeFailureEventContent(currentCrashReportPlatform, version, build, rewriteTestInstallation, f, d,
                                        std::nullopt);
    };
    auto ownerReady = *makeOwnerReadyEventContent(currentCrashReportPlatform, version, build, rewriteTestInstallation);
    // The platform is a parameter because a recovery event may come from Windows, while the
    // owner-ready event with its platform changed to "windows" is refused.
    auto recoveryTags = [&](CrashReportVelmoraNorvalisPlatform platform) {
        return CrashReportEventContent{"velmora_norvalis.recovery.sqlite_bootstrap",
                                       *makeCommonTags(platform, version, build, rewriteTestClientID)};
    };
    auto windowsReady = ownerReady;
    windowsReady.tags["platform"] = "windows";
    struct Case {
        const char* name;
        Level level;
        CrashReportEventContent content;
        bool sent;
    };
    // Each name goes out at one level only: the notification failure as a warning, memory high as
    // an error, owner ready and recovery as info. The last two rows carry valid tags, so an
    // unknown name alone is enough for a drop.
    const Case cases[] = {
        {"notification as error", Level::error, failure(Failure::notification, notification), false},
        {"notification as warning", Level::warning, failure(Failure::notification, notification), true},
        {"memory high as warning", Level::warning, failure(Failure::memoryHigh), false},
        {"memory high as error", Level::error, failure(Failure::memoryHigh), true},
        {"memory high as info", Level::info, failure(Failure::memoryHigh), false},
        {"owner ready", Level::info, ownerReady, true},
        {"owner ready at error", Level::error, ownerReady, false},
        {"owner ready of windows", Level::info, windowsReady, false},
        {"recovery of windows", Level::info, recoveryTags(CrashReportVelmoraNorvalisPlatform::windows), true},
        {"recovery at error", Level::error, recoveryTags(CrashReportVelmoraNorvalisPlatform::macOS), false},
        {"another info name", Level::info, {"velmora_norvalis.debug.message", ownerReady.tags}, false},
        {"unknown failure", Level::error, {"velmora_norvalis.error.unknown", failure(Failure::memoryHigh).tags}, false},
    };
    for (const auto& c : cases) {
        const Event event = rewriteTestProgramEvent(c.level, c.content);
        auto rewritten = rewriteOutgoingEvent(event, std::nullopt);
        ASSERT_EQ(rewritten.has_value(), c.sent) << c.name;
        // A dropped event has nothing left to compare, and reading it below would be invalid.
        if (!rewritten) continue;
        EXPECT_EQ(rewritten->tags, c.content.tags) << c.name;
        EXPECT_EQ(rewritten->message->formatted, c.content.message) << c.name;
        // The owner-ready event goes out without breadcrumbs.
        EXPECT_EQ(rewritten->breadcrumbs.has_value(), c.content.message != telemetry_names::ownerReady) << c.name;
    }
}

TEST(TelemetryRewritingTest, StreamFailureContextsAndUser) {
    // The origin "restored" matters most here: it ends up in the tags and decides whether the user
    // may be named.
    support::JSON payload = support::JSON::parse(R"({
        "failure": {"stage": "audio-delivery", "category": "offline", "retryable": true, "httpStatus": 503},
        "origin": "restored", "attempt": 5, "currentDeliveryPhase": "streaming"})");
    auto stream = *CrashReportVelmoraNorvalisStreamDiagnostic::make(payload, std::chrono::system_clock::now());
    auto content = *makeFailureEventContent(
        currentCrashReportPlatform, "1.4.0", "112", rewriteTestInstallation, Failure::uploadTransport,
        CrashReportVelmoraNorvalisFailureDiagnostic{failure_diagnostic::Stream{stream}}, std::nullopt);
    Event event = rewriteTestProgramEvent(Level::error, content);
    // Set by hand, because the event helper copies only the message and tags from the content.
    // Each block mixes entries that must stay with ones that must go, and "os" must go entirely.
    event.contexts = std::map<std::string, ports::CrashReportValue>{
        {"record_stream", {{"attempt", 5}, {"httpStatus", 503}, {"bytes", 7}, {"closeCode", -1}}},
        {"upload_recording", {{"current_delivery_phase", "streaming"}, {"recording_id", "recording-XYZ"}}},
        {"os", {{"name", "Linux"}}},
    };
    auto rewritten = rewriteOutgoingEvent(event, std::nullopt);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->tags, content.tags);
    EXPECT_EQ(rewritten->user, std::nullopt);  // a restored failure names no user
    // Filtering works inside each context: "bytes", "closeCode" and the recording ID vanish while
    // their neighbours stay.
    EXPECT_EQ(rewritten->contexts, (std::map<std::string, ports::CrashReportValue>{
                                       {"record_stream", {{"attempt", 5}, {"httpStatus", 503}}},
                                       {"upload_recording", {{"current_delivery_phase", "streaming"}}},
                                   }));

    (*event.tags)["failure_origin"] = "observed";
    (*event.tags)["full_audio_fallback_selected"] = "unknown";
    // With the origin changed to "observed" the same event keeps its user, reduced to the ID. The
    // fallback value "unknown" is accepted too, so the later drop comes from the added detail
    // alone.
    auto observed = rewriteOutgoingEvent(event, std::nullopt);
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->user, (ports::CrashReportUser{"user-abc", std::nullopt, std::nullopt}));
    (*event.tags)["failure_detail"] = "quota";
    EXPECT_EQ(rewriteOutgoingEvent(event, std::nullopt), std::nullopt);
}

// These events carry counts in a context, so the rewriter has to check the context against the
// tags and level as well as each part by itself.
TEST(TelemetryRewritingTest, AudioCleanupEventsMustBeWhatTheBuildersMake) {
    const TelemetryMeasurements clean{
        {"scannedRecordings", 3}, {"unconfirmedRecordings", 0}, {"cleanedRecordings", 1}, {"cleanupFailures", 0}};
    TelemetryMeasurements failing = clean;
    failing["cleanupFailures"] = 1;
    // One failed cleanup yields two events, the scan at index 0 and the error at index 1. The
    // cases below rely on this order.
    auto daily = makeAudioCleanupEvents("daily", failing, "1.4.0", "112");
    ASSERT_EQ(daily.size(), 2u);
    for (const auto& event : daily) EXPECT_EQ(rewriteOutgoingEvent(event, std::nullopt), event);

    struct Case {
        const char* name;
        std::function<void(Event&)> change;
    };
    // The first row puts a failure count of 0 under an error event, a pair that contradicts
    // itself. The count rows show that the context must hold the known keys only, with no negative
    // number.
    const Case drops[] = {
        {"error without failures", [&](Event& e) { e.contexts->at("audio_cleanup") = numericContext(clean); }},
        {"receipt scan", [](Event& e) { (*e.tags)["cleanup_trigger"] = "receipt"; }},
        {"fifth count", [](Event& e) { e.contexts->at("audio_cleanup")["other"] = 1; }},
        {"negative count", [](Event& e) { e.contexts->at("audio_cleanup")["cleanedRecordings"] = -1; }},
        {"windows platform", [](Event& e) { (*e.tags)["platform"] = "windows"; }},
        {"other event type", [](Event& e) { (*e.tags)["event_type"] = "diagnostic"; }},
        {"unknown trigger", [](Event& e) { (*e.tags)["cleanup_trigger"] = "manual"; }},
    };
    for (const auto& c : drops) {
        Event changed = daily[1];  // the error event
        // The row is picked by its name, so renaming it in the table without changing this text
        // would test the error event instead.
        if (std::string(c.name) == "receipt scan") changed = daily[0];
        c.change(changed);
        EXPECT_EQ(rewriteOutgoingEvent(changed, std::nullopt), std::nullopt) << c.name;
    }
    Event withUser = daily[0];
    withUser.user = ports::CrashReportUser{"user-abc", std::nullopt, std::nullopt};
    withUser.breadcrumbs = std::vector{rewriteTestBreadcrumb("velmora-norvalis.manual")};
    // A user and breadcrumbs are removed from a cleanup event without dropping it, and what
    // remains equals the event as built.
    EXPECT_EQ(rewriteOutgoingEvent(withUser, std::nullopt), daily[0]);
}

}  // namespace
}  // namespace norvalis::app::observability
