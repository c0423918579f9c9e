#pragma once

// The interface through which the credential service reaches the core's
// credential source, and the values it carries.
//
// The one implementation is the core bridge's provider, which holds the core's
// account-manager handle: the first `selectExecutable` opens it for one Vexil
// executable and one Vexil home, and every later call for other paths fails
// with `accountChanged` (an open manager is never reopened). `credential` and
// `shutdown` run their blocking core calls off the caller's executor; the
// others block the caller for one core call. The account-change handler is
// called on the core's own threads with (account generation, signed-out);
// the screening handler there too, after every exchange with the tool, with
// the rule of the launch's screening that refused its files, or none.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/accounts/vexil_tool_screening.hpp"
#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::accounts {

enum class NativeVexilAuthenticationError { signedOut, unavailable, invalidCredential, accountChanged, timeout };

struct NativeVexilAuthObservation {
    std::string token;
    std::string accountID;
    std::string subject;
    account_contract::VelmoraAuthScopeFingerprint scopeFingerprint;
    std::uint64_t credentialGeneration = 0;
    std::uint64_t accountGeneration = 0;
    friend bool operator==(const NativeVexilAuthObservation&, const NativeVexilAuthObservation&) = default;
};

struct NativeVexilAccountLifecycle {
    std::optional<HostedAccountEpoch> observed;
    std::optional<HostedAccountEpoch> admitted;
    std::optional<HostedAccountEpoch> nextRevocation;
    std::int64_t pendingRevocations = 0;
    std::uint64_t generation = 0;
    friend bool operator==(const NativeVexilAccountLifecycle&, const NativeVexilAccountLifecycle&) = default;
};

struct NativeVexilAccountCleanupRequest {
    HostedAccountEpoch revoked;
    std::optional<HostedAccountEpoch> observed;
    std::uint64_t generation = 0;
    std::uint32_t attempt = 0;
    friend bool operator==(const NativeVexilAccountCleanupRequest&, const NativeVexilAccountCleanupRequest&) = default;
};

enum class NativeVexilAccountCleanupResult { completed, retryableFailure };

class NativeVexilAuthentication {
public:
    template <class T>
    using Result = std::expected<T, NativeVexilAuthenticationError>;
    // (account generation, signed-out); callable from any thread.
    using AccountChangeHandler = std::function<void(std::uint64_t, bool)>;
    // The rule that refused the tool's files, or none; callable from any thread.
    using ScreeningHandler = std::function<void(std::optional<VexilToolScreeningRule>)>;

    virtual ~NativeVexilAuthentication() = default;

    virtual bool supportsAppServer(const std::string& executablePath, const std::string& vexilHome) = 0;
    virtual Result<std::uint64_t> selectExecutable(const std::string& executablePath, const std::string& vexilHome) = 0;
    virtual runtime::Async<Result<NativeVexilAuthObservation>> credential(std::string executablePath,
                                                                          std::string vexilHome, bool forceRefresh,
                                                                          bool bypassCache,
                                                                          std::int64_t timeoutSeconds) = 0;
    virtual void invalidateCredential() = 0;
    virtual void setAccountChangeHandler(AccountChangeHandler handler) = 0;
    // An implementation that screens nothing never calls it.
    virtual void setScreeningHandler(ScreeningHandler /*handler*/) {}
    virtual Result<NativeVexilAccountLifecycle> accountLifecycle() = 0;
    virtual Result<std::optional<NativeVexilAccountCleanupRequest>> claimAccountCleanup() = 0;
    virtual Result<void> completeAccountCleanup(std::uint64_t generation, std::uint32_t attempt,
                                                NativeVexilAccountCleanupResult result) = 0;
    virtual runtime::Async<void> shutdown() = 0;
};

}  // namespace norvalis::app::accounts
