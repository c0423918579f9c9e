#pragma once

// What the record-stream client needs of the recording runtime's credential
// source, and what it expects of every credential it is given.
//
// The runtime passes a CredentialSource into every transport operation; the
// client calls its three operations from background-runtime threads, possibly
// at the same time, so an implementation must be safe to call concurrently:
//   - upload_gate(): may audio be uploaded by HTTP now (asked before a start
//     that asks for HTTP replay, before an end request and before every
//     file-mode upload);
//   - credential(force_refresh): the credential of one network request, read
//     anew when `force_refresh` is true; a failure is InvalidCredential or
//     AuthorizationChanged and is passed on unchanged;
//   - authorises(account id, account scope, credential generation): whether
//     the current credential still belongs to that account and generation.
// Every snapshot carries an authorization-state object that answers, at any
// later time, whether that credential is still valid (0), invalid (1) or
// belongs to a changed authorization (2); a snapshot without one counts as
// valid.
//
// The bearer token is secret: it is held in wiped memory and never logged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::network::record_stream {

enum class AuthorizationStateValue : std::uint8_t { Valid = 0, Invalid = 1, Changed = 2 };

class AuthorizationState {
public:
    virtual ~AuthorizationState() = default;
    virtual AuthorizationStateValue state() const = 0;
};

struct CredentialSnapshot {
    std::optional<std::uint64_t> account_generation;
    std::optional<std::int64_t> expires_at_ms;                 // Unix milliseconds
    std::shared_ptr<const support::SecretBytes> bearer_token;  // never null in a snapshot a source gives
    std::string account_scope;
    std::optional<std::string> account_id;
    std::uint64_t credential_generation = 0;                  // 0 when the source gave none
    std::shared_ptr<const AuthorizationState> authorization;  // none: valid
};

// What every request of an operation expects its credential to belong to.
struct ExpectedIdentity {
    std::optional<std::uint64_t> account_generation;
    std::string account_scope;
    std::optional<std::string> account_id;
};

class CredentialSource {
public:
    virtual ~CredentialSource() = default;
    virtual bool upload_gate() = 0;
    virtual std::expected<CredentialSnapshot, RecordStreamError> credential(bool force_refresh) = 0;
    virtual bool authorises(const std::optional<std::string>& account_id, std::string_view account_scope,
                            std::uint64_t credential_generation) = 0;
};

// The state a snapshot's authorization object gives (valid without one).
AuthorizationStateValue ask_authorization_state(const CredentialSnapshot& snapshot);

}  // namespace norvalis::network::record_stream
