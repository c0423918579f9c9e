/*
 * Tests a strict URL type from text to its normalised form, its parts, resolved references and
 * form-encoded queries. Parsing either gives a normalised URL or nothing, and the remaining
 * operations start from a URL that parsed. The expected texts double as a check on stability,
 * because a normalised URL must parse to itself. Query pairs pass through the form encoder and
 * decoder, whose rules differ from those for the rest of the URL.
 */
#include "norvalis/support/web_url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ns = norvalis::support;

namespace {

// Turns a refusal into an empty optional, so one table can hold both outcomes.
std::optional<std::string> href(std::string_view text) {
    const auto url = ns::WebUrl::parse(text);
    if (!url) return std::nullopt;
    return url->href();
}

}  // namespace

// A port is dropped only when it is the default of its own scheme: 443 goes from https, but 80
// stays. Dot segments are resolved even when written as %2e: /a/./b/../c loses "b" and becomes
// /a/c. Extra ".." steps stop at the root.
TEST(WebUrl, ParsesToTheSerialisationABrowserGives) {
    struct Case {
        const char* input;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"HTTPS://LocalHost:443/a/./b/../c", "https://localhost/a/c"},
        {"https://example.com", "https://example.com/"},
        {"http://example.com:80/x", "http://example.com/x"},
        {"ws://example.com:80/x", "ws://example.com/x"},
        {"wss://example.com:443/x", "wss://example.com/x"},
        {"https://example.com:80/x", "https://example.com:80/x"},
        {"https://example.com:0443/x", "https://example.com/x"},
        {"https://example.com:/x", "https://example.com/x"},
        {"https://127.0.0.1:8443/p?q=1#f", "https://127.0.0.1:8443/p?q=1#f"},
        {"https://[0:0:0:0:0:0:0:1]:9/", "https://[::1]:9/"},
        {"https://h/a/b/..", "https://h/a/"},
        {"https://h/a/%2E%2e/b/%2e", "https://h/b/"},
        {"https://h/../../a", "https://h/a"},
        {"https://h/a?x='y'", "https://h/a?x=%27y%27"},
        {"https://h/a%20b", "https://h/a%20b"},
        // refused: the two standards would read these differently
        {"https://h/a\\b", std::nullopt},
        {"https://h/a\tb", std::nullopt},
        {"https://h/a\nb", std::nullopt},
        {" https://h/", std::nullopt},
        {"https://h/\x01", std::nullopt},
        {"https://h/ ", std::nullopt},
        {"https://h%41st/", std::nullopt},
        {"https://h\xc3\xa9/", std::nullopt},
        {"https://127.1/", std::nullopt},
        {"https://0x7f.0.0.1/", std::nullopt},
        {"https://127.000.0.1/", std::nullopt},
        {"https://example.123/", std::nullopt},
        {"https://user:pass@h/", std::nullopt},
        {"https://h:65536/", std::nullopt},
        {"https:///path", std::nullopt},
        {"ftp://h/", std::nullopt},
        {"/relative", std::nullopt},
        {"https://h/a b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto got = href(c.input);
        EXPECT_EQ(got, c.expected);
        if (got) {
            // Parsing the output again must change nothing, or the same address could end up with
            // two normalised spellings.
            EXPECT_EQ(href(*got), got) << "serialisation must parse to itself";
        }
    }
}

TEST(WebUrl, ExposesTheParts) {
    const auto url = ns::WebUrl::parse("https://[::1]:8443/a/b?x=1&y=a+b#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "[::1]");
    // The host keeps the brackets an IPv6 address needs inside a URL, while the hostname is the
    // bare address.
    EXPECT_EQ(url->hostname(), "::1");
    EXPECT_TRUE(url->host_is_ip());
    EXPECT_EQ(url->port(), 8443);
    EXPECT_TRUE(url->is_secure());
    EXPECT_EQ(url->target(), "/a/b?x=1&y=a+b");
    EXPECT_EQ(url->without_query(), "https://[::1]:8443/a/b");
    // Here "+" is decoded to a space, whereas the target above keeps the query as it was written.
    EXPECT_EQ(url->query_pairs(), (ns::FormPairs{{"x", "1"}, {"y", "a b"}}));

    const auto plain = ns::WebUrl::parse("ws://localhost/s");
    ASSERT_TRUE(plain);
    // With no port in the text, the default of the scheme is reported.
    EXPECT_EQ(plain->port(), 80);
    EXPECT_FALSE(plain->host_is_ip());
    EXPECT_FALSE(plain->is_secure());
}

// The base has no trailing slash, so its last segment "end" is replaced, not extended. "../head"
// drops "end", then climbs past "rsess:abc", giving sessions/head. An absolute reference replaces
// the whole base and is normalised like any other URL.
TEST(WebUrl, ResolvesTheReferencesTheClientUses) {
    const auto end = ns::WebUrl::parse("https://h/backend-api/record/stream/v2/sessions/rsess:abc/end");
    ASSERT_TRUE(end);
    struct Case {
        const char* reference;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {".", "https://h/backend-api/record/stream/v2/sessions/rsess:abc/"},
        {"end-detection", "https://h/backend-api/record/stream/v2/sessions/rsess:abc/end-detection"},
        {"/other/path?x=1", "https://h/other/path?x=1"},
        {"../head", "https://h/backend-api/record/stream/v2/sessions/head"},
        {"wss://OTHER:443/x", "wss://other/x"},
        {"a\\b", std::nullopt},
        {"a\tb", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const auto joined = end->join(c.reference);
        EXPECT_EQ(joined ? std::optional(joined->href()) : std::nullopt, c.expected);
    }
}

TEST(WebUrl, WritesAndReadsFormQueries) {
    // Form encoding writes a space as "+" and leaves "*" alone, but escapes "~".
    EXPECT_EQ(ns::form_encode({{"q", "a b*~"}}), "q=a+b*%7E");
    EXPECT_EQ(ns::form_encode({{"k&=", "-._/\xc3\xa9"}, {"e", ""}}), "k%26%3D=-._%2F%C3%A9&e=");
    // The empty piece between "&&" is skipped, "b" without "=" gets an empty value, and "=v" gets
    // an empty name. A malformed escape such as "%zz" stays as it is and doesn't fail the whole
    // query.
    EXPECT_EQ(ns::form_decode("a=1&&b&c=x%3dy+z&d=%zz&=v"),
              (ns::FormPairs{{"a", "1"}, {"b", ""}, {"c", "x=y z"}, {"d", "%zz"}, {"", "v"}}));
    EXPECT_TRUE(ns::form_decode("").empty());

    const auto url = ns::WebUrl::parse("https://h/events?old=1#frag");
    ASSERT_TRUE(url);
    // The new pairs replace the old query and the fragment is dropped too. The result is a
    // separate URL, so the original can be used again below.
    const auto replaced = url->with_query({{"cursor", "a b*~"}, {"limit", "50"}});
    EXPECT_EQ(replaced.href(), "https://h/events?cursor=a+b*%7E&limit=50");
    EXPECT_EQ(replaced.query_pairs(), (ns::FormPairs{{"cursor", "a b*~"}, {"limit", "50"}}));
    // An empty list removes the query together with its question mark.
    EXPECT_EQ(url->with_query({}).href(), "https://h/events");
}
