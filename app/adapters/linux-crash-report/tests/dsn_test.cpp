#include "dsn.hpp"

#include <gtest/gtest.h>

namespace {

using norvalis::app::linux_crash_report::crash_report::parseDSN;

struct DsnCase {
    const char* text;
    bool valid;
    const char* envelopeURL;
};

TEST(CrashReportDsn, ParsesOnlyTheKeyHostPortProjectForm) {
    const DsnCase cases[] = {
        {"https://abc123@crash.example.com/42", true, "https://crash.example.com/api/42/envelope"},
        {"https://k_e-y@localhost:8443/proj-1", true, "https://localhost:8443/api/proj-1/envelope"},
        {"https://key@127.0.0.1:443/p", true, "https://127.0.0.1:443/api/p/envelope"},
        {"https://key@[::1]:9000/p", true, "https://[::1]:9000/api/p/envelope"},
        {"http://key@host/p", false, ""},
        {"https://host/p", false, ""},
        {"https://@host/p", false, ""},
        {"https://key:secret@host/p", false, ""},
        {"https://key@/p", false, ""},
        {"https://key@host", false, ""},
        {"https://key@host/", false, ""},
        {"https://key@host/p/q", false, ""},
        {"https://key@host/p?x=1", false, ""},
        {"https://key@host/p#f", false, ""},
        {"https://key@host:0/p", false, ""},
        {"https://key@host:65536/p", false, ""},
        {"https://key@host:/p", false, ""},
        {"https://ke%79@host/p", false, ""},
        {"https://key@ho%73t/p", false, ""},
        {"https://key@host/p%20q", false, ""},
        {"https://key@host/p\r\nX: y", false, ""},
        {"", false, ""},
        {"not a url", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto dsn = parseDSN(c.text);
        ASSERT_EQ(dsn.has_value(), c.valid);
        if (dsn) {
            EXPECT_EQ(dsn->envelopeURL(), c.envelopeURL);
        }
    }
    const auto dsn = parseDSN("https://abc123@crash.example.com:8443/42");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->key, "abc123");
    EXPECT_EQ(dsn->project, "42");
}

}  // namespace
