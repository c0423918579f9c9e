// A pending consent countdown withdrawn by the session itself: the real
// Linux workspace on the D-Bus peer's logind mock, driven by busctl as a
// child process. The test adds a session of its own to the mock.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "consent_start_rig.hpp"
#include "norvalis/app/linux_workspace/linux_workspace.hpp"

namespace norvalis::app::control_bridge::consent_start_test {
namespace {

// Runs busctl against the mock and answers its output, or none when it
// failed.
std::optional<std::string> consentLogindCall(const std::string& arguments) {
    // popen hands the line to a shell, which splits the arguments at spaces, so callers pass them
    // as they would be typed there. With 2>&1 busctl's error text lands in the output that the
    // failure message prints.
    const std::string command = "busctl --system call org.freedesktop.login1 " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 256> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    // pclose waits for busctl to end and gives its wait status, or -1; anything but zero counts as
    // a failed call.
    const int status = ::pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << command << ": " << out;
        return std::nullopt;
    }
    return out;
}

// Answers the new session's object path, or an empty string when the call failed or its reply held
// no quoted text.
std::string consentLogindAddSession(const std::string& id) {
    const auto out = consentLogindCall("/org/freedesktop/login1 org.freedesktop.DBus.Mock AddSession ssusb " + id +
                                       " seat0 4000 tester true");
    if (!out) return {};
    // s "/org/freedesktop/login1/session/<id>"
    const auto open = out->find('"');
    const auto close = out->rfind('"');
    // A lone quote makes both positions equal, so it is refused too. For s "/a/b" the quotes are
    // at 2 and 7, and substr(3, 4) gives /a/b.
    if (open == std::string::npos || close <= open) return {};
    return out->substr(open + 1, close - open - 1);
}

// After the signal's name come its signature b and an array of one variant, the boolean true. The
// signal sets no property, so its case has nothing to undo.
void consentLogindPrepareForSleep() {
    consentLogindCall(
        "/org/freedesktop/login1 org.freedesktop.DBus.Mock EmitSignal sssav org.freedesktop.login1.Manager "
        "PrepareForSleep b 1 b true");
}

void consentLogindLockedHint(const std::string& session, bool locked) {
    consentLogindCall(session +
                      " org.freedesktop.DBus.Mock UpdateProperties sa{sv} org.freedesktop.login1.Session 1 "
                      "LockedHint b " +
                      (locked ? "true" : "false"));
}

TEST(CaptureConsentStartLogind, SleepAndTheSessionLockEachWithdrawAPendingCountdown) {
    // The process id keeps test processes that share one mock from asking for the same session id.
    const std::string session = consentLogindAddSession("cs" + std::to_string(::getpid()));
    ASSERT_FALSE(session.empty());
    struct Case {
        std::string name;
        std::function<void()> act;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"PrepareForSleep(true)", [] { consentLogindPrepareForSleep(); }, [] {}},
        {"LockedHint becomes true", [&] { consentLogindLockedHint(session, true); },
         [&] { consentLogindLockedHint(session, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            linux_workspace::LinuxWorkspace::Options options;
            options.display = std::string();
            options.systemBus = true;
            options.sessionBus = false;
            options.sessionPath = session;
            auto workspace = linux_workspace::LinuxWorkspace::create(options);
            ASSERT_TRUE(workspace->hasSystemBus());
            ConsentStartRig rig(workspace);
            rig.consent->activate();
            const auto outcome = rig.begin();
            // The countdown must be running before the act, or the outcome would not show a
            // withdrawal.
            ASSERT_TRUE(rig.service->isPending());
            c.act();
            // The call to the mock has returned, but the change arrives through the workspace's
            // thread, so the main queue is pumped until an outcome is set.
            const bool withdrawn = rig.pumpUntil([&] { return outcome->has_value(); });
            ASSERT_TRUE(withdrawn);
            // The first dereference reaches the optional, the second its result, so this is valid
            // only once the wait above succeeded.
            ASSERT_FALSE(**outcome);
            EXPECT_EQ(describeConsentFailure((*outcome)->error()), "ConsentStartCancelled");
            EXPECT_GE(rig.service->count("cancelPendingConsentStart"), 1u);
            rig.consent->deactivate();
            rig.main.runUntilIdle();
            // The workspace's thread ends before the queue it posts to.
            rig.consent.reset();
            workspace.reset();
            rig.main.runUntilIdle();
            // The hint is cleared only after the workspace is gone, so this case's workspace does
            // not see the change.
            c.undo();
        }
    }
}

}  // namespace
}  // namespace norvalis::app::control_bridge::consent_start_test
