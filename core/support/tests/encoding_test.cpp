/*
 * Checks the support library's text encodings, decimal parsers and hashes against literal expected
 * values. Most tests are tables or short lists: a row gives an input with its value or refusal,
 * and a loop streams the input into the failure message so that the broken row can be found.
 * Decoders report refusal in the return value, as an empty optional, an error or false, so a
 * refused text is an ordinary result here. The hash tests also check that a message fed in pieces
 * gives the digest of the whole. The tests share no state and can run in any order.
 */
#include <algorithm>
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/support/base64.hpp"
#include "norvalis/support/decimal.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/hex.hpp"

namespace ns = norvalis::support;

TEST(Hex, EncodesLowercaseAndDecodesStrictly) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(ns::hex_encode(bytes), "000fa5ff");
    EXPECT_EQ(ns::hex_decode("000fa5ff"), bytes);
    EXPECT_EQ(ns::hex_decode("000FA5FF"), std::nullopt);  // canonical text is lowercase
    EXPECT_EQ(ns::hex_decode("000FA5FF", ns::HexCase::Any), bytes);
    // Three digits fail on their length; "zz" below has an even length and fails on its
    // characters.
    EXPECT_EQ(ns::hex_decode("abc"), std::nullopt);
    EXPECT_EQ(ns::hex_decode("zz"), std::nullopt);
    // Empty text is a successful decode of zero bytes, so an empty vector must stay distinct from
    // nullopt.
    EXPECT_EQ(ns::hex_decode(""), std::vector<std::uint8_t>{});
    EXPECT_TRUE(ns::is_lower_hex("00ff", 4));
    // The second argument is the exact length wanted: four good digits fail when five are asked
    // for.
    EXPECT_FALSE(ns::is_lower_hex("00ff", 5));
    EXPECT_FALSE(ns::is_lower_hex("00Ff", 4));
}

TEST(Hex, WritesIntoTheCallersBuffer) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
    // The encoder gets a bare pointer, so the caller must provide two characters per byte, here 8
    // for 4. A surviving '?' would show a position left unwritten.
    std::string text(8, '?');
    ns::hex_encode_to(bytes, text.data());
    EXPECT_EQ(text, "000fa5ff");
    std::array<std::uint8_t, 4> out{};
    EXPECT_TRUE(ns::hex_decode_to("000FA5FF", out, ns::HexCase::Any));
    // The four-iterator form compares the lengths as well as the bytes.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin(), bytes.end()));
    // Exactly twice the buffer's size: shorter, longer and odd texts are refused.
    for (const std::string_view wrong : {"000fa5", "000fa5ff00", "000fa5f"}) {
        EXPECT_FALSE(ns::hex_decode_to(wrong, out)) << wrong;
    }
    EXPECT_FALSE(ns::hex_decode_to("000FA5FF", out));  // canonical text is lowercase
}

TEST(U64KeyText, FormatsTwentyDigits) {
    // Padding to the 20 digits of UINT64_MAX makes text order agree with numeric order: 42 sorts
    // before 100, which plain decimals would not do.
    EXPECT_EQ(ns::format_u64_key_text(0), "00000000000000000000");
    EXPECT_EQ(ns::format_u64_key_text(42), "00000000000000000042");
    EXPECT_EQ(ns::format_u64_key_text(UINT64_MAX), "18446744073709551615");
}

TEST(U64KeyText, ParsesOnlyTheCanonicalForm) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
        // Rows that give just nullopt expect this default; rows above UINT64_MAX name TooLarge
        // themselves.
        ns::U64KeyTextError error = ns::U64KeyTextError::NotCanonical;
    };
    // The rows with a space or a sign are 20 characters long, so a length check alone would let
    // them through. Twenty digits beyond the range are TooLarge, not NotCanonical.
    const Case cases[] = {
        {"00000000000000000000", 0},
        {"00000000000000000042", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt, ns::U64KeyTextError::TooLarge},
        {"99999999999999999999", std::nullopt, ns::U64KeyTextError::TooLarge},
        {"42", std::nullopt},
        {" 0000000000000000042", std::nullopt},
        {"+0000000000000000042", std::nullopt},
        {"-0000000000000000042", std::nullopt},
        {"000000000000000000042", std::nullopt},
        {"0000000000000000004a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = ns::parse_u64_key_text(c.text);
        if (c.value) {
            // ASSERT stops the test before the next line dereferences an empty result.
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.value) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
}

TEST(CanonicalDecimal, RefusesSignsLeadingZerosAndOverflow) {
    EXPECT_EQ(ns::parse_canonical_decimal_u64("0"), 0u);
    EXPECT_EQ(ns::parse_canonical_decimal_u64("18446744073709551615"), UINT64_MAX);
    // The shortest spelling is the one accepted: "0" stands but "01" does not. The seventh text is
    // UINT64_MAX plus one.
    for (const char* bad : {"", "01", "+1", "-1", " 1", "1 ", "18446744073709551616", "1e3"}) {
        EXPECT_EQ(ns::parse_canonical_decimal_u64(bad), std::nullopt) << bad;
    }
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(ns::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ns::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ns::Sha256 incremental;
    incremental.update("a");
    // An empty update between two pieces must leave the state as it was.
    incremental.update("");
    incremental.update("bc");
    EXPECT_EQ(ns::hex_encode(incremental.finish()), ns::sha256_hex("abc"));
}

TEST(InlineSha256, FipsVectorsInPiecesAndCopiedStates) {
    // 56 bytes: with the padding byte and the 8-byte length this needs 65, one more than a block,
    // so the padding spills into a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Fed in pieces of 4099 bytes, which is 64 * 64 + 3, so the piece boundaries fall at shifting
    // offsets within a block.
    const std::string million(1'000'000, 'a');
    struct Case {
        const std::string* message;
        std::size_t piece;
        const char* digest;
    };
    const std::string abc = "abc";
    const std::string empty;
    const Case cases[] = {
        {&abc, 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&empty, 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {&two_blocks, 7, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {&million, 4099, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        ns::InlineSha256 hash;
        // The empty message skips this loop, which tests finish() without any update. substr
        // shortens the last piece when the size is not a multiple of the piece.
        for (std::size_t at = 0; at < c.message->size(); at += c.piece) {
            hash.update(std::string_view(*c.message).substr(at, c.piece));
        }
        EXPECT_EQ(ns::hex_encode(hash.finish()), c.digest) << c.message->size();
        EXPECT_EQ(ns::sha256_hex(*c.message), c.digest) << c.message->size();
    }

    // A copy taken after a common prefix finishes on its own.
    ns::InlineSha256 prefix;
    prefix.update("ab");
    // Two bytes are less than a block, so the copy must carry the pending input too.
    ns::InlineSha256 branch = prefix;
    prefix.update("c");
    branch.update("d");
    EXPECT_EQ(ns::hex_encode(prefix.finish()), ns::sha256_hex("abc"));
    EXPECT_EQ(ns::hex_encode(branch.finish()), ns::sha256_hex("abd"));
}

// The binary field is given an explicit length of 7 because it starts with a zero byte, where a
// view of a plain literal would end. Its literal is split after \xff so that the "b" of "bytes" is
// not read as a further hex digit.
TEST(DomainSha256, LengthPrefixedLabelAndFields) {
    // Expected values computed outside this code base from the byte layout:
    // be64(len(label) % 256) || label || for each field: be64(len) || field.
    EXPECT_EQ(ns::domain_sha256_hex("store-lineage-instance-v1",
                                    {"0123456789abcdef0123456789abcdef", std::string_view("\x00\xff"
                                                                                          "bytes",
                                                                                          7)}),
              "8519df1cba091b1e8e50aa20d5d00a5a48222c726bb9352861b80e80bbab5f01");
    EXPECT_EQ(ns::domain_sha256_hex("outbox-materialized-v1", {}),
              "6c83c6f2c7914d6c3d46f2f3ea533cd4ccfc191a1fb847e1d263df304b630034");
    // An empty field still contributes its eight-byte zero length.
    EXPECT_EQ(ns::domain_sha256_hex("x", {""}), "578579c7a966097444349371ee4825842ab257669a61609cc27272427516b519");
    // One empty field adds eight zero bytes after the label, while an empty list adds nothing.
    EXPECT_NE(ns::domain_sha256_hex("x", {""}), ns::domain_sha256_hex("x", {}));
    // Moving bytes between fields changes the digest.
    EXPECT_NE(ns::domain_sha256_hex("x", {"ab", "c"}), ns::domain_sha256_hex("x", {"a", "bc"}));
}

TEST(Fnv1a64, KnownVectorsAndParts) {
    EXPECT_EQ(ns::fnv1a64_hex(""), "cbf29ce484222325");
    EXPECT_EQ(ns::fnv1a64_hex("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(ns::fnv1a64_hex({"atomic-start-v1:", "{\"a\":1}"}), "8fdf67d8a8d20725");
    // Parts are joined without lengths or separators, so unlike the domain digest above, the split
    // does not affect the result.
    EXPECT_EQ(ns::fnv1a64_hex({"atomic-start-v1:", "{\"a\":1}"}), ns::fnv1a64_hex("atomic-start-v1:{\"a\":1}"));
}

TEST(PlainDecimal, AcceptsASignAndLeadingZerosWithTheParserMessages) {
    struct Case {
        const char* text;
        std::expected<std::uint64_t, std::string> result;
    };
    const Case cases[] = {
        {"0", 0u},
        {"+42", 42u},
        {"0042", 42u},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::unexpected(std::string("number too large to fit in target type"))},
        {"", std::unexpected(std::string("cannot parse integer from empty string"))},
        {"+", std::unexpected(std::string("invalid digit found in string"))},
        {"-1", std::unexpected(std::string("invalid digit found in string"))},
        {"1 ", std::unexpected(std::string("invalid digit found in string"))},
    };
    // Comparing whole expected objects checks the value or the exact error text in one step.
    for (const auto& c : cases) EXPECT_EQ(ns::parse_decimal_u64(c.text), c.result) << c.text;
}

TEST(Base64, RoundTripsTheStandardVectors) {
    // The rows cover inputs that leave 0, 1 and 2 bytes after the last full group. The bytes fb ff
    // split into 62, 63 and 60, which reaches both "+" and "/".
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(ns::base64_encode(bytes), text);
        EXPECT_EQ(ns::base64_decode(text), bytes) << text;
    }
}

TEST(Base64, DecodingRefusesWhatIsNotPaddedStandardBase64) {
    // Among these are missing and misplaced padding, two joined encodings, the URL-safe alphabet
    // and embedded whitespace.
    for (const std::string_view text : {"Zg", "Zm9vY", "Zg=a", "Z===", "Zg==Zg==", "Zm9v-_8=", "Zm 9v", "Zg.="}) {
        EXPECT_EQ(ns::base64_decode(text), std::nullopt) << text;
    }
    // The unused low bits of the last character are not checked: "Zh==" and
    // "Zg==" are the same byte, and only re-encoding tells which is canonical.
    EXPECT_EQ(ns::base64_decode("Zh=="), "f");
}
