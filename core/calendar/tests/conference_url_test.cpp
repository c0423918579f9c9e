/*
 * Pins down which texts count as conference join links and what canonical form they come back in.
 * Tables of inputs and expected outputs run through parse_join_url, while the later tests call the
 * normaliser, the password check and the preference rule directly. No state is shared, so the
 * tests can run in any order.
 */
#include "conference_url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace cu = norvalis::calendar::conference_url;

// Drops the error of a failed parse, so a table row can state a refusal as nullopt and one
// comparison covers both outcomes. These rows therefore do not show why a link was refused.
std::optional<std::string> canonical(const std::string& text) {
    auto result = cu::parse_join_url(text);
    // The value is wrapped first because a bare string and nullopt have no common type for the two
    // branches.
    return result ? std::optional(*result) : std::nullopt;
}

TEST(JoinLink, RecognisedAndRefusedForms) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;  // none: invalid join link
    };
    const Case cases[] = {
        // Known providers lose query and fragment.
        {"https://zoom.us/j/123456789?pwd=abc#success", "https://zoom.us/j/123456789"},
        {"https://acme.zoom.us/j/987?pwd=x", "https://acme.zoom.us/j/987"},
        {"https://us02web.zoomgov.com/wc/join/55", "https://us02web.zoomgov.com/wc/join/55"},
        {"https://zoom.com/my/room?x=1", "https://zoom.com/my/room"},
        // "/j/" alone names no meeting: the normalised link, query kept.
        {"https://zoom.us/j/?pwd=abc", "https://zoom.us/j/?pwd=abc"},
        // A host that merely ends in a provider's name is no subdomain of it.
        {"https://notzoom.us/j/1?pwd=a", "https://notzoom.us/j/1?pwd=a"},
        {"https://MEET.Google.com/abc-defg-hij?authuser=0", "https://meet.google.com/abc-defg-hij"},
        {"https://meet.google.com/", "https://meet.google.com/"},
        {"https://teams.microsoft.com/l/meetup-join/19%3ameeting/0?context=x",
         "https://teams.microsoft.com/l/meetup-join/19%3ameeting/0"},
        {"https://teams.live.com/meet/9391?p=abc", "https://teams.live.com/meet/9391"},
        {"https://teams.microsoft.com/l/meetup-join/", "https://teams.microsoft.com/l/meetup-join/"},
        {"https://whereby.com/pricing?ref=1", "https://whereby.com/pricing?ref=1"},
        {"https://whereby.com/team-room?embed", "https://whereby.com/team-room"},
        // Webex keeps the MTID parameter alone, whatever its letter case.
        {"https://acme.webex.com/acme/j.php?utm=1&mtid=m42&x=2#f", "https://acme.webex.com/acme/j.php?MTID=m42"},
        {"https://acme.webex.com/acme/j.php?MTID=&MTID=m7", "https://acme.webex.com/acme/j.php?MTID=m7"},
        {"https://acme.webex.com/acme/j.php?other=1", "https://acme.webex.com/acme/j.php?other=1"},
        {"https://acme.webex.com/meet/pr123?x=1", "https://acme.webex.com/meet/pr123"},
        // An unknown provider keeps its query and fragment.
        {"https://example.com/room?a=1#frag", "https://example.com/room?a=1#frag"},
        {"https://zoom.us:443/j/1", "https://zoom.us/j/1"},
        // A "%" among the last two characters is no escape to check; the URL
        // layer then refuses a "%" that starts no escape.
        {"https://example.com/a%", std::nullopt},
        {"https://example.com/a%4", std::nullopt},
        {"https://example.com/a%41", "https://example.com/a%41"},
        // Refused.
        {"http://zoom.us/j/1", std::nullopt},
        {"https://user@zoom.us/j/1", std::nullopt},
        {"https://zoom.us:8443/j/1", std::nullopt},
        {" https://zoom.us/j/1", std::nullopt},
        {"https://zoom.us/j/1 ", std::nullopt},
        {"https://zoom.us/j/%0A1", std::nullopt},
        {"https://zoom.us/j/1%7f", std::nullopt},
        {"https://zoom.us/j\\1", std::nullopt},
        {"https://zoom.us/j/1\n", std::nullopt},
        {"", std::nullopt},
        {"https://example.com/" + std::string(2029, 'a'), std::nullopt},  // 2049 bytes
    };
    for (const auto& c : cases) {
        // The input is streamed so that a failing row identifies itself, and EXPECT lets the
        // remaining rows still run.
        EXPECT_EQ(canonical(c.input), c.expected) << c.input;
    }
    // The prefix has 20 bytes, so 2028 letters reach 2048, the longest accepted length; the last
    // table row has one letter more and is refused.
    const std::string longest = "https://example.com/" + std::string(2028, 'a');
    // Stops here if someone edits the prefix, since the boundary would then no longer be the one
    // tested.
    ASSERT_EQ(longest.size(), 2048u);
    EXPECT_EQ(canonical(longest), longest);
}

TEST(JoinLink, NormalisingKeepsQueryOfMeetingLinks) {
    EXPECT_EQ(cu::normalize_https_url("https://ZOOM.us:443/j/1?pwd=a#x").value(), "https://zoom.us/j/1?pwd=a#x");
    EXPECT_FALSE(cu::normalize_https_url("wss://zoom.us/j/1").has_value());
}

TEST(JoinLink, PasswordParameters) {
    // The parameter name must match as a whole, in any letter case, and its value must not be
    // empty. Text that is no URL gives false rather than an error.
    const std::pair<const char*, bool> cases[] = {
        {"https://zoom.us/j/1?PWD=abc", true},
        {"https://zoom.us/j/1?passcode=1", true},
        {"https://zoom.us/j/1?Password=1", true},
        {"https://zoom.us/j/1?pwd=", false},
        {"https://zoom.us/j/1?pwdx=1", false},
        {"https://zoom.us/j/1", false},
        {"not a url?pwd=1", false},
    };
    for (const auto& [link, expected] : cases) EXPECT_EQ(cu::has_password_parameter(link), expected) << link;
}

TEST(JoinLink, PreferredForm) {
    // The first link is the shorter one, so this shows that a password outranks length.
    EXPECT_TRUE(cu::preferred_link("https://zoom.us/j/1?pwd=a", "https://zoom.us/j/1?zzzzzzzzzz=1"));
    // With no password on either side, the longer link wins.
    EXPECT_TRUE(cu::preferred_link("https://zoom.us/j/1?x=12", "https://zoom.us/j/1?x=1"));
    // At equal length the greater text wins, here x=2 over x=1.
    EXPECT_TRUE(cu::preferred_link("https://zoom.us/j/1?x=2", "https://zoom.us/j/1?x=1"));
    // A link is not preferred to itself, which keeps the relation a strict order.
    EXPECT_FALSE(cu::preferred_link("https://zoom.us/j/1?x=1", "https://zoom.us/j/1?x=1"));
}

}  // namespace
