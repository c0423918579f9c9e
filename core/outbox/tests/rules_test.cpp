/*
 * Feeds tables of inputs to the outbox field validators, the bound audio and transport values, the
 * legacy ready record and the identity functions, and compares a boolean or an exact error text.
 * Results that come as std::expected pass through error_of, which turns success into the string
 * ok, so accepted and refused rows share one comparison. Because messages are matched in full,
 * rows with several faults also pin which check reports first. The tests share no mutable state
 * and may run in any order.
 */
#include <functional>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/support/hash.hpp"

using namespace fixture;

namespace {

// Repeats a whole byte sequence, which the count-and-char constructor of std::string can't do for
// a character that takes several bytes in UTF-8. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Turns a result into text so that a table needs a single string per row. The value itself is
// dropped, so a test that cares about it has to look at it separately.
template <class T>
std::string error_of(const std::expected<T, ob::OutboxError>& value) {
    return value ? std::string("ok") : value.error().message();
}

}  // namespace

TEST(FieldRules, UtcTimestamps) {
    // 2024 and 2000 are leap years; 2023 is not, nor is 1900, since a century needs to divide by
    // 400. Hour 24, second 60 and year 0000 are refused. A fraction needs a dot and one to nine
    // digits, so ten digits or a bare dot fail. T and Z must be capitals, and +00:00 is not taken
    // as a spelling of Z.
    const std::pair<std::string, bool> cases[] = {
        {"2024-02-29T10:00:00Z", true},           {"2023-02-29T10:00:00Z", false},
        {"2000-02-29T00:00:00Z", true},           {"1900-02-29T00:00:00Z", false},
        {"2024-04-31T10:00:00Z", false},          {"2024-12-31T23:59:59Z", true},
        {"2024-01-01T24:00:00Z", false},          {"2024-01-01T10:60:00Z", false},
        {"2024-01-01T10:00:60Z", false},          {"0000-01-01T10:00:00Z", false},
        {"2024-13-01T10:00:00Z", false},          {"2024-00-01T10:00:00Z", false},
        {"2024-01-01T10:00:00.Z", false},         {"2024-01-01T10:00:00.5Z", true},
        {"2024-01-01T10:00:00.123456789Z", true}, {"2024-01-01T10:00:00.1234567890Z", false},
        {"2024-01-01T10:00:00z", false},          {"2024-01-01t10:00:00Z", false},
        {"2024-01-01T10:00:00+00:00", false},     {"2024-01-01T10:00:00,5Z", false},
        {"2024-01-01T10:00:0aZ", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(ob::is_utc_timestamp(text), ok) << text;
}

TEST(FieldRules, IdentifierTexts) {
    struct Case {
        const char* rule;
        std::string text;
        bool ok;
    };
    // Picks the validator by name so that six rules fit one table. A name that matches none of the
    // comparisons ends at the response rule with its limit of 512, which is how the response rows
    // get there.
    const auto check = [](std::string_view rule, std::string_view t) {
        if (rule == "meeting") return ob::is_local_meeting_id(t);
        if (rule == "session") return ob::is_session_id(t);
        if (rule == "command") return ob::is_command_id(t);
        if (rule == "intent") return ob::is_intent_id(t);
        if (rule == "scope") return ob::is_auth_scope_fingerprint(t);
        return ob::is_safe_response_id(t, 512);
    };
    // The rules look alike but differ in limits and characters. A meeting id may hold dots, colons
    // and an at sign and run to 256 characters; a session id refuses the dot; a command id stops
    // at 128. An intent id of 64 lower-case letters passes, while 63 or capitals fail. A bare
    // 64-character digest is no scope, and neither is v1: followed by capitals.
    const Case cases[] = {
        {"meeting", "a", true},
        {"meeting", "Meet-1.x:y_z@host", true},
        {"meeting", std::string(256, 'm'), true},
        {"meeting", std::string(257, 'm'), false},
        {"meeting", "-m", false},
        {"meeting", "m m", false},
        {"session", "s-1_2", true},
        {"session", "s.1", false},
        {"session", " s", false},
        {"command", std::string(128, 'c'), true},
        {"command", std::string(129, 'c'), false},
        {"command", "a b", false},
        {"command", "-a", false},
        {"command", "a.b", false},
        {"command", " a", false},
        {"intent", std::string(64, 'a'), true},
        {"intent", std::string(64, 'A'), false},
        {"intent", std::string(63, 'a'), false},
        {"scope", kScope, true},
        {"scope", std::string(64, 'b'), false},
        {"scope", "v1:" + std::string(64, 'B'), false},
        {"response", "abc-DEF_1", true},
        {"response", std::string(512, 'r'), true},
        {"response", std::string(513, 'r'), false},
        {"response", " abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.rule, c.text), c.ok) << c.rule << ": " << c.text;

    // Parsing a meeting or response id trims it first, so the stored value has no outer blanks. A
    // session id is not trimmed and its leading blank is an error. The predicates in the table
    // above take the text as it is, which is why a spaced response id fails there and passes here.
    EXPECT_EQ(ob::parse_local_meeting_id("  meeting-1\t").value(), "meeting-1");
    EXPECT_EQ(ob::parse_response_id(" media-1 ", 2048).value(), "media-1");
    EXPECT_EQ(error_of(ob::parse_response_id("a/b", 2048)), "invalid response_id");
    EXPECT_EQ(error_of(ob::parse_session_id(" s")), "invalid session_id");
    EXPECT_EQ(error_of(ob::IntentId::parse(std::string(64, 'A'))), "invalid intent_id");
    EXPECT_EQ(error_of(ob::CommandId::parse("")), "invalid command_id");
}

TEST(FieldRules, SafeIdentifiers) {
    // The longest accepted text has 192 characters. Slashes, backslashes and blanks are refused,
    // and so are texts made of allowed characters that contain certain words, whatever the case
    // and position: xTOKENx, Account-1 and passwords all fail.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {std::string(192, 'a'), true},
        {"Aa0-.:_", true},
        {"", false},
        {std::string(193, 'a'), false},
        {"a/b", false},
        {"a b", false},
        {"a\\b", false},
        {"xTOKENx", false},
        {"Account-1", false},
        {"my-bearer", false},
        {"passwords", false},
    };
    for (const auto& [text, ok] : cases) {
        // The first argument is the field name that comes back in the error message, so one parser
        // can serve several fields.
        const auto id = ob::SafeId::parse("effect_id", text);
        EXPECT_EQ(id.has_value(), ok) << text;
        // error() may be read only when there is no value. If a bad text were accepted, the
        // expectation above has already recorded the failure and this block is skipped.
        if (!ok && !id) {
            EXPECT_EQ(id.error().message(), "invalid effect_id");
        }
    }
    EXPECT_TRUE(ob::is_secret_or_path("https://x"));
}

TEST(FieldRules, FileNames) {
    // A stem takes one of two forms: session_ with 32 lower-case characters, or session- with a
    // freer, non-empty rest. The length limit counts the whole stem: session- has 8 characters, so
    // 244 digits make 252 and pass, while 245 make 253 and fail.
    const std::pair<std::string, bool> stems[] = {
        {"session_" + std::string(32, 'a'), true},
        {"session_" + std::string(31, 'a'), false},
        {"session_" + std::string(33, 'a'), false},
        {"session_" + std::string(31, 'a') + "A", false},
        {"session-2024-05-01T10-00-00+0200", true},
        {"session-", false},
        {"session-a.b", false},
        {"recording-1", false},
        {"session-" + std::string(244, '1'), true},
        {"session-" + std::string(245, '1'), false},
    };
    for (const auto& [stem, ok] : stems) EXPECT_EQ(ob::is_session_scoped_stem(stem), ok) << stem;

    // At least one dash with text on both sides is needed. An underscore is accepted before the
    // dash (a_b-c) but not after it (a-b_c), and without a dash it doesn't help (a_b).
    const std::pair<std::string, bool> middles[] = {
        {"20240101-1200", true}, {"a-b+c-d", true}, {"a-", false},   {"-a", false},
        {"a_b", false},          {"a-b_c", false},  {"a_b-c", true}, {"a-b.c", false},
    };
    for (const auto& [middle, ok] : middles) EXPECT_EQ(ob::is_legacy_session_middle(middle), ok) << middle;

    // Endings are compared with their case, so .WAV fails on an otherwise good stem. kWav passes
    // the upload rule and fails the legacy one, so the name alone tells the two schemes apart.
    EXPECT_TRUE(ob::is_session_upload_wav_name(kWav));
    EXPECT_FALSE(ob::is_session_upload_wav_name("session_" + std::string(32, '0') + ".WAV"));
    EXPECT_TRUE(ob::is_session_upload_m4a_name(kM4a));
    EXPECT_TRUE(ob::is_legacy_session_wav_name(kLegacyWav));
    EXPECT_FALSE(ob::is_legacy_session_wav_name(kWav));
}

TEST(FieldRules, TitleNormalization) {
    // CR and LF become one space each, so a CRLF inside a title leaves two spaces. Inner white
    // space is kept; the trimming below concerns the ends.
    EXPECT_EQ(ob::normalize_title("a\r\nb"), "a  b");
    EXPECT_EQ(ob::normalize_title("\n  Standup \xE2\x80\x83"), "Standup");  // em space trimmed
    EXPECT_EQ(ob::normalize_title(""), "");
    EXPECT_EQ(ob::normalize_title(std::string(600, 'x')), std::string(512, 'x'));
    // A cut that ends in white space must not leave it: a second
    // normalization (a stored record read back) has to give the same title.
    const std::string cut = ob::normalize_title(std::string(511, 'x') + " y");
    // 511 letters, a space and a y make 513 characters. The cut to 512 leaves the space last, and
    // trimming it gives 511.
    EXPECT_EQ(cut, std::string(511, 'x'));
    EXPECT_EQ(ob::normalize_title(cut), cut);
    // Characters, not bytes: 600 two-byte letters keep 512 of them.
    EXPECT_EQ(ob::normalize_title(repeat("\xC3\xA9", 600)), repeat("\xC3\xA9", 512));
}

TEST(FieldRules, CanonicalLegacyTitles) {
    const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up with a skin tone: one cluster
    // The limit of 512 counts clusters here: the thumb is two code points and eight bytes, so 512
    // of them take 4096 bytes and still pass, and one more fails. Outer blanks and line breaks are
    // refused, where normalize_title would have repaired them.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"Weekly sync", true},
        {"Weekly sync ", false},
        {" Weekly", false},
        {"\xE2\x80\x8BWeekly", false},  // zero-width space
        {"a\nb", false},
        {"a\rb", false},
        {repeat(thumb, 512), true},
        {repeat(thumb, 513), false},
        {std::string(512, 'x'), true},
        {std::string(513, 'x'), false},
    };
    // The size is printed instead of the title, because the long rows run to thousands of bytes
    // and differ by their length.
    for (const auto& [title, ok] : cases) EXPECT_EQ(ob::is_canonical_tokenless_title(title), ok) << title.size();
}

TEST(BoundValues, AudioConstruction) {
    struct Case {
        const char* name;
        ob::BoundAudioWire wire;
        std::string expected;
    };
    // Applies a change to a fresh wire with one data byte, so a row shows just the members that
    // matter to it.
    const auto with = [](std::function<void(ob::BoundAudioWire&)> change) {
        auto w = audio_wire(kWav, 1);
        change(w);
        return w;
    };
    // The no-data row gives a file_size of 44, the length of a plain WAV header, so the sum is
    // right and the empty data is what fails. In the overflow row the data plus 44 is 2^64, one
    // more than fits; an addition that stopped at the maximum would equal the given file_size and
    // let it through. The last row has a bad name and a bad size, and the name is reported.
    const Case cases[] = {
        {"smallest", audio_wire(kWav, 1, 0), "ok"},
        {"no data", with([](auto& w) { w.data_bytes = 0, w.file_size = 44; }), "invalid audio_file_size"},
        {"size off by one", with([](auto& w) { w.file_size += 1; }), "invalid audio_file_size"},
        {"size overflow", with([](auto& w) { w.data_bytes = UINT64_MAX - 43, w.file_size = UINT64_MAX; }),
         "invalid audio_file_size"},
        {"upper-case digest", with([](auto& w) { w.sha256_hex = std::string(64, 'A'); }), "invalid audio_sha256_hex"},
        {"upper-case ending", with([](auto& w) { w.file_name = "session_" + std::string(32, '0') + ".WAV"; }),
         "invalid audio_file_name"},
        {"upper-case digits in the name",
         with([](auto& w) { w.file_name = "session_" + std::string(32, 'A') + ".wav"; }), "invalid audio_file_name"},
        {"bad name and size: the name is reported", with([](auto& w) { w.file_name = "x.wav", w.file_size = 1; }),
         "invalid audio_file_name"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(ob::BoundAudio::create(c.wire)), c.expected) << c.name;
}

TEST(BoundValues, TokenlessLegacyAudio) {
    // The stem is 8 + 250 + 2 = 260 characters, above the 252 that a session-scoped stem may have.
    const std::string long_legacy = "session-" + std::string(250, '1') + "-1.wav";  // not session-scoped
    // 48000 bytes go with 1000 ms, or 48 bytes per millisecond, so 999 ms is refused. 48001 is odd
    // and can't be whole 16-bit samples. 2^32 is even but too large, and it is the byte count that
    // is reported although a duration of 0 doesn't fit either.
    const std::pair<ob::BoundAudioWire, std::string> cases[] = {
        {audio_wire("session-20240101-1200.wav", 48000, 1000), "ok"},
        {audio_wire("session-20240101-1200.wav", 48000, 999), "invalid legacy_tokenless_duration_ms"},
        {audio_wire("session-20240101-1200.wav", 48001, 1000), "invalid legacy_tokenless_pcm16_bytes"},
        {audio_wire("session-20240101-1200.wav", std::uint64_t{1} << 32, 0), "invalid legacy_tokenless_pcm16_bytes"},
        {audio_wire("session_" + std::string(32, '0') + ".wav", 48000, 1000), "invalid audio_file_name"},
    };
    for (const auto& [wire, expected] : cases) {
        EXPECT_EQ(error_of(ob::check_tokenless_bound_audio(wire)), expected) << wire.file_name;
    }
    // The session rules apply to session-scoped names, whatever the duration;
    // other names take the legacy rules.
    EXPECT_TRUE(ob::validate_bound_audio(audio_wire(kLegacyWav, 48000, 999)));
    // Byte count and duration are the same as in the accepted call above; the name alone brings in
    // the duration rule.
    EXPECT_EQ(error_of(ob::validate_bound_audio(audio_wire(long_legacy, 48000, 999))),
              "invalid legacy_tokenless_duration_ms");
    EXPECT_TRUE(ob::validate_bound_audio(audio_wire(long_legacy, 48000, 1000)));
}

TEST(BoundValues, TransportConstruction) {
    const auto wav = wav_transport_wire();
    // A lambda called on the spot lets the changed copy be const.
    const auto swapped = [&] {
        auto t = wav;
        t.upload_file_name = "vexil-meeting.m4a";
        return t;
    }();
    const auto empty = [&] {
        auto t = wav;
        t.file_size = 0;
        return t;
    }();
    // The upload name has to fit the format of the transport. The swapped case breaks this for an
    // uncompressed transport, this one for a compressed transport with a legacy name.
    const auto legacy_m4a_with_wav_name = [] {
        auto t = m4a_transport_wire("session-20240101-1200.upload.m4a");
        t.upload_file_name = "vexil-meeting.wav";
        return t;
    }();
    EXPECT_EQ(error_of(ob::BoundTransport::create(wav)), "ok");
    EXPECT_EQ(error_of(ob::BoundTransport::create(m4a_transport_wire())), "ok");
    // A wrong upload name and an empty file give the same message, so the text doesn't tell which
    // member was at fault.
    EXPECT_EQ(error_of(ob::BoundTransport::create(swapped)), "invalid transport_identity");
    EXPECT_EQ(error_of(ob::BoundTransport::create(empty)), "invalid transport_identity");
    EXPECT_EQ(error_of(ob::validate_bound_transport_wire(legacy_m4a_with_wav_name)), "invalid transport_identity");
    EXPECT_EQ(error_of(ob::check_tokenless_transport(m4a_transport_wire("session-20240101-1200.upload.m4a"))), "ok");

    // Pairing compares stems: session-abc.upload.m4a belongs to session-abc.wav. Another stem
    // means a changed identity, while an expected name without its .wav ending is reported as a
    // bad argument.
    EXPECT_EQ(error_of(ob::check_transport_pairing(m4a_transport_wire("session-abc.upload.m4a"), "session-abc.wav")),
              "ok");
    EXPECT_EQ(error_of(ob::check_transport_pairing(m4a_transport_wire("session-abc.upload.m4a"), "session-abd.wav")),
              "transport identity changed");
    EXPECT_EQ(error_of(ob::check_transport_pairing(m4a_transport_wire("session-abc.upload.m4a"), "session-abc")),
              "invalid expected_audio_file_name");
    EXPECT_EQ(error_of(ob::check_transport_pairing(wav, kOtherWav)), "transport identity changed");
}

TEST(BoundValues, LegacyReadyRecords) {
    const auto base = [] {
        // The values are matched to members by position, so reordering the struct's members would
        // shift them. The CRLF in the title is there for the last check, which sees it normalized.
        return ob::LegacyReadyRecordFields{"meeting-1", "session-1", "a\r\nb",     kWav, kAt,
                                           kScope,      audio(),     std::nullopt, 0,    std::nullopt};
    };
    struct Case {
        const char* name;
        std::function<void(ob::LegacyReadyRecordFields&)> change;
        std::string expected;
    };
    // The audio row also has a bad creation time and a count without a time, yet the audio is
    // reported, which fixes the order of the checks. Count and time belong together, and a count
    // above zero also needs a transport. A transport without attempts is fine.
    const Case cases[] = {
        {"plain record", [](auto&) {}, "ok"},
        {"spaced meeting id", [](auto& f) { f.local_meeting_id = "  meeting-1 "; }, "ok"},
        {"spaced session id", [](auto& f) { f.session_id = " session-1"; }, "invalid session_id"},
        {"audio named otherwise, everything else wrong too",
         [](auto& f) {
             f.expected_audio_file_name = kOtherWav;
             f.created_at = "now";
             f.attempt_count = 3;
         },
         "invalid legacy_ready_audio"},
        {"bad creation time", [](auto& f) { f.created_at = "2023-02-29T10:00:00Z"; }, "invalid created_at"},
        {"time without attempts", [](auto& f) { f.last_attempt_at = kAt; }, "invalid legacy_ready_attempt"},
        {"attempts without transport",
         [](auto& f) {
             f.attempt_count = 2;
             // With the time set, count and time agree, so the refusal falls on the absent
             // transport.
             f.last_attempt_at = kAt;
         },
         "invalid legacy_ready_transport"},
        {"transport without attempts", [](auto& f) { f.bound_transport = transport(); }, "ok"},
        {"uncompressed transport with another digest",
         [](auto& f) {
             auto t = wav_transport_wire();
             // An uncompressed transport must have the digest of the bound audio. The compressed
             // rows below turn on the stem instead.
             t.sha256_hex = std::string(64, 'f');
             f.bound_transport = transport(t);
         },
         "transport identity changed"},
        {"compressed transport of the same stem", [](auto& f) { f.bound_transport = transport(m4a_transport_wire()); },
         "ok"},
        {"compressed transport of another stem",
         [](auto& f) {
             f.bound_transport = transport(m4a_transport_wire("session_" + std::string(32, '1') + ".upload.m4a"));
         },
         "transport identity changed"},
    };
    for (const auto& c : cases) {
        // Built anew for each row so that no change carries over to the next.
        auto fields = base();
        c.change(fields);
        EXPECT_EQ(error_of(ob::LegacyReadyRecord::create(fields)), c.expected) << c.name;
    }
    // create() stores cleaned values, so the accessors return the trimmed meeting id and the
    // normalized title instead of the input. value() throws if creation fails, which fails the
    // test.
    const auto record = ob::LegacyReadyRecord::create([&] {
                            auto f = base();
                            f.local_meeting_id = " meeting-1 ";
                            return f;
                        }())
                            .value();
    EXPECT_EQ(record.local_meeting_id(), "meeting-1");
    EXPECT_EQ(record.title(), "a  b");
}

TEST(Identity, LocalScopeIdsAndIntentIds) {
    // The id is the SHA-256 of a fixed first line, the meeting id and the session id, joined by
    // newlines. Another order, separator or first line would give different ids for the same
    // meeting. local_scope_id refuses a spaced meeting id, whereas derive_intent_id trims it
    // first.
    EXPECT_EQ(ob::local_scope_id("meeting-1", "session-1").value(),
              norvalis::support::sha256_hex(std::string_view("velmora-norvalis-local\nmeeting-1\nsession-1")));
    EXPECT_EQ(error_of(ob::local_scope_id(" meeting-1", "session-1")), "invalid local_meeting_id");
    EXPECT_EQ(error_of(ob::local_scope_id("meeting-1", "session 1")), "invalid session_id");
    EXPECT_EQ(ob::derive_intent_id(" meeting-1 ", "session-1"), ob::local_scope_id("meeting-1", "session-1"));

    const ob::OutboxAction spaced = ob::action::Reserve{" meeting-1 ", "session-1", std::nullopt, kWav, kAt, {}};
    const ob::OutboxAction plain = ob::action::Reserve{"meeting-1", "session-1", std::nullopt, kWav, kAt, {}};
    // Both spellings of the meeting id lead to the same intent. The action below carries an intent
    // id and gets that one back.
    EXPECT_EQ(ob::action_intent_id(spaced).value(), ob::action_intent_id(plain).value());
    EXPECT_EQ(ob::action_intent_id(ob::OutboxAction(ob::action::MarkAmbiguous{kDigest})).value(), kDigest);

    const std::string id = ob::local_scope_id("meeting-1", "session-1").value();
    // A well-formed id that doesn't match the derived one gives false, not an error. Errors are
    // kept for bad input: an audio name that isn't a legacy one, or a spaced meeting id, which is
    // not trimmed here.
    EXPECT_EQ(ob::legacy_reservation_derives_intent(id, "meeting-1", "session-1", kLegacyWav, kAt).value(), true);
    EXPECT_EQ(ob::legacy_reservation_derives_intent(kDigest, "meeting-1", "session-1", kLegacyWav, kAt).value(), false);
    EXPECT_EQ(error_of(ob::legacy_reservation_derives_intent(id, "meeting-1", "session-1", kWav, kAt)),
              "invalid legacy_tokenless_reservation");
    EXPECT_EQ(error_of(ob::legacy_reservation_derives_intent(id, " meeting-1", "session-1", kLegacyWav, kAt)),
              "invalid local_meeting_id");
}
