#pragma once

// The records shared by the credential source, its exchange with the Vexil
// command-line tool and the readers of that exchange's documents.
//
// - `CliLocations`: the Vexil executable and the CLI home, as given (no
//   normalisation), each valid UTF-8 of 1 to 4096 bytes, absolute, free of
//   control characters and of ".." components. Only `validate_cli_locations`
//   makes one; the files themselves are examined by every exchange.
// - `AuthFailure`: every failure is {kind, stage, category}. The kind decides
//   the outcome (and the C status, 6 + kind); stage and category only feed
//   diagnostics. A refusal by the screening of the tool's files also names
//   the rule it broke (`ScreeningRule`), for the log; none otherwise.
// - `CliCredential`: one successful exchange. The bearer lives in wiped
//   storage; copies are explicit (`clone`).
// - `AccountIdentity`: who is signed in. Two identities are the same account
//   when their three texts are equal; the generation is not compared.
// - `AccountToken` / `GenerationWatcher`: one shared record per account scope
//   (epoch starting at 0, revoked starting false), and the (token, epoch) pair
//   a holder of a credential keeps to learn whether it is still current.
// - The account-scope fingerprint: "v1:" and the lowercase hexadecimal SHA-256
//   of a byte string built from the subject and the account id (written down
//   in norvalis/support/account_scope.hpp, which both the core and the
//   application call), so the byte string is a format: never change it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "norvalis/support/secret.hpp"

namespace norvalis::auth {

enum class FailureKind : std::uint8_t {
    SignedOut = 0,
    InvalidCredential = 1,
    AccountChanged = 2,
    Unavailable = 3,
    TimedOut = 4,
    Closed = 5,
};

enum class FailureStage : std::uint8_t {
    Configuration = 0,
    ProcessLaunch = 1,
    Initialize = 2,
    AuthStatus = 3,
    AccountRead = 4,
    LoginStatus = 5,
    CredentialValidation = 6,
    ExecutablePath = 7,
    ExecutablePolicy = 8,
    ExecutableIdentity = 9,
    HomePath = 10,
    HomePolicy = 11,
};

enum class FailureCategory : std::uint8_t {
    InvalidConfiguration = 0,
    ExecutableChanged = 1,
    ProcessStartFailed = 2,
    ProcessOutputClosed = 3,
    Transport = 4,
    Timeout = 5,
    MalformedResponse = 6,
    RpcRejected = 7,
    MissingCredential = 8,
    InvalidCredential = 9,
    Unavailable = 10,
    ProcessOutputClosedExitedSuccess = 11,
    ProcessOutputClosedExitedFailure = 12,
};

// The rule of the screening of the tool's files (check_cli_files) that
// refused them; the numbers are the C interface's.
enum class ScreeningRule : std::uint8_t {
    None = 0,
    InvalidLocation = 1,  // the executable's path breaks the location rules
    Missing = 2,          // nothing at the executable's path
    ALink = 3,            // the executable's path is a symbolic link
    NotARegularFile = 4,
    NotExecutable = 5,       // no execute bit
    EmptyOrTooLarge = 6,     // under 2 bytes or over 1 GiB
    OwnedByAnotherUser = 7,  // neither the super-user nor this user
    WritableByGroupOrOthers = 8,
    FolderNotADirectory = 9,  // its folder cannot be examined or is no directory
    FolderOwnedByAnotherUser = 10,
    FolderWritableByGroupOrOthers = 11,
    LinkOnTheWay = 12,  // a symbolic link on the way to the executable (or its folder)
    CannotOpen = 13,
    ChangedWhileChecked = 14,  // another file than the one checked, or than expected
    HomeInvalidLocation = 15,  // the CLI home's path breaks the location rules
    HomeNotADirectory = 16,    // missing too
    HomeLinkOnTheWay = 17,
    CredentialFileNotARegularFile = 18,  // "auth.json" in the home: a link, a folder, a pipe, ...
    CredentialFileOwnedByAnotherUser = 19,
    CredentialFileWritableByGroupOrOthers = 20,
    CredentialFileUnreadable = 21,  // its attributes cannot be read
};
inline constexpr std::uint8_t kLastScreeningRule = 21;

struct AuthFailure {
    FailureKind kind;
    FailureStage stage;
    FailureCategory category;
    ScreeningRule rule = ScreeningRule::None;

    friend bool operator==(const AuthFailure&, const AuthFailure&) = default;
};

template <class T>
using AuthResult = std::expected<T, AuthFailure>;

// Raised by the owner of the work to end it early; may be null.
using CancelFlag = const std::atomic<bool>*;

// A failure built from a bare kind: stage credentialValidation; category
// invalidCredential for kind 1, timeout for kind 4, unavailable otherwise.
AuthFailure failure_from_kind(FailureKind kind) noexcept;

// Longest executable path or CLI home, in bytes.
inline constexpr std::size_t kMaxLocationBytes = 4096;

struct CliLocations {
    std::string executable;
    std::string home;

    friend bool operator==(const CliLocations&, const CliLocations&) = default;
};

// Checks the executable first, then the home; the first refusal is kind 3
// (`failure_from_kind`). Nothing on disk is examined.
AuthResult<CliLocations> validate_cli_locations(std::string_view executable, std::string_view home);

// Whether one location passes the rules above.
bool is_valid_cli_location(std::string_view path) noexcept;

// "v1:" followed by 64 lowercase hexadecimal digits.
std::string scope_fingerprint(std::string_view subject, std::string_view account_id);
bool is_scope_fingerprint(std::string_view text) noexcept;

struct AccountToken {
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<bool> revoked{false};
};

struct GenerationWatcher {
    std::shared_ptr<AccountToken> token;
    std::uint64_t epoch = 0;
};

struct AccountIdentity {
    std::string account_id;
    std::string subject;
    std::string scope_fingerprint;
    std::uint64_t generation = 0;

    // Same account scope: the three texts are equal.
    bool same_account(const AccountIdentity& other) const noexcept {
        return account_id == other.account_id && subject == other.subject &&
               scope_fingerprint == other.scope_fingerprint;
    }
};

struct CliCredential {
    support::SecretBytes bearer;  // ASCII, 1 to 65536 bytes, as the CLI returned it
    std::string account_id;       // 1 to 256 bytes
    std::string subject;          // 1 to 1024 bytes
    std::string scope_fingerprint;
    GenerationWatcher account_token;  // filled in when the credential is committed
    std::uint64_t credential_generation = 0;
    std::uint64_t account_generation = 0;  // filled in when the credential is committed
    std::uint64_t expiry_unix_ms = 0;

    // A deliberate copy (the bearer included).
    CliCredential clone() const;
};

}  // namespace norvalis::auth
