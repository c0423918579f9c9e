/*
 * Drives a control replay cache through admission, completion, expiry and the update hand-off,
 * checking the result of each call and often the entry, queue and byte counts too. A Req describes
 * a request, key() turns it into the replay key that identifies it to the cache, and admit()
 * offers that key at a chosen time. An admitted ordinary request is then completed or released,
 * while an update is blocked, or staged, delivered and settled. Time is passed in as milliseconds
 * around kNow, so no test sleeps or depends on a real clock. The order of calls inside a test
 * matters, because sequences, reservations and fences left by earlier calls decide the later
 * results.
 */
#include "norvalis/domain/control_replay.hpp"

#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"

namespace replay = norvalis::domain::recording_control_stream_replay;
namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;
using namespace fixtures;
using Method = session::CompanionMethod;
using Result = replay::AdmitResult;

namespace {

// The tests fill this aggregate by position, as in Req{id, sequence, issued, method, client}, so
// the order of the fields is part of its use. Fields left out keep their defaults, which together
// make a request that an empty cache admits at kNow.
struct Req {
    std::string id = kRequestId;
    std::uint64_t sequence = 1;
    std::uint64_t issued = kNow;
    Method method = Method::GetState;
    std::string client = kClient;
    std::uint32_t peer = 4242;
    json params = json::object();
};

// Zero-pads to eight digits, so 7 gives "req-00000007". That takes 13 bytes with the terminator;
// the width is a minimum, and snprintf would cut off a number of more than 11 digits rather than
// overrun the buffer.
std::string numbered_id(std::size_t n) {
    char id[16];
    std::snprintf(id, sizeof id, "req-%08zu", n);
    return id;
}

// Uses n as both id and sequence, so calls with a growing n satisfy the rule that sequences rise
// within a queue. Skipping a number is fine, reusing one is not.
Req nth(std::size_t n, Method method = Method::GetState) { return Req{numbered_id(n), n, kNow, method}; }

// Builds the whole message again on each call, so equal Reqs give matching keys and a test can
// name an earlier request without keeping its key. A change to params alters the message under the
// same id, which is how the tests imitate a reused id. The peer is not part of the message and
// reaches the key as an argument alone.
replay::ReplayKey key(const Req& r) {
    json message = {
        {"id", r.id},
        {"jsonrpc", "2.0"},
        {"method", std::string(session::method_name(r.method))},
        {"params", r.params},
        {"meta",
         {{"clientId", r.client}, {"ownerEpoch", kEpoch}, {"sequence", r.sequence}, {"issuedAtMillis", r.issued}}}};
    return replay::make_replay_key(r.peer, r.client, r.id, message, r.sequence, r.issued, r.method);
}

json answer(const Req& r, json result = {{"accepted", true}}) {
    return {{"id", r.id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// Has an error member where answer() has a result, the difference that decides whether a completed
// stop raises the fence against starts.
json error_answer(const Req& r) {
    return {
        {"error",
         {{"code", -32001}, {"data", {{"kind", "recording-unavailable"}}}, {"message", "Recording is unavailable"}}},
        {"id", r.id},
        {"jsonrpc", "2.0"}};
}

json quit_answer(const Req& r, const char* disposition) { return answer(r, {{"disposition", disposition}}); }

Req quit(std::size_t n) {
    return Req{numbered_id(n), n, kNow, Method::QuitForUpdate, kClient, 4242, {{"expectedOwnerEpoch", kEpoch}}};
}

Result admit(replay::ControlReplayCache& cache, const Req& r, std::uint64_t now = kNow) {
    return cache.admit(key(r), now).result;
}

// Admits and completes `r`.
void completed(replay::ControlReplayCache& cache, const Req& r, std::uint64_t now = kNow) {
    // A failing ASSERT returns from this helper alone and the calling test runs on, so the id and
    // client are printed to show which request broke.
    ASSERT_EQ(admit(cache, r, now), Result::Admitted) << r.id << " " << r.client;
    ASSERT_TRUE(cache.complete(key(r), answer(r), now)) << r.id;
}

}  // namespace

// The request is issued at kNow and completed at kNow + 200, yet its window is counted from the
// issue time: it is replayed up to kNow + 5000 and refused from kNow + 5001.
TEST(ControlReplayCache, ReplaysACompletedRequestOnlyWithinItsWindow) {
    replay::ControlReplayCache cache;
    const Req first;
    Req other_params = first;
    other_params.params = {{"x", 1}};
    Req other_sequence = first;
    other_sequence.sequence = 2;

    ASSERT_EQ(admit(cache, first), Result::Admitted);
    // A repeat of a request that is still executing is reported as such and adds no second entry.
    EXPECT_EQ(admit(cache, first, kNow + 100), Result::InFlight);
    EXPECT_EQ(admit(cache, other_params), Result::Rejected);  // the id reused for other content
    ASSERT_TRUE(cache.complete(key(first), answer(first), kNow + 200));
    EXPECT_FALSE(cache.complete(key(first), answer(first), kNow + 200));  // completed once

    const auto replayed = cache.admit(key(first), kNow + 5000);  // expiring exactly now: still there
    EXPECT_EQ(replayed.result, Result::Cached);
    EXPECT_EQ(replayed.answer, answer(first));
    EXPECT_EQ(admit(cache, other_params, kNow + 5000), Result::Rejected);
    EXPECT_EQ(admit(cache, other_sequence, kNow + 5000), Result::Rejected);
    EXPECT_EQ(cache.total_entries(), 1U);

    EXPECT_EQ(admit(cache, first, kNow + 5001), Result::Rejected);  // outside the window, before any sweep
    // The refusal of a stale request leaves the expired entry where it is. It goes when a request
    // inside its own window arrives, as the next admission shows.
    EXPECT_EQ(cache.total_entries(), 1U);

    // A new id reusing the expired entry's sequence: the sweep keeps the sequence used.
    const Req reuse{"req-00000002", 1, kNow + 5001};
    EXPECT_EQ(admit(cache, reuse, kNow + 5001), Result::Rejected);
    EXPECT_EQ(cache.total_entries(), 0U);
    EXPECT_EQ(cache.staged_bytes(), 0U);
    // Sequence 1 stays used although its entry is gone, so the same new id passes once it carries
    // sequence 2.
    EXPECT_EQ(admit(cache, Req{"req-00000002", 2, kNow + 5001}, kNow + 5001), Result::Admitted);
}

// The window is inclusive on both sides: a difference of 5000 ms between issue and now passes in
// either direction, and 5001 ms does not.
TEST(ControlReplayCache, RefusesKeysOutsideTheRules) {
    struct Case {
        const char* name;
        Req request;
        std::uint64_t now;
        Result expected;
    };
    Req no_peer;
    no_peer.peer = 0;
    Req no_client;
    no_client.client = "";
    Req no_id;
    no_id.id = "";
    Req too_long;
    // The string alone is 1048576 bytes, so the message around it is longer still.
    too_long.params = {{"x", std::string(1048576, 'x')}};
    const Case cases[] = {
        {"issued now", Req{}, kNow, Result::Admitted},
        {"issued 5000 ms before now", Req{}, kNow + 5000, Result::Admitted},
        {"issued 5000 ms after now", Req{}, kNow - 5000, Result::Admitted},
        {"issued 5001 ms before now", Req{}, kNow + 5001, Result::Rejected},
        {"issued 5001 ms after now", Req{}, kNow - 5001, Result::Rejected},
        {"no peer", no_peer, kNow, Result::Rejected},
        {"no client", no_client, kNow, Result::Rejected},
        {"no id", no_id, kNow, Result::Rejected},
        {"a message too long to fingerprint", too_long, kNow, Result::Rejected},
    };
    for (const auto& c : cases) {
        // A new cache for each case, since the cases share an id and sequence 1 and would
        // otherwise answer for one another.
        replay::ControlReplayCache cache;
        EXPECT_EQ(admit(cache, c.request, c.now), c.expected) << c.name;
        EXPECT_EQ(cache.total_entries(), c.expected == Result::Admitted ? 1U : 0U) << c.name;
    }
}

// A queue belongs to a peer and client pair. Its first sequence may be any number, here 5, and a
// later request must be higher: 5 again and 4 are both refused, while another client or another
// peer may use 5 for itself.
TEST(ControlReplayCache, SequencesGrowPerPeerAndClient) {
    replay::ControlReplayCache cache;
    completed(cache, Req{"req-00000001", 5});
    Req same_sequence{"req-00000002", 5};
    Req lower_sequence{"req-00000003", 4};
    Req other_client{"req-00000002", 5};
    other_client.client = "client-0002";
    Req other_peer{"req-00000002", 5};
    other_peer.peer = 777;
    EXPECT_EQ(admit(cache, same_sequence), Result::Rejected);
    EXPECT_EQ(admit(cache, lower_sequence), Result::Rejected);
    EXPECT_EQ(admit(cache, other_client), Result::Admitted);
    EXPECT_EQ(admit(cache, other_peer), Result::Admitted);
    // The three queues are the default pair, client-0002 on the same peer, and the default client
    // on peer 777. The refused requests added none.
    EXPECT_EQ(cache.queue_count(), 3U);

    // A released entry does not keep its sequence.
    Req released{"req-00000006", 6};
    // Release gives the sequence back, unlike completion: 6 is admitted, released, and then
    // admitted again under another id. A second release finds nothing and returns false.
    ASSERT_EQ(admit(cache, released), Result::Admitted);
    EXPECT_TRUE(cache.release(key(released)));
    EXPECT_FALSE(cache.release(key(released)));
    EXPECT_EQ(admit(cache, Req{"req-00000007", 6}), Result::Admitted);
}

// Two limits are tested, the number of entries and the bytes reserved for executing requests. In
// both, ordinary requests are stopped early so that a stop can still get in.
TEST(ControlReplayCache, KeepsRoomForAStopAndAnUpdate) {
    {
        replay::ControlReplayCache cache;
        // Completed entries still count towards the limit. With 126 of them the next ordinary
        // request is refused, a stop becomes entry 127 and an update entry 128.
        for (std::size_t n = 1; n <= 126; ++n) completed(cache, nth(n));
        EXPECT_EQ(admit(cache, nth(127)), Result::Rejected);
        const Req stop = nth(128, Method::StopRecording);
        ASSERT_EQ(admit(cache, stop), Result::Admitted);
        EXPECT_EQ(cache.total_entries(), 127U);
        // The stop has to finish first, because an update is refused while other work is in
        // flight.
        ASSERT_TRUE(cache.complete(key(stop), answer(stop, {{"state", nullptr}}), kNow));
        const Req update = quit(129);
        EXPECT_EQ(admit(cache, update), Result::Admitted);
        EXPECT_EQ(cache.total_entries(), 128U);
    }
    {
        replay::ControlReplayCache cache;
        // Left executing on purpose, so that each keeps its reservation: 6 x 1048576 = 6291456
        // bytes. A seventh ordinary request is refused, one stop still fits, and a second stop
        // does not.
        for (std::size_t n = 1; n <= 6; ++n) ASSERT_EQ(admit(cache, nth(n)), Result::Admitted);
        EXPECT_EQ(cache.reserved_bytes(), 6291456U);
        EXPECT_EQ(admit(cache, nth(7)), Result::Rejected);
        EXPECT_EQ(admit(cache, nth(8, Method::StopRecording)), Result::Admitted);
        EXPECT_EQ(admit(cache, nth(9, Method::StopRecording)), Result::Rejected);
    }
}

// Follows updates through every way a staged hand-off can end: withdrawn, delivered and aborted,
// delivered and committed. Between admission and that end, update_in_flight() stays true and new
// requests are refused.
TEST(ControlReplayCache, SerialisesTheUpdateHandOff) {
    replay::ControlReplayCache cache;
    const Req ordinary = nth(1);
    ASSERT_EQ(admit(cache, ordinary), Result::Admitted);
    EXPECT_EQ(admit(cache, quit(2)), Result::Rejected);  // work in flight
    ASSERT_TRUE(cache.complete(key(ordinary), answer(ordinary), kNow));

    const Req update = quit(3);
    ASSERT_EQ(admit(cache, update), Result::Admitted);
    EXPECT_TRUE(cache.update_in_flight());
    // Has a queue of its own, so its sequence 1 is valid and a refusal can come from the update
    // alone.
    Req elsewhere{"req-00000001", 1};
    elsewhere.client = "client-0002";
    EXPECT_EQ(admit(cache, elsewhere), Result::Rejected);  // any client, while an update runs
    // An update does not finish through complete(). Its answer must be staged, and staging takes
    // the "accepted" disposition but refuses "blocked", which goes through block_update instead.
    // Both refusals leave the update executing, so the correct call after them still succeeds.
    EXPECT_FALSE(cache.complete(key(update), answer(update), kNow));
    EXPECT_FALSE(cache.stage_update(key(update), quit_answer(update, "blocked")));
    ASSERT_TRUE(cache.stage_update(key(update), quit_answer(update, "accepted")));
    EXPECT_EQ(admit(cache, update), Result::InFlight);  // a staged answer is not replayed

    // Withdrawn before delivery: its queue waits for the same update again.
    EXPECT_EQ(cache.deliver_update(key(update), false), replay::DeliverResult::Withdrawn);
    EXPECT_FALSE(cache.update_in_flight());
    // Withdrawing consumed the staged answer, so there is nothing left to deliver until the update
    // is admitted and staged again.
    EXPECT_EQ(cache.deliver_update(key(update), false), replay::DeliverResult::NotFound);
    // Sequence 4 is higher than the update's 3, so it is the waiting update that holds this queue
    // back. Another client's queue is not held, as the next line shows.
    EXPECT_EQ(admit(cache, nth(4)), Result::Rejected);
    ASSERT_EQ(admit(cache, elsewhere), Result::Admitted);
    EXPECT_EQ(admit(cache, update), Result::Rejected);  // work in flight elsewhere
    ASSERT_TRUE(cache.complete(key(elsewhere), answer(elsewhere), kNow));
    // The same key is admitted as new work although its sequence 3 was taken before: a withdrawn
    // update may run again, once nothing else is in flight.
    ASSERT_EQ(admit(cache, update), Result::Admitted);
    EXPECT_TRUE(cache.update_in_flight());

    // Delivered, then cancelled: the hand-off is over and others go on.
    ASSERT_TRUE(cache.stage_update(key(update), quit_answer(update, "accepted")));
    // Settling needs a delivered answer. Staged is not enough, and the failed call leaves the
    // staged answer ready for delivery.
    EXPECT_EQ(cache.settle_update(key(update), true), replay::SettleResult::NotFound);
    EXPECT_EQ(cache.deliver_update(key(update), true), replay::DeliverResult::Delivered);
    EXPECT_EQ(cache.settle_update(key(update), false), replay::SettleResult::Aborted);
    EXPECT_FALSE(cache.update_in_flight());
    EXPECT_EQ(admit(cache, update), Result::Rejected);  // an aborted update is not run again

    // Committed: nothing new is admitted any more, even once its entry expired.
    const Req second = quit(5);
    // The abort reopened the cache and this queue, so an update with a higher sequence gets in.
    ASSERT_EQ(admit(cache, second), Result::Admitted);
    ASSERT_TRUE(cache.stage_update(key(second), quit_answer(second, "accepted")));
    ASSERT_EQ(cache.deliver_update(key(second), true), replay::DeliverResult::Delivered);
    ASSERT_EQ(cache.settle_update(key(second), true), replay::SettleResult::Committed);
    EXPECT_TRUE(cache.update_in_flight());
    // A committed update closes the cache to new requests but is itself still replayed inside its
    // window.
    EXPECT_EQ(admit(cache, second), Result::Cached);
    EXPECT_EQ(admit(cache, Req{"req-00000009", 9, kNow + 9000}, kNow + 9000), Result::Rejected);
    EXPECT_EQ(cache.total_entries(), 0U);  // swept all the same
}

// A blocked update is finished at once: its answer is stored for replay and the next request in
// the queue goes ahead, with no delivery or settling.
TEST(ControlReplayCache, ABlockedUpdateIsReplayedAndReleasesTheHandOff) {
    replay::ControlReplayCache cache;
    const Req update = quit(1);
    ASSERT_EQ(admit(cache, update), Result::Admitted);
    ASSERT_TRUE(cache.block_update(key(update), quit_answer(update, "blocked")));
    EXPECT_FALSE(cache.update_in_flight());
    const auto replayed = cache.admit(key(update), kNow);
    EXPECT_EQ(replayed.result, Result::Cached);
    EXPECT_EQ(replayed.answer, quit_answer(update, "blocked"));
    EXPECT_EQ(admit(cache, nth(2)), Result::Admitted);

    // A withdrawn update that expires unblocks its queue.
    replay::ControlReplayCache expiring;
    const Req withdrawn = quit(1);
    ASSERT_EQ(admit(expiring, withdrawn), Result::Admitted);
    ASSERT_TRUE(expiring.stage_update(key(withdrawn), quit_answer(withdrawn, "accepted")));
    ASSERT_EQ(expiring.deliver_update(key(withdrawn), false), replay::DeliverResult::Withdrawn);
    // A withdrawn update keeps its reservation while it waits to be admitted again.
    EXPECT_EQ(expiring.reserved_bytes(), replay::kReservationBytes);
    // Sequence 2 is valid at both times. At kNow + 5000 the withdrawn update, issued at kNow, has
    // not expired and still blocks the queue; one millisecond later the sweep removes it, and the
    // entry and reservation counted below are the newcomer's.
    EXPECT_EQ(admit(expiring, Req{"req-00000002", 2, kNow + 5000}, kNow + 5000), Result::Rejected);
    EXPECT_EQ(admit(expiring, Req{"req-00000002", 2, kNow + 5001}, kNow + 5001), Result::Admitted);
    EXPECT_EQ(expiring.total_entries(), 1U);
    EXPECT_EQ(expiring.reserved_bytes(), replay::kReservationBytes);
}

// The fence compares issue times, not arrival: a start issued at kNow - 1 that arrives at kNow +
// 3000, after a stop issued at kNow, is refused.
TEST(ControlReplayCache, AStopFencesOffStartsIssuedBeforeIt) {
    const Req stop{"req-00000010", 10, kNow, Method::StopRecording};
    // Sequence 11 follows the stop's 10, so the sequence rule would let this start in and the
    // fence is what refuses it.
    const Req early_start{"req-00000011", 11, kNow - 1, Method::StartRecording};

    replay::ControlReplayCache cache;
    const Req cached_start{"req-00000009", 9, kNow - 2, Method::StartRecording};
    completed(cache, cached_start, kNow - 2);
    ASSERT_EQ(admit(cache, stop), Result::Admitted);
    ASSERT_TRUE(cache.complete(key(stop), answer(stop, {{"state", nullptr}}), kNow));
    EXPECT_EQ(cache.last_stop_issued_at_millis(), kNow);
    EXPECT_EQ(cache.last_stop_finished_at_millis(), kNow);

    const std::size_t entries = cache.total_entries();
    EXPECT_EQ(admit(cache, early_start, kNow + 3000), Result::Rejected);
    EXPECT_EQ(cache.total_entries(), entries);
    EXPECT_EQ(admit(cache, cached_start, kNow + 3000), Result::Cached);  // an earlier start's answer stands
    // A start issued after the stop goes ahead; the refused start did not use up its sequence.
    EXPECT_EQ(admit(cache, Req{"req-00000013", 11, kNow + 1, Method::StartRecording}, kNow + 3000), Result::Admitted);

    // An error answer to a stop is stored but moves no fence.
    replay::ControlReplayCache errored;
    ASSERT_EQ(admit(errored, stop), Result::Admitted);
    ASSERT_TRUE(errored.complete(key(stop), error_answer(stop), kNow));
    // With no fence recorded, the start issued at kNow - 1 that was refused above is admitted
    // here.
    EXPECT_FALSE(errored.last_stop_issued_at_millis());
    EXPECT_EQ(errored.admit(key(stop), kNow).answer, error_answer(stop));
    EXPECT_EQ(admit(errored, Req{"req-00000011", 11, kNow - 1, Method::StartRecording}, kNow + 3000), Result::Admitted);

    // The fence lasts 5000 ms around the moment the stop finished (here, a stop that took 7000 ms).
    replay::ControlReplayCache slow;
    ASSERT_EQ(admit(slow, stop), Result::Admitted);
    ASSERT_TRUE(slow.complete(key(stop), answer(stop, {{"state", nullptr}}), kNow + 7000));
    // The stop finished at kNow + 7000, so the fence begins at kNow + 2000. At kNow + 1999 the
    // distance is 5001 ms and the start passes; at kNow + 2000 it is exactly 5000 ms and the start
    // is refused. Both were issued in the same millisecond as the stop, so an equal issue time is
    // fenced too.
    EXPECT_EQ(admit(slow, Req{"req-00000011", 11, kNow, Method::StartRecording}, kNow + 1999), Result::Admitted);
    EXPECT_EQ(admit(slow, Req{"req-00000012", 12, kNow, Method::StartRecording}, kNow + 2000), Result::Rejected);
    // Only a start is fenced.
    EXPECT_EQ(admit(slow, Req{"req-00000013", 13, kNow}, kNow + 2000), Result::Admitted);
}

// Fills the cache with 64 clients of one entry each. All can use sequence 1, as each has its own
// queue.
TEST(ControlReplayCache, HoldsAtMostSixtyFourQueues) {
    replay::ControlReplayCache cache;
    Req held;
    for (std::size_t n = 0; n < 64; ++n) {
        Req r;
        r.client = "client-" + std::to_string(1000 + n);
        // The last request is left executing because the test releases it later to empty a queue.
        if (n == 63) {
            held = r;
            ASSERT_EQ(admit(cache, r), Result::Admitted);
        } else {
            completed(cache, r);
        }
    }
    Req newcomer;
    newcomer.client = "client-2000";
    // Refused because all 64 queues still hold an entry. After the release one is empty, and
    // admitting the newcomer takes its place, so the count stays at 64.
    EXPECT_EQ(admit(cache, newcomer), Result::Rejected);
    ASSERT_TRUE(cache.release(key(held)));
    EXPECT_EQ(cache.queue_count(), 64U);  // an empty queue stays until room is needed
    EXPECT_EQ(admit(cache, newcomer), Result::Admitted);
    EXPECT_EQ(cache.queue_count(), 64U);
}

// Issued at the maximum minus 1, the request would expire at a wrapped value of 4998 if 5000 were
// simply added, and would look long expired at kLast. The expiry has to stop at the maximum for
// the answer to be replayed.
TEST(ControlReplayCache, SaturatesExpiryAtTheEndOfTime) {
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    replay::ControlReplayCache cache;
    const Req late{kRequestId, 1, kLast - 1};
    completed(cache, late, kLast - 1);
    EXPECT_EQ(admit(cache, late, kLast), Result::Cached);
}

// Entries of several queues expire each at its own time, and only once they
// can: a request still executing stays however old it is.
TEST(ControlReplayCache, SweepsEachQueueWhenItsEntriesExpire) {
    replay::ControlReplayCache cache;
    // Leaves params empty, so the update below has to set its expected epoch itself.
    const auto in = [](const char* client, std::uint64_t sequence, std::uint64_t issued,
                       Method method = Method::GetState) {
        return Req{numbered_id(sequence), sequence, issued, method, client};
    };
    completed(cache, in("client-a", 1, kNow));
    completed(cache, in("client-b", 1, kNow + 1000), kNow + 1000);
    // An update withdrawn, admitted again and released: its queue is left empty.
    Req update = in("client-d", 1, kNow, Method::QuitForUpdate);
    update.params = {{"expectedOwnerEpoch", kEpoch}};
    ASSERT_EQ(admit(cache, update), Result::Admitted);
    ASSERT_TRUE(cache.stage_update(key(update), quit_answer(update, "accepted")));
    ASSERT_EQ(cache.deliver_update(key(update), false), replay::DeliverResult::Withdrawn);
    ASSERT_EQ(admit(cache, update, kNow + 10), Result::Admitted);
    ASSERT_TRUE(cache.release(key(update)));
    // Admitted after the update is released, since an update cannot be admitted while this request
    // executes. The three entries are then those of client-a, client-b and client-c.
    ASSERT_EQ(admit(cache, in("client-c", 1, kNow)), Result::Admitted);  // still executing
    ASSERT_EQ(cache.total_entries(), 3U);

    struct Step {
        const char* name;
        Req request;
        std::uint64_t now;
        Result expected;
        std::size_t entries_after;
    };
    // The steps share one cache and build on each other. At kNow + 5001 client-a's entry goes as
    // client-e's second arrives, so the count stays at 4; at kNow + 6001 the same happens with
    // client-b's, issued 1000 ms later. The last two steps sweep nothing and give 5 and 6.
    const Step steps[] = {
        {"nothing has expired yet", in("client-e", 1, kNow + 5000), kNow + 5000, Result::Admitted, 4},
        {"the first completed entry expires", in("client-e", 2, kNow + 5001), kNow + 5001, Result::Admitted, 4},
        {"its queue keeps the sequence used", in("client-a", 1, kNow + 5001), kNow + 5001, Result::Rejected, 4},
        {"the second expires later", in("client-e", 3, kNow + 6001), kNow + 6001, Result::Admitted, 4},
        {"its queue keeps the sequence used too", in("client-b", 1, kNow + 6001), kNow + 6001, Result::Rejected, 4},
        {"executing requests stay", in("client-e", 4, kNow + 9000), kNow + 9000, Result::Admitted, 5},
        {"a new sequence in a swept queue", in("client-a", 2, kNow + 9000), kNow + 9000, Result::Admitted, 6},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(cache.admit(key(step.request), step.now).result, step.expected) << step.name;
        EXPECT_EQ(cache.total_entries(), step.entries_after) << step.name;
    }
    // The six are client-c's request, four from client-e and the new one from client-a, all still
    // executing and so holding a reservation each.
    EXPECT_EQ(cache.reserved_bytes(), 6 * replay::kReservationBytes);
    EXPECT_EQ(cache.staged_bytes(), 0U);
}

// A sweep takes every expired entry of a queue, wherever it stands: ahead
// of, behind or between entries still executing, which stay and can still
// be completed.
TEST(ControlReplayCache, ASweepTakesExpiredEntriesAroundExecutingOnes) {
    struct Row {
        const char* name;
        std::vector<bool> executing;  // per sequence from 1: left executing, else completed at kNow
    };
    const Row rows[] = {
        {"only expired entries", {false, false, false}},
        {"an executing entry ahead of expired ones", {true, false, false}},
        {"expired entries on both sides of an executing one", {false, true, false}},
        {"an expired entry between executing ones", {true, false, true}},
    };
    for (const auto& row : rows) {
        // Names the row in failures raised inside completed() as well, where the loop variable is
        // out of reach.
        SCOPED_TRACE(row.name);
        replay::ControlReplayCache cache;
        std::vector<Req> left;
        for (std::size_t i = 0; i < row.executing.size(); ++i) {
            const Req r = nth(i + 1);
            if (row.executing[i]) {
                ASSERT_EQ(admit(cache, r), Result::Admitted);
                left.push_back(r);
            } else {
                completed(cache, r);
            }
        }
        // Another client's request once the completed answers have expired.
        Req other = nth(1);
        other.client = "client-other";
        other.issued = kNow + 5001;
        // An admission for another client is enough to sweep this queue. For the row true, false,
        // true it removes sequence 2 and leaves 1 and 3, so with the new request there are 3
        // entries and 3 reservations.
        ASSERT_EQ(admit(cache, other, kNow + 5001), Result::Admitted);
        EXPECT_EQ(cache.total_entries(), left.size() + 1);
        EXPECT_EQ(cache.staged_bytes(), 0U);
        EXPECT_EQ(cache.reserved_bytes(), (left.size() + 1) * replay::kReservationBytes);
        // The remaining requests are past their own 5000 ms window, but that limits admission and
        // replay, not completion.
        for (const auto& r : left) EXPECT_TRUE(cache.complete(key(r), answer(r), kNow + 5001)) << r.id;
    }
}
