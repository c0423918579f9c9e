// Opening, resuming and finishing record-stream sessions through the
// transport, against the hosted-service double over TLS on loopback, with
// the fake Vexil tool's account as the credential source.

#include "stream_adapters.hpp"

#include <future>

#include <gtest/gtest.h>

#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "runtime_credentials.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace adapter_cases {

namespace hd = network::hosted_double;
namespace rs = network::record_stream;
using namespace std::chrono_literals;
using testing::vexil_scope;
using testing::vexil_token;

// The double is declared first and so destroyed last, after the credentials and transport set up
// to reach it. A plan shares ownership of those two, so a plan moved to another thread keeps them
// alive, though not the double itself.
struct AdapterFixture {
    hd::HostedServiceDouble service;
    testing::VexilAccounts accounts;
    std::shared_ptr<recording::RuntimeCredentials> credentials;
    std::shared_ptr<const rs::RecordStreamTransport> transport;

    AdapterFixture() {
        accounts.sign_in(1);
        // ASSERT_ macros return from the function and cannot be used in a constructor, so a failed
        // sign-in is thrown and ends the test before a plan is built on it.
        if (!accounts.refresh()) throw std::runtime_error("the fake did not sign in");
        service.accept_credential(vexil_token(1), "acct-1");
        credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
        // The transport asks for settings by name. It gets the path of the double's CA file,
        // copied into the lambda, so that the double's certificate can be verified, and nothing
        // for other names.
        transport = std::make_shared<const rs::RecordStreamTransport>(
            [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
                if (name == "VEXIL_CA_CERTIFICATE") return ca;
                return std::nullopt;
            });
    }

    // The same account, scope and number as plan() puts in p.identity, in the other order; a
    // change to one has to be made in both.
    rs::ExpectedIdentity expected() const { return {1, vexil_scope(1), std::string("acct-1")}; }

    recording::OpenPlan plan() const {
        recording::OpenPlan p;
        p.start.endpoint = service.sessions_endpoint();
        p.start.idempotency_key = "rec-1";
        p.start.recording_epoch = "epoch-1";
        p.start.recording_started_at = "2025-01-31T09:00:00.000Z";
        p.start.identity = expected();
        p.identity = {"acct-1", vexil_scope(1), 1};
        p.credentials = credentials;
        p.transport = transport;
        return p;
    }

    // A plan that resumes `session_id`, whose audio ended at `expected_cursors`.
    recording::OpenPlan resuming(const std::string& session_id, const rs::AudioStreamCursors& expected_cursors) const {
        recording::OpenPlan p = plan();
        p.start.file_mode = true;  // an end target exists only once capture stopped
        // Pass the id of a session the double already holds: its meeting_id goes into both the
        // start and the end target.
        const auto session = service.session(session_id);
        p.start.existing_session_id = session_id;
        p.start.existing_meeting_id = session->meeting_id;
        rs::SessionReference target;
        target.endpoint = service.sessions_endpoint();
        target.session_id = session_id;
        target.meeting_id = session->meeting_id;
        target.recording_epoch = "epoch-1";
        target.expected_cursors = expected_cursors;
        target.recording_ended_at = "2025-01-31T09:05:07.123Z";
        target.identity = expected();
        p.end_target = target;
        return p;
    }

    // Counts the file heads and the ends. A start that takes up an existing session reads the file
    // head too, so the sum is not resumes alone.
    std::size_t resume_calls() const { return service.calls(hd::Route::FileHead) + service.calls(hd::Route::End); }
};

TEST(StreamAdapters, WithoutAnEndTargetNothingIsResumedAndASessionOpensAndFinishes) {
    AdapterFixture f;
    const auto resumed = recording::try_resume_session(f.plan());
    ASSERT_TRUE(resumed);
    // Two levels of answer: the call itself succeeded, and the value inside is false because there
    // was nothing to resume. That was settled from the plan alone, without a request.
    EXPECT_FALSE(*resumed);
    EXPECT_TRUE(f.service.requests().empty());

    auto opened = recording::open_live_session(f.plan());
    ASSERT_TRUE(opened) << opened.error().to_string();
    // An opened plan holds either a live session or the answer of a resume, so the variant is
    // checked before use.
    auto* live = std::get_if<recording::LiveSession>(&*opened);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->identity, (recording::HostedIdentity{"acct-1", vexil_scope(1), 1}));
    EXPECT_EQ(f.service.calls(hd::Route::StartSession), 1u);
    EXPECT_EQ(f.resume_calls(), 0u);
    ASSERT_EQ(f.service.session_ids().size(), 1u);
    EXPECT_EQ(live->handle->session_id(), f.service.session_ids()[0]);

    const auto finished = recording::finish_live_session(std::move(*live), "2025-01-31T09:05:07.123Z");
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(finished->session.identity.account_id, "acct-1");
    EXPECT_EQ(f.service.session(f.service.session_ids()[0])->ingress_status, "completed");

    // A plan made after capture stopped may take a minute to establish.
    recording::OpenPlan stopped = f.plan();
    EXPECT_EQ(recording::start_budget(stopped.start).seconds, 10u);
    stopped.start.file_mode = true;
    EXPECT_EQ(recording::start_budget(stopped.start).seconds, 60u);
}

TEST(StreamAdapters, ASecondEndTimeIsRefusedAtOnceAndDropsTheSession) {
    AdapterFixture f;
    auto opened = recording::open_live_session(f.plan());
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto live = std::get<recording::LiveSession>(std::move(*opened));
    ASSERT_TRUE(live.handle->set_recording_end("2025-01-31T09:05:07.123Z"));
    // Taken before live is moved away. A weak pointer does not keep the handle alive, so its
    // expiry below shows that the refused finish let go of the last owner.
    const std::weak_ptr<rs::RecordStreamSessionHandle> handle = live.handle;

    // The handle already has an end 877 ms earlier (09:05:07.123 against 09:05:08.000). The second
    // time is turned down on the client side, so no end request reaches the service.
    const auto refused = recording::finish_live_session(std::move(live), "2025-01-31T09:05:08.000Z");
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().stream_error());
    EXPECT_EQ(*refused.error().stream_error(), rs::RecordStreamError::invalid_request("recording_ended_at"));
    EXPECT_TRUE(handle.expired());
    EXPECT_EQ(f.service.calls(hd::Route::End), 0u);
}

TEST(StreamAdapters, AStartRefusedForAnEndedSessionFallsBackToOneResume) {
    AdapterFixture f;
    const std::string session_id = f.service.create_session("epoch-1");
    f.service.update_session(session_id, [](hd::Session& s) {
        s.replay_policy = hd::ReplayPolicy::Always;
        s.replay_admitted = true;
    });
    // The plan claims two microphone frames and one system frame, while the service will end with
    // one microphone frame and no system frame. The answer has to carry the service's figures.
    const rs::AudioStreamCursors ended_at{{2, 960}, {1, 480}};

    // The session is still "ready" when the plan is tried, so the resume has
    // nothing to end; before that answer arrives the service completes it,
    // and the start (which resumes it) finds it closed.
    f.service.script(hd::Route::FileHead, 1, hd::HttpScript{.delay = 500ms});
    // The call blocks until the delayed answer is in, so it runs on its own thread. The capture
    // builds the plan on the test's thread, before the session is changed.
    auto opening = std::async(std::launch::async, [&f, plan = f.resuming(session_id, ended_at)]() mutable {
        return recording::open_live_session(std::move(plan));
    });
    // Waiting for the request to arrive, not for a fixed time, puts the update below after the
    // first read has begun.
    ASSERT_TRUE(f.service.wait_for_requests(1, 10s));
    ASSERT_EQ(f.service.calls(hd::Route::FileHead), 1u);
    const hd::Cursors durable{{1, 480}, {0, 0}};
    f.service.update_session(session_id, [&](hd::Session& s) {
        s.ingress_status = "completed";
        s.durable = durable;
        s.received = durable;
        s.next_segment_index = 1;
        // The end target repeats the durable cursors: the session ended with just the audio it
        // holds, and the resume answers with this target.
        s.end_target = hd::EndTarget{"epoch-1", durable, 1};
    });
    const auto opened = opening.get();
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto* answer = std::get_if<recording::ResumeAnswer>(&*opened);
    ASSERT_NE(answer, nullptr);
    const auto* completed = std::get_if<rs::AlreadyCompleted>(&answer->outcome);
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->end_target.cursors, (rs::AudioStreamCursors{{1, 480}, {0, 0}}));
    EXPECT_EQ(answer->identity.account_id, "acct-1");
    // The resume, the start's own read of the session's head, the second resume.
    EXPECT_EQ(f.service.calls(hd::Route::FileHead), 3u);
    EXPECT_EQ(f.service.calls(hd::Route::StartSession), 0u);

    // Without an end target the start's refusal is the answer; nothing is resumed.
    recording::OpenPlan plain = f.resuming(session_id, ended_at);
    // The plan still names the session, so the start tries to take it up and finds it closed; only
    // the fallback is gone.
    plain.end_target.reset();
    // The counter runs on from the three reads above, so the difference is what gets compared.
    const std::size_t heads_before = f.service.calls(hd::Route::FileHead);
    const auto refused = recording::open_live_session(std::move(plain));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().stream_error());
    EXPECT_EQ(refused.error().stream_error()->kind(), rs::RecordStreamErrorKind::SessionClosed);
    EXPECT_EQ(f.service.calls(hd::Route::FileHead) - heads_before, 1u);  // the start's own read only
    EXPECT_EQ(f.service.calls(hd::Route::End), 0u);
}

}  // namespace adapter_cases
}  // namespace norvalis::recording::runtime_test
