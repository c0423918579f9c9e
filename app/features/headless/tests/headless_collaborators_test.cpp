// The collaborators the application builds for the runtime, each against
// its real peer where there is one (the account-scope cache with the real
// hosted-account authority, the core's client-policy check) and scripted
// account, onboarding and calendar services where those come later.

#include "norvalis/app/headless/headless_collaborators.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headless_test_support.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::headless::headless_collaborators_test {

using support::rawValue;

namespace collab = headless::velmora_norvalis_headless_collaborators;
using headless_testing::CacheRig;
using headless_testing::scopeOf;
using JSON = nlohmann::json;

// Checks how each field of the context is derived from the application's information, the locale
// string and the kernel release, including the fallback for each missing or unusable input.
TEST(HeadlessCollaborators, TheBootstrapContextFollowsTheConfiguration) {
    struct Case {
        const char* name;
        JSON information;
        const char* locale;
        feature_flags::VelmoraNorvalisStatsigBootstrapContext expected;
    };
    // The version is the first of the two version keys that holds a string: the number 3 is passed
    // over for "1.0.1", and with neither it is "unknown". Only an identifier ending in ".dev"
    // means "dev", so ".dev.not" stays "prod". The locale is cut at "." or "@", turning
    // "de_DE@euro" into "de_DE", while "C", "POSIX" and an empty string become "en_US".
    const Case cases[] = {
        {"release build",
         {{"VelmoraNorvalisVersion", "1.4.2"}, {"CFBundleIdentifier", "com.tavlin.velmora-norvalis"}},
         "en_US.UTF-8",
         {"1.4.2", "prod", "en_US", "macOS", "Linux 6.1.0-18-amd64"}},
        {"development build",
         {{"CFBundleShortVersionString", "2.0.0-beta.1"}, {"CFBundleIdentifier", "com.x.app.dev"}},
         "de_DE@euro",
         {"2.0.0-beta.1", "dev", "de_DE", "macOS", "Linux 6.1.0-18-amd64"}},
        {"version falls back",
         {{"VelmoraNorvalisVersion", 3}, {"CFBundleShortVersionString", "1.0.1"}},
         "C",
         {"1.0.1", "prod", "en_US", "macOS", "Linux 6.1.0-18-amd64"}},
        {"no version", JSON::object(), "POSIX", {"unknown", "prod", "en_US", "macOS", "Linux 6.1.0-18-amd64"}},
        {"unset locale",
         {{"CFBundleIdentifier", ".dev.not"}},
         "",
         {"unknown", "prod", "en_US", "macOS", "Linux 6.1.0-18-amd64"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collab::defaultStatsigContext(c.information, c.locale, "6.1.0-18-amd64"), c.expected) << c.name;
    }
    // The process's own context names this system by its kernel.
    const auto own = collab::defaultStatsigContext();
    // These values come from the machine the test runs on, so only the fixed name, the "Linux "
    // prefix and the presence of a locale can be checked. The kernel is named in the version
    // field; the system name stays "macOS".
    EXPECT_EQ(own.systemName, "macOS");
    EXPECT_TRUE(own.systemVersion.starts_with("Linux ")) << own.systemVersion;
    EXPECT_FALSE(own.locale.empty());
}

// The account service's credential call, scripted: its answer and what the
// test wants to happen while it runs.
struct CredentialScript {
    accounts::AuthService::Result<accounts::AuthCredential> answer;
    // Runs after the call has begun and before its answer is returned, which is the window where
    // the cache can change under a waiting resolver.
    std::function<void()> during;
    int calls = 0;
};

// The script is held by shared pointer and passed by value, so the coroutine frame keeps it alive
// until the answer is given. The freshness check pins that the resolver accepts a cached
// credential.
runtime::Async<accounts::AuthService::Result<accounts::AuthCredential>> scriptedCredential(
    std::shared_ptr<CredentialScript> script, accounts::AuthCredentialFreshness freshness) {
    ++script->calls;
    EXPECT_EQ(freshness, accounts::AuthCredentialFreshness::allowCached);
    if (script->during) script->during();
    co_return script->answer;
}

// The token is the same in every credential, so two results differ only in their scope
// fingerprint. Without a digit the fingerprint stays unset.
accounts::AuthCredential credentialFor(std::optional<char> digit) {
    accounts::AuthCredential credential;
    credential.token = "bearer";
    if (digit) credential.authScopeFingerprint = scopeOf(*digit);
    return credential;
}

// A default-constructed `NorvalisURLError` is what the resolver returns when it refuses by itself.
// The alternative is checked before `std::get`, which would throw on a service error.
bool isAuthenticationRequired(const std::expected<accounts::AuthCredential, collab::StatsigCredentialFailure>& result) {
    return !result && std::holds_alternative<feature_flags::NorvalisURLError>(result.error()) &&
           std::get<feature_flags::NorvalisURLError>(result.error()) == feature_flags::NorvalisURLError{};
}

// A credential is handed out only if its fingerprint equals the cached scope and the cache's epoch
// is the same before and after the service call. Any other outcome reads as authentication
// required.
TEST(HeadlessCollaborators, TheCredentialResolverBindsTheCredentialToTheCachedScope) {
    struct Case {
        const char* name;
        std::optional<char> credentialScope;
        bool moveEpochDuringCall;
        bool accepted;
    };
    // The cache is opened for scope 'a' in each case. Only the first passes: the second credential
    // has no fingerprint, the third belongs to 'b', and the fourth matches 'a' but the epoch
    // advanced while the service was answering.
    for (const Case& c : {Case{"matching", 'a', false, true}, Case{"no fingerprint", std::nullopt, false, false},
                          Case{"another scope", 'b', false, false}, Case{"epoch moved meanwhile", 'a', true, false}}) {
        CacheRig rig;
        rig.openFor('a');
        auto script = std::make_shared<CredentialScript>();
        script->answer = credentialFor(c.credentialScope);
        // The fingerprint still matches in this case, so comparing scopes alone would accept the
        // credential. The lambda holds its own reference to the cache.
        if (c.moveEpochDuringCall) script->during = [cache = rig.cache] { cache->advanceManagedEpoch(); };
        auto resolve = collab::statsigCredentialResolver(
            rig.cache, [script](accounts::AuthCredentialFreshness f, accounts::AuthService::Deadline) {
                return scriptedCredential(script, f);
            });
        const auto result = rig.await(resolve());
        // One call also in the refused cases: the refusal comes from checking the answer, not from
        // skipping the service.
        EXPECT_EQ(script->calls, 1) << c.name;
        if (c.accepted) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(*result, credentialFor('a'));
        } else {
            EXPECT_TRUE(isAuthenticationRequired(result)) << c.name;
        }
    }

    // The service's own error passes through unchanged.
    CacheRig rig;
    rig.openFor('a');
    auto script = std::make_shared<CredentialScript>();
    // An error that differs from the resolver's own refusal, so the checks below can tell a
    // passed-through error from one the resolver made up.
    script->answer = std::unexpected(accounts::AuthServiceError(std::make_error_code(std::errc::permission_denied)));
    auto resolve = collab::statsigCredentialResolver(
        rig.cache, [script](accounts::AuthCredentialFreshness f, accounts::AuthService::Deadline) {
            return scriptedCredential(script, f);
        });
    const auto failed = rig.await(resolve());
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(std::holds_alternative<accounts::AuthServiceError>(failed.error()));
    const auto& passed = std::get<accounts::AuthServiceError>(failed.error());
    // The service error is itself a variant, so the error code is reached in two steps: first the
    // service error inside the resolver's failure, then the code inside that. Each step is
    // asserted before it is unwrapped.
    ASSERT_TRUE(std::holds_alternative<std::error_code>(passed));
    EXPECT_EQ(std::get<std::error_code>(passed), std::make_error_code(std::errc::permission_denied));

    // Without a cache, or with a gate not ready, the service is not asked.
    for (const bool withCache : {false, true}) {
        // The fence is bound but the cache is never opened for a scope, which leaves its gate not
        // ready. The scripted credential would match 'a', so only the check made before the call
        // can refuse it.
        CacheRig closed;
        closed.cache->bindWidgetPublicationFence(closed.fence);
        auto unasked = std::make_shared<CredentialScript>();
        unasked->answer = credentialFor('a');
        auto resolveClosed = collab::statsigCredentialResolver(
            withCache ? closed.cache : nullptr,
            [unasked](accounts::AuthCredentialFreshness f, accounts::AuthService::Deadline) {
                return scriptedCredential(unasked, f);
            });
        EXPECT_TRUE(isAuthenticationRequired(closed.await(resolveClosed()))) << withCache;
        // Zero calls separates this refusal from the ones above, where the service was asked and
        // its answer rejected.
        EXPECT_EQ(unasked->calls, 0) << withCache;
    }
}

// Adjacent literals join into one JSON document, the accepted case of the validator test. Empty
// version strings for "plugin" and "vexil" are part of a valid policy.
const char* kPolicyDocument =
    R"({"dynamic_configs":{"velmora_norvalis_client_policy":{"value":{"schema_version":1,"updates":{)"
    R"("app":{"minimum_version":"1.2.0","warning_version":"1.3.0"},)"
    R"("plugin":{"minimum_version":"","warning_version":""},)"
    R"("vexil":{"minimum_version":"","warning_version":""}},)"
    R"("service_capacity":"off","plugin_availability":"coming_soon"}}}})";

// The core function is a plain function pointer and cannot carry captures, so the arguments are
// recorded in static members. `length` starts at 99 so that a recorded 0 proves the call took
// place; the null start value of `pointer` could not show that alone. Returning 0 means the
// document is accepted.
struct ValidatorCall {
    static inline const std::uint8_t* pointer = nullptr;
    static inline std::size_t length = 99;
    static std::uint32_t record(const std::uint8_t* data, std::uint64_t size) noexcept {
        pointer = data;
        length = static_cast<std::size_t>(size);
        return 0;
    }
};

// The first part runs the validator over the default core functions; the second replaces one entry
// of the function table to see exactly what is passed across the boundary.
TEST(HeadlessCollaborators, TheClientPolicyValidatorIsTheCoresCheck) {
    const auto validate = collab::clientPolicyValidator();
    struct Case {
        std::string document;
        bool valid;
    };
    // The second document is well-formed JSON, but its "dynamic_configs" is an array, so parsing
    // alone is not enough to pass.
    for (const auto& c : {Case{kPolicyDocument, true}, Case{R"({"dynamic_configs":[]})", false}, Case{"", false},
                          Case{"not json", false}}) {
        EXPECT_EQ(validate(c.document), c.valid) << c.document;
    }
    // An empty document reaches the core as a null pointer of length 0.
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions recorded;
    recorded.client_policy_json_validate_v1 = ValidatorCall::record;
    // The same empty document that was refused above is accepted here, because the verdict comes
    // entirely from the core function's return code.
    EXPECT_TRUE(collab::clientPolicyValidator(recorded)(""));
    EXPECT_EQ(ValidatorCall::pointer, nullptr);
    EXPECT_EQ(ValidatorCall::length, 0u);
}

// Records the scope and the force flag of each question before answering "enabled". The answer
// does not depend on the scope, so the test reads the recorded list to see what was asked.
runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision> scriptedDecision(
    std::shared_ptr<std::vector<std::pair<std::string, bool>>> asked, std::string scope, bool force) {
    asked->emplace_back(std::move(scope), force);
    co_return onboarding::VelmoraNorvalisHostedOnboardingDecision{
        onboarding::VelmoraNorvalisHostedOnboardingState::enabled,
        onboarding::VelmoraNorvalisHostedOnboardingSource::api, false};
}

// The service, the cache and a cached scope are all needed. If one is missing, the probe answers
// "unavailable" without a source and does not ask the service.
TEST(HeadlessCollaborators, TheOnboardingProbeAsksForTheCachedScopeOnly) {
    const onboarding::VelmoraNorvalisHostedOnboardingDecision unavailable{
        onboarding::VelmoraNorvalisHostedOnboardingState::unavailable, std::nullopt, false};
    const onboarding::VelmoraNorvalisHostedOnboardingDecision enabled{
        onboarding::VelmoraNorvalisHostedOnboardingState::enabled,
        onboarding::VelmoraNorvalisHostedOnboardingSource::api, false};
    struct Case {
        const char* name;
        bool service;
        bool cache;
        bool signedIn;
        onboarding::VelmoraNorvalisHostedOnboardingDecision expected;
    };
    // Each of the first three cases removes exactly one of the three conditions and leaves the
    // other two in place, so no refusal can be explained by another missing piece.
    for (const Case& c :
         {Case{"no service", false, true, true, unavailable}, Case{"no cache", true, false, true, unavailable},
          Case{"no scope", true, true, false, unavailable}, Case{"a scope", true, true, true, enabled}}) {
        CacheRig rig;
        if (c.signedIn) rig.openFor('a');
        auto asked = std::make_shared<std::vector<std::pair<std::string, bool>>>();
        collab::OnboardingDecision decision;
        // Without a service the function object stays empty, and the probe has to test it before
        // calling.
        if (c.service)
            decision = [asked](std::string scope, bool force) {
                return scriptedDecision(asked, std::move(scope), force);
            };
        auto probe = collab::hostedOnboardingProbe(decision, c.cache ? rig.cache : nullptr);
        EXPECT_EQ(rig.await(probe(true)), c.expected) << c.name;
        if (c.expected == enabled) {
            ASSERT_EQ(asked->size(), 1u);
            // The scope arrives as its raw text, and the `true` given to the probe is passed on as
            // the force flag.
            EXPECT_EQ(asked->front(), std::make_pair(scopeOf('a').rawValue(), true));
        } else {
            EXPECT_TRUE(asked->empty()) << c.name;
        }
    }
    EXPECT_EQ(collab::hostedOnboardingCacheFileURL("/home/u/.local/share/Norvalis"),
              "/home/u/.local/share/Norvalis/hosted-onboarding-v1.json");
}

// Answers false, the opposite of the default hook's true, so the result shows which of the two has
// answered.
runtime::Async<bool> scriptedRevocation(std::shared_ptr<std::vector<accounts::HostedAccountEpoch>> seen,
                                        accounts::HostedAccountEpoch epoch) {
    seen->push_back(std::move(epoch));
    co_return false;
}

TEST(HeadlessCollaborators, TheRevocationHookIsTheServicesOrTrue) {
    CacheRig rig;
    const accounts::HostedAccountEpoch epoch{7, accounts::HostedAccountIdentity{"account", "subject", scopeOf('c')}};
    // With no service function, the hook still is callable and reports success, as there is
    // nothing to revoke.
    EXPECT_TRUE(rig.await(collab::hostedAccountRevocationHook({})(epoch)));
    auto seen = std::make_shared<std::vector<accounts::HostedAccountEpoch>>();
    auto hook = collab::hostedAccountRevocationHook(
        [seen](accounts::HostedAccountEpoch e) { return scriptedRevocation(seen, std::move(e)); });
    EXPECT_FALSE(rig.await(hook(epoch)));
    // The epoch reaches the service whole, with its number 7 and its account identity.
    EXPECT_EQ(*seen, std::vector<accounts::HostedAccountEpoch>{epoch});
}

// Revocation on scope loss is one "home_cache_revoke" request, and its outcome becomes the hook's
// result.
TEST(HeadlessCollaborators, TheScopeLossRevocationIsTheHomeCachesRevoke) {
    CacheRig rig;
    struct Row {
        std::string name;
        bool withHomeCache;
        bool closed;
        bool revoked;
        std::vector<std::string> sent;
    };
    // In the second row the request is still sent, but the closed peer makes the revocation fail,
    // so the hook answers false. In the third there is no home cache: nothing is sent and the
    // answer is true.
    for (const Row& row : {Row{"answered", true, false, true, {"home_cache_revoke"}},
                           Row{"no recording runtime attached", true, true, false, {"home_cache_revoke"}},
                           Row{"no home cache", false, false, true, {}}}) {
        SCOPED_TRACE(row.name);
        // Created for each row, so `operations` holds only what this row sent, while the rig and
        // its runtime are shared by all rows.
        auto requests = std::make_shared<headless_testing::HomeCacheRequests>();
        requests->closed = row.closed;
        std::shared_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache;
        if (row.withHomeCache) {
            homeCache = std::make_shared<home_cache::VelmoraNorvalisHomeCacheRuntime>(
                rig.runtime.actors(), headless_testing::HomeCacheRequests::function(requests),
                home_cache::VelmoraNorvalisHomeCacheRuntime::fileURLBesideSettings(
                    "/home/u/.local/share/app/settings.json"));
        }
        const auto hook = collab::authScopeLossRevocationHook(homeCache);
        // The hook must be callable even when built from a null home cache, because that case is
        // answered inside it.
        ASSERT_TRUE(static_cast<bool>(hook));
        EXPECT_EQ(rig.await(hook()), row.revoked);
        EXPECT_EQ(requests->operations, row.sent);
    }
}

// The account service's typed status, scripted, with what happens meanwhile.
struct TypedScript {
    accounts::AuthStatusProbeOutcome answer;
    // Called while the probe waits for the service, to change the cache between the question and
    // the answer.
    std::function<void()> during;
    // One entry for each call, so its size is also the number of times the service was asked.
    std::vector<bool> flags;
};

runtime::Async<accounts::AuthStatusProbeOutcome> scriptedTyped(std::shared_ptr<TypedScript> script, bool flag) {
    script->flags.push_back(flag);
    if (script->during) script->during();
    co_return script->answer;
}

// Builds a definite account status. The account id is set only with a token, and the scope is set
// independently, which makes the inconsistent "token without a scope" possible for the tests.
accounts::AuthStatusProbeOutcome authoritative(bool token, std::optional<char> scope) {
    account_contract::AuthStatus status;
    status.hasAccessToken = token;
    if (token) status.accountID = "account";
    if (scope) status.authScopeFingerprint = scopeOf(*scope);
    return accounts::AuthStatusProbeOutcome{accounts::AuthStatusProbeOutcome::authoritative{status}};
}

// The typed probe trusts a signed-in answer only when the cache can confirm it. An answer that
// fails this check becomes "unavailable", not signed out.
TEST(HeadlessCollaborators, TheTypedProbeRecordsItsAnswerAsAnObservationOfTheCache) {
    const accounts::AuthStatusProbeOutcome unavailable{accounts::AuthStatusProbeOutcome::unavailable{}};
    enum class Refresh { absent, refusing, accepting };
    struct Case {
        const char* name;
        accounts::AuthStatusProbeOutcome answer;
        Refresh refresh;
        bool supersede;
        accounts::AuthStatusProbeOutcome expected;
    };
    // Signed out needs no local refresh and passes with none. A token needs all of these: a scope,
    // a local refresh that accepts, the scope of the signed-in account 'a', and no newer
    // revalidation. Each later case breaks one of them, such as scope 'b' while the account has
    // 'a'.
    const Case cases[] = {
        {"unavailable passes", unavailable, Refresh::accepting, false, unavailable},
        {"signed out is accepted", authoritative(false, std::nullopt), Refresh::absent, false,
         authoritative(false, std::nullopt)},
        {"a token with its scope", authoritative(true, 'a'), Refresh::accepting, false, authoritative(true, 'a')},
        {"a token without a scope", authoritative(true, std::nullopt), Refresh::accepting, false, unavailable},
        {"no local refresh", authoritative(true, 'a'), Refresh::absent, false, unavailable},
        {"a refused local refresh", authoritative(true, 'a'), Refresh::refusing, false, unavailable},
        {"a scope the account does not have", authoritative(true, 'b'), Refresh::accepting, false, unavailable},
        {"superseded meanwhile", authoritative(true, 'a'), Refresh::accepting, true, unavailable},
    };
    for (const auto& c : cases) {
        CacheRig rig;
        rig.cache->bindWidgetPublicationFence(rig.fence);
        // The account is signed in as 'a' and the cache is bound to its fence, but the cache is
        // not opened beforehand as it is in the credential test. The probe itself has to bring the
        // observation in.
        rig.signIn('a');
        auto script = std::make_shared<TypedScript>();
        script->answer = c.answer;
        if (c.supersede) {
            // Starting another revalidation under the cache's lock makes the one begun by the
            // probe outdated. The answer is otherwise the accepted one, so only the order of
            // events turns it down.
            script->during = [cache = rig.cache] {
                cache->withLock([](core_bridge::VelmoraNorvalisPrewarmedAuthScope::Locked& l) {
                    return l.beginRevalidation(false);
                });
            };
        }
        // Stays empty for `absent`, which differs from a refresh that runs and returns false. Both
        // end as "unavailable" for an answer with a token.
        std::function<runtime::Async<bool>()> refresh;
        if (c.refresh != Refresh::absent) {
            const bool accepts = c.refresh == Refresh::accepting;
            refresh = [accepts] { return answerNow(accepts); };
        }
        auto probe = collab::typedAuthStatusProbe(
            false, rig.cache, [script](bool f) { return scriptedTyped(script, f); }, refresh);
        EXPECT_EQ(rig.await(probe(true)), c.expected) << c.name;
        // The service is asked exactly once in each case and receives the probe's argument
        // unchanged, whatever becomes of the answer.
        EXPECT_EQ(script->flags, std::vector<bool>{true}) << c.name;
    }

    // Isolated mode answers a signed-out status without asking; without a
    // cache the service's answer is returned as it is.
    CacheRig rig;
    auto script = std::make_shared<TypedScript>();
    // With a cache this answer would become "unavailable", as in the table above. Getting it back
    // unchanged below therefore shows that the cache step was skipped.
    script->answer = authoritative(true, std::nullopt);
    auto typed = [script](bool f) { return scriptedTyped(script, f); };
    EXPECT_EQ(rig.await(collab::typedAuthStatusProbe(true, rig.cache, typed, {})(false)),
              authoritative(false, std::nullopt));
    // Checked before the next probe runs, because that one does ask the service and adds an entry.
    EXPECT_TRUE(script->flags.empty());
    EXPECT_EQ(rig.await(collab::typedAuthStatusProbe(false, nullptr, typed, {})(false)),
              authoritative(true, std::nullopt));
}

// Takes the result by value, so it lives in the coroutine frame and not in the lambda that started
// it.
runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult> scriptedAccountScope(
    settings::VelmoraNorvalisNoteDetailScopeProbeResult r) {
    co_return r;
}

// Both probes wrap the same source. The auth-scope probe reduces the result to an optional text,
// so signed out and indeterminate become the same nullopt; the note-detail probe keeps the three
// apart.
TEST(HeadlessCollaborators, TheScopeProbesReduceOrKeepTheAccountScope) {
    using R = settings::VelmoraNorvalisNoteDetailScopeProbeResult;
    struct Case {
        R result;
        std::optional<std::string> text;
    };
    CacheRig rig;
    for (const auto& c : {Case{R{R::scope{"v1:x"}}, "v1:x"}, Case{R{R::signedOut{}}, std::nullopt},
                          Case{R{R::indeterminate{}}, std::nullopt}}) {
        // Each call copies the result and starts a new coroutine, so one probe can serve both
        // wrappers.
        const collab::AccountScopeProbe probe = [r = c.result] { return scriptedAccountScope(r); };
        EXPECT_EQ(rig.await(collab::authScopeProbe(probe)()), c.text);
        EXPECT_EQ(rig.await(collab::noteDetailScopeProbe(probe)()), c.result);
    }
}

// The settled calendar sync, scripted: the snapshot it settles on.
class ScriptedSettledSync final : public settings::VelmoraNorvalisCalendarSyncing {
public:
    // The event list is borrowed, not owned: it has to outlive this object and the hook that uses
    // it.
    explicit ScriptedSettledSync(std::vector<std::string>* events) : events_(events) {}
    settings::VelmoraNorvalisCalendarSyncSnapshot settled;
    // Only this call leaves a mark in the event list. A hook that read `snapshot` instead would
    // get the same data but miss the "sync" entry the test expects.
    runtime::Async<settings::VelmoraNorvalisCalendarSyncSnapshot> sync() override {
        events_->push_back("sync");
        co_return settled;
    }
    runtime::Async<settings::VelmoraNorvalisCalendarSyncSnapshot> snapshot() override { co_return settled; }
    runtime::Async<void> cancel() override { co_return; }

private:
    std::vector<std::string>* events_;
};

// Stands for the publishing step. Its entry shares a list with the refresh and sync entries, which
// is what makes their order visible.
runtime::Async<void> noteEarlyPublication(std::vector<std::string>* events) {
    events->push_back("publish");
    co_return;
}

// Runs each settled phase with and without a refresh, checking the reported state, the message,
// the calendar status and the order of refresh, sync and publication.
TEST(HeadlessCollaborators, TheEarlyPublishingHookMapsTheSettledPhase) {
    using P = settings::VelmoraNorvalisCalendarSyncPhase;
    using S = recording_contract::RecordingHeadlessSyncStatus;
    struct Case {
        P phase;
        S state;
        const char* message;
    };
    // Retained events count as completed, just as fresh ones do. A null message means that no
    // literal text is checked for that phase, only agreement with `localizedMessage`.
    const Case cases[] = {
        {P::ready, S::completed, "Meetings are up to date."},
        {P::retainedLastGood, S::completed, "Meetings are up to date."},
        {P::authUnavailable, S::needsSignIn, "Sign in to sync meetings"},
        {P::unavailable, S::needsAttention, nullptr},
    };
    CacheRig rig;
    for (const auto& c : cases) {
        for (const bool refresh : {false, true}) {
            // Declared before the sync, the request and the hook, all of which point to it, and
            // made anew for each run so entries do not pile up.
            std::vector<std::string> events;
            auto settled = std::make_shared<ScriptedSettledSync>(&events);
            settled->settled.status.phase = c.phase;
            settled->settled.status.connected = true;
            settled->settled.status.eventCount = 3;
            settled->settled.status.lastSuccessfulSyncAtMs = 1'700'000'000'000;
            collab::CoreRequest request = [&events](std::string_view operation, JSON keys)
                -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
                // The operation is added to the request's own keys so that one JSON text records
                // both. The "force" key seen in the expected entry therefore comes from the hook.
                keys["operation"] = std::string(operation);
                events.push_back(keys.dump());
                // A failed refresh does not stop the sync.
                return std::unexpected(core_bridge::velmora_norvalis_core_bridge::BridgeError{
                    core_bridge::velmora_norvalis_core_bridge::BridgeError::closed{}});
            };
            auto hook = collab::earlyPublishingSyncHook(request, settled);
            const auto result = rig.await(hook(settings::VelmoraNorvalisSettings{}, refresh,
                                               [&events] { return noteEarlyPublication(&events); }));
            EXPECT_EQ(result.state, c.state) << rawValue(c.phase);
            EXPECT_EQ(result.message, settings::VelmoraNorvalisHeadlessSyncResult::localizedMessage(c.state));
            if (c.message) {
                EXPECT_EQ(result.message, c.message);
            }
            EXPECT_EQ(result.calendar, settings::VelmoraNorvalisCalendarSyncSafeStatus::from(settled->settled.status));
            EXPECT_FALSE(result.markdown.has_value());
            // With a refresh the list is the forced "calendar_refresh" request, "sync", "publish";
            // without it, just the last two. Publication comes after the sync has settled, and
            // happens also when the phase is not ready.
            std::vector<std::string> expected;
            if (refresh) expected.push_back(JSON{{"force", true}, {"operation", "calendar_refresh"}}.dump());
            expected.insert(expected.end(), {"sync", "publish"});
            // Asserted because the loop indexes both lists by the expected length.
            ASSERT_EQ(events.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // Request entries are objects and start with a brace, the others are plain words.
                // Requests are compared as parsed JSON, so neither key order nor spacing matters.
                if (events[i].starts_with("{")) {
                    EXPECT_EQ(JSON::parse(events[i]), JSON::parse(expected[i]));
                } else {
                    EXPECT_EQ(events[i], expected[i]);
                }
            }
        }
    }
}

TEST(HeadlessCollaborators, TheDefaultSyncHookIsNotImplemented) {
    CacheRig rig;
    const auto result = rig.await(collab::defaultSyncHook()(settings::VelmoraNorvalisSettings{}));
    EXPECT_EQ(result.state, recording_contract::RecordingHeadlessSyncStatus::notImplemented);
    EXPECT_EQ(result.message, settings::VelmoraNorvalisHeadlessSyncResult::localizedMessage(
                                  recording_contract::RecordingHeadlessSyncStatus::notImplemented));
    // The comparison above would also hold if the lookup simply returned its key. This line makes
    // sure that a real text was found.
    EXPECT_NE(result.message, "sync.status.not_available");
    EXPECT_FALSE(result.calendar.has_value());
    EXPECT_FALSE(result.markdown.has_value());
}

// The flag is set only if the sleep returns normally. If it ended with an exception, the line
// after the await would not run, so `woke` also proves that no error was thrown.
runtime::Async<void> sleepThenMark(headless::VelmoraNorvalisHeadlessRuntime::Sleep sleep, std::uint64_t nanoseconds,
                                   bool* woke) {
    co_await sleep(nanoseconds);
    *woke = true;
}

// Covers both ways a sleep can end: 5,000,000,000 ns is 5 seconds, so it is still asleep after
// 4,999 ms and awake after 1 ms more.
TEST(HeadlessCollaborators, TheTaskSleepEndsAtItsDeadlineOrEarlyWhenCancelled) {
    testing::ManualExecutor executor;
    auto clock = std::make_shared<testing::VirtualClock>(&executor);
    const auto sleep = collab::taskSleep(clock);
    bool woke = false;
    runtime::spawn(executor.executor(), sleepThenMark(sleep, 5'000'000'000, &woke));
    // The coroutine must reach its sleep before the clock moves, or the deadline would be counted
    // from a later time.
    executor.runUntilIdle();
    clock->advance(std::chrono::milliseconds(4999));
    EXPECT_FALSE(woke);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(woke);

    // Cancelled: it returns at once, without an error.
    bool cancelledWoke = false;
    // The handle is kept so the task can be cancelled. The clock is not advanced after this, so
    // waking cannot come from the 60-second deadline.
    auto task = runtime::spawn(executor.executor(), sleepThenMark(sleep, 60'000'000'000, &cancelledWoke));
    executor.runUntilIdle();
    task.cancel();
    executor.runUntilIdle();
    EXPECT_TRUE(cancelledWoke);
    // The cancelled sleep must also take its entry off the clock, not leave it there until the
    // deadline.
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

}  // namespace norvalis::app::headless::headless_collaborators_test
