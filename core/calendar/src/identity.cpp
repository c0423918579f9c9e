/*
 * Hashes labelled lists of parts into aliases and decision ids, and checks lists of aliases.
 * decision_id_for_claim_aliases is the checked entry; record_decision_id hashes what it is given,
 * so its caller must bring the list already sorted and without repeats, because another order
 * gives another id.
 */
#include "identity.hpp"

#include <algorithm>
#include <vector>

#include "norvalis/support/hash.hpp"

namespace norvalis::calendar::identity {

std::string alias_digest(std::string_view label, std::span<const std::string_view> parts) {
    return support::domain_sha256_hex(label, parts);
}

std::string alias_digest(std::string_view label, std::initializer_list<std::string_view> parts) {
    return support::domain_sha256_hex(label, parts);
}

bool is_alias(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string record_decision_id(std::span<const std::string> claim_aliases) {
    // The views borrow the caller's strings and are used up before this function returns.
    std::vector<std::string_view> parts(claim_aliases.begin(), claim_aliases.end());
    return alias_digest(kRecordDecisionLabel, std::span<const std::string_view>(parts));
}

std::expected<std::string, PlanError> decision_id_for_claim_aliases(std::span<const std::string> claim_aliases) {
    // An empty list gets the same error as one that is too long.
    if (claim_aliases.empty() || claim_aliases.size() > kMaxClaimAliases)
        return std::unexpected(PlanError::TooManyClaimAliases);
    for (std::size_t i = 0; i < claim_aliases.size(); ++i) {
        if (!is_alias(claim_aliases[i])) return std::unexpected(PlanError::InvalidClaimAlias);
        // Strictly ascending also refuses a repeat.
        if (i > 0 && !(claim_aliases[i - 1] < claim_aliases[i])) return std::unexpected(PlanError::InvalidClaimAlias);
    }
    return record_decision_id(claim_aliases);
}

}  // namespace norvalis::calendar::identity

namespace norvalis::calendar::plan {

// Hashes the link byte for byte without normalising it, so two spellings of one link give two
// digests.
std::string join_url_digest(std::string_view link) {
    std::string input = "calendar-join-url-v1:";
    input.append(link);
    return support::sha256_hex(input);
}

}  // namespace norvalis::calendar::plan
