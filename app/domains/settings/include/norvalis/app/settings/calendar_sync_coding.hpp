#pragma once

// The JSON codings of calendar sync's values, beside their types so that
// argument-dependent lookup finds them (the status and snapshot travel in
// calendar sync's transport).

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::support {

template <>
struct EnumWords<settings::VelmoraNorvalisCalendarSyncPhase> {
    using E = settings::VelmoraNorvalisCalendarSyncPhase;
    static constexpr std::string_view typeName = "VelmoraNorvalisCalendarSyncPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::idle, "idle"},
        {E::refreshing, "refreshing"},
        {E::ready, "ready"},
        {E::retainedLastGood, "retained-last-good"},
        {E::authUnavailable, "auth-unavailable"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::settings {

// The generic codings (words, numbers, texts) for the members.
using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

std::optional<VelmoraNorvalisCalendarSyncPhase> calendarSyncPhase(std::string_view rawValue);

support::Decoded<VelmoraNorvalisCalendarSyncStatus> decodeJSON(std::type_identity<VelmoraNorvalisCalendarSyncStatus>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path);
support::OrderedJSON encodeJSON(const VelmoraNorvalisCalendarSyncStatus& value);
support::Decoded<VelmoraNorvalisCalendarSyncSnapshot> decodeJSON(
    std::type_identity<VelmoraNorvalisCalendarSyncSnapshot>, const support::JSON& value,
    const support::CodingPath& path);
support::OrderedJSON encodeJSON(const VelmoraNorvalisCalendarSyncSnapshot& value);

}  // namespace norvalis::app::settings
