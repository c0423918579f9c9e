/*
 * Exercises the store's checks on durable capture records: completion headroom in the outbox,
 * stored Start and Stop rows, audio binding claims, the capture lease with its provenance, and the
 * live binding registry. Most tests start from a valid fixture, either an outbox state or an
 * in-memory SQLite store, alter one thing and compare the outcome, often the full error text.
 * Tables of cases rebuild or copy the fixture for each entry, so that one change cannot leak into
 * the next. The registry is different: it is shared across calls, so its test empties it at the
 * start and at the end.
 */
#include "atomic_ledgers.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_lease.hpp"
#include "headroom.hpp"
#include "ledger_fixture.hpp"
#include "migrations.hpp"
#include "norvalis/outbox/actions.hpp"
#include "norvalis/outbox/checks.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/execution.hpp"
#include "rotation_authority.hpp"
#include "snapshots.hpp"

namespace hc = norvalis::store::host_contract;
namespace ob = norvalis::outbox;
namespace st = norvalis::store;
namespace fx = norvalis::store::testing;
using st::StoreErrorKind;

namespace {

// These prefixes are joined to the detail of each expected message and compared as whole strings,
// so rewording an error in the store breaks the cases here.
const std::string kStart = "corrupt atomic start commit durable state: ";
const std::string kStop = "corrupt atomic stop commit durable state: ";
const std::string kProvenance = "corrupt capture lease provenance durable state: ";

// A stored row whose request text is `json`, hashed as stored.
st::AtomicStartCommitRow with_json(st::AtomicStartCommitRow row, std::string json) {
    row.request_json = std::move(json);
    // Rehashing keeps an edit of the text from also being a hash mismatch, which the "hash of
    // other text" case tests on its own.
    row.request_hash = st::atomic_start_request_hash(row.request_json);
    return row;
}

// Replaces the first occurrence only. A pattern that is not found records a test failure and
// returns the text unchanged, so a pattern gone stale is reported at its source. The check is an
// EXPECT because ASSERT macros cannot be used in a function that returns a value.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// An effect that cannot be encoded makes value() throw, which fails the running test.
std::string effect_text(const hc::EngineEffect& effect) { return hc::canonical_effect_json(effect).value(); }

// A store written through version 10 by a capture that started and is
// still recording: lease, lifecycle, the Start with its acknowledged
// effects, and the outbox holding the fresh intent, materialized by version
// 7 and attested by version 9.
fx::Database capturing_store(bool acknowledged = true) {
    // One string serves both the snapshot row written at version 1 and the journal sealed over it
    // at version 7, so the two steps work from identical bytes.
    const std::string outbox = fx::fresh_outbox_json();
    auto db = fx::memory_database_at(10, [&](sqlite3* db, std::int64_t version) -> std::expected<void, std::string> {
        // Rows go in at the schema version being reached, not all at the end, so the steps at
        // versions 7 and 9 find the snapshot and the Start already stored.
        switch (version) {
            case 1:
                fx::insert_capture_lease(db);
                fx::insert_active_lifecycle(db);
                fx::run(db, "INSERT INTO outbox_snapshot VALUES (1, ?1)", {std::string_view(outbox)});
                return {};
            case 2:
                fx::insert_start_commit(db, fx::start_row());
                fx::insert_start_effects(db, acknowledged);
                return {};
            case 7: fx::seal_journal_over_snapshot(db, outbox); return {};
            case 9:
                // The callback reports failures as plain text, so the store error is reduced to
                // its message here.
                if (auto ok = st::attest_materialized_outbox(db); !ok) return std::unexpected(ok.error().message());
                return {};
            default: return {};
        }
    });
    // The error is read only when the check fails, since the streamed part of a passing EXPECT is
    // not evaluated. A failed build returns a null database, which is why callers assert on the
    // result before using it.
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Completion headroom

TEST(CompletionHeadroom, SmallStatesPassAndEmptyStatesReserveTheIntent) {
    ob::OutboxState state = ob::OutboxState::empty();
    const auto start = fx::verified_start();
    // The check changes the state it is given: the intent missing from the empty state is reserved
    // in place, and the lookup below would throw if it were not. The remaining cases reuse this
    // filled state.
    ASSERT_EQ(fx::outcome_text(st::check_completion_headroom(state, start)), "ok");
    const auto& intent = state.pending.at(fx::intent_of());
    EXPECT_EQ(intent.phase, ob::IntentPhase::AwaitingArtifact);
    EXPECT_EQ(intent.title, "Weekly sync");

    // Present already: nothing changes. A small state passes without any dry
    // run, even one whose embedded journal would make every command fail.
    ob::OutboxState journaled = state;
    journaled.command_receipts.emplace("c-1",
                                       ob::CommandReceiptWire{1, ob::action::MarkAmbiguous{"x"}, "", {}, {}, false});
    const ob::OutboxState before = journaled;
    // On success the check returns the id of the intent. Comparing with the copy taken before
    // shows that a second run on the same state adds nothing.
    EXPECT_EQ(st::check_completion_headroom(journaled, start).value(), fx::intent_of());
    EXPECT_EQ(journaled, before);

    struct Case {
        const char* name;
        std::function<void(ob::IntentWire&)> change;
    };
    // Both changes leave the state small, so size is not what refuses them: an intent that has
    // already left its waiting phase, or already has audio bound, is reported with the same error
    // kind as a full outbox.
    const std::vector<Case> cases = {
        {"ready", [](ob::IntentWire& i) { i.phase = ob::IntentPhase::Ready; }},
        {"audio bound",
         [](ob::IntentWire& i) {
             i.bound_audio = ob::BoundAudioWire{"session-abc_1.wav", 1044, 1000, 10, std::string(64, 'a')};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so "audio bound" still starts from an intent that awaits
        // its artifact.
        ob::OutboxState changed = state;
        c.change(changed.pending.at(fx::intent_of()));
        auto result = st::check_completion_headroom(changed, start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), StoreErrorKind::OutboxCompletionHeadroomExhausted);
    }

    // A Start whose reservation the outbox refuses.
    auto bad = fx::start_request();
    bad.created_at = "yesterday";
    // The state has to be empty here, because only a missing intent makes the check build a
    // reservation from the bad creation time. The failure keeps the kind Outbox, which sets it
    // apart from exhausted headroom.
    ob::OutboxState empty = ob::OutboxState::empty();
    auto refused = st::check_completion_headroom(empty, fx::verified_start(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StoreErrorKind::Outbox);
}

TEST(CompletionHeadroom, LargeStatesAreDryRun) {
    // A scoped Start: no scope needs attaching, so the bind decides.
    auto request = fx::start_request();
    request.originating_scope = "v1:" + std::string(64, 'b');
    const auto start = fx::verified_start(request);
    ob::OutboxState state = ob::OutboxState::empty();
    // Besides passing, this call places the intent in the state, and the probe bind below needs it
    // there.
    ASSERT_TRUE(st::check_completion_headroom(state, start));
    const std::string intent = fx::intent_of();

    // How much the largest bind adds to a state.
    const auto audio = ob::validate_bound_audio({"session-abc_1.wav", 18446744073709551615ULL, 18446744073709551571ULL,
                                                 18446744073709551615ULL, std::string(64, 'f')})
                           .value();
    // Sizes are measured on the serialized state, the same measure that the limits are compared
    // with below.
    auto size = [](const ob::OutboxState& s) { return ob::write_json(s).value().size(); };
    const auto bound = ob::execute_command(state, {1, "probe", ob::action::BindAudio{intent, audio}});
    ASSERT_EQ(bound.disposition, ob::CommandDisposition::Applied);
    // The growth is taken from the small state and used as the estimate for the filled one. That
    // works because the bind concerns this one intent and not the fillers added later.
    const std::size_t bind_growth = size(bound.state) - size(state);

    // Filler intents of other meetings up to just below the bound, so that
    // the state itself fits and the bound audio does not.
    const std::size_t target = ob::kMaxStateBytes - bind_growth / 2;
    int n = 0;
    auto add_filler = [&](ob::OutboxState& s, std::size_t title_length) {
        char name[32];
        // The zero-padded number gives each name the same length, which keeps the cost of a filler
        // constant for a given title length. The names can also be rebuilt from the counter when
        // fillers are removed.
        std::snprintf(name, sizeof name, "filler-%05d", n++);
        auto intent = ob::build_reserved_intent(
            {name, "s-1", std::string(title_length, 't'), "session-abc_1.wav", "2024-05-01T10:00:00Z", std::nullopt});
        // A failed ASSERT inside the lambda leaves only the lambda, so the test body would go on.
        // The size assertions after the filling would then catch a state that came out too small.
        ASSERT_TRUE(intent);
        s.pending.emplace(intent->intent_id, std::move(*intent));
    };
    const std::size_t alone = size(state);
    add_filler(state, 500);
    // The state already holds one intent when this filler is added, so the measured cost includes
    // the separator between entries, as it will for the later ones.
    const std::size_t per_filler = size(state) - alone;
    const std::size_t overhead = per_filler - 2 * 500;  // the title is written twice
    // Full fillers, then two whose titles share what is left.
    const std::size_t full = (target - size(state) - 2 * (overhead + 2)) / per_filler;
    for (std::size_t i = 0; i < full; ++i) add_filler(state, 500);
    // Turns the bytes left over into title characters for the last two fillers. With 2803 bytes
    // left and an overhead of 600, that is (2803 - 1200) / 2 = 801 characters, split into 400 and
    // 401, both under the 500 already used. Rounding loses at most one byte against the target.
    const std::size_t titles = (target - size(state) - 2 * overhead) / 2;
    add_filler(state, titles / 2);
    add_filler(state, titles - titles / 2);
    // These three assertions guard the setup itself. Below the shortcut size the check would pass
    // without a dry run, above the maximum the state would be too large before any command, and
    // without the overshoot the bind would fit.
    ASSERT_GT(size(state), st::kCompletionHeadroomShortcutBytes);
    ASSERT_LE(size(state), ob::kMaxStateBytes);
    ASSERT_GT(size(state) + bind_growth, ob::kMaxStateBytes);

    auto result = st::check_completion_headroom(state, start);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StoreErrorKind::OutboxCompletionHeadroomExhausted);

    // Without the last filler the same large state still takes the commands.
    ob::OutboxState roomy = state;
    // Both closing fillers are taken out, not just one. Pending intents are keyed by derived id,
    // so the id is computed again from the name and session; a key that did not match would erase
    // nothing and leave the state too full.
    for (int i = n - 2; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "filler-%05d", i);
        roomy.pending.erase(ob::derive_intent_id(name, "s-1").value());
    }
    // Still above the shortcut size, so the pass that follows comes from the dry run and not from
    // the early exit for small states.
    ASSERT_GT(size(roomy), st::kCompletionHeadroomShortcutBytes);
    EXPECT_EQ(fx::outcome_text(st::check_completion_headroom(roomy, start)), "ok");
}

TEST(CompletionHeadroom, TokenlessLegacyHistoryAlwaysFails) {
    // The synthetic audio of the bind dry run can never satisfy the tokenless
    // audio rules, so such an intent never has headroom, however small.
    ob::OutboxState state = ob::OutboxState::empty();
    const auto start = fx::verified_start();
    // Passing first proves that the state had headroom and puts the intent in place, so the
    // failure after the marker is added comes from the marker alone.
    ASSERT_TRUE(st::check_completion_headroom(state, start));
    ob::entry::TokenlessLegacyReconciled marker;
    marker.legacy_raw_title = "Weekly sync";
    state.pending.at(fx::intent_of()).history.emplace_back(marker);
    EXPECT_FALSE(st::check_completion_headroom(state, start));
}

// ---------------------------------------------------------------------------
// Start verification

TEST(AtomicLedgers, StartVerification) {
    const auto row = fx::start_row();
    auto ok = st::verify_atomic_start_commit(row);
    ASSERT_TRUE(ok) << ok.error();
    // The fixture's verified Start equals what the verifier itself returns for this row, which is
    // what lets the other tests begin from the fixture without verifying a row each time.
    EXPECT_EQ(*ok, fx::verified_start());

    auto v2 = fx::start_request();
    // Version 2 is accepted with a scope authority version and a live observation. The table below
    // shows the other side: version 1 carrying the scope authority version is refused.
    v2.version = 2;
    v2.scope_authority_version = 1;
    v2.live_auth_observation = st::LiveAuthObservation{"v1:" + std::string(64, 'b'), 3, 0};
    EXPECT_EQ(fx::outcome_text(st::verify_atomic_start_commit(fx::start_row(v2))), "ok");

    const std::string json = row.request_json;
    // Both effect texts are search patterns for the canonical request, so the sorted keys and the
    // absence of white space have to match it exactly.
    const std::string mic_effect =
        R"({"effect_id":"mic-1","kind":{"format":{"channels":1,"encoding":"pcm_i16_le","sample_rate_hz":48000},"type":"start_microphone"},"protocol_version":1,"target":{"generation":7,"session_id":"s-1"}})";
    const std::string sys_effect =
        R"({"effect_id":"sys-1","kind":{"format":{"channels":2,"encoding":"pcm_i16_le","sample_rate_hz":48000},"type":"start_system_audio"},"protocol_version":1,"target":{"generation":7,"session_id":"s-1"}})";
    // The cases that drop, swap or repeat effects depend on the two standing next to each other in
    // this order, so the test stops here if the fixture no longer writes them so.
    ASSERT_NE(json.find(mic_effect + "," + sys_effect), std::string::npos);

    struct Case {
        const char* name;
        st::AtomicStartCommitRow row;
        std::string message;
    };
    // Alters columns of a copied row without rehashing, the counterpart of with_json: here the
    // request text stays valid and the facts stored beside it disagree.
    auto changed = [&](auto change) {
        auto r = row;
        change(r);
        return r;
    };
    // Each entry breaks one rule, and the message shows which check caught it. The text edits are
    // precise: the pattern for another generation ends with the closing bracket of the effects
    // list, so it matches the second effect and not the first, which is followed by a comma.
    // Moving the title in front of the capabilities keeps the content and breaks only the key
    // order. A generation of 8 in key form is a mismatch, while a bare "7" already fails as a key.
    const std::vector<Case> cases = {
        {"token inside a value", with_json(row, replace(json, "Weekly sync", "Weekly token")),
         kStart + "stored request JSON is not a valid portable Start boundary"},
        {"hash of other text", changed([](auto& r) { r.request_hash = st::atomic_start_request_hash("{}"); }),
         kStart + "stored request JSON is not a valid portable Start boundary"},
        {"white space", with_json(row, replace(json, "\"version\":1}", "\"version\": 1}")),
         kStart + "stored request JSON is not canonical"},
        {"keys out of order",
         with_json(row, replace(replace(json, ",\"title\":\"Weekly sync\"", ""), "{\"capabilities\"",
                                "{\"title\":\"Weekly sync\",\"capabilities\"")),
         kStart + "stored request JSON is not canonical"},
        {"not an object", with_json(row, "[1]"), kStart + "canonical request is not an object"},
        {"version 3", with_json(row, replace(json, "\"version\":1}", "\"version\":3}")),
         kStart + "canonical request version is unsupported"},
        {"version 1 with a scope authority version",
         with_json(row, replace(json, "\"version\":1}", "\"scope_authority_version\":1,\"version\":1}")),
         kStart + "canonical request does not have the exact Start envelope"},
        {"plan with another key", with_json(row, replace(json, "{\"effects\":", "{\"extra\":1,\"effects\":")),
         kStart + "canonical Start plan does not have the exact effects envelope"},
        {"only system audio", with_json(row, replace(json, mic_effect + ",", "")),
         kStart + "canonical Start plan must begin with microphone capture"},
        {"system audio first",
         with_json(row, replace(json, mic_effect + "," + sys_effect, sys_effect + "," + mic_effect)),
         kStart + "canonical Start plan has an invalid effect ordering"},
        {"three effects", with_json(row, replace(json, sys_effect, sys_effect + "," + sys_effect)),
         kStart + "canonical Start plan must contain one or two effects"},
        {"effect of another generation",
         with_json(row, replace(json, R"("protocol_version":1,"target":{"generation":7,"session_id":"s-1"}}])",
                                R"("protocol_version":1,"target":{"generation":8,"session_id":"s-1"}}])")),
         kStart + "canonical Start plan contains a stale effect target"},
        {"system audio without its capability",
         with_json(row, replace(json, "\"system_audio\":true", "\"system_audio\":false")),
         kStart + "host contract validation error: host lacks required capability SystemAudio"},
        {"created_at column differs", changed([](auto& r) { r.created_at = "2024-05-01T10:00:01Z"; }),
         kStart + "indexed Start facts do not match the canonical request"},
        {"generation column differs", changed([](auto& r) { r.generation = st::format_u64_key(8); }),
         kStart + "indexed Start facts do not match the canonical request"},
        {"generation column not a key", changed([](auto& r) { r.generation = "7"; }),
         "corrupt atomic start generation durable state: invalid canonical u64 key"},
        {"intent of another target", changed([](auto& r) { r.intent_id = fx::intent_of("meet-2"); }),
         kStart + "indexed intent does not match the canonical Start request"},
        {"intent not an intent id", changed([](auto& r) { r.intent_id = "abc"; }), kStart + "invalid intent_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fx::outcome_text(st::verify_atomic_start_commit(c.row)), c.message);
    }
}

// ---------------------------------------------------------------------------
// Lookups, bindings and Stops

TEST(AtomicLedgers, IndexLookups) {
    // Before version 10 nothing kept two Starts off one target.
    auto db = fx::store_at(9);
    ASSERT_TRUE(db);
    fx::insert_start_commit(db.get(), fx::start_row());
    const st::CaptureTarget target{"meet-1", "s-1", 7};
    auto found = st::find_start_by_target(db.get(), target);
    ASSERT_TRUE(found) << found.error();
    // The outer result tells a failed lookup from a completed one, and the inner optional tells
    // whether a row was found. An unknown target, such as generation 8 below, is therefore an
    // empty success and not an error.
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->request_id, "req-1");
    EXPECT_EQ(st::find_start_by_intent(db.get(), fx::intent_of()).value()->request_id, "req-1");
    EXPECT_FALSE(st::find_start_by_target(db.get(), {"meet-1", "s-1", 8}).value().has_value());

    auto second = fx::start_row();
    // Only the request id differs, so the two rows share both target and intent. Each lookup must
    // then report corruption instead of choosing one of them.
    second.request_id = "req-2";
    fx::insert_start_commit(db.get(), second);
    EXPECT_EQ(fx::outcome_text(st::find_start_by_target(db.get(), target)),
              kStart + "multiple Starts own one meeting target");
    EXPECT_EQ(fx::outcome_text(st::find_start_by_intent(db.get(), fx::intent_of())),
              kStart + "multiple Starts own one deterministic intent");

    // Links: the mode is decoded; a Stop owns one link.
    fx::insert_stop_commit(db.get(), fx::stop_commit_row());
    fx::insert_binding_claim(db.get());
    ASSERT_TRUE(
        fx::run(db.get(), "INSERT INTO atomic_bound_audio_stop_links VALUES ('stop-1', 'bind-1', 'legacy_v4')"));
    auto link = st::find_stop_link_by_stop(db.get(), "stop-1");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(fx::outcome_text(st::check_stop_link(**link, "bind-1", "stop-1")), "ok");
    EXPECT_EQ(fx::outcome_text(st::check_stop_link(**link, "bind-2", "stop-1")),
              "corrupt atomic bound Stop link durable state: link indexes do not match exact binding and Stop");
    // SQLite would otherwise apply the table's CHECK constraints to the update. Switching them off
    // gets an unknown mode into the row, so that the decoding in the lookup is what refuses it.
    ASSERT_TRUE(fx::run(db.get(), "PRAGMA ignore_check_constraints = 1"));
    ASSERT_TRUE(fx::run(db.get(), "UPDATE atomic_bound_audio_stop_links SET mode = 'bound_v4'"));
    EXPECT_EQ(fx::outcome_text(st::find_stop_link_by_binding(db.get(), "bind-1")),
              "corrupt atomic bound Stop link durable state: link mode is not canonical");

    // Start and target indexes of a binding disagree.
    ASSERT_TRUE(fx::run(db.get(), "UPDATE atomic_audio_binding_claims SET start_request_id = 'req-2'"));
    EXPECT_EQ(
        fx::outcome_text(st::find_binding_for_start_and_target(db.get(), "req-1", target, "capture lease provenance")),
        kProvenance + "binding Start and target indexes disagree");
}

TEST(AtomicLedgers, AudioBindingClaims) {
    // The effects are stored without acknowledgements, which the second half of this test needs.
    // Checking the claim itself succeeds regardless of them.
    auto db = capturing_store(false);
    ASSERT_TRUE(db);
    fx::insert_binding_claim(db.get());
    const st::CaptureTarget target{"meet-1", "s-1", 7};
    // The first value() unwraps the lookup and the second the optional row; either one throws if
    // the claim is absent.
    const auto claim = st::find_binding_by_start(db.get(), "req-1").value().value();
    EXPECT_EQ(fx::outcome_text(st::verify_binding_claim(claim, "req-1", target)), "ok");
    EXPECT_EQ(fx::outcome_text(st::verify_binding_claim(claim, "req-1", {"meet-1", "s-1", 8})),
              "corrupt atomic audio binding durable state: indexed Start or target does not match canonical request");

    // Stored text that hashes right but is not the claim's canonical request.
    auto other = claim;
    other.request_json = R"({"request_id":"bind-9","start_request_id":"req-1","version":1})";
    // With the matching hash in place, the refusal comes from comparing the whole request, and it
    // is reported as an id collision and not as a corrupt row.
    other.request_hash = st::atomic_audio_binding_request_hash(other.request_json);
    EXPECT_EQ(fx::outcome_text(st::verify_binding_claim(other, "req-1", target)),
              "atomic audio binding request id collides with a different full request");

    // No effect acknowledged yet.
    auto unacknowledged = st::verify_atomic_audio_binding(db.get(), fx::start_row(), fx::kSession);
    ASSERT_FALSE(unacknowledged);
    EXPECT_EQ(unacknowledged.error().kind(), StoreErrorKind::AtomicAudioBindingStartEffectsUnacknowledged);
    ASSERT_TRUE(fx::run(db.get(), "UPDATE durable_host_effects SET ack_json = ?1 WHERE effect_id = 'mic-1'",
                        {std::string_view(fx::host_ack_json("mic-1"))}));
    ASSERT_TRUE(fx::run(db.get(), "UPDATE durable_host_effects SET ack_json = ?1 WHERE effect_id = 'sys-1'",
                        {std::string_view(fx::host_ack_json("sys-1"))}));
    // With both acknowledgements stored, the result pairs each effect with its acknowledgement in
    // Start order, so index 1 is the system audio effect.
    auto pairs = st::verify_atomic_audio_binding(db.get(), fx::start_row(), fx::kSession);
    ASSERT_TRUE(pairs) << pairs.error();
    ASSERT_EQ(pairs->size(), 2U);
    EXPECT_EQ((*pairs)[1].ack.effect_id, "sys-1");
}

TEST(AtomicLedgers, StopTopology) {
    struct Case {
        const char* name;
        // A case may alter the database, the Stop row handed to the verifier, or both. The row is
        // a separate copy, so edits to it do not reach the Stop already stored.
        std::function<void(sqlite3*, st::AtomicStopCommitRow&)> change;
        std::string message;  // "pending", "terminal" or the failure
    };
    const std::vector<Case> cases = {
        {"pending", [](sqlite3*, auto&) {}, "pending"},
        {"terminal", [](sqlite3*, auto& r) { r.terminal_event_json = fx::terminal_stop_event_json("stop-e1"); },
         "terminal"},
        {"terminal event of another effect",
         [](sqlite3*, auto& r) { r.terminal_event_json = fx::terminal_stop_event_json("mic-1"); },
         "capture finalization does not match the exact pending stop effect"},
        {"stopped before it started",
         [](sqlite3*, auto& r) { r = fx::stop_commit_row(fx::stop_request(fx::kStartedAtMs - 1)); },
         kStop + "Stop timestamp precedes its canonical Start"},
        {"Start effects with ordinals 1 and 3",
         [](sqlite3* db, auto&) { fx::run(db, "UPDATE durable_host_effects SET ordinal = 3 WHERE ordinal = 2"); },
         kStop + "durable Start effect ordinal is not contiguous"},
        {"stop effect of another fence",
         [](sqlite3*, auto& r) {
             const auto request = fx::stop_request();
             // The effect is well formed and built for the right request, but its list names only
             // the microphone effect although the Start has two. The comparison with the request
             // has to notice that.
             r.effect_json = effect_text(st::stop_capture_effect(request, request.command.session, {"mic-1"}).value());
         },
         kStop + "durable StopCapture effect mismatches request"},
        {"intent of another target", [](sqlite3*, auto& r) { r.intent_id = fx::intent_of("meet-2"); },
         kStop + "Stop does not match its canonical Start topology"},
        {"request id not its key", [](sqlite3*, auto& r) { r.request_id = "stop-2"; },
         kStop + "canonical request id mismatches primary key"},
        {"version 2 without its live observation key",
         [](sqlite3*, auto& r) {
             r.request_json = replace(r.request_json, "\"version\":1}", "\"scope_authority_version\":1,\"version\":2}");
             // The hash is renewed so that the case reaches the envelope check: version 2 with a
             // scope authority version but no live observation is incomplete.
             r.request_hash = st::atomic_stop_request_hash(r.request_json);
         },
         kStop + "canonical request does not have the exact Stop envelope"},
        {"link without a binding",
         [](sqlite3* db, auto&) {
             // The claim and the link are both stored, yet the call below still passes nullopt, so
             // the link found in the database has no binding to agree with.
             fx::insert_binding_claim(db);
             fx::run(db, "INSERT INTO atomic_bound_audio_stop_links VALUES ('stop-1', 'bind-1', 'bound_v3')");
         },
         "corrupt atomic bound Stop link durable state: Stop binding and normalized link disagree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = capturing_store();
        ASSERT_TRUE(db);
        fx::insert_stop_commit(db.get(), fx::stop_commit_row());
        auto row = fx::stop_commit_row();
        c.change(db.get(), row);
        auto result =
            st::verify_stop_topology(db.get(), fx::verified_start(), fx::start_row(), std::nullopt, row, true);
        // The verifier's boolean tells a finished Stop (true) from one still pending (false); both
        // are successes, and a failure is shown by its message.
        const std::string got = result ? (*result ? "terminal" : "pending") : result.error().message();
        EXPECT_EQ(got, c.message);
    }
}

// ---------------------------------------------------------------------------
// Capture lease

TEST(CaptureLease, LeaseRowChecks) {
    struct Case {
        const char* name;
        const char* meeting;
        const char* session;
        std::string generation;
        std::string message;
    };
    // A column has to equal its own canonical form, so surrounding spaces are refused and not
    // trimmed away. A name made only of spaces is reported as empty, which shows that emptiness is
    // decided before that comparison. Generation zero has a well-formed key and is still refused,
    // because generations start at one.
    const std::vector<Case> cases = {
        {"canonical", "meet-1", "s-1", st::format_u64_key(7), "ok"},
        {"meeting with a leading space", " meet-1", "s-1", st::format_u64_key(7),
         "corrupt capture lease durable state: meeting id column is not canonical"},
        {"empty meeting", "  ", "s-1", st::format_u64_key(7),
         "corrupt capture lease durable state: meeting_id must not be empty"},
        {"meeting that looks like a path", "meet/1", "s-1", st::format_u64_key(7),
         "corrupt capture lease durable state: invalid atomic start request: opaque id is not safe"},
        {"generation zero", "meet-1", "s-1", st::format_u64_key(0),
         "corrupt capture lease durable state: session generation must be positive"},
        {"session with a trailing space", "meet-1", "s-1 ", st::format_u64_key(7),
         "corrupt capture lease durable state: session id column is not canonical"},
        {"generation not a key", "meet-1", "s-1", "0000000000000000000x",
         "corrupt capture lease generation durable state: invalid canonical u64 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = fx::memory_database_at(1);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(
            fx::run(db->get(), "INSERT INTO active_capture_lease VALUES (1, ?1, ?2, ?3, 1700)",
                    {std::string_view(c.meeting), std::string_view(c.session), std::string_view(c.generation)}));
        EXPECT_EQ(fx::outcome_text(st::read_capture_lease(db->get())), c.message);
    }
    auto empty = fx::memory_database_at(1);
    ASSERT_TRUE(empty) << empty.error();
    // A store without a lease row is a normal state: the read succeeds and returns an empty
    // optional.
    EXPECT_FALSE(st::read_capture_lease(empty->get()).value().has_value());
}

// Each case edits a version 10 store, applies the SQL of migration 11 and then lets the store
// classify the existing lease. A lease backed by a Start that is recording or has a pending Stop
// becomes "atomic_start". One whose Stop is finalized, or whose target has no atomic records,
// becomes "standalone". Records that contradict each other give an error and no guess.
TEST(CaptureLease, ClassificationAtVersionEleven) {
    struct Case {
        const char* name;
        std::function<void(sqlite3*)> change;
        std::string result;  // "standalone", "atomic_start" or the failure
    };
    auto stop_with = [](std::optional<std::string> terminal, std::int64_t at_ms = 1800) {
        // The arguments are captured by value because the returned function runs after stop_with
        // has ended.
        return [=](sqlite3* db) {
            auto row = fx::stop_commit_row(fx::stop_request(at_ms));
            row.terminal_event_json = terminal;
            // The claim, the Stop and their link are written together, since a Stop link without
            // matching records is an error of its own.
            fx::insert_binding_claim(db);
            fx::insert_stop_commit(db, row);
            fx::run(db, "INSERT INTO atomic_bound_audio_stop_links VALUES ('stop-1', 'bind-1', 'bound_v3')");
        };
    };
    const std::vector<Case> cases = {
        {"recording", [](sqlite3*) {}, "atomic_start"},
        {"pending bound Stop", stop_with(std::nullopt), "atomic_start"},
        {"pending Stop before the lifecycle's last transition", stop_with(std::nullopt, 1720),
         kProvenance + "pending Stop timestamp precedes active lifecycle authority"},
        {"finalized Stop", stop_with(fx::terminal_stop_event_json("stop-e1")), "standalone"},
        {"lease taken a millisecond late",
         [](sqlite3* db) { fx::run(db, "UPDATE active_capture_lease SET acquired_at_ms = 1701"); },
         kProvenance + "atomic lease timestamp mismatches canonical Start"},
        {"binding without acknowledged effects",
         [](sqlite3* db) {
             // Clearing the acknowledgements contradicts the claim added next, as a binding may
             // exist only once all the effects of its Start are acknowledged.
             fx::run(db, "UPDATE durable_host_effects SET ack_json = NULL");
             fx::insert_binding_claim(db);
         },
         kProvenance + "binding or Stop exists without fully acknowledged Start effects"},
        {"lease of another target",
         [](sqlite3* db) { fx::run(db, "UPDATE active_capture_lease SET session_id = 's-2'"); }, "standalone"},
        {"another target with a dangling binding",
         [](sqlite3* db) {
             // Moving the lease to s-2 alone gives "standalone". The claim inserted next names
             // that same session although its Start req-1 belongs to s-1, and that is enough to
             // refuse the classification.
             fx::run(db, "UPDATE active_capture_lease SET session_id = 's-2'");
             fx::run(
                 db,
                 "INSERT INTO atomic_audio_binding_claims VALUES ('bind-2', 'h', '{}', 'req-1', 'meet-1', 's-2', ?1)",
                 {std::string_view(st::format_u64_key(7))});
         },
         kProvenance + "standalone lease target has dangling atomic topology"},
        {"Start found by target only",
         [](sqlite3* db) {
             // The target columns still lead to the Start, but a lookup by the intent derived from
             // that target does not, so the two indexes disagree.
             fx::run(db, "UPDATE atomic_start_commits SET intent_id = ?1", {std::string_view(fx::intent_of("meet-2"))});
         },
         kProvenance + "Start target and deterministic-intent indexes disagree"},
        {"lifecycle revision zero",
         [](sqlite3* db) {
             // SQL replace() leaves the text alone when the pattern is absent, in which case the
             // lease would classify as usual and the expected message would not appear.
             fx::run(db,
                     "UPDATE lifecycle_snapshots SET snapshot_json = replace(snapshot_json, '\"revision\":3', "
                     "'\"revision\":0')");
         },
         kProvenance + "active lifecycle revision is noncanonical"},
        {"outbox intent already ready",
         [](sqlite3* db) {
             fx::run(db,
                     "UPDATE outbox_snapshot SET snapshot_json = replace(snapshot_json, 'awaiting-artifact', 'ready')");
         },
         kProvenance + "atomic Start awaiting-outbox scalar projection is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = capturing_store();
        ASSERT_TRUE(db);
        c.change(db.get());
        // Migration and classification are run as separate steps, so the test receives the
        // classification's own error and can compare its message directly.
        ASSERT_TRUE(fx::exec(db.get(), st::find_migration(11)->sql));
        auto recorded = st::record_capture_lease_provenance(db.get());
        if (!recorded) {
            EXPECT_EQ(recorded.error().message(), c.result);
            continue;
        }
        sqlite3_stmt* stmt = nullptr;
        // A standalone lease has no Start id. Without coalesce a NULL column would come back as a
        // null pointer, from which a std::string must not be built.
        sqlite3_prepare_v2(db.get(), "SELECT mode, coalesce(start_request_id, '') FROM active_capture_lease_provenance",
                           -1, &stmt, nullptr);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        // The text belongs to the statement and is gone once it is finalized, so both columns are
        // copied into strings first.
        const std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const std::string start = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        sqlite3_finalize(stmt);
        EXPECT_EQ(mode, c.result);
        EXPECT_EQ(start, mode == "atomic_start" ? "req-1" : "");
    }
}

TEST(CaptureLease, ProvenanceInsert) {
    auto db = capturing_store();
    ASSERT_TRUE(db);
    ASSERT_TRUE(fx::exec(db.get(), st::find_migration(11)->sql));
    // The malformed id is refused before a row is written, which the successful insert that
    // follows confirms.
    EXPECT_EQ(fx::outcome_text(st::insert_lease_provenance(db.get(), std::string("req/1"))),
              kProvenance + "invalid atomic start request: request id is not a safe opaque id");
    EXPECT_EQ(fx::outcome_text(st::insert_lease_provenance(db.get(), std::nullopt)), "ok");
    // A store holds one provenance row. A second insert fails in the database with the kind Sql
    // and does not replace the first.
    auto again = st::insert_lease_provenance(db.get(), std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), StoreErrorKind::Sql);
}

// ---------------------------------------------------------------------------
// Live binding registry

TEST(LiveBindingRegistry, ReleaseOnlyTheOwnEntry) {
    const st::CaptureTarget target{"meet-1", "s-1", 7};
    {
        // The inner block ends the guard's life before the next calls, which need the registry's
        // lock themselves.
        auto guard = st::live_binding_registry().lock();
        guard->clear();
        (*guard)[target] = 2;
    }
    // The entry belongs to owner 2, so a release by owner 1 must leave it. This keeps a late
    // release by an earlier owner from removing the entry of its successor.
    st::drop_live_binding_owner({target, 1});
    EXPECT_EQ(st::live_binding_registry().lock()->count(target), 1U);
    st::drop_live_binding_owner({target, 2});
    EXPECT_EQ(st::live_binding_registry().lock()->count(target), 0U);

    // A poisoned registry is left alone.
    st::live_binding_registry().lock()->emplace(target, 3);
    try {
        auto guard = st::live_binding_registry().lock();
        // Throwing while the guard is alive destroys it during unwinding, and that is what poisons
        // the registry.
        throw std::runtime_error("failure while held");
    } catch (const std::runtime_error&) {
    }
    st::drop_live_binding_owner({target, 3});
    // The poison is cleared only after the release attempt, so that the registry can be read
    // again; the count of 1 shows that the attempt left the entry in place, even though the owner
    // matched.
    st::live_binding_registry().clear_poison();
    EXPECT_EQ(st::live_binding_registry().lock()->count(target), 1U);
    st::live_binding_registry().lock()->clear();
}
