/*
 * Checks the hashing, screening, corruption-reporting and migration-lookup functions of
 * norvalis::store against exact expected results. The hash tests pin full hex digests, so a change
 * to a prefix, a length field or the padding shows up as a mismatch. The screening tests are
 * mostly tables of inputs run through a loop, and for refused inputs they often compare the error
 * kind and message as well. The tests share no state: the migration test opens its own in-memory
 * database, and the last test runs several screens over randomly edited texts.
 */
#include "ledger_primitives.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace store = norvalis::store;
using store::StoreError;
using store::StoreErrorKind;

namespace {

// Gives the error text for use in a failure message. The success branch must not call error(),
// which is undefined on a std::expected that holds a value, so it yields an empty string instead.
std::string message_of(const std::expected<void, StoreError>& result) {
    return result ? std::string() : result.error().message();
}

}  // namespace

TEST(LedgerHashes, FnvAndRequestHashesGolden) {
    EXPECT_EQ(store::fnv1a64_hex(""), "cbf29ce484222325");
    EXPECT_EQ(store::fnv1a64_hex("a"), "af63dc4c8601ec8c");
    // A value below 2^60 keeps its leading zero.
    EXPECT_EQ(store::fnv1a64_hex("10"), "07f89207b4ba08a4");
    EXPECT_EQ(store::fnv1a64_hex_parts({}), "cbf29ce484222325");
    // Parts are hashed as one run of bytes with no separator or length between them, so a prefix
    // and a body passed apart give the digest of the joined text. Two different splits of the same
    // bytes therefore collide, unlike the fields of domain_sha256_hex.
    EXPECT_EQ(store::fnv1a64_hex_parts({"atomic-start-v1:", R"({"a":1})"}),
              store::fnv1a64_hex(R"(atomic-start-v1:{"a":1})"));

    // The same body gives three different digests, one per kind of request, so a start hash cannot
    // be taken for the stop or binding hash of equal JSON.
    EXPECT_EQ(store::atomic_start_request_hash(R"({"a":1})"), "8fdf67d8a8d20725");
    EXPECT_EQ(store::atomic_stop_request_hash(R"({"a":1})"), "00250d2af9d6b45b");
    EXPECT_EQ(store::atomic_audio_binding_request_hash(R"({"a":1})"), "731b83895604da43");
    EXPECT_EQ(store::atomic_start_request_hash(""), "39bf54e5d71e81b9");
}

// Domain hashes put a length in front of the label and in front of a field. The 25-byte label
// alone makes 8 + 25 = 33 hashed bytes, and one empty field raises that to 41, so an absent field
// and an empty one give different digests.
TEST(LedgerHashes, DomainSha256Golden) {
    // No fields: only the 8-byte label length and the label.
    EXPECT_EQ(store::domain_sha256_hex("outbox-command-receipt-v1", {}),
              "e8e6be3ef6a304f9b99c3bdbd82287f482d92fb201bc9dc7ceb2aade0e4f702f");
    // One empty field adds eight zero bytes.
    EXPECT_EQ(store::domain_sha256_hex("outbox-command-receipt-v1", {""}),
              "85b4a5c910b8e347529101dc3203af9a8d50ea630880dbd8048520efaaa54da2");
    EXPECT_EQ(store::domain_sha256_hex("store-lineage-instance-v1", {"abc", "00000000000000000042"}),
              "081a967a2b48e0e4f6f34fca65b56d30c19770135341e2e8d8b310c75cb69fc9");
    // Field boundaries matter: moving a byte between fields changes the digest.
    EXPECT_NE(store::domain_sha256_hex("l-v1", {"ab", "c"}), store::domain_sha256_hex("l-v1", {"a", "bc"}));
}

TEST(LedgerScreens, SecretOrPathAndCaseFolding) {
    struct Case {
        const char* text;
        bool looks;
    };
    // Words match as substrings: mytokenizer contains token and userAccount contains account,
    // while acount with a single c does not match. A slash or a backslash is enough by itself, yet
    // https:x passes because it has a colon but no slash.
    const Case cases[] = {
        {"plain-id_1.x:y", false},
        {"a/b", true},
        {"a\\b", true},
        {"https:x", false},
        {"x://y", true},
        {"BeArEr", true},
        {"mytokenizer", true},
        {"SECRET", true},
        {"Password1", true},
        {"authorization", true},
        {"userAccount", true},
        {"acount", false},
        {"t\xc3\xb6ken", false},  // only A-Z fold; other bytes compare exactly
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(store::looks_like_secret_or_path(c.text), c.looks) << c.text;

    EXPECT_TRUE(store::contains_ignore_ascii_case("xxURLxx", "url"));
    EXPECT_TRUE(store::contains_ignore_ascii_case("url", "url"));
    EXPECT_FALSE(store::contains_ignore_ascii_case("ur", "url"));
    // The bytes c3 9a encode an accented capital U. They are not folded to u, so just RL is left
    // to match and the search fails.
    EXPECT_FALSE(store::contains_ignore_ascii_case("\xc3\x9aRL", "url"));
}

TEST(LedgerScreens, SafeOpaqueIdsAndTheirMessages) {
    struct Validity {
        std::string text;
        bool ok;
    };
    // The length limit is inclusive: 192 characters pass and 193 fail. Letters, digits and the
    // marks - : _ . are accepted; a space, a slash, a newline and a non-ASCII letter are not.
    // xBEARERx and retokenize consist of allowed characters, so they fail on the secret words
    // inside them.
    const Validity ids[] = {
        {"req-1:a_b.C9", true},
        {std::string(192, 'a'), true},
        {std::string(193, 'a'), false},
        {"", false},
        {"a b", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {"xBEARERx", false},
        {"retokenize", false},
        {"a\nb", false},
    };
    for (const auto& id : ids) {
        EXPECT_EQ(store::check_safe_opaque_id("request_id", id.text).has_value(), id.ok) << id.text;
        EXPECT_EQ(store::check_stop_safe_opaque_id("request_id", id.text).has_value(), id.ok) << id.text;
        EXPECT_EQ(store::check_binding_safe_opaque_id("request_id", id.text).has_value(), id.ok) << id.text;
    }

    enum class Side { Start, Stop, Binding };
    struct Case {
        Side side;
        const char* field;
        StoreErrorKind kind;
        const char* message;
    };
    // A field name that a side has no wording for falls back to the generic opaque id message. So
    // microphone_effect_id has its own message on the start side but the generic one on the stop
    // side, and stop_effect_id the other way round.
    const Case cases[] = {
        {Side::Start, "request_id", StoreErrorKind::InvalidAtomicStart,
         "invalid atomic start request: request id is not a safe opaque id"},
        {Side::Start, "microphone_effect_id", StoreErrorKind::InvalidAtomicStart,
         "invalid atomic start request: microphone effect id is not safe"},
        {Side::Start, "system_audio_effect_id", StoreErrorKind::InvalidAtomicStart,
         "invalid atomic start request: system audio effect id is not safe"},
        {Side::Start, "stop_effect_id", StoreErrorKind::InvalidAtomicStart,
         "invalid atomic start request: opaque id is not safe"},
        {Side::Stop, "request_id", StoreErrorKind::InvalidAtomicStop,
         "invalid atomic stop request: request id is not a safe opaque id"},
        {Side::Stop, "stop_effect_id", StoreErrorKind::InvalidAtomicStop,
         "invalid atomic stop request: stop effect id is not safe"},
        {Side::Stop, "microphone_effect_id", StoreErrorKind::InvalidAtomicStop,
         "invalid atomic stop request: opaque id is not safe"},
        {Side::Binding, "request_id", StoreErrorKind::InvalidAtomicAudioBinding,
         "invalid atomic audio binding request: request id is not a safe opaque id"},
        {Side::Binding, "start_request_id", StoreErrorKind::InvalidAtomicAudioBinding,
         "invalid atomic audio binding request: Start request id is not a safe opaque id"},
        {Side::Binding, "effect_id", StoreErrorKind::InvalidAtomicAudioBinding,
         "invalid atomic audio binding request: opaque id is not safe"},
    };
    // The message follows the field, not the rule that failed.
    for (const char* bad : {"", "a/b", "token"}) {
        for (const auto& c : cases) {
            // A default-constructed std::expected holds a value, so a Side left out of the switch
            // would fail the assertions below instead of passing unnoticed.
            std::expected<void, StoreError> checked;
            std::expected<std::string, StoreError> taken;
            switch (c.side) {
                case Side::Start:
                    checked = store::check_safe_opaque_id(c.field, bad);
                    taken = store::take_safe_opaque_id(c.field, bad);
                    break;
                case Side::Stop:
                    checked = store::check_stop_safe_opaque_id(c.field, bad);
                    taken = store::take_stop_safe_opaque_id(c.field, bad);
                    break;
                case Side::Binding:
                    checked = store::check_binding_safe_opaque_id(c.field, bad);
                    taken = store::take_binding_safe_opaque_id(c.field, bad);
                    break;
            }
            // A fatal assertion is needed here, since error() may not be read from a result that
            // holds a value.
            ASSERT_FALSE(checked) << c.field << " " << bad;
            EXPECT_EQ(checked.error().kind(), c.kind);
            EXPECT_EQ(checked.error().message(), c.message);
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error(), checked.error());
        }
    }
    EXPECT_EQ(store::take_stop_safe_opaque_id("request_id", "stop-7"), "stop-7");
}

TEST(LedgerScreens, PortableText) {
    struct Case {
        const char* field;
        std::string text;
        std::size_t max;
        bool ok;
    };
    // A text of exactly the maximum length passes (16) and one more fails (17); empty text fails.
    // Whitespace is refused at the ends, including the Unicode spaces U+00A0 and U+3000, but a
    // plain space inside is allowed. Tab, DEL and the two-byte control U+0090 fail, while an
    // accented letter or a symbol passes.
    const Case cases[] = {
        {"title", "Weekly sync", 16, true},
        {"title", " Weekly", 16, false},
        {"title", "Weekly\n", 16, false},
        {"title", "Weekly\xc2\xa0", 16, false},      // trailing U+00A0
        {"title", "\xe3\x80\x80Weekly", 16, false},  // leading U+3000
        {"title", std::string(16, 'w'), 16, true},
        {"title", std::string(17, 'w'), 16, false},
        {"title", "", 16, false},
        {"title", "a\tb", 16, false},
        {"title", "a\x7f", 16, false},
        {"title", "a\xc2\x90z", 16, false},  // U+0090
        {"title", "caf\xc3\xa9 \xe2\x98\x95", 16, true},
        {"title", "see /tmp", 16, false},
        {"title", "my Password", 16, false},
        {"created_at", "2026-12-13T10:00:00Z", 64, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store::check_portable_text(c.field, c.text, c.max).has_value(), c.ok) << c.text;
    }
    struct Message {
        const char* field;
        const char* message;
    };
    const Message messages[] = {
        {"title", "invalid atomic start request: title is not portable secret-free text"},
        {"created_at", "invalid atomic start request: created_at is not portable secret-free text"},
        {"meeting_title", "invalid atomic start request: text is not portable secret-free text"},
    };
    for (const auto& m : messages) {
        const auto result = store::check_portable_text(m.field, " x", 8);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), StoreErrorKind::InvalidAtomicStart);
        EXPECT_EQ(result.error().message(), m.message);
    }
}

TEST(LedgerScreens, PortableJsonForbiddenKeys) {
    struct Case {
        const char* text;
        const char* forbidden;  // reported key, or nullptr when accepted
    };
    // The screen looks at keys and not at values, so a/path/with/token passes as a value. Keys
    // match without regard to case, in nested objects and arrays too, and are reported as spelled.
    // Where several could be reported, the answer does not follow the order of the text: HEADERS
    // under a is named although b, with tokens in it, comes first.
    const Case cases[] = {
        {R"({"title":"a/path/with/token","n":[1,{"ok":true}]})", nullptr},
        {R"({"audioPath":1})", "audioPath"},
        {R"({"a":[{"b":{"URL":1}}]})", "URL"},
        {R"({"path_note":1,"b_token":2})", "b_token"},
        {R"({"z":{"Header":1},"accountScope":1})", "accountScope"},
        {R"({"b":{"tokens":1},"a":{"inner":{"HEADERS":1}}})", "HEADERS"},
        {R"([[{"x":{"y":{"uRl":0}}}]])", "uRl"},
        {R"("path")", nullptr},
        {R"({"Url":1,"Url":2})", "Url"},
    };
    for (const auto& c : cases) {
        const auto result = store::parse_portable_json(c.text);
        if (!c.forbidden) {
            EXPECT_TRUE(result) << c.text << ": " << message_of(result);
            continue;
        }
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().kind(), StoreErrorKind::ForbiddenDurableField);
        EXPECT_EQ(result.error().field(), c.forbidden);
        EXPECT_EQ(result.error().message(),
                  std::string("portable durable JSON contains forbidden field ") + c.forbidden);
    }

    // Four ways to fail as JSON: text after the value, an unfinished object, nesting of 129
    // levels, and a string with the byte ff, which is not valid UTF-8.
    for (const std::string& bad : {std::string(R"({"a":1} x)"), std::string("{"),
                                   std::string(129, '[') + std::string(129, ']'), std::string("\"\xff\"")}) {
        const auto result = store::parse_portable_json(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().kind(), StoreErrorKind::Json);
        EXPECT_EQ(result.error().message().rfind("json error: ", 0), 0u) << result.error().message();
    }
    // The nesting limit is inclusive: 128 levels pass where 129 above failed.
    EXPECT_TRUE(store::parse_portable_json(std::string(128, '[') + std::string(128, ']')));

    EXPECT_EQ(store::check_portable_json_text(R"( {"a":1} )"), R"( {"a":1} )");
    EXPECT_EQ(store::check_portable_json_text(R"({"url":1})").error().kind(), StoreErrorKind::ForbiddenDurableField);
}

TEST(LedgerScreens, JsonSizeBoundsComeBeforeParsing) {
    // The two quotes count toward the size, so size must be at least 2 or the subtraction wraps.
    const auto padded = [](std::size_t size) {
        // A valid JSON string of exactly `size` bytes.
        return "\"" + std::string(size - 2, 'x') + "\"";
    };
    // The bound is 32 * 1024 = 32768 bytes and is inclusive; one more byte makes the state
    // corrupt.
    EXPECT_TRUE(store::check_durable_json("atomic start commit", padded(32768)));
    const auto over = store::check_durable_json("atomic start commit", padded(32769));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), StoreErrorKind::CorruptState);
    EXPECT_EQ(over.error().message(),
              "corrupt atomic start commit durable state: stored JSON exceeds the durable boundary");
    // Over the bound the text is not parsed at all: garbage gives the bound's error.
    EXPECT_EQ(store::check_durable_json("k", std::string(32769, '{')).error().kind(), StoreErrorKind::CorruptState);
    // Exactly at the bound the same garbage does reach the parser, and the error kind changes from
    // CorruptState to Json.
    EXPECT_EQ(store::check_durable_json("k", std::string(32768, '{')).error().kind(), StoreErrorKind::Json);
    EXPECT_EQ(store::check_durable_json("k", R"({"header":1})").error().kind(), StoreErrorKind::ForbiddenDurableField);

    EXPECT_TRUE(store::check_snapshot_json("outbox snapshot", padded(917504)));
    const auto snapshot_over = store::check_snapshot_json("outbox snapshot", padded(917505));
    ASSERT_FALSE(snapshot_over);
    EXPECT_EQ(snapshot_over.error().message(),
              "corrupt outbox snapshot durable state: stored JSON exceeds the snapshot boundary");
}

TEST(LedgerScreens, LowercaseSha256Hex) {
    EXPECT_TRUE(store::is_lowercase_sha256_hex(std::string(64, '0')));
    EXPECT_TRUE(store::is_lowercase_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(store::is_lowercase_sha256_hex(std::string(63, 'a')));
    EXPECT_FALSE(store::is_lowercase_sha256_hex(std::string(65, 'a')));
    EXPECT_FALSE(store::is_lowercase_sha256_hex(std::string(63, 'a') + "A"));
    EXPECT_FALSE(store::is_lowercase_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(LedgerCorruption, HelpersPassValuesOrReportTheGivenKindAndReason) {
    // A generic lambda, because the helpers return std::expected with different value types. A
    // failed ASSERT leaves the lambda and not the test, so the later checks still run.
    const auto expect_corrupt = [](const auto& result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), StoreErrorKind::CorruptState);
        EXPECT_EQ(result.error().message(), "corrupt outbox command journal durable state: row count is wrong");
    };
    constexpr std::string_view kKind = "outbox command journal";
    constexpr std::string_view kReason = "row count is wrong";

    EXPECT_TRUE(store::corrupt_unless(true, kKind, kReason));
    expect_corrupt(store::corrupt_unless(false, kKind, kReason));

    EXPECT_EQ(store::present_or_corrupt(std::optional<int>(7), kKind, kReason), 7);
    expect_corrupt(store::present_or_corrupt(std::optional<int>(), kKind, kReason));

    // The other error's own message is dropped.
    const std::expected<int, std::string> failed = std::unexpected(std::string("inner detail"));
    expect_corrupt(store::ok_or_corrupt(failed, kKind, kReason));
    EXPECT_EQ(store::ok_or_corrupt(std::expected<int, std::string>(3), kKind, kReason), 3);
    EXPECT_TRUE(store::ok_or_corrupt(std::expected<void, int>(), kKind, kReason));

    // A signed count converts to unsigned without loss from 0 up to INT64_MAX; a negative one
    // would turn into a huge number, so it is reported as corrupt.
    EXPECT_EQ(store::count_or_corrupt(0, kKind, kReason), 0u);
    EXPECT_EQ(store::count_or_corrupt(INT64_MAX, kKind, kReason), static_cast<std::uint64_t>(INT64_MAX));
    expect_corrupt(store::count_or_corrupt(-1, kKind, kReason));

    // The largest sum that fits is accepted. One step further would wrap to 0, which is why the
    // addition reports corruption instead.
    EXPECT_EQ(store::add_or_corrupt(UINT64_MAX - 1, 1, kKind, kReason), UINT64_MAX);
    expect_corrupt(store::add_or_corrupt(UINT64_MAX, 1, kKind, kReason));
    EXPECT_EQ(store::sub_or_corrupt(5, 5, kKind, kReason), 0u);
    expect_corrupt(store::sub_or_corrupt(4, 5, kKind, kReason));
}

TEST(LedgerMigrations, MigrationAppliedReadsTheMigrationRecords) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // A missing table is an error of kind Sql, not a plain false, so an unprepared database is
    // told apart from one where the version was not applied.
    const auto applied_before = store::migration_applied(db, 9);
    ASSERT_FALSE(applied_before);  // no table yet
    EXPECT_EQ(applied_before.error().kind(), StoreErrorKind::Sql);

    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE core_schema_migrations (version INTEGER PRIMARY KEY, checksum TEXT);"
                           "INSERT INTO core_schema_migrations VALUES (7, 'x'), (9, 'y');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(store::migration_applied(db, 9), true);
    EXPECT_EQ(store::migration_applied(db, 12), false);
    sqlite3_close(db);
}

// Random and mutated texts through every screen: each gives a value or an error.
TEST(LedgerScreens, RandomInputsNeverCrash) {
    const std::vector<std::string> seeds = {
        R"({"a":[{"b":{"URL":1}}],"n":-1.5e3,"s":"caf\u00e9"})",
        R"([[[{"path_note":1,"b_token":2}]]])",
        "req-1:a_b.C9",
        " Weekly\xc2\xa0sync ",
    };
    // The literal is split after \x7f because a hex escape takes in as many hex digits as follow
    // it, so an A and a written directly behind it would be read as part of the escape.
    const std::string alphabet =
        "{}[]\":,0123456789-.eEnulltrue \\u/\xc3\xa9\xff\x01\x7f"
        "AaUuRrLl";
    std::mt19937 rng(7);
    // n must be at least 1, since n - 1 wraps at 0.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int i = 0; i < 3000; ++i) {
        std::string text = seeds[pick(seeds.size())];
        // One to four edits; n is drawn once, before the loop. Erasing can empty the text, and the
        // loop must stop then because pick(0) has no valid index to give.
        for (std::size_t e = 0, n = 1 + pick(4); e < n && !text.empty(); ++e) {
            const std::size_t at = pick(text.size());
            // Replace one character, erase one to three, or insert one before the position. erase
            // cuts its count at the end of the text, so it needs no clamping.
            switch (pick(3)) {
                case 0: text[at] = alphabet[pick(alphabet.size())]; break;
                case 1: text.erase(at, 1 + pick(3)); break;
                default: text.insert(at, 1, alphabet[pick(alphabet.size())]);
            }
        }
        (void)store::check_durable_json("k", text);
        (void)store::check_safe_opaque_id("request_id", text);
        (void)store::check_portable_text("title", text, 32);
        (void)store::looks_like_secret_or_path(text);
    }
}
