/*
 * Plants effect rows in an in-memory store and checks what the store's readers make of them.
 * start_with_effects writes the rows with plain SQL, so a row can hold an ordinal, id or text that
 * disagrees with the plan. The first two tests read the rows back against a list of planned
 * effects; the last feeds single column texts to the decoders without a database. Apart from one
 * check of the error kind, errors are compared by message text, so a reworded message has to be
 * changed here too.
 */
#include "host_effects.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema_fixture.hpp"

namespace hc = norvalis::store::host_contract;
namespace st = norvalis::store;
namespace fx = norvalis::store::testing;

namespace {

// The same session and generation appear as '00000000000000000007' in the commit row of
// start_with_effects and as the default of ack_of; change them together.
const hc::SessionTarget kTarget{"s-1", 7};

hc::EngineEffect mic() { return hc::EngineEffect::create("mic-1", kTarget, hc::StartMicrophone{{48000, 1}}).value(); }
hc::EngineEffect sys() { return hc::EngineEffect::create("sys-1", kTarget, hc::StartSystemAudio{{48000, 2}}).value(); }

std::string text_of(const hc::EngineEffect& effect) { return hc::canonical_effect_json(effect).value(); }

// Writes the acknowledgement by hand so that a case can pair a row with a foreign id or
// generation: ack_of("mic-1", 8) names the right effect but not generation 7 of kTarget. The id is
// pasted in unescaped and must hold no quote.
std::string ack_of(std::string_view effect_id, std::uint64_t generation = 7) {
    return R"({"protocol_version":1,"effect_id":")" + std::string(effect_id) +
           R"(","target":{"session_id":"s-1","generation":)" + std::to_string(generation) + "}}";
}

struct EffectRow {
    std::string effect_id;
    std::int64_t ordinal;
    std::string effect_json;
    std::optional<std::string> ack_json;
};

// A store at the version that created the host effects, holding one Start and its effect rows.
fx::Database start_with_effects(const std::vector<EffectRow>& rows) {
    auto db = fx::memory_database_at(2);
    EXPECT_TRUE(db) << db.error();
    // The function returns a value, so ASSERT macros can't be used in it; a null database is
    // handed back, and the ASSERT_TRUE in the case loop stops there.
    if (!db) return nullptr;
    EXPECT_TRUE(fx::exec(db->get(),
                         "INSERT INTO atomic_start_commits VALUES ('req-1', 'h', '{}', 'm', 's-1', "
                         "'00000000000000000007', 'c', 'i', 't')"));
    for (const auto& row : rows) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db->get(), "INSERT INTO durable_host_effects VALUES ('req-1', ?1, ?2, ?3, ?4)", -1,
                                     &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, row.effect_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, row.ordinal);
        sqlite3_bind_text(stmt, 3, row.effect_json.c_str(), static_cast<int>(row.effect_json.size()), SQLITE_TRANSIENT);
        // An absent acknowledgement is stored as SQL NULL, which the reader takes as not yet
        // acknowledged.
        if (row.ack_json) {
            sqlite3_bind_text(stmt, 4, row.ack_json->c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(stmt, 4);
        }
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db->get());
        sqlite3_finalize(stmt);
    }
    return std::move(*db);
}

}  // namespace

TEST(HostEffects, ReadAgainstThePlan) {
    const std::vector<hc::EngineEffect> plan{mic(), sys()};
    const std::string corrupt = "corrupt host effect durable state: ";
    std::string with_forbidden_key = text_of(mic());
    // Position 1 is just behind the opening brace, and the trailing comma joins the new key to the
    // ones already there, so the text stays valid JSON and only the key is at fault.
    with_forbidden_key.insert(1, R"("audio_path":1,)");
    // Same id and target as sys(), with 16000 in place of 48000, so the id column still matches
    // and only the effect body can give the mismatch away.
    auto other_format = hc::EngineEffect::create("sys-1", kTarget, hc::StartSystemAudio{{16000, 2}}).value();
    std::string protocol_two = text_of(mic());
    protocol_two.replace(protocol_two.find(R"("protocol_version":1)"), 20, R"("protocol_version":2)");

    struct Case {
        const char* name;
        std::vector<EffectRow> rows;
        std::string error;  // empty: read succeeds
    };
    // Ordinals count from 1 without gaps, so both 1, 3 and 2, 3 fail. The oversized row is 32769
    // times 'x', which is no JSON either; the expected size error shows that the length is checked
    // before the text is parsed. In the swapped case the ordinals are fine, but row 1 is compared
    // with the first planned effect, mic-1.
    const std::vector<Case> cases = {
        {"both effects, none acknowledged", {{"mic-1", 1, text_of(mic()), {}}, {"sys-1", 2, text_of(sys()), {}}}, ""},
        {"ordinals 1 and 3",
         {{"mic-1", 1, text_of(mic()), {}}, {"sys-1", 3, text_of(sys()), {}}},
         corrupt + "durable effect ordinal is not contiguous"},
        {"ordinals starting at 2",
         {{"mic-1", 2, text_of(mic()), {}}, {"sys-1", 3, text_of(sys()), {}}},
         corrupt + "durable effect ordinal is not contiguous"},
        {"one row for two effects",
         {{"mic-1", 1, text_of(mic()), {}}},
         corrupt + "durable effect count mismatches request plan"},
        {"effect id column differs",
         {{"mic-2", 1, text_of(mic()), {}}, {"sys-1", 2, text_of(sys()), {}}},
         corrupt + "durable effect mismatches request plan"},
        {"effect differs from the plan",
         {{"mic-1", 1, text_of(mic()), {}}, {"sys-1", 2, text_of(other_format), {}}},
         corrupt + "durable effect mismatches request plan"},
        {"effects in swapped order",
         {{"sys-1", 1, text_of(sys()), {}}, {"mic-1", 2, text_of(mic()), {}}},
         corrupt + "durable effect mismatches request plan"},
        {"acknowledgement of another generation",
         {{"mic-1", 1, text_of(mic()), ack_of("mic-1", 8)}, {"sys-1", 2, text_of(sys()), {}}},
         "host contract validation error: host effect acknowledgement does not match the exact effect"},
        {"acknowledgement of another effect",
         {{"mic-1", 1, text_of(mic()), ack_of("sys-1")}, {"sys-1", 2, text_of(sys()), {}}},
         "host contract validation error: host effect acknowledgement does not match the exact effect"},
        {"effect over the durable bound",
         {{"mic-1", 1, std::string(32769, 'x'), {}}, {"sys-1", 2, text_of(sys()), {}}},
         corrupt + "stored JSON exceeds the durable boundary"},
        {"effect with a forbidden key",
         {{"mic-1", 1, with_forbidden_key, {}}, {"sys-1", 2, text_of(sys()), {}}},
         "portable durable JSON contains forbidden field audio_path"},
        {"effect of protocol 2",
         {{"mic-1", 1, protocol_two, {}}, {"sys-1", 2, text_of(sys()), {}}},
         corrupt + "unsupported protocol version 2"},
        {"acknowledgement that is not an object",
         {{"mic-1", 1, text_of(mic()), "[]"}, {"sys-1", 2, text_of(sys()), {}}},
         "corrupt host effect ack durable state: "},
    };
    for (const auto& c : cases) {
        auto db = start_with_effects(c.rows);
        ASSERT_TRUE(db) << c.name;
        const auto result = st::read_planned_host_effects(db.get(), "req-1", plan);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().message();
        } else {
            ASSERT_FALSE(result) << c.name;
            // Only the beginning is compared, because the last case leaves the decoder's detail
            // after the prefix open.
            EXPECT_TRUE(result.error().message().starts_with(c.error)) << c.name << ": " << result.error().message();
        }
    }
}

TEST(HostEffects, AcknowledgementsAndTheStopSideTexts) {
    const std::vector<hc::EngineEffect> plan{mic(), sys()};
    auto db = start_with_effects({{"mic-1", 1, text_of(mic()), {}}, {"sys-1", 2, text_of(sys()), ack_of("sys-1")}});
    const auto result = st::read_planned_host_effects(db.get(), "req-1", plan);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->effects, plan);
    ASSERT_EQ(result->acks.size(), 2u);
    // acks runs parallel to effects: index 0 is the microphone without an answer, index 1 the
    // acknowledged system audio, and unacknowledged lists just the former.
    EXPECT_FALSE(result->acks[0].has_value());
    EXPECT_EQ(result->acks[1], (hc::HostEffectAck{1, "sys-1", kTarget}));
    EXPECT_EQ(result->unacknowledged, std::vector<hc::EngineEffect>{mic()});

    // Two rows against a three-effect plan; the Stop side names its own texts.
    const std::vector<hc::EngineEffect> three{mic(), sys(), mic()};
    // The plan repeats mic() merely to reach three entries; the two stored rows then fail on the
    // count, with the wording that kStopHostEffectMessages supplies.
    const auto stop_side = st::read_durable_host_effects(db.get(), "req-1", three, st::kStopHostEffectMessages);
    ASSERT_FALSE(stop_side);
    EXPECT_EQ(stop_side.error().message(),
              "corrupt atomic stop commit durable state: durable Start effect count mismatches canonical Start plan");
    // No rows for an unknown request match an empty plan, so this is a success with no effects and
    // not an error.
    EXPECT_EQ(st::read_planned_host_effects(db.get(), "req-2", {}).value().effects.size(), 0u);
}

TEST(HostEffects, ColumnDecoders) {
    const std::string event =
        R"({"protocol_version":1,"effect_id":"stop-1","target":{"session_id":"s-1","generation":7},)"
        R"("kind":{"type":"capture_finalized","artifact_key":"a1","file_byte_len":1044,)"
        R"("data_byte_len":1000,"duration_ms":31,"sha256":")" +
        std::string(64, 'c') + R"("}})";
    EXPECT_TRUE(st::parse_terminal_stop_event(event)) << st::parse_terminal_stop_event(event).error().message();
    std::string odd = event;
    // The first "1000" in the text is data_byte_len; as 1001 it no longer lies 44 below the
    // file_byte_len of 1044.
    odd.replace(odd.find("1000"), 4, "1001");
    EXPECT_EQ(st::parse_terminal_stop_event(odd).error().message(),
              "corrupt terminal stop event durable state: finalized capture metadata is outside the portable contract");
    EXPECT_EQ(st::parse_host_effect_ack(std::string(32769, ' ')).error().message(),
              "corrupt host effect ack durable state: stored JSON exceeds the durable boundary");
    EXPECT_EQ(st::parse_host_effect("{").error().kind(), st::StoreErrorKind::Json);

    // An intent id is 64 hex digits in lower case, stored bare: capitals are refused, and so is
    // the same id in JSON quotes.
    const std::string intent(64, 'd');
    EXPECT_EQ(st::parse_commit_intent_id(intent).value().str(), intent);
    EXPECT_EQ(st::parse_commit_intent_id(std::string(64, 'D')).error().message(),
              "corrupt atomic start commit durable state: invalid intent_id");
    EXPECT_EQ(st::parse_commit_intent_id("\"" + intent + "\"").error().message(),
              "corrupt atomic start commit durable state: invalid intent_id");
}
