/*
 * Checks how launcher options are read from an argument list, how the two paths are exported as
 * environment variables, and how the isolated mode and the companion home folder are derived from
 * an environment map. Parsing is all or nothing: an argument list that yields no context must also
 * cause no export. Environment and user folders are fakes handed in by the test, so the outcome
 * does not depend on the machine's own variables or accounts. Most tables sit on a boundary, with
 * the accepted and the refused neighbour in separate tests.
 */
#include "norvalis/app/support/launch_context.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_environment.hpp"

namespace {

using norvalis::app::fakes::FakeProcessEnvironment;
using norvalis::app::fakes::FakeUserFolders;
using norvalis::app::ports::EnvironmentMap;
using norvalis::app::support::NorvalisVexilLaunchContext;
using LaunchArguments = std::vector<std::string>;

// A valid list with unknown flags mixed in, which must be skipped. The id "0042" is read as
// decimal 42, its leading zeros ignored.
const LaunchArguments kLaunchArguments = {"/opt/vn/app",
                                          "--verbose",
                                          "--vexil-cli-path",
                                          "/opt/vexil/bin/vexil",
                                          "--vexil-home",
                                          "/home/u/.vexil",
                                          "--x",
                                          "--vexil-launcher-pid",
                                          "0042"};

// Keeps the rest of the list valid, so a refusal can be put down to the id alone.
LaunchArguments withPid(std::string pid) {
    return {"/app", "--vexil-cli-path", "/c", "--vexil-home", "/h", "--vexil-launcher-pid", std::move(pid)};
}
// Counterpart for the home path, with 7 as the fixed valid id.
LaunchArguments withHome(std::string home) {
    return {"/app", "--vexil-cli-path", "/c", "--vexil-home", std::move(home), "--vexil-launcher-pid", "7"};
}

TEST(LaunchContext, ReadsTheLauncherOptionsAndExportsBothPathsInOrder) {
    const auto context = NorvalisVexilLaunchContext::fromArguments(kLaunchArguments);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(*context, (NorvalisVexilLaunchContext{"/opt/vexil/bin/vexil", "/home/u/.vexil", 42}));

    FakeProcessEnvironment environment;
    // The setter is passed in by the caller, which lets the fake record the calls. Their order is
    // part of the expectation: the CLI path goes out before the home folder.
    const bool exported = NorvalisVexilLaunchContext::exportEnvironment(
        kLaunchArguments,
        [&](const std::string& name, const std::string& value) { return environment.set(name, value); });
    EXPECT_TRUE(exported);
    using Call = FakeProcessEnvironment::SetCall;
    EXPECT_EQ(environment.setCalls(),
              (std::vector<Call>{{"VEXIL_CLI_PATH", "/opt/vexil/bin/vexil"}, {"VEXIL_HOME", "/home/u/.vexil"}}));
}

TEST(LaunchContext, ExportAnswersFalseOnEitherFailingCallAndStopsAfterTheFirst) {
    struct Case {
        // Scripted results for successive set calls, where 0 is success. With {0, -1} the first
        // variable is already set when the second fails; the answer is false, and the count of 2
        // shows that no further call tries to undo the first.
        std::vector<std::int32_t> statuses;
        std::size_t calls;
        bool result;
    };
    for (const auto& c : {Case{{-1}, 1, false}, Case{{0, -1}, 2, false}, Case{{0, 0}, 2, true}}) {
        FakeProcessEnvironment environment;
        environment.scriptStatuses(c.statuses);
        const bool exported = NorvalisVexilLaunchContext::exportEnvironment(
            kLaunchArguments, [&](const std::string& n, const std::string& v) { return environment.set(n, v); });
        EXPECT_EQ(exported, c.result);
        EXPECT_EQ(environment.setCalls().size(), c.calls);
    }
}

TEST(LaunchContext, RefusedListsGiveNoContextAndNoExport) {
    // One slash plus 4096 letters makes 4097 bytes, one more than the accepted maximum.
    const std::string longPath = "/" + std::string(4096, 'a');
    // A repeated option is refused even when both values agree, and so is an option with no value
    // after it. The id must be plain ASCII digits from 1 to 2147483647, so signs, blanks and other
    // scripts' digits fail. Paths must be absolute, valid UTF-8 and free of control, line
    // separator and zero-width characters. Two literals are split before "b" because a hex escape
    // would otherwise swallow it as another hex digit.
    const std::vector<LaunchArguments> refused = {
        {},
        {"/app"},
        {"/app", "--vexil-cli-path", "/c", "--vexil-home", "/h"},
        {"/app", "--vexil-cli-path", "/c", "--vexil-home", "/h", "--vexil-home", "/h", "--vexil-launcher-pid", "1"},
        {"/app", "--vexil-cli-path", "/c", "--vexil-home", "/h", "--vexil-launcher-pid"},
        // The option's name taken as the CLI path fails the path rule.
        {"/app", "--vexil-cli-path", "--vexil-home", "/h", "--vexil-launcher-pid", "1"},
        // Element 0 is never read as an option.
        {"--vexil-cli-path", "/c", "--vexil-home", "/h", "--vexil-launcher-pid", "1"},
        // Options match exactly.
        {"/app", "--Vexil-cli-path", "/c", "--vexil-home", "/h", "--vexil-launcher-pid", "1"},
        withPid(""),
        withPid("0"),
        withPid("0000"),
        withPid("2147483648"),
        withPid("99999999999999999999"),
        withPid("+1"),
        withPid("-1"),
        withPid(" 1"),
        withPid("1 "),
        withPid("\xd9\xa1"),  // Arabic-Indic one
        withHome(longPath),
        withHome("relative"),
        withHome(""),
        withHome(" /h"),
        withHome("/h "),
        withHome("/a\tb"),
        withHome("/a\nb"),
        withHome("/a\xe2\x80\xa8"
                 "b"),
        withHome("/a\xe2\x80\x8b"
                 "b"),
        withHome("/bad\xff"),
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_FALSE(NorvalisVexilLaunchContext::fromArguments(arguments).has_value());
        FakeProcessEnvironment environment;
        EXPECT_FALSE(NorvalisVexilLaunchContext::exportEnvironment(
            arguments, [&](const std::string& n, const std::string& v) { return environment.set(n, v); }));
        // Looking at the recorded calls matters as well as the false answer: a bad id at the end
        // of the list must not leave the two valid paths already exported.
        EXPECT_TRUE(environment.setCalls().empty());
    }
}

TEST(LaunchContext, AcceptedEdgesOfTheIdAndPathRules) {
    struct Case {
        LaunchArguments arguments;
        NorvalisVexilLaunchContext expected;
    };
    // Exactly at the limit: 1 + 4095 = 4096 bytes.
    const std::string path4096 = "/" + std::string(4095, 'a');
    // 2 + 2047 * 2 = 4096 bytes, 2049 characters.
    const std::string nonAscii4096 = "/" + std::string(1, 'x') + [] {
        std::string s;
        for (int i = 0; i < 2047; ++i) s += "\xc3\xa9";
        return s;
    }();
    const Case cases[] = {
        {withPid("2147483647"), {"/c", "/h", 2147483647}},
        {withPid("0001"), {"/c", "/h", 1}},
        {withHome("/"), {"/c", "/", 7}},
        {withHome("/with inner blank"), {"/c", "/with inner blank", 7}},
        {withHome(path4096), {"/c", path4096, 7}},
        {withHome(nonAscii4096), {"/c", nonAscii4096, 7}},
        // Unknown flags anywhere, also right before an option and right after a value.
        {{"/app", "--x", "--vexil-cli-path", "/c", "-y", "--vexil-home", "/h", "--z", "--vexil-launcher-pid", "9", "w"},
         {"/c", "/h", 9}},
        // A value is taken verbatim even when it looks like an unknown option.
        {{"/app", "--vexil-home", "/--vexil-cli-path", "--vexil-cli-path", "/c", "--vexil-launcher-pid", "3"},
         {"/c", "/--vexil-cli-path", 3}},
    };
    for (const auto& c : cases) {
        // Cut to 200 characters so that the 4096-byte paths do not flood a failure message.
        SCOPED_TRACE(::testing::PrintToString(c.arguments).substr(0, 200));
        const auto context = NorvalisVexilLaunchContext::fromArguments(c.arguments);
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ(*context, c.expected);
    }
    // One more byte makes 4097 and is refused, although the path has just 2050 characters. The
    // limit therefore counts bytes, not characters.
    EXPECT_FALSE(NorvalisVexilLaunchContext::fromArguments(withHome(nonAscii4096 + "a")).has_value());
}

// The value is trimmed and compared without regard to case, so "\t yes\n" counts as set. Trimming
// stops at the ends, which is why "y es" fails, and "on" is not among the accepted words.
TEST(LaunchContext, IsolatedModeFlag) {
    struct Case {
        EnvironmentMap environment;
        bool isolated;
    };
    const Case cases[] = {
        {{}, false},
        {{{"VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", "1"}}, true},
        {{{"VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", "TRUE"}}, true},
        {{{"VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", "\t yes\n"}}, true},
        {{{"VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", "on"}}, false},
        {{{"VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", "y es"}}, false},
        {{{"POMEL_VEXIL_NORVALIS_E2E_ISOLATED", "  YES "}}, true},
        // Set, even empty, the primary name hides the older one.
        {{{"VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", ""}, {"POMEL_VEXIL_NORVALIS_E2E_ISOLATED", "1"}}, false},
        {{{"VELMORA_NORVALIS_VEXIL_E2E_ISOLATED", "0"}, {"POMEL_VEXIL_NORVALIS_E2E_ISOLATED", "1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.environment));
        EXPECT_EQ(NorvalisVexilLaunchContext::isE2EIsolated(c.environment), c.isolated);
    }
}

// A missing text and one made up of blanks both give no value, so callers have a single case to
// handle. Blanks inside the text stay, as in "a b". The multi-byte rows need trimming by whole
// code points; working on single bytes could cut a character in half.
TEST(LaunchContext, TrimmingRuleCoversUnicodeSpacesAndNewlines) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"\xc2\x85\xc2\xa0value\xe3\x80\x80\xe2\x80\xa9", "value"},  // U+0085, U+00A0 ... U+3000, U+2029
        {" a b ", "a b"},
        {"\xe2\x80\x8bvalue", "\xe2\x80\x8bvalue"},  // U+200B is a format character, not a space
    };
    for (const auto& c : cases) EXPECT_EQ(NorvalisVexilLaunchContext::trimmedNonEmpty(c.in), c.out);
}

// The variable is trimmed before use, so a blank one falls back to .vexil under the home folder. A
// leading "~" means the current user's home and "~ann" looks up that user, giving /home/ann/vx. A
// user who is not found leaves the tilde text unexpanded, to be treated as an ordinary relative
// path.
TEST(LaunchContext, CompanionHomeFolder) {
    FakeUserFolders folders;
    folders.home = "/home/me";
    folders.users = {{"ann", "/home/ann"}};
    struct Case {
        std::optional<std::string> vexilHome;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "/home/me/.vexil"},
        {"   ", "/home/me/.vexil"},
        {" /srv/vexil\n", "/srv/vexil"},
        {"~", "/home/me"},
        {"~/.vx", "/home/me/.vx"},
        {"~ann/vx", "/home/ann/vx"},
        {"~nobody-here/vx", norvalis::app::support::fileURLPath("~nobody-here/vx")},
    };
    for (const auto& c : cases) {
        EnvironmentMap environment;
        // The key is added only when the row has a value, which keeps an absent variable apart
        // from a blank one.
        if (c.vexilHome) environment["VEXIL_HOME"] = *c.vexilHome;
        EXPECT_EQ(NorvalisVexilLaunchContext::vexilHomeURL(folders, environment), c.expected);
    }
    // A relative path comes back absolute; only the leading slash is checked, because the rest is
    // not fixed by this test.
    EXPECT_EQ(norvalis::app::support::fileURLPath("rel/x").front(), '/');
    // With no home folder given, the default still forms an absolute path, directly under the
    // root.
    FakeUserFolders homeless;
    EXPECT_EQ(NorvalisVexilLaunchContext::defaultVexilHomeURL(homeless), "/.vexil");
}

}  // namespace
