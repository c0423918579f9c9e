#pragma once

// Proof that this process alone owns the user's private state: an exclusive,
// non-blocking flock on "native-owner.lock" in the application-support root,
// held for the life of the object (in practice, of the process).
//
// `acquire` fails at once with `alreadyOwned` when another open file
// description holds the lock. `validate` re-checks through the held
// descriptors that the lease directory and file are still the ones locked (a
// deleted or re-created file fails). `verifyOwns` accepts only the same lock
// file, compared in canonical form ("/private/tmp/x" is "/tmp/x"); another
// file is `filesystem(identity)`. A refusal of the private file system with a
// reason is `filesystem(reason)`; one without is `unsafeLock`. Either keeps
// the refusal as its `cause`, with the path it is about (the lock file when
// the refusal names none). A failed acquisition leaves nothing locked or
// open.

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/support/exclusive_file_lease.hpp"

namespace norvalis::app::settings {

struct VelmoraNorvalisOwnerLeaseError {
    enum class Kind { filesystem, alreadyOwned, unsafeLock };
    Kind kind = Kind::unsafeLock;
    // Only for `filesystem`.
    support::norvalis_private_filesystem::FailureReason reason =
        support::norvalis_private_filesystem::FailureReason::io;
    // The private filesystem's refusal behind `filesystem` and `unsafeLock`;
    // not compared.
    std::optional<support::PlatformError> cause = std::nullopt;

    static VelmoraNorvalisOwnerLeaseError filesystem(support::norvalis_private_filesystem::FailureReason reason) {
        return {Kind::filesystem, reason};
    }
    static VelmoraNorvalisOwnerLeaseError alreadyOwned() { return {Kind::alreadyOwned}; }
    static VelmoraNorvalisOwnerLeaseError unsafeLock() { return {Kind::unsafeLock}; }

    friend bool operator==(const VelmoraNorvalisOwnerLeaseError& a, const VelmoraNorvalisOwnerLeaseError& b) {
        return a.kind == b.kind && (a.kind != Kind::filesystem || a.reason == b.reason);
    }
};

class VelmoraNorvalisSingleOwnerLease {
public:
    static std::expected<std::unique_ptr<VelmoraNorvalisSingleOwnerLease>, VelmoraNorvalisOwnerLeaseError> acquire(
        const std::string& lockFileURL);

    std::expected<void, VelmoraNorvalisOwnerLeaseError> validate() const;
    std::expected<void, VelmoraNorvalisOwnerLeaseError> verifyOwns(const std::string& lockFileURL) const;

    const std::string& canonicalLockURL() const noexcept { return canonicalLockURL_; }

private:
    VelmoraNorvalisSingleOwnerLease(std::shared_ptr<support::norvalis_private_filesystem::ExclusiveFileLease> lease,
                                    std::string canonicalLockURL)
        : lease_(std::move(lease)), canonicalLockURL_(std::move(canonicalLockURL)) {}

    std::shared_ptr<support::norvalis_private_filesystem::ExclusiveFileLease> lease_;
    std::string canonicalLockURL_;
};

}  // namespace norvalis::app::settings
