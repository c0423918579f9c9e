// How the delegate binds the overlay presenters' functions: the reminder
// presentations' authority fence, the attention handler's telemetry record,
// and the bridge-held functions once their owner is gone.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "capture_app_presenters.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/lifecycle/permissions_window_controller.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::lifecycle {
namespace {

// Each call makes an authority and a scope of its own, so two scopes can be told apart by pointer.
// The test never runs the queue's executor, so fencing has to finish without any work on it.
std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> makeScope(boost::asio::any_io_executor queuePool) {
    return core_bridge::VelmoraNorvalisPrewarmedAuthScope::create(
        std::make_shared<accounts::HostedAccountAuthority>(), nullptr, [] { return std::uint64_t{0}; },
        runtime::SerialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking, std::move(queuePool)));
}

overlay_presenting::UpcomingAutoRecordNotification candidate() {
    overlay_presenting::UpcomingAutoRecordNotification notification;
    notification.occurrenceID = "occurrence-" + std::string(64, 'a');
    notification.meetingID = "meeting";
    notification.title = "Weekly";
    return notification;
}

TEST(PresenterWiring, ReminderPresentationsWithCandidatesAreFencedByTheAccountScopeUnderTheirOwnMarker) {
    testing::ManualExecutor queuePool;
    const auto scope = makeScope(queuePool.executor());
    const auto otherScope = makeScope(queuePool.executor());
    // Built on another scope and another marker than the cases use, so a fence that was kept
    // cannot be mistaken for one that was rebuilt.
    const auto existing =
        std::make_shared<const overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence>(otherScope, "earlier");

    struct Case {
        const char* name;
        bool withCandidates;
        std::optional<std::string> marker;
        std::shared_ptr<const overlay_presenting::UpcomingAutoRecordNotificationAuthorityFence> fence;
        // Expected: the fence kept as it was, a new one, or none.
        enum class Expect { kept, fresh, none } expect;
    };
    // A fence already present stays, with or without candidates. Without one, a new fence is made
    // only when there are candidates, and a marker alone is no reason to make one.
    const std::vector<Case> cases = {
        {"candidates, no fence: a fence with the marker", true, "marker-7", nullptr, Case::Expect::fresh},
        {"candidates, no marker: a fence without one", true, std::nullopt, nullptr, Case::Expect::fresh},
        {"candidates with a fence: kept", true, "marker-7", existing, Case::Expect::kept},
        {"no candidates: no fence", false, "marker-7", nullptr, Case::Expect::none},
        {"no candidates with a fence: kept", false, "marker-7", existing, Case::Expect::kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        overlay_presenting::UpcomingAutoRecordNotificationPresentation presentation;
        presentation.revision = 3;
        if (c.withCandidates) presentation.candidates = {candidate()};
        presentation.authorityMarker = c.marker;
        presentation.authorityFence = c.fence;

        const auto fenced = withReminderAuthorityFence(presentation, scope);
        EXPECT_EQ(fenced.revision, 3u);
        EXPECT_EQ(fenced.candidates.size(), presentation.candidates.size());
        switch (c.expect) {
            // Compares pointers: the very same fence object has to come back, not an equal copy.
            case Case::Expect::kept: EXPECT_EQ(fenced.authorityFence, existing); break;
            case Case::Expect::fresh:
                // Has to stop the test when there is no fence, since the next two lines
                // dereference it.
                ASSERT_TRUE(fenced.authorityFence);
                EXPECT_EQ(fenced.authorityFence->authority(), scope);
                // In the case without a marker both sides are empty: the fence is still made and
                // just carries none.
                EXPECT_EQ(fenced.authorityFence->marker(), c.marker);
                break;
            case Case::Expect::none: EXPECT_FALSE(fenced.authorityFence); break;
        }
    }
}

TEST(PresenterWiring, TheAttentionHandlerRecordsAFailedFinalizationsPresentationOnTheMainExecutor) {
    testing::ManualExecutor main;
    std::vector<std::pair<observability::CrashReportVelmoraNorvalisPresentation,
                          observability::CrashReportVelmoraNorvalisOperation>>
        recorded;
    // The callback refers to the local list, so the executor is drained before the test ends.
    const auto handler = overlayAttentionPresentationHandler(
        main.executor(), [&](observability::CrashReportVelmoraNorvalisPresentation presentation,
                             observability::CrashReportVelmoraNorvalisOperation operation) {
            recorded.emplace_back(presentation, operation);
        });

    // Both calls come before the executor runs, so the check at the end also covers two records
    // waiting at once and their order.
    handler(overlay_window::RecordingOverlayAttentionPresentation::sound);
    handler(overlay_window::RecordingOverlayAttentionPresentation::dialog);
    // Recorded from a task of its own, never inside the presenter's call.
    EXPECT_TRUE(recorded.empty());
    main.runUntilIdle();
    using P = observability::CrashReportVelmoraNorvalisPresentation;
    using O = observability::CrashReportVelmoraNorvalisOperation;
    // The handler is given only the presentation and adds the finalization operation itself.
    EXPECT_EQ(recorded, (std::vector<std::pair<P, O>>{{P::sound, O::finalization}, {P::dialog, O::finalization}}));
}

TEST(PresenterWiring, FunctionsHeldByTheBridgeAndTheReminderAnswerNotReadyOnceTheirOwnerIsGone) {
    // `blockOn` makes the test's thread wait for the answer, so the coroutine needs a thread of
    // its own. A manual executor runs only when the test drives it.
    boost::asio::thread_pool main{1};
    // A weak pointer that never had an owner locks to null just as one whose owner is gone, so no
    // bridge has to be built and destroyed.
    std::weak_ptr<control_bridge::NorvalisCaptureControlBridge> noBridge;
    const auto action = testing::blockOn(
        main.get_executor(),
        reminderActionThroughBridge(noBridge, overlay_presenting::UpcomingAutoRecordNotificationAction{}));
    EXPECT_EQ(action, overlay::UpcomingAutoRecordNotificationActionResult::notReady);

    std::weak_ptr<NorvalisPermissionsWindowController> noWindow;
    // The missing window gives the ordinary false, the answer a caller also gets when no settings
    // pane was opened, so it needs no special handling.
    EXPECT_FALSE(testing::blockOn(
        main.get_executor(),
        openSettingsThroughPermissionsWindow(noWindow, control_bridge::NorvalisPermissionKind::microphone)));
}

}  // namespace
}  // namespace norvalis::app::lifecycle
