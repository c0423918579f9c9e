#pragma once

// Stable, privacy-preserving names of calendar occurrences. An alias is the
// SHA-256 (64 lower-case hexadecimal digits) of a label and a list of parts,
// each preceded by its length as 8 big-endian bytes; raw identifiers never
// leave this computation.
//
//   source event alias         "calendar-source-event-alias-v1"
//                              source_instance_id, provider, provider_event_id, start
//   provider occurrence alias  "calendar-provider-occurrence-alias-v1"
//                              provider, provider_occurrence_id, start
//   global occurrence alias    "calendar-global-icaluid-occurrence-alias-v1"
//                              the id after "icaluid:", start
//   conference alias           "calendar-conference-alias-v1"  conference key, start
//   record decision id         "calendar-record-decision-v1"   the claim aliases in order
//
// "start" is the canonical signed decimal text of the start time. The join
// link digest is the SHA-256 of "calendar-join-url-v1:" followed by the link,
// without length prefixes.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "norvalis/calendar/plan_error.hpp"

namespace norvalis::calendar::identity {

inline constexpr std::string_view kSourceEventLabel = "calendar-source-event-alias-v1";
inline constexpr std::string_view kProviderOccurrenceLabel = "calendar-provider-occurrence-alias-v1";
inline constexpr std::string_view kGlobalOccurrenceLabel = "calendar-global-icaluid-occurrence-alias-v1";
inline constexpr std::string_view kConferenceLabel = "calendar-conference-alias-v1";
inline constexpr std::string_view kRecordDecisionLabel = "calendar-record-decision-v1";
inline constexpr std::size_t kMaxClaimAliases = 1024;

std::string alias_digest(std::string_view label, std::span<const std::string_view> parts);
std::string alias_digest(std::string_view label, std::initializer_list<std::string_view> parts);

// 64 lower-case hexadecimal digits.
bool is_alias(std::string_view text);

// The record decision id over the aliases as given.
std::string record_decision_id(std::span<const std::string> claim_aliases);

// The decision id of a claim alias list that must be non-empty, at most 1024
// long (else TooManyClaimAliases), and made of aliases in strictly ascending
// byte order (else InvalidClaimAlias).
std::expected<std::string, PlanError> decision_id_for_claim_aliases(std::span<const std::string> claim_aliases);

}  // namespace norvalis::calendar::identity

namespace norvalis::calendar::plan {

std::string join_url_digest(std::string_view link);

}  // namespace norvalis::calendar::plan
