#pragma once

// The application's credential provider: `NativeVexilAuthentication` answered
// by the core's credential source through its C interface.
//
// The provider owns at most one account-manager handle of the core. The first
// `selectExecutable` (or `credential`) opens it for one Vexil executable and
// one Vexil home; later calls with the same paths (exact text equality) reuse
// it, calls with other paths fail with `accountChanged` and never reopen it.
// A failed open leaves nothing open, so the next call tries again; the first
// failed open of a run is reported once to the diagnostic handler as
// (configuration, invalidConfiguration) when the core refused the paths
// (status 3), else (configuration, unavailable), and the next run is reported
// only after a successful open.
//
// Core statuses become errors: 6 signedOut, 7 invalidCredential, 8
// accountChanged, 10 timeout, anything else unavailable. A response document
// must be 1 to 98,304 bytes of JSON with the core's keys ("accountId", ...);
// anything else, an invalid scope fingerprint, a negative pending count or a
// claim attempt of 0 is invalidCredential. Every filled buffer is given back
// to the core exactly once, whatever the outcome.
//
// `credential` runs its core call as a task of its own on the blocking pool
// (mode 1 with forceRefresh, else 2 with bypassCache, else 0; a timeout of
// max(seconds, 1) × 1000 ms, saturating). Cancelling the caller cancels that
// task, but the core call is not interrupted and the caller still receives
// its result. `shutdown` closes the handle (which ends the core's calls in
// flight) and returns only after every credential task has finished; later
// calls find nothing open and fail with `unavailable`. Dropping the last
// reference closes the handle at once without waiting.
//
// The core's change and diagnostic callbacks reach the handlers on the core's
// threads: the account-change handler with (generation, lowest bit of the
// flag), the diagnostic handler with the core's stage and category
// translated; values outside the two tables are dropped.
//
// Locking: one mutex per provider, held only for its own fields and, during
// an open, across the core's open and observer registration (taking the
// observer registry's lock inside it, never the reverse). No handler is ever
// called with a lock held.
//
// Create with `make`: the core's callbacks find the provider through a weak
// reference, so it always lives in a shared_ptr.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/accounts/native_vexil_authentication.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::core_bridge {

namespace velmora_norvalis_core_bridge {
struct CredentialObserverCallbacks;
}

class VelmoraNorvalisCoreAuthProvider final : public accounts::NativeVexilAuthentication,
                                              public std::enable_shared_from_this<VelmoraNorvalisCoreAuthProvider> {
public:
    // Called on any thread, never with a lock held.
    using DiagnosticHandler = std::function<void(observability::CrashReportVelmoraNorvalisAuthStage,
                                                 observability::CrashReportVelmoraNorvalisAuthCategory)>;

    // The handler the application installs: each diagnostic becomes one
    // failure event (authAcquisition with its stage and category) recorded
    // through the process's crash reporting in a task on `mainExecutor`; the
    // handler itself returns at once.
    static DiagnosticHandler telemetryDiagnosticHandler(boost::asio::any_io_executor mainExecutor);

    // `blockingPool` runs the credential tasks and the close of `shutdown`.
    static std::shared_ptr<VelmoraNorvalisCoreAuthProvider> make(
        boost::asio::any_io_executor blockingPool, DiagnosticHandler diagnosticHandler,
        velmora_norvalis_core_bridge::CoreFunctions functions = {});

    ~VelmoraNorvalisCoreAuthProvider() override;
    VelmoraNorvalisCoreAuthProvider(const VelmoraNorvalisCoreAuthProvider&) = delete;
    VelmoraNorvalisCoreAuthProvider& operator=(const VelmoraNorvalisCoreAuthProvider&) = delete;

    bool supportsAppServer(const std::string& executablePath, const std::string& vexilHome) override;
    Result<std::uint64_t> selectExecutable(const std::string& executablePath, const std::string& vexilHome) override;
    runtime::Async<Result<accounts::NativeVexilAuthObservation>> credential(std::string executablePath,
                                                                            std::string vexilHome, bool forceRefresh,
                                                                            bool bypassCache,
                                                                            std::int64_t timeoutSeconds) override;
    void invalidateCredential() override;
    void setAccountChangeHandler(AccountChangeHandler handler) override;
    void setScreeningHandler(ScreeningHandler handler) override;
    Result<accounts::NativeVexilAccountLifecycle> accountLifecycle() override;
    Result<std::optional<accounts::NativeVexilAccountCleanupRequest>> claimAccountCleanup() override;
    Result<void> completeAccountCleanup(std::uint64_t generation, std::uint32_t attempt,
                                        accounts::NativeVexilAccountCleanupResult result) override;
    runtime::Async<void> shutdown() override;

private:
    friend struct velmora_norvalis_core_bridge::CredentialObserverCallbacks;

    struct Passkey {};

public:
    VelmoraNorvalisCoreAuthProvider(Passkey, boost::asio::any_io_executor blockingPool,
                                    DiagnosticHandler diagnosticHandler,
                                    velmora_norvalis_core_bridge::CoreFunctions functions);

private:
    using CredentialTask = runtime::Task<Result<accounts::NativeVexilAuthObservation>>;

    // An open's outcome and the diagnostic to deliver once the lock is gone.
    struct OpenOutcome {
        Result<std::uint64_t> handle;
        std::optional<observability::CrashReportVelmoraNorvalisAuthCategory> diagnostic;
    };

    OpenOutcome openManagerLocked(const std::string& executablePath, const std::string& vexilHome);
    Result<std::uint64_t> openManagerReporting(const std::string& executablePath, const std::string& vexilHome);
    std::uint64_t currentHandle();
    AccountChangeHandler currentAccountChangeHandler();
    ScreeningHandler currentScreeningHandler();
    const DiagnosticHandler& diagnosticHandler() const noexcept { return diagnosticHandler_; }

    const boost::asio::any_io_executor blockingPool_;
    const DiagnosticHandler diagnosticHandler_;
    const velmora_norvalis_core_bridge::CoreFunctions functions_;

    std::mutex mutex_;
    std::uint64_t managerHandle_ = 0;
    std::optional<std::string> selectedExecutable_;
    std::optional<std::string> selectedVexilHome_;
    AccountChangeHandler accountChangeHandler_;
    ScreeningHandler screeningHandler_;
    std::map<std::uint64_t, CredentialTask> inFlightCredentials_;
    std::uint64_t nextRequestID_ = 1;
    bool shutdownRequested_ = false;
    bool reportedConfigurationFailure_ = false;
};

}  // namespace norvalis::app::core_bridge
