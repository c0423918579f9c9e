/*
 * Builds an `AuthService` whose surroundings a test can steer and inspect. A test scripts the
 * provider's answers, drives the service through `AuthServiceRig::run`, and then reads what the
 * provider, the logger and the user recorder collected. The recorders guard their state with a
 * mutex and hand out copies, so a test can look at them while the service is working.
 */
#pragma once

// The credential service built for tests: a recording logger and
// crash-report user, the real hosted account authority, the Linux process
// launcher, and a scripted stand-in for the native provider, used only for
// the answers the core cannot be made to give on demand (its failure
// statuses, lifecycle documents out of step with the credential, reads held
// open while something else happens).

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/linux_proc/posix_process_launcher.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/support/account_scope.hpp"

namespace norvalis::app::accounts::testing_support {

using LoggedEvent = observability::CollectingLogger::Entry;

// "clear" and "set:<user>" / "set:none", in order.
class RecordingUserMonitoring final : public AuthenticatedUserMonitoring {
public:
    void clearAuthenticatedUser() override { record("clear"); }
    // No user is recorded as "set:none", which keeps it apart from the "clear" of the other call.
    void setAuthenticatedUser(std::optional<std::string> userID) override { record("set:" + userID.value_or("none")); }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

// One mutex guards all the state. Callbacks and the resuming of held reads happen outside it,
// because they can lead straight back into this object and the mutex is not recursive.
class ScriptedVexilAuthentication final : public NativeVexilAuthentication {
public:
    struct Read {
        std::string executable;
        std::string home;
        bool forceRefresh = false;
        bool bypassCache = false;
        std::int64_t timeoutSeconds = 0;
    };
    struct Completion {
        std::uint64_t generation = 0;
        std::uint32_t attempt = 0;
        NativeVexilAccountCleanupResult result = NativeVexilAccountCleanupResult::completed;
        friend bool operator==(const Completion&, const Completion&) = default;
    };
    // One answer to `credential`; a held one waits until release() or shutdown.
    struct Answer {
        // A provider without a script therefore answers each read with unavailable.
        Result<NativeVexilAuthObservation> value = std::unexpected(NativeVexilAuthenticationError::unavailable);
        bool held = false;
        // Runs when the read arrives (moving a clock, changing the authority).
        std::function<void()> meanwhile;
    };

    // Answers are used in order; the last one repeats.
    void script(std::vector<Answer> answers) {
        std::lock_guard guard(lock_);
        // Replaces whatever was left of an earlier script.
        answers_.assign(answers.begin(), answers.end());
    }
    void setLifecycle(Result<NativeVexilAccountLifecycle> lifecycle) {
        std::lock_guard guard(lock_);
        lifecycle_ = std::move(lifecycle);
    }
    void setSelection(Result<std::uint64_t> selection) {
        std::lock_guard guard(lock_);
        selection_ = std::move(selection);
    }
    std::vector<Read> reads() const {
        std::lock_guard guard(lock_);
        return reads_;
    }
    std::vector<std::string> selections() const {
        std::lock_guard guard(lock_);
        return selections_;
    }
    int invalidations() const {
        std::lock_guard guard(lock_);
        return invalidations_;
    }
    bool isShutDown() const {
        std::lock_guard guard(lock_);
        return shutDown_;
    }
    // Lets a test see that a held read has arrived before it calls `release`, which affects only
    // reads already waiting.
    std::size_t heldReads() const {
        std::lock_guard guard(lock_);
        return held_.size();
    }
    // Lets every held read answer.
    void release() {
        std::vector<runtime::OneShot<bool>> held;
        {
            std::lock_guard guard(lock_);
            // Emptying the list under the lock means that no gate is resumed twice, and a read
            // arriving during the loop waits for the next `release`.
            held.swap(held_);
        }
        for (auto& gate : held) gate.resume(true);
    }
    // Returns a copy, so a test can call the handler without holding the lock. It is empty until
    // the service has set one.
    AccountChangeHandler accountChangeHandler() const {
        std::lock_guard guard(lock_);
        return handler_;
    }

    bool supportsAppServer(const std::string&, const std::string&) override { return true; }
    // Records the path alone and returns the scripted selection, whether or not such a file
    // exists.
    Result<std::uint64_t> selectExecutable(const std::string& executablePath, const std::string&) override {
        std::lock_guard guard(lock_);
        selections_.push_back(executablePath);
        return selection_;
    }
    runtime::Async<Result<NativeVexilAuthObservation>> credential(std::string executablePath, std::string vexilHome,
                                                                  bool forceRefresh, bool bypassCache,
                                                                  std::int64_t timeoutSeconds) override {
        // All that depends on shared state is settled in the block below and kept in locals, so
        // the lock is gone before the callback runs or the coroutine suspends.
        Answer answer;
        std::optional<runtime::OneShot<bool>> gate;
        bool shutDown = false;
        {
            std::lock_guard guard(lock_);
            // Recorded before any outcome is known, so reads that fail or come after the shutdown
            // are counted as well.
            reads_.push_back({executablePath, vexilHome, forceRefresh, bypassCache, timeoutSeconds});
            if (!answers_.empty()) {
                answer = answers_.front();
                // The last answer stays in the queue: after a script of A and B, four reads get A,
                // B, B, B.
                if (answers_.size() > 1) answers_.pop_front();
            }
            shutDown = shutDown_;
            // The flag is read and the gate stored under one lock. A read thus either sees the
            // shutdown or has its gate in the list that `shutdown` empties, and cannot be left
            // waiting.
            if (answer.held && !shutDown) {
                gate.emplace();
                // The list gets a copy of the gate; resuming that copy wakes the wait on the local
                // one below.
                held_.push_back(*gate);
            }
        }
        if (shutDown) co_return std::unexpected(NativeVexilAuthenticationError::unavailable);
        // Runs for held reads too, before they wait, so a test can change the clock or the
        // authority while the read is under way.
        if (answer.meanwhile) answer.meanwhile();
        if (gate) {
            // True comes from `release` and lets the scripted value through; false comes from
            // `shutdown`.
            const bool released = co_await gate->value();
            if (!released) co_return std::unexpected(NativeVexilAuthenticationError::unavailable);
        }
        co_return answer.value;
    }
    void invalidateCredential() override {
        std::lock_guard guard(lock_);
        ++invalidations_;
    }
    void setAccountChangeHandler(AccountChangeHandler handler) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    Result<NativeVexilAccountLifecycle> accountLifecycle() override {
        std::lock_guard guard(lock_);
        return lifecycle_;
    }
    // Claims are handed out in order; an empty queue claims nothing.
    void queueClaims(std::vector<Result<std::optional<NativeVexilAccountCleanupRequest>>> claims) {
        // Replaces claims not yet handed out. Unlike the answers to `credential`, the last claim
        // does not repeat.
        std::lock_guard guard(lock_);
        claims_.assign(claims.begin(), claims.end());
    }
    std::vector<Completion> completions() const {
        std::lock_guard guard(lock_);
        return completions_;
    }
    std::size_t claimCalls() const {
        std::lock_guard guard(lock_);
        return claimCalls_;
    }
    Result<std::optional<NativeVexilAccountCleanupRequest>> claimAccountCleanup() override {
        std::lock_guard guard(lock_);
        // Counted before the queue is looked at, so calls that find nothing to claim show up too.
        ++claimCalls_;
        // An empty queue is a success without a request, not an error.
        if (claims_.empty()) return std::optional<NativeVexilAccountCleanupRequest>();
        auto claim = claims_.front();
        claims_.pop_front();
        return claim;
    }
    Result<void> completeAccountCleanup(std::uint64_t generation, std::uint32_t attempt,
                                        NativeVexilAccountCleanupResult result) override {
        std::lock_guard guard(lock_);
        // The result is only recorded; the call succeeds whatever the generation or attempt.
        completions_.push_back({generation, attempt, result});
        return {};
    }
    // Held reads fail, as the core's abandoned requests do.
    runtime::Async<void> shutdown() override {
        std::vector<runtime::OneShot<bool>> held;
        {
            std::lock_guard guard(lock_);
            // Set in the same locked block that empties the list, so later reads fail at once
            // instead of adding a gate that nobody would resume.
            shutDown_ = true;
            held.swap(held_);
        }
        for (auto& gate : held) gate.resume(false);
        co_return;
    }

private:
    mutable std::mutex lock_;
    std::deque<Answer> answers_;
    // A test that needs a lifecycle has to set one; until then the provider reports it as
    // unavailable.
    Result<NativeVexilAccountLifecycle> lifecycle_ = std::unexpected(NativeVexilAuthenticationError::unavailable);
    Result<std::uint64_t> selection_ = 1;
    std::vector<Read> reads_;
    std::vector<std::string> selections_;
    std::vector<runtime::OneShot<bool>> held_;
    int invalidations_ = 0;
    bool shutDown_ = false;
    AccountChangeHandler handler_;
    std::deque<Result<std::optional<NativeVexilAccountCleanupRequest>>> claims_;
    std::vector<Completion> completions_;
    std::size_t claimCalls_ = 0;
};

// A temporary folder that is the account's home.
class TemporaryHome : public norvalis::app::testing::TemporaryDirectory {
public:
    TemporaryHome() : TemporaryDirectory("norvalis-auth") {}
};

inline const std::string kRigClaimsKey = norvalis::support::auth_claims_key("https://hosted.test");

// The service over the scripted provider (or a given one), on a virtual
// clock unless a clock is given.
class AuthServiceRig {
public:
    // Values the test gives are kept and only missing variables are filled in.
    explicit AuthServiceRig(ports::EnvironmentMap environment = {},
                            std::shared_ptr<NativeVexilAuthentication> native = nullptr,
                            std::shared_ptr<ports::Clock> givenClock = nullptr)
        : clock(givenClock ? std::move(givenClock) : virtualClock) {
        // With a provider of the test's own, `scripted` still exists but the service does not use
        // it, so scripting it has no effect.
        if (!native) native = scripted;
        folders->home = home.path();
        if (!environment.contains("HOME")) environment["HOME"] = home.path();
        if (!environment.contains("VEXIL_HOME")) environment["VEXIL_HOME"] = home.path() + "/vexil-home";
        // The resolver takes a non-blank VEXIL_BIN without looking for the file, so nothing has to
        // be installed there. A test of the search itself can pass a blank value, which stops this
        // default and counts as unset in the resolver.
        if (!environment.contains("VEXIL_BIN")) environment["VEXIL_BIN"] = "/opt/vexil/bin/vexil";
        AuthService::Dependencies dependencies;
        dependencies.logger = logger;
        // All three folders lie in the temporary home, so the fixed locations do not reach
        // programs installed on the machine.
        dependencies.fileManager = VexilFileManager{home.path(), home.path(), home.path() + "/root"};
        dependencies.userFolders = folders;
        dependencies.launchEnvironment = std::move(environment);
        dependencies.hostedAccountAuthority = authority;
        dependencies.nativeAuthentication = std::move(native);
        dependencies.authenticatedUser = user;
        dependencies.launcher = launcher;
        dependencies.clock = clock;
        dependencies.claimsKey = kRigClaimsKey;
        // Comes last because the dependencies are moved into the service; changing them afterwards
        // would have no effect.
        service = AuthService::make(runtime.actors(), std::move(dependencies));
    }

    // Drives the coroutine on the rig's own io context. The limit is separate from the service's
    // clock, so moving the virtual clock does not use it up.
    template <class T>
    T run(runtime::Async<T> body, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return testing::blockOn(runtime.io(), std::move(body), limit);
    }

    // Members are destroyed in reverse order, so declaring the runtime and the home first lets
    // them outlast the rig's hold on the launcher and the service. The launcher also needs
    // `runtime` to exist when it is made.
    runtime::Runtime runtime;
    TemporaryHome home;
    std::shared_ptr<fakes::FakeUserFolders> folders = std::make_shared<fakes::FakeUserFolders>();
    std::shared_ptr<observability::CollectingLogger> logger = std::make_shared<observability::CollectingLogger>();
    std::shared_ptr<RecordingUserMonitoring> user = std::make_shared<RecordingUserMonitoring>();
    std::shared_ptr<HostedAccountAuthority> authority = std::make_shared<HostedAccountAuthority>();
    std::shared_ptr<ScriptedVexilAuthentication> scripted = std::make_shared<ScriptedVexilAuthentication>();
    std::shared_ptr<linux_proc::PosixProcessLauncher> launcher =
        std::make_shared<linux_proc::PosixProcessLauncher>(runtime.io());
    std::shared_ptr<testing::VirtualClock> virtualClock = std::make_shared<testing::VirtualClock>();
    // Must stay below `virtualClock`: members are initialised in the order of declaration, and the
    // constructor copies that pointer when no clock is given.
    std::shared_ptr<ports::Clock> clock;
    std::shared_ptr<AuthService> service;
};

}  // namespace norvalis::app::accounts::testing_support
