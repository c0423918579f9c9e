#pragma once

// The objects the credential and companion registries hold.

#include <memory>
#include <utility>

#include <norvalis/auth/credential_source.hpp>
#include <norvalis/domain/companion_control_owner.hpp>
#include <norvalis/support/poison_mutex.hpp>

namespace norvalis::ffi {

// One credential source behind an auth handle. The recording engines opened
// with that handle keep their own reference to the source.
struct CredentialSourceObject {
    std::shared_ptr<auth::CliCredentialSource> source;
};

// One companion-control owner behind a companion handle. Its lock serialises
// the calls on this handle; an internal failure while it is held marks it,
// and from then on this owner answers only 4.
struct CompanionOwnerObject {
    explicit CompanionOwnerObject(domain::companion_control_v2_owner::CompanionControlOwner opened)
        : owner(std::move(opened)) {}

    support::PoisonMutex<domain::companion_control_v2_owner::CompanionControlOwner> owner;
};

}  // namespace norvalis::ffi
