// The action-authority documents: snapshot, reserve and transition.

#include "calendar_planner_documents.hpp"

namespace norvalis::app::core_bridge::calendar_planner_documents {

using support::rawValue;

namespace {

// The root of the error paths in this namespace: the readers receive the "response" object, not
// the envelope around it.
const support::CodingPath responsePath{support::CodingKey::key("response")};

// The answer object of a "response" object: exactly "kind" (equal to `kind`)
// and `answerKey` (an object whose keys are exactly `keys`, with
// "schema_version" 1).
support::Decoded<const support::JSON*> answerObject(const support::JSON& response, std::string_view kind,
                                                    std::string_view answerKey,
                                                    std::initializer_list<std::string_view> keys) {
    // The exact-key check comes first so that the at() lookups below, and those the readers make
    // on the returned answer, find their keys.
    if (auto exact = requireExactKeys(response, responsePath, {"kind", answerKey}); !exact) {
        return std::unexpected(std::move(exact.error()));
    }
    const support::JSON& answeredKind = response.at("kind");
    // The type is tested before get_ref, which needs a value that really is a string; a number or
    // null is thus refused as another kind instead of throwing.
    if (!answeredKind.is_string() || answeredKind.get_ref<const std::string&>() != kind) {
        return std::unexpected(
            support::DecodingError::dataCorrupted(appending(responsePath, "kind"), "Answer of another kind"));
    }
    const support::JSON& answer = response.at(std::string(answerKey));
    const support::CodingPath path = appending(responsePath, std::string(answerKey));
    if (auto exact = requireExactKeys(answer, path, keys); !exact) return std::unexpected(std::move(exact.error()));
    if (auto version = requireSchemaVersion(answer, path); !version) return std::unexpected(std::move(version.error()));
    // The pointer leads into `response` and is good only while that document lives. The readers
    // copy or convert what they keep, so their results do not depend on it.
    return &answer;
}

support::Decoded<std::vector<std::string>> decodeBoundedAliases(const support::JSON& value,
                                                                const support::CodingPath& path) {
    // The size is tested before any element is decoded: 1024 aliases pass, 1025 are refused at
    // once. A value that is not an array goes on to decodeAscendingIdentifiers, which judges it.
    // The number in the message repeats maximumAuthorityAliases and has to change with it.
    if (value.is_array() && value.size() > maximumAuthorityAliases) {
        return std::unexpected(support::DecodingError::dataCorrupted(path, "More than 1024 aliases"));
    }
    return decodeAscendingIdentifiers(value, path);
}

// For example, ("outcome", "terminal") gives response, outcome, terminal, so an error names the
// exact place in the answer.
support::CodingPath answerPath(std::string_view answerKey, std::string_view key) {
    return appending(appending(responsePath, std::string(answerKey)), std::string(key));
}

}  // namespace

support::JSON encodeAuthoritySnapshotRequest(std::int64_t nowMs) {
    support::JSON j = support::JSON::object();
    j["schema_version"] = 1;
    j["now_ms"] = encodeTime(nowMs);
    return j;
}

// The request carries nothing but a time, so there is nothing in it to check the answer against.
// An empty alias list gets no refusal of its own here, unlike in a reservation.
support::Decoded<calendar_contract::CalendarActionAuthoritySnapshot> decodeAuthoritySnapshotAnswer(
    const support::JSON& response) {
    auto answer = answerObject(
        response, authoritySnapshotKind, "snapshot",
        {"schema_version", "suppressed_claim_aliases", "pending_count", "committed_count", "vetoed_count"});
    if (!answer) return std::unexpected(std::move(answer.error()));
    const support::JSON& a = **answer;
    calendar_contract::CalendarActionAuthoritySnapshot out;
    auto aliases =
        decodeBoundedAliases(a.at("suppressed_claim_aliases"), answerPath("snapshot", "suppressed_claim_aliases"));
    if (!aliases) return std::unexpected(std::move(aliases.error()));
    out.suppressedClaimAliases = std::move(*aliases);
    // Each key is paired with a pointer to its field in `out`, so the loop writes straight into
    // the result. The first bad count ends the read: with a "pending_count" of 70000, above the
    // 16-bit range, the error is returned and the aliases already stored are discarded with `out`.
    for (auto [key, field] :
         {std::pair{"pending_count", &out.pendingCount}, std::pair{"committed_count", &out.committedCount},
          std::pair{"vetoed_count", &out.vetoedCount}}) {
        auto count = decodeCount(a.at(key), answerPath("snapshot", key));
        if (!count) return std::unexpected(std::move(count.error()));
        *field = *count;
    }
    return out;
}

// Takes the decision, aliases and start time from the selection and the two other times from the
// caller. The times are not compared, so an expiry earlier than `nowMs` is written as given.
support::JSON encodeAuthorityReserveRequest(const calendar_contract::CalendarPlanningSelection& selection,
                                            std::int64_t expiresAtMs, std::int64_t nowMs) {
    support::JSON j = support::JSON::object();
    j["schema_version"] = 1;
    j["decision_id"] = selection.decisionID;
    j["claim_aliases"] = selection.claimAliases;
    j["start_time_ms"] = encodeTime(selection.startTimeMs);
    j["expires_at_ms"] = encodeTime(expiresAtMs);
    j["now_ms"] = encodeTime(nowMs);
    return j;
}

support::Decoded<calendar_contract::CalendarActionAuthorityReservation> decodeAuthorityReserveAnswer(
    const support::JSON& response) {
    auto answer = answerObject(response, authorityReserveKind, "outcome",
                               {"schema_version", "authority_id", "claim_aliases", "disposition"});
    if (!answer) return std::unexpected(std::move(answer.error()));
    const support::JSON& a = **answer;
    calendar_contract::CalendarActionAuthorityReservation out;
    auto id = decodeIdentifier(a.at("authority_id"), answerPath("outcome", "authority_id"));
    if (!id) return std::unexpected(std::move(id.error()));
    out.authorityID = std::move(*id);
    const auto aliasesPath = answerPath("outcome", "claim_aliases");
    auto aliases = decodeBoundedAliases(a.at("claim_aliases"), aliasesPath);
    if (!aliases) return std::unexpected(std::move(aliases.error()));
    // An empty list is within the size limit, so it needs a test of its own: a reservation has to
    // name at least one alias.
    if (aliases->empty()) return std::unexpected(support::DecodingError::dataCorrupted(aliasesPath, "No claim alias"));
    out.transitionAliases = std::move(*aliases);
    auto disposition = support::decodeValue<calendar_contract::CalendarActionAuthorityReservationDisposition>(
        a.at("disposition"), answerPath("outcome", "disposition"));
    // A disposition that cannot be decoded fails the whole reservation, even though the identifier
    // and aliases were already accepted.
    if (!disposition) return std::unexpected(std::move(disposition.error()));
    out.disposition = *disposition;
    return out;
}

support::JSON encodeAuthorityTransitionRequest(const std::string& authorityID,
                                               const std::vector<std::string>& expectedClaimAliases,
                                               calendar_contract::CalendarActionAuthorityTerminal terminal,
                                               std::int64_t nowMs) {
    support::JSON j = support::JSON::object();
    j["schema_version"] = 1;
    j["authority_id"] = authorityID;
    // Written in the order given, with no sorting or size check; the limits on alias lists are
    // applied to answers only.
    j["expected_claim_aliases"] = expectedClaimAliases;
    // The answer reader compares against this same rawValue spelling, so request and answer stay
    // in step if the word for a terminal state changes.
    j["terminal"] = std::string(rawValue(terminal));
    j["now_ms"] = encodeTime(nowMs);
    return j;
}

support::Decoded<calendar_contract::CalendarActionAuthorityTransition> decodeAuthorityTransitionAnswer(
    const support::JSON& response, const std::string& authorityID,
    calendar_contract::CalendarActionAuthorityTerminal terminal) {
    auto answer = answerObject(response, authorityTransitionKind, "outcome",
                               {"schema_version", "authority_id", "terminal", "disposition"});
    if (!answer) return std::unexpected(std::move(answer.error()));
    const support::JSON& a = **answer;
    // The ledger echoes the entry and the end state it was asked for; an
    // answer about anything else is not an answer to this call.
    const support::JSON& id = a.at("authority_id");
    // Equality with the identifier that was sent replaces the format check used for a reservation.
    // The comparison is exact, so a difference in letter case is enough to refuse the answer.
    if (!id.is_string() || id.get_ref<const std::string&>() != authorityID) {
        return std::unexpected(support::DecodingError::dataCorrupted(answerPath("outcome", "authority_id"),
                                                                     "Answer about another authority"));
    }
    const support::JSON& answeredTerminal = a.at("terminal");
    // The word is compared as text and not decoded, so an unknown word and a valid but different
    // terminal state end in the same error.
    if (!answeredTerminal.is_string() || answeredTerminal.get_ref<const std::string&>() != rawValue(terminal)) {
        return std::unexpected(support::DecodingError::dataCorrupted(answerPath("outcome", "terminal"),
                                                                     "Answer about another terminal state"));
    }
    auto disposition = support::decodeValue<calendar_contract::CalendarActionAuthorityTransitionDisposition>(
        a.at("disposition"), answerPath("outcome", "disposition"));
    if (!disposition) return std::unexpected(std::move(disposition.error()));
    // The first two members come from the arguments, which the checks above have shown to equal
    // the answer's values; the disposition is the one thing learned from the answer.
    return calendar_contract::CalendarActionAuthorityTransition{authorityID, terminal, *disposition};
}

}  // namespace norvalis::app::core_bridge::calendar_planner_documents
