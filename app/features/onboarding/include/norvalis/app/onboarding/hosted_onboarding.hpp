#pragma once

// The hosted onboarding decision: whether the signed-in account's meeting
// notes were set up on the hosted service (`enabled`), turned off there
// (`disabled`) or could not be verified (`unavailable`), where the answer came
// from, and whether the user should be told that it could not be verified.
// Values only; the service that decides is hosted_onboarding_service.hpp.

#include <optional>
#include <string>

#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::onboarding {

enum class VelmoraNorvalisHostedOnboardingState { enabled, disabled, unavailable };

}  // namespace norvalis::app::onboarding

namespace norvalis::app::support {

template <>
struct EnumWords<onboarding::VelmoraNorvalisHostedOnboardingState> {
    using E = onboarding::VelmoraNorvalisHostedOnboardingState;
    static constexpr std::string_view typeName = "VelmoraNorvalisHostedOnboardingState";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::enabled, "enabled"},
        {E::disabled, "disabled"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::onboarding {

inline bool isEnabled(VelmoraNorvalisHostedOnboardingState state) noexcept {
    return state == VelmoraNorvalisHostedOnboardingState::enabled;
}

enum class VelmoraNorvalisHostedOnboardingSource { cache, api, connector };

}  // namespace norvalis::app::onboarding

namespace norvalis::app::support {

template <>
struct EnumWords<onboarding::VelmoraNorvalisHostedOnboardingSource> {
    using E = onboarding::VelmoraNorvalisHostedOnboardingSource;
    static constexpr std::string_view typeName = "VelmoraNorvalisHostedOnboardingSource";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::cache, "cache"},
        {E::api, "api"},
        {E::connector, "connector"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::onboarding {

struct VelmoraNorvalisHostedOnboardingDecision {
    VelmoraNorvalisHostedOnboardingState state = VelmoraNorvalisHostedOnboardingState::unavailable;
    std::optional<VelmoraNorvalisHostedOnboardingSource> source;
    bool shouldPresentNotice = false;

    // The localized "cannot verify" text when the notice is due for an
    // unverifiable state; none otherwise.
    std::optional<std::string> noticeTextKey() const {
        if (!shouldPresentNotice || state != VelmoraNorvalisHostedOnboardingState::unavailable) return std::nullopt;
        return support::norvalis_l10n::string("native.setup.cannot_verify_enabled");
    }
    // The same text under the decision's own name for it.
    std::optional<std::string> noticeText() const { return noticeTextKey(); }

    friend bool operator==(const VelmoraNorvalisHostedOnboardingDecision&,
                           const VelmoraNorvalisHostedOnboardingDecision&) = default;
};

}  // namespace norvalis::app::onboarding
