// Value rules, envelopes and the record-and-join planning documents.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "calendar_planner_documents.hpp"
#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::core_bridge::calendar_planner_documents {

using support::rawValue;

namespace {

support::DecodingError corrupted(const support::CodingPath& path, std::string description) {
    return support::DecodingError::dataCorrupted(path, std::move(description));
}

bool isIdentifier(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The member of an object that the key set check has already shown present.
const support::JSON& member(const support::JSON& object, std::string_view key) {
    return object.find(std::string(key)).value();
}

}  // namespace

// ---------------------------------------------------------------------------
// Value rules

support::JSON encodeTime(std::int64_t value) { return std::to_string(value); }

support::JSON encodeGeneration(std::uint64_t value) { return std::to_string(value); }

support::Decoded<std::int64_t> decodeTime(const support::JSON& value, const support::CodingPath& path) {
    if (!value.is_string()) return std::unexpected(typeMismatch(path, "string", value));
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t parsed = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    // Printing the value back refuses every other spelling of it: "0123",
    // "+5" (from_chars takes no plus), "-0" and "".
    if (error != std::errc{} || stop != end || std::to_string(parsed) != text) {
        return std::unexpected(corrupted(path, "Not a canonical signed 64-bit decimal: \"" + text + "\""));
    }
    return parsed;
}

support::Decoded<std::uint16_t> decodeCount(const support::JSON& value, const support::CodingPath& path) {
    // Booleans are not numbers in the tree, so true never reaches here as 1.
    if (!value.is_number()) return std::unexpected(typeMismatch(path, "number", value));
    constexpr double limit = 65535;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(limit)) return static_cast<std::uint16_t>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0 && v <= static_cast<std::int64_t>(limit)) return static_cast<std::uint16_t>(v);
    } else {
        const auto v = value.get<double>();
        if (std::isfinite(v) && std::trunc(v) == v && v >= 0 && v <= limit) return static_cast<std::uint16_t>(v);
    }
    return std::unexpected(corrupted(path, "Not a whole number from 0 to 65535: " + value.dump()));
}

support::Decoded<std::string> decodeIdentifier(const support::JSON& value, const support::CodingPath& path) {
    if (!value.is_string()) return std::unexpected(typeMismatch(path, "string", value));
    const auto& text = value.get_ref<const std::string&>();
    if (!isIdentifier(text)) return std::unexpected(corrupted(path, "Not 64 lower-case hexadecimal digits"));
    return text;
}

support::Decoded<std::vector<std::string>> decodeAscendingIdentifiers(const support::JSON& value,
                                                                      const support::CodingPath& path) {
    auto list = support::decodeList<std::string>(value, path, decodeIdentifier);
    if (!list) return list;
    // Strictly ascending: sorted and without repeats.
    if (std::ranges::adjacent_find(*list, std::greater_equal<>{}) != list->end()) {
        return std::unexpected(corrupted(path, "Identifiers not in strictly ascending order"));
    }
    return list;
}

support::Decoded<std::vector<calendar_contract::CalendarPlanningBlockedReason>> decodeBlockedReasons(
    const support::JSON& value, const support::CodingPath& path) {
    auto reasons = support::decodeList<calendar_contract::CalendarPlanningBlockedReason>(
        value, path, &support::decodeValue<calendar_contract::CalendarPlanningBlockedReason>);
    if (!reasons) return reasons;
    std::set<calendar_contract::CalendarPlanningBlockedReason> seen;
    for (const auto reason : *reasons) {
        if (!seen.insert(reason).second) {
            return std::unexpected(corrupted(path, "Blocked reason \"" + std::string(rawValue(reason)) + "\" twice"));
        }
    }
    return reasons;
}

support::Decoded<void> requireExactKeys(const support::JSON& value, const support::CodingPath& path,
                                        std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return std::unexpected(typeMismatch(path, "object", value));
    // Keys are unique in a parsed object, so equal sizes and every listed key
    // present mean exactly the listed set.
    const bool exact = value.size() == keys.size() &&
                       std::ranges::all_of(keys, [&](std::string_view k) { return value.contains(std::string(k)); });
    if (!exact) return std::unexpected(corrupted(path, "Unexpected set of keys"));
    return {};
}

support::Decoded<void> requireSchemaVersion(const support::JSON& object, const support::CodingPath& path) {
    const auto versionPath = appending(path, "schema_version");
    auto version = decodeCount(member(object, "schema_version"), versionPath);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version != 1) return std::unexpected(corrupted(versionPath, "Unsupported schema version"));
    return {};
}

std::string joinURLDigest(std::string_view link) {
    std::string input = "calendar-join-url-v1:";
    input.append(link);
    return account_contract::credential_token_digest::hexDigest(input);
}

namespace {

bool isValidValue(const support::JSON& value) {
    switch (value.type()) {
        case support::JSON::value_t::string:
            return norvalis::support::is_valid_utf8(value.get_ref<const std::string&>());
        case support::JSON::value_t::number_float: return std::isfinite(value.get<double>());
        case support::JSON::value_t::array:
            return std::ranges::all_of(value, [](const support::JSON& element) { return isValidValue(element); });
        case support::JSON::value_t::object:
            for (const auto& [key, element] : value.items()) {
                if (!norvalis::support::is_valid_utf8(key) || !isValidValue(element)) return false;
            }
            return true;
        default: return true;
    }
}

}  // namespace

bool isValidJSONObject(const support::JSON& value) { return value.is_object() && isValidValue(value); }

std::string writeDocument(const support::JSON& value) {
    auto text = norvalis::support::dump_compact(value);
    // Only a text that is not UTF-8 fails, and every document is tested first.
    return text ? *std::move(text) : std::string{};
}

// ---------------------------------------------------------------------------
// Envelopes

support::JSON engineRequestEnvelope(std::string_view kind, support::JSON payload) {
    support::JSON request = support::JSON::object();
    request["kind"] = std::string(kind);
    request["payload"] = std::move(payload);
    support::JSON envelope = support::JSON::object();
    envelope["protocol_version"] = 1;
    envelope["request"] = std::move(request);
    return envelope;
}

support::JSON recordingRequestEnvelope(support::JSON request) {
    support::JSON envelope = support::JSON::object();
    envelope["operation"] = std::string(reminderOperation);
    envelope["request"] = std::move(request);
    return envelope;
}

support::Decoded<support::JSON> readResponseObject(std::string_view answer, std::string_view kind,
                                                   std::string_view answerKey) {
    if (answer.empty() || answer.size() > maximumAnswerBytes) {
        return std::unexpected(corrupted({}, "Answer of " + std::to_string(answer.size()) + " bytes"));
    }
    auto tree = support::parseJSON(answer);
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (auto keys = requireExactKeys(*tree, {}, {"protocol_version", "response"}); !keys) {
        return std::unexpected(std::move(keys.error()));
    }
    const support::CodingPath versionPath{support::CodingKey::key("protocol_version")};
    auto version = decodeCount(member(*tree, "protocol_version"), versionPath);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version != 1) return std::unexpected(corrupted(versionPath, "Unsupported protocol version"));

    const support::CodingPath responsePath{support::CodingKey::key("response")};
    support::JSON response = std::move((*tree)["response"]);
    if (auto keys = requireExactKeys(response, responsePath, {"kind", answerKey}); !keys) {
        return std::unexpected(std::move(keys.error()));
    }
    const support::JSON& answeredKind = member(response, "kind");
    if (!answeredKind.is_string() || answeredKind.get_ref<const std::string&>() != kind) {
        return std::unexpected(corrupted(appending(responsePath, "kind"), "Answer of another kind"));
    }
    if (!member(response, answerKey).is_object()) {
        return std::unexpected(
            typeMismatch(appending(responsePath, std::string(answerKey)), "object", member(response, answerKey)));
    }
    return response;
}

// ---------------------------------------------------------------------------
// Planning requests

namespace {

support::JSON optionalText(const std::optional<std::string>& value) {
    return value ? support::JSON(*value) : support::JSON(nullptr);
}

support::JSON texts(const std::vector<std::string>& values) { return support::JSON(values); }

}  // namespace

support::JSON encodeObservation(const calendar_contract::CalendarPlanningObservation& o) {
    support::JSON j = support::JSON::object();
    j["reference_id"] = o.referenceID;
    j["provider_event_id"] = o.providerEventID;
    j["provider_occurrence_id"] = optionalText(o.providerOccurrenceID);
    j["recurring_event_id"] = optionalText(o.recurringEventID);
    j["title"] = o.title;
    j["start_time_ms"] = encodeTime(o.startTimeMs);
    j["end_time_ms"] = o.endTimeMs ? encodeTime(*o.endTimeMs) : support::JSON(nullptr);
    j["join_urls"] = texts(o.joinURLs);
    j["has_other_attendee"] = o.hasOtherAttendee;
    j["response_status"] = std::string(rawValue(o.responseStatus));
    j["event_status"] = std::string(rawValue(o.eventStatus));
    j["event_kind"] = std::string(rawValue(o.eventKind));
    j["detail_status"] = std::string(rawValue(o.detailStatus));
    return j;
}

support::JSON encodeSource(const calendar_contract::CalendarPlanningSourceSnapshot& s) {
    support::JSON observations = support::JSON::array();
    for (const auto& o : s.observations) observations.push_back(encodeObservation(o));
    support::JSON j = support::JSON::object();
    j["source_instance_id"] = s.sourceInstanceID;
    j["source_kind"] = std::string(rawValue(s.sourceKind));
    j["provider"] = s.provider;
    j["generation"] = encodeGeneration(s.generation);
    j["observed_at_ms"] = encodeTime(s.observedAtMs);
    j["fresh_until_ms"] = encodeTime(s.freshUntilMs);
    j["authoritative"] = s.authoritative;
    j["observations"] = std::move(observations);
    return j;
}

namespace {

support::JSON encodeSources(const std::vector<calendar_contract::CalendarPlanningSourceSnapshot>& sources) {
    support::JSON list = support::JSON::array();
    for (const auto& s : sources) list.push_back(encodeSource(s));
    return list;
}

}  // namespace

support::JSON encodePlanRequest(const calendar_contract::CalendarPlanningRequest& request) {
    support::JSON j = support::JSON::object();
    j["schema_version"] = 1;
    j["now_ms"] = encodeTime(request.nowMs);
    j["late_grace_ms"] = encodeTime(request.lateGraceMs);
    j["auto_record_enabled"] = request.autoRecordEnabled;
    j["auto_join_enabled"] = request.autoJoinEnabled;
    j["suppressed_claim_aliases"] = texts(request.suppressedClaimAliases);
    j["sources"] = encodeSources(request.sources);
    return j;
}

support::JSON encodeReminderPlanRequest(const calendar_contract::CalendarReminderPlanningRequest& request) {
    support::JSON j = support::JSON::object();
    j["schema_version"] = 1;
    j["now_ms"] = encodeTime(request.nowMs);
    j["lead_time_ms"] = encodeTime(request.leadTimeMs);
    j["late_grace_ms"] = encodeTime(request.lateGraceMs);
    j["background_enabled"] = request.backgroundEnabled;
    j["calendar_sync_enabled"] = request.calendarSyncEnabled;
    j["local_setup_complete"] = request.localSetupComplete;
    j["hosted_automation_allowed"] = request.hostedAutomationAllowed;
    j["auto_record_popups_allowed"] = request.autoRecordPopupsAllowed;
    j["suppressed_claim_aliases"] = texts(request.suppressedClaimAliases);
    j["sources"] = encodeSources(request.sources);
    return j;
}

std::vector<const calendar_contract::CalendarPlanningObservation*> observationList(
    const std::vector<calendar_contract::CalendarPlanningSourceSnapshot>& sources) {
    std::vector<const calendar_contract::CalendarPlanningObservation*> out;
    for (const auto& s : sources) {
        for (const auto& o : s.observations) out.push_back(&o);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Selections

support::Decoded<calendar_contract::CalendarPlanningSelection> decodeSelection(
    const support::JSON& value, const std::vector<const calendar_contract::CalendarPlanningObservation*>& observations,
    const support::CodingPath& path) {
    if (!value.is_object()) return std::unexpected(typeMismatch(path, "object", value));
    // "join_url_digest" may be left out; the other eight keys are exact.
    support::JSON withoutDigest = value;
    withoutDigest.erase("join_url_digest");
    if (auto keys = requireExactKeys(withoutDigest, path,
                                     {"decision_id", "claim_aliases", "member_reference_ids", "primary_reference_id",
                                      "member_count", "start_time_ms", "end_time_ms", "join_alias"});
        !keys) {
        return std::unexpected(std::move(keys.error()));
    }
    auto at = [&](std::string_view key) { return appending(path, std::string(key)); };

    calendar_contract::CalendarPlanningSelection out;
    auto decisionID = decodeIdentifier(member(value, "decision_id"), at("decision_id"));
    if (!decisionID) return std::unexpected(std::move(decisionID.error()));
    out.decisionID = std::move(*decisionID);

    auto claimAliases = decodeAscendingIdentifiers(member(value, "claim_aliases"), at("claim_aliases"));
    if (!claimAliases) return std::unexpected(std::move(claimAliases.error()));
    if (claimAliases->empty()) return std::unexpected(corrupted(at("claim_aliases"), "No claim alias"));
    out.claimAliases = std::move(*claimAliases);

    auto memberCount = decodeCount(member(value, "member_count"), at("member_count"));
    if (!memberCount) return std::unexpected(std::move(memberCount.error()));
    if (*memberCount < 1) return std::unexpected(corrupted(at("member_count"), "No member"));

    auto members = decodeAscendingIdentifiers(member(value, "member_reference_ids"), at("member_reference_ids"));
    if (!members) return std::unexpected(std::move(members.error()));
    if (members->size() != *memberCount) {
        return std::unexpected(corrupted(at("member_reference_ids"), "Member list does not match member_count"));
    }
    out.memberReferenceIDs = std::move(*members);

    const support::JSON& primary = member(value, "primary_reference_id");
    if (!primary.is_string()) return std::unexpected(typeMismatch(at("primary_reference_id"), "string", primary));
    out.primaryReferenceID = primary.get<std::string>();
    if (std::ranges::find(out.memberReferenceIDs, out.primaryReferenceID) == out.memberReferenceIDs.end()) {
        return std::unexpected(corrupted(at("primary_reference_id"), "Primary reference is not a member"));
    }

    auto start = decodeTime(member(value, "start_time_ms"), at("start_time_ms"));
    if (!start) return std::unexpected(std::move(start.error()));
    if (*start <= 0) return std::unexpected(corrupted(at("start_time_ms"), "Start time not after the epoch"));
    out.startTimeMs = *start;

    // A selection can only name observations that the request holds once.
    std::map<std::string_view, const calendar_contract::CalendarPlanningObservation*> index;
    for (const auto* o : observations) {
        if (!index.emplace(o->referenceID, o).second) {
            return std::unexpected(corrupted(path, "The request holds a reference id twice"));
        }
    }
    std::vector<const calendar_contract::CalendarPlanningObservation*> memberObservations;
    for (const auto& id : out.memberReferenceIDs) {
        const auto found = index.find(id);
        if (found == index.end()) return std::unexpected(corrupted(at("member_reference_ids"), "Unknown member " + id));
        if (found->second->startTimeMs != out.startTimeMs) {
            return std::unexpected(corrupted(at("start_time_ms"), "Member " + id + " starts at another time"));
        }
        memberObservations.push_back(found->second);
    }

    const support::JSON& endValue = member(value, "end_time_ms");
    if (!endValue.is_null()) {
        auto end = decodeTime(endValue, at("end_time_ms"));
        if (!end) return std::unexpected(std::move(end.error()));
        if (*end <= out.startTimeMs) return std::unexpected(corrupted(at("end_time_ms"), "End not after start"));
        out.endTimeMs = *end;
    }
    for (const auto* o : memberObservations) {
        if (o->endTimeMs && o->endTimeMs != out.endTimeMs) {
            return std::unexpected(corrupted(at("end_time_ms"), "Member " + o->referenceID + " ends at another time"));
        }
    }

    const support::JSON& joinAlias = member(value, "join_alias");
    if (!joinAlias.is_null()) {
        auto alias = decodeIdentifier(joinAlias, at("join_alias"));
        if (!alias) return std::unexpected(std::move(alias.error()));
        out.joinAlias = std::move(*alias);
    }

    const auto digestEntry = value.find("join_url_digest");
    if (digestEntry != value.end() && !digestEntry->is_null()) {
        auto digest = decodeIdentifier(*digestEntry, at("join_url_digest"));
        if (!digest) return std::unexpected(std::move(digest.error()));
        const bool matches =
            std::ranges::any_of(memberObservations, [&](const calendar_contract::CalendarPlanningObservation* o) {
                return std::ranges::any_of(o->joinURLs,
                                           [&](const std::string& link) { return joinURLDigest(link) == *digest; });
            });
        if (!matches) return std::unexpected(corrupted(at("join_url_digest"), "No member link has this digest"));
        out.joinURLDigest = std::move(*digest);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Planning answers

support::Decoded<calendar_contract::CalendarPlanningResult> decodePlanResponse(
    std::string_view answer, const calendar_contract::CalendarPlanningRequest& request, std::string_view kind) {
    auto response = readResponseObject(answer, kind, "plan");
    if (!response) return std::unexpected(std::move(response.error()));
    const support::CodingPath path{support::CodingKey::key("response"), support::CodingKey::key("plan")};
    const support::JSON& plan = member(*response, "plan");
    auto at = [&](std::string_view key) { return appending(path, std::string(key)); };

    if (auto keys = requireExactKeys(plan, path,
                                     {"schema_version", "display_occurrence_count", "eligible_occurrence_count",
                                      "record_plan", "join_plan", "selected", "blocked_reasons"});
        !keys) {
        return std::unexpected(std::move(keys.error()));
    }
    if (auto version = requireSchemaVersion(plan, path); !version) return std::unexpected(std::move(version.error()));

    calendar_contract::CalendarPlanningResult out;
    auto display = decodeCount(member(plan, "display_occurrence_count"), at("display_occurrence_count"));
    if (!display) return std::unexpected(std::move(display.error()));
    auto eligible = decodeCount(member(plan, "eligible_occurrence_count"), at("eligible_occurrence_count"));
    if (!eligible) return std::unexpected(std::move(eligible.error()));
    const auto observations = observationList(request.sources);
    if (*eligible > *display || *display > observations.size()) {
        return std::unexpected(corrupted(path, "Occurrence counts out of order"));
    }
    out.displayOccurrenceCount = *display;
    out.eligibleOccurrenceCount = *eligible;

    auto recordPlan = support::decodeValue<calendar_contract::CalendarRecordPlanDisposition>(
        member(plan, "record_plan"), at("record_plan"));
    if (!recordPlan) return std::unexpected(std::move(recordPlan.error()));
    out.recordPlan = *recordPlan;
    auto joinPlan = support::decodeValue<calendar_contract::CalendarJoinPlanDisposition>(member(plan, "join_plan"),
                                                                                         at("join_plan"));
    if (!joinPlan) return std::unexpected(std::move(joinPlan.error()));
    out.joinPlan = *joinPlan;

    auto reasons = decodeBlockedReasons(member(plan, "blocked_reasons"), at("blocked_reasons"));
    if (!reasons) return std::unexpected(std::move(reasons.error()));
    out.blockedReasons = std::move(*reasons);

    const support::JSON& selected = member(plan, "selected");
    if (!selected.is_null()) {
        auto selection = decodeSelection(selected, observations, at("selected"));
        if (!selection) return std::unexpected(std::move(selection.error()));
        out.selected = std::move(*selection);
    }

    const bool recordSelected = out.recordPlan == calendar_contract::CalendarRecordPlanDisposition::selected;
    if (out.selected.has_value() != recordSelected) {
        return std::unexpected(corrupted(path, "A selection comes exactly with record_plan \"selected\""));
    }
    if (recordSelected && out.eligibleOccurrenceCount != 1) {
        return std::unexpected(corrupted(path, "A selection needs exactly one eligible occurrence"));
    }
    const bool joinable = out.selected && out.selected->joinAlias;
    if ((out.joinPlan == calendar_contract::CalendarJoinPlanDisposition::selected) != joinable) {
        return std::unexpected(corrupted(path, "join_plan \"selected\" comes exactly with a join alias"));
    }
    return out;
}

}  // namespace norvalis::app::core_bridge::calendar_planner_documents
