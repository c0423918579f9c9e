// The account-credential functions over the credential source: argument
// checks, the handle, the source's operation, and its documents written into
// the response buffer. A credential failure of kind k answers 6 + k.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "frame.hpp"
#include "lookup.hpp"
#include "objects.hpp"
#include <norvalis/auth/app_server_probe.hpp>
#include <norvalis/auth/credential_source.hpp>
#include <norvalis/ffi/hosted_origin.hpp>
#include <norvalis/support/account_scope.hpp>

namespace auth = norvalis::auth;
using namespace norvalis::ffi;

namespace {

constexpr std::uint64_t kPathMax = auth::kMaxLocationBytes;
constexpr std::uint64_t kResponseMax = 98304;

std::uint32_t failure_status(const auth::AuthFailure& failure) { return 6 + static_cast<std::uint32_t>(failure.kind); }

std::uint32_t check_path(const uint8_t* data, uint64_t len) { return check_bytes(data, len, 1, kPathMax, true, 3); }

// The source behind a handle, or the status of the lookup.
std::expected<std::shared_ptr<auth::CliCredentialSource>, std::uint32_t> source_of(std::uint64_t handle) {
    auto object = look_up(auth_registry(), handle);
    if (!object) return std::unexpected(object.error());
    return (*object)->source;
}

}  // namespace

extern "C" {

uint8_t auth_supports_app_server(const uint8_t* executable, uint64_t executable_len, const uint8_t* home,
                                 uint64_t home_len) noexcept {
    if (check_path(executable, executable_len) != 0 || check_path(home, home_len) != 0) return 0;
    return static_cast<uint8_t>(guarded(0, [&]() -> std::uint32_t {
        return auth::supports_app_server(bytes(executable, executable_len), bytes(home, home_len)) ? 1 : 0;
    }));
}

uint32_t auth_open(const uint8_t* executable, uint64_t executable_len, const uint8_t* home, uint64_t home_len,
                   uint64_t* out_handle) noexcept {
    if (out_handle == nullptr) return 1;
    *out_handle = 0;
    if (check_path(executable, executable_len) != 0 || check_path(home, home_len) != 0) return 3;
    return guarded(12, [&]() -> std::uint32_t {
        auto locations = auth::validate_cli_locations(bytes(executable, executable_len), bytes(home, home_len));
        if (!locations) return failure_status(locations.error());
        auth::SourceOptions options;
        options.auth_claims_key = norvalis::support::auth_claims_key(hosted_origin());
        auto source = auth::make_credential_source(std::move(*locations), std::move(options));
        if (auto started = auth::start_poller(source); !started) {
            auth::close_source(*source);
            return failure_status(started.error());
        }
        const auto handle =
            auth_registry().add(std::make_shared<CredentialSourceObject>(CredentialSourceObject{source}));
        if (!handle) {
            auth::close_source(*source);
            return 13;
        }
        *out_handle = *handle;
        return 0;
    });
}

uint32_t auth_credential(uint64_t handle, uint32_t mode, uint64_t timeout_ms, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    return guarded(12, [&]() -> std::uint32_t {
        const auto source = source_of(handle);
        if (!source) return source.error();
        if (mode > 2) return 4;
        // 0 is taken as 1 ms; the source cuts anything over its own limit.
        const auto limit = static_cast<std::uint64_t>(std::chrono::milliseconds(auth::kMaxResolveTimeout).count());
        const std::chrono::nanoseconds timeout =
            std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, limit));
        const auto cancel = auth::closed_flag(**source);
        auto credential = mode == 2 ? auth::resolve_credential_uncached(**source, std::nullopt, cancel, timeout)
                                    : auth::resolve_credential(**source, mode == 1, std::nullopt, cancel, timeout);
        if (!credential) return failure_status(credential.error());
        const auto document = auth::credential_document(*credential);
        if (!document) return failure_status(document.error());
        return write_response(out, document->view(), kResponseMax, 13);
    });
}

uint32_t auth_account_lifecycle(uint64_t handle, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    return guarded(12, [&]() -> std::uint32_t {
        const auto source = source_of(handle);
        if (!source) return source.error();
        const auto lifecycle = auth::account_lifecycle(**source);
        if (!lifecycle) return failure_status(lifecycle.error());
        return write_response(out, auth::lifecycle_document(*lifecycle), kResponseMax, 13);
    });
}

uint32_t auth_claim_account_cleanup(uint64_t handle, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    return guarded(12, [&]() -> std::uint32_t {
        const auto source = source_of(handle);
        if (!source) return source.error();
        const auto claim = auth::claim_account_cleanup(**source);
        if (!claim) return failure_status(claim.error());
        return write_response(out, auth::claim_document(*claim), kResponseMax, 13);
    });
}

uint32_t auth_complete_account_cleanup(uint64_t handle, uint64_t account_generation, uint32_t attempt,
                                       uint32_t outcome) noexcept {
    if (outcome > 1) return 4;
    const auto source = source_of(handle);
    if (!source) return source.error();
    const auto completed = auth::complete_account_cleanup(**source, account_generation, attempt, outcome == 1);
    return completed ? 0 : failure_status(completed.error());
}

uint32_t auth_invalidate(uint64_t handle) noexcept {
    const auto source = source_of(handle);
    if (!source) return source.error();
    auth::invalidate_credential(**source);
    return 0;
}

// The callbacks get the handle they were registered under as their context.
uint32_t auth_set_observer(uint64_t handle, AuthChangeObserver observer) noexcept {
    const auto source = source_of(handle);
    if (!source) return source.error();
    auth::ChangeObserver callback;
    if (observer != nullptr) {
        callback = [observer, handle](std::uint64_t generation, std::uint8_t revoked) {
            observer(handle, generation, revoked);
        };
    }
    auth::set_observer(**source, std::move(callback));
    return 0;
}

uint32_t auth_set_diagnostic_observer(uint64_t handle, AuthDiagnosticObserver observer) noexcept {
    const auto source = source_of(handle);
    if (!source) return source.error();
    auth::DiagnosticObserver callback;
    if (observer != nullptr) {
        callback = [observer, handle](auth::FailureStage stage, auth::FailureCategory category) {
            observer(handle, static_cast<std::uint8_t>(stage), static_cast<std::uint8_t>(category));
        };
    }
    auth::set_diagnostic_observer(**source, std::move(callback));
    return 0;
}

uint32_t auth_set_screening_observer(uint64_t handle, AuthScreeningObserver observer) noexcept {
    return guarded(12, [&]() -> std::uint32_t {
        const auto source = source_of(handle);
        if (!source) return source.error();
        auth::ScreeningObserver callback;
        if (observer != nullptr) {
            callback = [observer, handle](auth::ScreeningRule rule) {
                observer(handle, static_cast<std::uint8_t>(rule));
            };
        }
        auth::set_screening_observer(**source, std::move(callback));
        return 0;
    });
}

// The handle goes at once; the source is closed outside the registry lock,
// since closing waits for its poller thread (bounded waits of its own).
uint32_t auth_close(uint64_t handle) noexcept {
    auto object = auth_registry().take(handle);
    if (!object) return 2;
    auth::close_source(*(*object)->source);
    return 0;
}

}  // extern "C"
