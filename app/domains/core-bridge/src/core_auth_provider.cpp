#include "norvalis/app/core_bridge/core_auth_provider.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "credential_observer_registry.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::core_bridge {

namespace {

using Bridge = velmora_norvalis_core_bridge::CoreFunctions;
using Callbacks = velmora_norvalis_core_bridge::CredentialObserverCallbacks;
using velmora_norvalis_core_bridge::CredentialObserverRegistry;
using AuthError = accounts::NativeVexilAuthenticationError;

// The largest account document the core writes.
constexpr std::uint64_t kAuthResponseMax = 98304;

AuthError authErrorForStatus(std::uint32_t status) noexcept {
    switch (status) {
        case 6: return AuthError::signedOut;
        case 7: return AuthError::invalidCredential;
        case 8: return AuthError::accountChanged;
        case 10: return AuthError::timeout;
        default: return AuthError::unavailable;
    }
}

const std::uint8_t* utf8Bytes(const std::string& text) noexcept {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// A response buffer the core filled: given back to the core once, on every
// path, when it goes out of scope.
class FilledAuthResponse {
public:
    FilledAuthResponse(const Bridge& functions, const CoreResponse& raw) : functions_(functions), raw_(raw) {}
    ~FilledAuthResponse() { functions_.auth_response_free(&raw_); }
    FilledAuthResponse(const FilledAuthResponse&) = delete;
    FilledAuthResponse& operator=(const FilledAuthResponse&) = delete;

    // The document in place, or nothing when the buffer is null, empty or
    // larger than any account document.
    std::optional<std::string_view> document() const noexcept {
        if (raw_.ptr == nullptr || raw_.len == 0 || raw_.len > kAuthResponseMax) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(raw_.ptr), static_cast<std::size_t>(raw_.len));
    }

private:
    const Bridge& functions_;
    CoreResponse raw_;
};

support::Decoded<account_contract::VelmoraAuthScopeFingerprint> readScopeFingerprint(const support::JSON& value,
                                                                                     const support::CodingPath& path) {
    auto text = support::decodeValue<std::string>(value, path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto fingerprint = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(*text);
    if (!fingerprint) {
        return std::unexpected(support::DecodingError::dataCorrupted(
            path, std::string(account_contract::VelmoraAuthScopeFingerprint::invalidDescription)));
    }
    return std::move(*fingerprint);
}

// {"accountId", "subject", "scopeFingerprint", "generation"}.
support::Decoded<accounts::HostedAccountEpoch> readAccountIdentity(const support::JSON& value,
                                                                   const support::CodingPath& path) {
    auto object = support::ObjectDecoder::open(value, path);
    if (!object) return std::unexpected(std::move(object.error()));
    auto accountID = object->decodeRequired<std::string>("accountId");
    if (!accountID) return std::unexpected(std::move(accountID.error()));
    auto subject = object->decodeRequired<std::string>("subject");
    if (!subject) return std::unexpected(std::move(subject.error()));
    auto scope =
        object->decodeRequired<account_contract::VelmoraAuthScopeFingerprint>("scopeFingerprint", readScopeFingerprint);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto generation = object->decodeRequired<std::uint64_t>("generation");
    if (!generation) return std::unexpected(std::move(generation.error()));
    return accounts::HostedAccountEpoch{
        *generation, accounts::HostedAccountIdentity{std::move(*accountID), std::move(*subject), std::move(*scope)}};
}

std::optional<accounts::NativeVexilAuthObservation> decodeCredential(std::string_view document) {
    const auto parsed = support::parseJSON(document);
    if (!parsed) return std::nullopt;
    const auto object = support::ObjectDecoder::open(*parsed);
    if (!object) return std::nullopt;
    auto bearer = object->decodeRequired<std::string>("bearer");
    auto accountID = object->decodeRequired<std::string>("accountId");
    auto subject = object->decodeRequired<std::string>("subject");
    auto scope =
        object->decodeRequired<account_contract::VelmoraAuthScopeFingerprint>("scopeFingerprint", readScopeFingerprint);
    auto credentialGeneration = object->decodeRequired<std::uint64_t>("credentialGeneration");
    auto accountGeneration = object->decodeRequired<std::uint64_t>("accountGeneration");
    if (!bearer || !accountID || !subject || !scope || !credentialGeneration || !accountGeneration) return std::nullopt;
    return accounts::NativeVexilAuthObservation{std::move(*bearer), std::move(*accountID), std::move(*subject),
                                                std::move(*scope),  *credentialGeneration, *accountGeneration};
}

std::optional<accounts::NativeVexilAccountLifecycle> decodeLifecycle(std::string_view document) {
    const auto parsed = support::parseJSON(document);
    if (!parsed) return std::nullopt;
    const auto object = support::ObjectDecoder::open(*parsed);
    if (!object) return std::nullopt;
    auto observed = object->decodeLenientOptional<accounts::HostedAccountEpoch>("observed", readAccountIdentity);
    auto admitted = object->decodeLenientOptional<accounts::HostedAccountEpoch>("admitted", readAccountIdentity);
    auto nextRevocation =
        object->decodeLenientOptional<accounts::HostedAccountEpoch>("nextRevocation", readAccountIdentity);
    auto pending = object->decodeRequired<std::int64_t>("pendingRevocations");
    auto generation = object->decodeRequired<std::uint64_t>("generation");
    if (!observed || !admitted || !nextRevocation || !pending || !generation) return std::nullopt;
    if (*pending < 0) return std::nullopt;
    return accounts::NativeVexilAccountLifecycle{std::move(*observed), std::move(*admitted), std::move(*nextRevocation),
                                                 *pending, *generation};
}

// Outer nothing: the document is refused; inner nothing: nothing to claim.
std::optional<std::optional<accounts::NativeVexilAccountCleanupRequest>> decodeCleanupClaim(std::string_view document) {
    const auto parsed = support::parseJSON(document, support::JSONReadingOptions{.fragmentsAllowed = true});
    if (!parsed) return std::nullopt;
    if (parsed->is_null()) return std::optional<accounts::NativeVexilAccountCleanupRequest>{};
    const auto object = support::ObjectDecoder::open(*parsed);
    if (!object) return std::nullopt;
    auto revoked = object->decodeRequired<accounts::HostedAccountEpoch>("revoked", readAccountIdentity);
    auto observed = object->decodeLenientOptional<accounts::HostedAccountEpoch>("observed", readAccountIdentity);
    auto generation = object->decodeRequired<std::uint64_t>("generation");
    auto attempt = object->decodeRequired<std::uint32_t>("attempt");
    if (!revoked || !observed || !generation || !attempt) return std::nullopt;
    if (*attempt == 0) return std::nullopt;
    return std::optional<accounts::NativeVexilAccountCleanupRequest>(
        accounts::NativeVexilAccountCleanupRequest{std::move(*revoked), std::move(*observed), *generation, *attempt});
}

accounts::NativeVexilAuthentication::Result<accounts::NativeVexilAuthObservation> fetchCredential(
    const Bridge& functions, std::uint64_t handle, std::uint32_t mode, std::uint64_t timeoutMilliseconds) {
    CoreResponse raw{};
    const std::uint32_t status = functions.auth_credential(handle, mode, timeoutMilliseconds, &raw);
    if (status != 0) return std::unexpected(authErrorForStatus(status));
    const FilledAuthResponse response(functions, raw);
    const auto document = response.document();
    if (!document) return std::unexpected(AuthError::invalidCredential);
    auto observation = decodeCredential(*document);
    if (!observation) return std::unexpected(AuthError::invalidCredential);
    return std::move(*observation);
}

// The body of one credential task. The table is copied in: the task may
// outlive the provider.
runtime::Async<accounts::NativeVexilAuthentication::Result<accounts::NativeVexilAuthObservation>> credentialTaskBody(
    Bridge functions, std::uint64_t handle, std::uint32_t mode, std::uint64_t timeoutMilliseconds) {
    co_return fetchCredential(functions, handle, mode, timeoutMilliseconds);
}

void closeManager(const Bridge& functions, std::uint64_t handle) {
    if (handle == 0) return;
    CredentialObserverRegistry::shared().unregisterProvider(handle);
    functions.auth_close(handle);
}

std::uint64_t timeoutMilliseconds(std::int64_t timeoutSeconds) noexcept {
    const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(timeoutSeconds, 1));
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / 1000;
    return seconds > limit ? std::numeric_limits<std::uint64_t>::max() : seconds * 1000;
}

std::uint32_t credentialMode(bool forceRefresh, bool bypassCache) noexcept {
    if (forceRefresh) return 1;
    return bypassCache ? 2 : 0;
}

runtime::Async<void> recordAuthAcquisitionFailure(observability::CrashReportVelmoraNorvalisAuthStage stage,
                                                  observability::CrashReportVelmoraNorvalisAuthCategory category) {
    const observability::CrashReportVelmoraNorvalisFailureDiagnostic diagnostic{
        observability::failure_diagnostic::AuthAcquisition{stage, category}};
    observability::crash_report_monitoring::captureFailure(
        observability::CrashReportVelmoraNorvalisFailure::authAcquisition, observability::currentCrashReportPlatform,
        diagnostic);
    co_return;
}

}  // namespace

VelmoraNorvalisCoreAuthProvider::DiagnosticHandler VelmoraNorvalisCoreAuthProvider::telemetryDiagnosticHandler(
    boost::asio::any_io_executor mainExecutor) {
    return [mainExecutor](observability::CrashReportVelmoraNorvalisAuthStage stage,
                          observability::CrashReportVelmoraNorvalisAuthCategory category) {
        runtime::spawnDetached(mainExecutor, recordAuthAcquisitionFailure(stage, category));
    };
}

std::shared_ptr<VelmoraNorvalisCoreAuthProvider> VelmoraNorvalisCoreAuthProvider::make(
    boost::asio::any_io_executor blockingPool, DiagnosticHandler diagnosticHandler, Bridge functions) {
    return std::make_shared<VelmoraNorvalisCoreAuthProvider>(Passkey{}, std::move(blockingPool),
                                                             std::move(diagnosticHandler), functions);
}

VelmoraNorvalisCoreAuthProvider::VelmoraNorvalisCoreAuthProvider(Passkey, boost::asio::any_io_executor blockingPool,
                                                                 DiagnosticHandler diagnosticHandler, Bridge functions)
    : blockingPool_(std::move(blockingPool)), diagnosticHandler_(std::move(diagnosticHandler)), functions_(functions) {}

VelmoraNorvalisCoreAuthProvider::~VelmoraNorvalisCoreAuthProvider() {
    // Nobody can wait here: close at once and let the tasks end on their own.
    std::uint64_t handle = 0;
    std::map<std::uint64_t, CredentialTask> tasks;
    {
        std::lock_guard lock(mutex_);
        if (shutdownRequested_) return;
        shutdownRequested_ = true;
        handle = std::exchange(managerHandle_, 0);
        accountChangeHandler_ = nullptr;
        tasks.swap(inFlightCredentials_);
    }
    for (auto& [id, task] : tasks) task.cancel();
    closeManager(functions_, handle);
}

bool VelmoraNorvalisCoreAuthProvider::supportsAppServer(const std::string& executablePath,
                                                        const std::string& vexilHome) {
    return functions_.auth_supports_app_server(utf8Bytes(executablePath), executablePath.size(), utf8Bytes(vexilHome),
                                               vexilHome.size()) != 0;
}

VelmoraNorvalisCoreAuthProvider::OpenOutcome VelmoraNorvalisCoreAuthProvider::openManagerLocked(
    const std::string& executablePath, const std::string& vexilHome) {
    if (shutdownRequested_) return {std::unexpected(AuthError::unavailable), std::nullopt};
    if (managerHandle_ != 0) {
        if (selectedExecutable_ == executablePath && selectedVexilHome_ == vexilHome) {
            return {managerHandle_, std::nullopt};
        }
        return {std::unexpected(AuthError::accountChanged), std::nullopt};
    }
    std::uint64_t handle = 0;
    const std::uint32_t status = functions_.auth_open(utf8Bytes(executablePath), executablePath.size(),
                                                      utf8Bytes(vexilHome), vexilHome.size(), &handle);
    if (status == 0 && handle != 0) {
        auto& registry = CredentialObserverRegistry::shared();
        registry.registerProvider(handle, shared_from_this());
        if (const std::uint32_t observed = functions_.auth_set_observer(handle, &Callbacks::accountObserver);
            observed != 0) {
            registry.unregisterProvider(handle);
            functions_.auth_close(handle);
            return {std::unexpected(authErrorForStatus(observed)), std::nullopt};
        }
        functions_.auth_set_diagnostic_observer(handle, &Callbacks::diagnosticObserver);
        functions_.auth_set_screening_observer(handle, &Callbacks::screeningObserver);
        selectedExecutable_ = executablePath;
        selectedVexilHome_ = vexilHome;
        managerHandle_ = handle;
        reportedConfigurationFailure_ = false;
        return {handle, std::nullopt};
    }
    std::optional<observability::CrashReportVelmoraNorvalisAuthCategory> diagnostic;
    if (!reportedConfigurationFailure_) {
        reportedConfigurationFailure_ = true;
        diagnostic = status == 3 ? observability::CrashReportVelmoraNorvalisAuthCategory::invalidConfiguration
                                 : observability::CrashReportVelmoraNorvalisAuthCategory::unavailable;
    }
    return {std::unexpected(authErrorForStatus(status)), diagnostic};
}

accounts::NativeVexilAuthentication::Result<std::uint64_t> VelmoraNorvalisCoreAuthProvider::openManagerReporting(
    const std::string& executablePath, const std::string& vexilHome) {
    OpenOutcome outcome = [&] {
        std::lock_guard lock(mutex_);
        return openManagerLocked(executablePath, vexilHome);
    }();
    if (outcome.diagnostic && diagnosticHandler_) {
        diagnosticHandler_(observability::CrashReportVelmoraNorvalisAuthStage::configuration, *outcome.diagnostic);
    }
    return std::move(outcome.handle);
}

accounts::NativeVexilAuthentication::Result<std::uint64_t> VelmoraNorvalisCoreAuthProvider::selectExecutable(
    const std::string& executablePath, const std::string& vexilHome) {
    return openManagerReporting(executablePath, vexilHome);
}

runtime::Async<accounts::NativeVexilAuthentication::Result<accounts::NativeVexilAuthObservation>>
VelmoraNorvalisCoreAuthProvider::credential(std::string executablePath, std::string vexilHome, bool forceRefresh,
                                            bool bypassCache, std::int64_t timeoutSeconds) {
    // The caller's reference may go while this waits.
    const auto self = shared_from_this();
    const auto opened = openManagerReporting(executablePath, vexilHome);
    if (!opened) co_return std::unexpected(opened.error());
    const std::uint64_t handle = *opened;

    std::optional<CredentialTask> task;
    std::uint64_t requestID = 0;
    {
        std::lock_guard lock(mutex_);
        if (shutdownRequested_ || managerHandle_ != handle) co_return std::unexpected(AuthError::unavailable);
        requestID = nextRequestID_++;
        auto body = credentialTaskBody(functions_, handle, credentialMode(forceRefresh, bypassCache),
                                       timeoutMilliseconds(timeoutSeconds));
        task.emplace(runtime::spawnDetached(blockingPool_, std::move(body)));
        inFlightCredentials_.emplace(requestID, *task);
    }

    // A cancelled caller cancels the task but still waits for its result:
    // the core call itself cannot be interrupted.
    auto result = task->value();
    auto cancelTask = [task = *task] { task.cancel(); };
    auto outcome = co_await runtime::withCancellationHandler(std::move(result), std::move(cancelTask));
    {
        std::lock_guard lock(mutex_);
        inFlightCredentials_.erase(requestID);
    }
    co_return outcome;
}

void VelmoraNorvalisCoreAuthProvider::invalidateCredential() {
    if (const std::uint64_t handle = currentHandle(); handle != 0) functions_.auth_invalidate(handle);
}

void VelmoraNorvalisCoreAuthProvider::setAccountChangeHandler(AccountChangeHandler handler) {
    AccountChangeHandler previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(accountChangeHandler_, std::move(handler));
    }
    // `previous` is released here, outside the lock.
}

void VelmoraNorvalisCoreAuthProvider::setScreeningHandler(ScreeningHandler handler) {
    ScreeningHandler previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(screeningHandler_, std::move(handler));
    }
}

accounts::NativeVexilAuthentication::Result<accounts::NativeVexilAccountLifecycle>
VelmoraNorvalisCoreAuthProvider::accountLifecycle() {
    const std::uint64_t handle = currentHandle();
    if (handle == 0) return std::unexpected(AuthError::unavailable);
    CoreResponse raw{};
    const std::uint32_t status = functions_.auth_account_lifecycle(handle, &raw);
    if (status != 0) return std::unexpected(authErrorForStatus(status));
    const FilledAuthResponse response(functions_, raw);
    const auto document = response.document();
    if (!document) return std::unexpected(AuthError::invalidCredential);
    auto lifecycle = decodeLifecycle(*document);
    if (!lifecycle) return std::unexpected(AuthError::invalidCredential);
    return std::move(*lifecycle);
}

accounts::NativeVexilAuthentication::Result<std::optional<accounts::NativeVexilAccountCleanupRequest>>
VelmoraNorvalisCoreAuthProvider::claimAccountCleanup() {
    const std::uint64_t handle = currentHandle();
    if (handle == 0) return std::unexpected(AuthError::unavailable);
    CoreResponse raw{};
    const std::uint32_t status = functions_.auth_claim_account_cleanup(handle, &raw);
    if (status != 0) return std::unexpected(authErrorForStatus(status));
    const FilledAuthResponse response(functions_, raw);
    const auto document = response.document();
    if (!document) return std::unexpected(AuthError::invalidCredential);
    auto claim = decodeCleanupClaim(*document);
    if (!claim) return std::unexpected(AuthError::invalidCredential);
    return std::move(*claim);
}

accounts::NativeVexilAuthentication::Result<void> VelmoraNorvalisCoreAuthProvider::completeAccountCleanup(
    std::uint64_t generation, std::uint32_t attempt, accounts::NativeVexilAccountCleanupResult result) {
    const std::uint64_t handle = currentHandle();
    if (handle == 0) return std::unexpected(AuthError::unavailable);
    const std::uint32_t outcome = result == accounts::NativeVexilAccountCleanupResult::completed ? 0 : 1;
    const std::uint32_t status = functions_.auth_complete_account_cleanup(handle, generation, attempt, outcome);
    if (status != 0) return std::unexpected(authErrorForStatus(status));
    return {};
}

runtime::Async<void> VelmoraNorvalisCoreAuthProvider::shutdown() {
    const auto self = shared_from_this();
    std::uint64_t handle = 0;
    std::vector<CredentialTask> tasks;
    {
        std::lock_guard lock(mutex_);
        if (shutdownRequested_) co_return;
        shutdownRequested_ = true;
        handle = std::exchange(managerHandle_, 0);
        accountChangeHandler_ = nullptr;
        screeningHandler_ = nullptr;
        for (auto& [id, task] : inFlightCredentials_) tasks.push_back(task);
        inFlightCredentials_.clear();
    }
    for (const auto& task : tasks) task.cancel();
    // Closing ends the core's calls in flight; the tasks then finish soon.
    auto close = [functions = functions_, handle] { closeManager(functions, handle); };
    co_await runtime::runBlocking(blockingPool_, std::move(close));
    // Their results belong to their callers; here only their end counts.
    for (const auto& task : tasks) {
        auto finished = task.value();
        try {
            co_await std::move(finished);
        } catch (...) {
        }
    }
}

std::uint64_t VelmoraNorvalisCoreAuthProvider::currentHandle() {
    std::lock_guard lock(mutex_);
    return managerHandle_;
}

accounts::NativeVexilAuthentication::AccountChangeHandler
VelmoraNorvalisCoreAuthProvider::currentAccountChangeHandler() {
    std::lock_guard lock(mutex_);
    return accountChangeHandler_;
}

accounts::NativeVexilAuthentication::ScreeningHandler VelmoraNorvalisCoreAuthProvider::currentScreeningHandler() {
    std::lock_guard lock(mutex_);
    return screeningHandler_;
}

}  // namespace norvalis::app::core_bridge
