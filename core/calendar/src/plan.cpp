/*
 * Turns a reminder request into a plan: build_plan checks it, merges the observations into
 * occurrences, evaluates each and turns those without a blocked reason into selections.
 * evaluate_occurrence gathers reasons instead of stopping at the first, and select_occurrence may
 * be called only on an evaluation that has none. Evaluations point into the merged occurrences,
 * which point into the request, so both must outlive the planning loop. Size limits are enforced
 * by writing the documents as JSON and measuring the text, the request before planning and the
 * result after it.
 */
#include "plan.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "canonical_decimal.hpp"
#include "conference_url.hpp"
#include "identity.hpp"
#include "norvalis/domain/automation_policy.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::calendar {

// The enumerator's number is the index, so the words must stand in the order in which
// BlockedReason declares its values. A reason added there needs its word at the same position
// here, or the lookup gives a wrong word or runs past the array.
std::string_view blocked_reason_word(BlockedReason reason) noexcept {
    static constexpr std::array<std::string_view, 14> kWords{"auto_record_disabled",
                                                             "multiple_eligible_occurrences",
                                                             "cancelled",
                                                             "declined",
                                                             "non_meeting",
                                                             "incomplete_details",
                                                             "too_early",
                                                             "ended",
                                                             "too_late",
                                                             "missing_meeting_evidence",
                                                             "suppressed",
                                                             "conflicting_end_time",
                                                             "no_fresh_authority",
                                                             "multiple_join_urls"};
    return kWords[static_cast<std::size_t>(reason)];
}

namespace plan {
namespace {

using Json = nlohmann::ordered_json;

// Gives the word used in the written documents; a value that matches no case becomes an empty
// string instead of failing.
std::string_view source_kind_word(SourceKind kind) {
    switch (kind) {
        case SourceKind::VelmoraConnector: return "velmora_connector";
        case SourceKind::LocalCalendar: return "local_calendar";
        case SourceKind::Service: return "service";
    }
    return "";
}

std::string_view response_word(ResponseStatus status) {
    switch (status) {
        case ResponseStatus::Accepted: return "accepted";
        case ResponseStatus::Declined: return "declined";
        case ResponseStatus::Tentative: return "tentative";
        case ResponseStatus::NeedsAction: return "needs_action";
        case ResponseStatus::Unknown: return "unknown";
    }
    return "";
}

std::string_view event_status_word(EventStatus status) {
    switch (status) {
        case EventStatus::Confirmed: return "confirmed";
        case EventStatus::Cancelled: return "cancelled";
        case EventStatus::Tentative: return "tentative";
    }
    return "";
}

std::string_view event_kind_word(EventKind kind) {
    switch (kind) {
        case EventKind::Meeting: return "meeting";
        case EventKind::AllDay: return "all_day";
        case EventKind::Birthday: return "birthday";
        case EventKind::FocusTime: return "focus_time";
        case EventKind::OutOfOffice: return "out_of_office";
        case EventKind::WorkingLocation: return "working_location";
    }
    return "";
}

std::string_view detail_word(DetailStatus status) {
    return status == DetailStatus::Complete ? "complete" : "search_only";
}

Json decimal(std::int64_t value) { return canonical_decimal(value); }

Json optional_decimal(const std::optional<std::int64_t>& value) { return value ? decimal(*value) : Json(nullptr); }

// The JSON type keeps insertion order, so the order of these assignments is the key order of the
// document.
Json observation_json(const CalendarObservation& o) {
    Json j = Json::object();
    j["reference_id"] = o.reference_id;
    j["provider_event_id"] = o.provider_event_id;
    // An absent optional field leaves its key out here, whereas selection_json writes null for
    // one.
    if (o.provider_occurrence_id) j["provider_occurrence_id"] = *o.provider_occurrence_id;
    if (o.recurring_event_id) j["recurring_event_id"] = *o.recurring_event_id;
    j["title"] = o.title;
    j["start_time_ms"] = decimal(o.start_time_ms);
    if (o.end_time_ms) j["end_time_ms"] = decimal(*o.end_time_ms);
    j["join_urls"] = o.join_urls;
    j["has_other_attendee"] = o.has_other_attendee;
    j["response_status"] = response_word(o.response_status);
    j["event_status"] = event_status_word(o.event_status);
    j["event_kind"] = event_kind_word(o.event_kind);
    j["detail_status"] = detail_word(o.detail_status);
    return j;
}

// Shared by the reminder request and the planning request, so a field added here counts towards
// the size limit of both.
Json sources_json(const std::vector<CalendarSourceSnapshot>& sources) {
    Json list = Json::array();
    for (const auto& s : sources) {
        Json j = Json::object();
        j["source_instance_id"] = s.source_instance_id;
        j["source_kind"] = source_kind_word(s.source_kind);
        j["provider"] = s.provider;
        j["generation"] = canonical_decimal(s.generation);
        j["observed_at_ms"] = decimal(s.observed_at_ms);
        j["fresh_until_ms"] = decimal(s.fresh_until_ms);
        j["authoritative"] = s.authoritative;
        Json observations = Json::array();
        for (const auto& o : s.observations) observations.push_back(observation_json(o));
        j["observations"] = std::move(observations);
        list.push_back(std::move(j));
    }
    return list;
}

std::expected<std::string, PlanError> compact(const Json& value) {
    auto text = support::dump_compact(value);
    if (!text) return std::unexpected(PlanError::Serialization);
    return *std::move(text);
}

// The planning request the reminder request becomes; written only to measure it.
std::expected<std::string, PlanError> write_planning_request(const CalendarReminderPlanRequest& request,
                                                             const std::vector<std::string>& suppressed) {
    Json j = Json::object();
    j["schema_version"] = 1;
    j["now_ms"] = decimal(request.now_ms);
    j["late_grace_ms"] = decimal(request.late_grace_ms);
    j["auto_record_enabled"] = true;
    j["auto_join_enabled"] = false;
    // This is the merged list of store and request aliases. The planning request can therefore
    // reach the size limit even though the reminder request passed its own check.
    j["suppressed_claim_aliases"] = suppressed;
    j["sources"] = sources_json(request.sources);
    return compact(j);
}

bool is_ascii_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool valid_source_instance_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    // The lower-case copy makes the word search below independent of case: "My.Token-1" has only
    // permitted characters but is refused because its copy contains "token".
    std::string lower;
    for (const char c : id) {
        const bool upper = c >= 'A' && c <= 'Z';
        if (!(upper || is_ascii_lower_alnum(c) || c == '.' || c == ':' || c == '_' || c == '-')) return false;
        lower.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    }
    // Identifiers end up in logs and documents: refuse ones that look like they carry a secret.
    for (const std::string_view word : {"token", "secret", "password", "credential", "bearer"}) {
        if (lower.find(word) != std::string::npos) return false;
    }
    return true;
}

// Upper case is refused, not folded, so one provider has one spelling in the alias hashes and in
// the conflict check of the merge.
bool valid_provider(std::string_view provider) {
    return !provider.empty() && provider.size() <= 64 &&
           std::ranges::all_of(provider, [](char c) { return is_ascii_lower_alnum(c) || c == '_' || c == '-'; });
}

// Lengths are counted in bytes, not characters. The text is compared with its trimmed form and
// never changed, so " Standup" is refused; a min of 0 admits an empty title.
bool clean_text(std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max && support::trim_unicode_white_space(text) == text &&
           !support::contains_control_character(text);
}

std::expected<void, PlanError> validate_observation(const CalendarObservation& o) {
    const bool ids_ok = clean_text(o.provider_event_id, 1, 512) &&
                        (!o.provider_occurrence_id || clean_text(*o.provider_occurrence_id, 1, 512)) &&
                        (!o.recurring_event_id || clean_text(*o.recurring_event_id, 1, 512));
    if (!ids_ok) return std::unexpected(PlanError::InvalidEventIdentifier);
    if (!clean_text(o.title, 0, 512)) return std::unexpected(PlanError::InvalidTitle);
    // The start must be at least 1, and an end must lie strictly after it, so a meeting of zero
    // length is refused. The 0 that evaluation gives to an occurrence without active members is
    // therefore never a real start.
    if (o.start_time_ms < 1 || (o.end_time_ms && *o.end_time_ms <= o.start_time_ms))
        return std::unexpected(PlanError::InvalidTime);
    if (o.join_urls.size() > kMaxJoinLinks) return std::unexpected(PlanError::TooManyJoinLinks);
    for (const auto& url : o.join_urls) {
        // parse_join_url begins with the same checks as normalize_https_url, so links that pass
        // here also normalise during the merge.
        if (!conference_url::parse_join_url(url)) return std::unexpected(PlanError::InvalidJoinLink);
    }
    return {};
}

// The first failed check decides the error, so moving a check changes what callers see for a
// request with several faults. Both request-wide and per-source rules are settled here before the
// merge runs.
std::expected<void, PlanError> validate_planning_request(const CalendarReminderPlanRequest& request,
                                                         const std::vector<std::string>& suppressed) {
    if (request.schema_version != 1) return std::unexpected(PlanError::SchemaVersion);
    if (request.now_ms < 0 || request.late_grace_ms < 0) return std::unexpected(PlanError::InvalidTime);
    auto text = write_planning_request(request, suppressed);
    if (!text) return std::unexpected(text.error());
    // A text of exactly kMaxRequestBytes is already too large.
    if (text->size() >= kMaxRequestBytes) return std::unexpected(PlanError::RequestTooLarge);
    if (request.sources.size() > kMaxSources) return std::unexpected(PlanError::TooManySources);
    if (suppressed.size() > identity::kMaxClaimAliases) return std::unexpected(PlanError::TooManyClaimAliases);
    if (!std::ranges::all_of(suppressed, identity::is_alias)) return std::unexpected(PlanError::InvalidClaimAlias);

    // Both sets hold views of the request's own strings, so checking for repeats copies no text.
    // They live outside the loop because the ids must be unique across all sources.
    std::set<std::string_view> source_ids;
    std::set<std::string_view> reference_ids;
    std::size_t observations = 0;
    for (const auto& source : request.sources) {
        if (!valid_source_instance_id(source.source_instance_id))
            return std::unexpected(PlanError::InvalidSourceInstance);
        if (!valid_provider(source.provider)) return std::unexpected(PlanError::InvalidProvider);
        if (source.generation == 0) return std::unexpected(PlanError::ZeroGeneration);
        if (source.observed_at_ms < 0 || source.fresh_until_ms < source.observed_at_ms)
            return std::unexpected(PlanError::InvalidFreshness);
        if (source.observations.size() > kMaxObservationsPerSource)
            return std::unexpected(PlanError::TooManyObservations);
        for (const auto& o : source.observations) {
            if (auto ok = validate_observation(o); !ok) return ok;
        }
        if (!source_ids.insert(source.source_instance_id).second) return std::unexpected(PlanError::RepeatedSource);
        // Runs after the observations and the source id have been accepted, so their errors come
        // first. Unique reference ids are what lets evaluation settle a tied choice of primary
        // member.
        for (const auto& o : source.observations) {
            if (!identity::is_alias(o.reference_id) || !reference_ids.insert(o.reference_id).second)
                return std::unexpected(PlanError::InvalidReferenceId);
        }
        // The total is limited in addition to the count per source, because many sources that each
        // stay within their own limit could still add up to too many.
        observations += source.observations.size();
        if (observations > kMaxObservations) return std::unexpected(PlanError::TooManyObservations);
    }
    return {};
}

// a - b without overflow, saturating at the signed limits.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // Overflow with a negative b means the true result lies above the range, with a positive b
    // below it. Subtracting -1 from the maximum thus stays at the maximum instead of wrapping to a
    // negative age.
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

bool is_due(std::int64_t start, std::int64_t lead, std::int64_t grace, std::int64_t now) {
    // The wider type keeps start - lead and start + grace from overflowing. With start 10000, lead
    // 3000 and grace 2000, the reminder is due from 7000 to 12000, both ends included.
    const auto s = static_cast<__int128>(start);
    return s - lead <= now && now <= s + grace;
}

Json selection_json(const CalendarPlanSelection& s) {
    Json j = Json::object();
    j["decision_id"] = s.decision_id;
    j["claim_aliases"] = s.claim_aliases;
    j["member_reference_ids"] = s.member_reference_ids;
    j["primary_reference_id"] = s.primary_reference_id;
    j["member_count"] = s.member_count;
    j["start_time_ms"] = decimal(s.start_time_ms);
    j["end_time_ms"] = optional_decimal(s.end_time_ms);
    j["join_alias"] = s.join_alias ? Json(*s.join_alias) : Json(nullptr);
    j["join_url_digest"] = s.join_url_digest ? Json(*s.join_url_digest) : Json(nullptr);
    return j;
}

}  // namespace

// Judges one occurrence at evaluation_ms, which the caller chooses and which need not be the
// present. Only active members count; stale ones supply neither times, links nor evidence.
OccurrenceEvaluation evaluate_occurrence(const merge::MergedOccurrence& occurrence, std::int64_t late_grace_ms,
                                         const std::set<std::string, std::less<>>& suppressed,
                                         std::int64_t evaluation_ms) {
    OccurrenceEvaluation e;
    e.occurrence = &occurrence;
    std::vector<const merge::OccurrenceMember*> active;
    for (const auto& member : occurrence.members) {
        if (member.active) active.push_back(&member);
    }
    // Stops at 65535 where a plain cast would wrap to a small number.
    e.member_count = static_cast<std::uint16_t>(std::min<std::size_t>(active.size(), 0xffff));
    for (const auto* m : active) e.member_reference_ids.push_back(m->observation->reference_id);
    std::ranges::sort(e.member_reference_ids);
    e.member_reference_ids.erase(std::unique(e.member_reference_ids.begin(), e.member_reference_ids.end()),
                                 e.member_reference_ids.end());

    if (active.empty()) {
        e.blocked_reasons.insert(BlockedReason::NoFreshAuthority);
        e.start_time_ms = 0;
    } else {
        // The first active member can speak for all: the start is hashed into every alias, so
        // observations united through an alias have the same start.
        e.start_time_ms = active.front()->observation->start_time_ms;
    }

    std::set<std::int64_t> ends;
    for (const auto* m : active) {
        if (m->observation->end_time_ms) ends.insert(*m->observation->end_time_ms);
    }
    // Members without an end take no part. Ends of 100, 100 and none agree on 100; ends of 100 and
    // 200 conflict, and end_time_ms then stays empty.
    if (ends.size() >= 2) e.blocked_reasons.insert(BlockedReason::ConflictingEndTime);
    if (ends.size() == 1) e.end_time_ms = *ends.begin();

    auto any = [&](auto pred) {
        return std::ranges::any_of(active, [&](const auto* m) { return pred(*m->observation); });
    };
    // A single active member is enough to block for cancellation, refusal or another kind of
    // event, even if the other calendars disagree.
    if (any([](const CalendarObservation& o) { return o.event_status == EventStatus::Cancelled; }))
        e.blocked_reasons.insert(BlockedReason::Cancelled);
    if (any([](const CalendarObservation& o) { return o.response_status == ResponseStatus::Declined; }))
        e.blocked_reasons.insert(BlockedReason::Declined);
    if (any([](const CalendarObservation& o) { return o.event_kind != EventKind::Meeting; }))
        e.blocked_reasons.insert(BlockedReason::NonMeeting);
    // Here every active member must lack details; one complete copy is enough to avoid the reason.
    // The emptiness test is needed because all_of is true for an empty range.
    if (!active.empty() && std::ranges::all_of(active, [](const auto* m) {
            return m->observation->detail_status == DetailStatus::SearchOnly;
        }))
        e.blocked_reasons.insert(BlockedReason::IncompleteDetails);

    // One best normalised link per canonical link, in canonical-link order.
    std::map<std::string, std::string> best;
    // Links to one room share a key, so they count as one link. If one member has the room link
    // without a password and another has it with "pwd=x", the second replaces the first and
    // join_links has one entry.
    for (const auto* m : active) {
        for (const auto& link : m->normalized_join_urls) {
            auto canonical = conference_url::parse_join_url(link);
            const std::string key = canonical ? *std::move(canonical) : link;
            auto [it, inserted] = best.try_emplace(key, link);
            if (!inserted && conference_url::preferred_link(link, it->second)) it->second = link;
        }
    }
    for (auto& [canonical, link] : best) e.join_links.push_back(link);
    // Set only when all active members together point to one room; otherwise no member scores for
    // the link in the ranking below.
    const std::optional<std::string> single =
        e.join_links.size() == 1 ? std::optional(e.join_links.front()) : std::nullopt;

    // The primary member: accepted, holding the single link, complete, with
    // another attendee, in that order of weight; then the smaller reference.
    const merge::OccurrenceMember* primary = nullptr;
    auto rank = [&](const merge::OccurrenceMember& m) {
        const auto& o = *m.observation;
        // Compares with the preferred spelling, so a member that holds the same room without the
        // password does not score here.
        const bool has_single =
            single && std::ranges::find(m.normalized_join_urls, *single) != m.normalized_join_urls.end();
        return std::array<bool, 4>{o.response_status == ResponseStatus::Accepted, has_single,
                                   o.detail_status == DetailStatus::Complete, o.has_other_attendee};
    };
    for (const auto* m : active) {
        if (!primary) {
            primary = m;
            continue;
        }
        // Arrays compare from the first element on with false before true, so an earlier criterion
        // outweighs all later ones: {1,0,0,0} beats {0,1,1,1}.
        const auto a = rank(*m), b = rank(*primary);
        if (a > b || (a == b && m->observation->reference_id < primary->observation->reference_id)) primary = m;
    }
    if (primary) e.primary_reference_id = primary->observation->reference_id;

    // The three time reasons exclude one another, and at most one is added. An evaluation exactly
    // at the end counts as ended, whereas the grace limit is still inside: with start 1000 and
    // grace 500, 1500 passes and 1501 is too late.
    if (!active.empty() && evaluation_ms < e.start_time_ms) {
        e.blocked_reasons.insert(BlockedReason::TooEarly);
    } else if (e.end_time_ms && evaluation_ms >= *e.end_time_ms) {
        e.blocked_reasons.insert(BlockedReason::Ended);
    } else if (!active.empty() && saturating_sub(evaluation_ms, e.start_time_ms) > late_grace_ms) {
        e.blocked_reasons.insert(BlockedReason::TooLate);
    }

    auto accepted = [](const merge::OccurrenceMember* m) {
        return m->observation->response_status == ResponseStatus::Accepted;
    };
    // Asked only when nothing has blocked so far, so a cancelled meeting is not also reported as
    // unaccepted. Adding the reason here also skips the evidence check that follows.
    if (e.blocked_reasons.empty() && std::ranges::none_of(active, accepted))
        e.blocked_reasons.insert(BlockedReason::NonMeeting);
    if (e.blocked_reasons.empty()) {
        // The link and the other attendee must come from accepted members, but not from the same
        // one: one calendar may supply the link and another the attendee.
        const bool link =
            std::ranges::any_of(active, [&](const auto* m) { return accepted(m) && !m->normalized_join_urls.empty(); });
        const bool attendee = std::ranges::any_of(
            active, [&](const auto* m) { return accepted(m) && m->observation->has_other_attendee; });
        if (!(link && attendee)) e.blocked_reasons.insert(BlockedReason::MissingMeetingEvidence);
    }
    // Checked whatever the other reasons are, and one suppressed claim alias is enough to block
    // the whole occurrence.
    if (std::ranges::any_of(occurrence.claim_aliases, [&](const std::string& a) { return suppressed.contains(a); }))
        e.blocked_reasons.insert(BlockedReason::Suppressed);
    return e;
}

// Requires an evaluation without blocked reasons. Such a one has an active member, since
// NoFreshAuthority is set otherwise, and so it has a primary reference.
CalendarPlanSelection select_occurrence(const OccurrenceEvaluation& evaluation) {
    assert(evaluation.occurrence != nullptr && evaluation.primary_reference_id.has_value());
    const auto& occurrence = *evaluation.occurrence;
    CalendarPlanSelection s;
    // The unchecked hash is enough because the merge delivers claim aliases sorted and without
    // repeats; the id therefore does not depend on the order of the sources.
    s.decision_id = identity::record_decision_id(occurrence.claim_aliases);
    s.claim_aliases = occurrence.claim_aliases;
    s.member_reference_ids = evaluation.member_reference_ids;
    s.primary_reference_id = evaluation.primary_reference_id.value_or("");
    s.member_count = evaluation.member_count;
    s.start_time_ms = evaluation.start_time_ms;
    s.end_time_ms = evaluation.end_time_ms;
    if (evaluation.join_links.size() == 1) {
        const std::string& single = evaluation.join_links.front();
        std::optional<std::string> smallest;
        for (const auto& member : occurrence.members) {
            if (!member.active) continue;
            // The digest covers the link as the calendar gave it, not its normalised form. Several
            // raw spellings can normalise to the chosen link, so the smallest in byte order is
            // taken to make the digest independent of member order.
            for (const auto& raw : member.observation->join_urls) {
                const auto normalized = conference_url::normalize_https_url(raw);
                if (normalized && *normalized == single && (!smallest || raw < *smallest)) smallest = raw;
            }
        }
        if (smallest) s.join_url_digest = join_url_digest(*smallest);
    }
    return s;
}

std::expected<ReminderPlanResult, PlanError> build_plan(const CalendarReminderPlanRequest& request,
                                                        const std::vector<std::string>& store_suppressed_aliases) {
    if (request.schema_version != 1) return std::unexpected(PlanError::SchemaVersion);
    // The lead time must be positive, while the present time and the grace may be zero.
    if (request.lead_time_ms <= 0 || request.now_ms < 0 || request.late_grace_ms < 0)
        return std::unexpected(PlanError::InvalidTime);
    auto request_text = write_reminder_plan_request(request);
    if (!request_text) return std::unexpected(request_text.error());
    if (request_text->size() >= kMaxRequestBytes) return std::unexpected(PlanError::RequestTooLarge);

    if (store_suppressed_aliases.size() > identity::kMaxClaimAliases)
        return std::unexpected(PlanError::TooManyClaimAliases);
    {
        // A repeat within the store's list is refused, but an alias that both the store and the
        // request name is fine and is merged into one below.
        std::set<std::string_view> seen;
        for (const auto& alias : store_suppressed_aliases) {
            if (!identity::is_alias(alias) || !seen.insert(alias).second)
                return std::unexpected(PlanError::InvalidClaimAlias);
        }
    }

    // The limit of 1024 applies again to the merged list during validation: two lists of 700
    // different aliases pass singly, but their 1400 together give TooManyClaimAliases.
    std::vector<std::string> suppressed = store_suppressed_aliases;
    suppressed.insert(suppressed.end(), request.suppressed_claim_aliases.begin(),
                      request.suppressed_claim_aliases.end());
    std::ranges::sort(suppressed);
    suppressed.erase(std::unique(suppressed.begin(), suppressed.end()), suppressed.end());
    if (auto ok = validate_planning_request(request, suppressed); !ok) return std::unexpected(ok.error());

    auto occurrences = merge::merge_observations(request.sources, request.now_ms);
    if (!occurrences) return std::unexpected(PlanError::InvalidJoinLink);

    ReminderPlanResult result;
    // At most 1024 observations, so at most 1024 occurrences.
    result.display_occurrence_count = static_cast<std::uint16_t>(occurrences->size());

    // All five switches must be on. If one is off, the result still carries the display count from
    // the merge, but no selections and AutoRecordDisabled as its sole reason.
    const bool enabled = request.background_enabled && request.calendar_sync_enabled && request.local_setup_complete &&
                         request.hosted_automation_allowed && request.auto_record_popups_allowed;
    if (!enabled) {
        result.blocked_reasons = {BlockedReason::AutoRecordDisabled};
    } else {
        const std::set<std::string, std::less<>> suppressed_set(suppressed.begin(), suppressed.end());
        std::set<BlockedReason> reasons;
        std::vector<CalendarPlanSelection> selections;
        for (const auto& occurrence : *occurrences) {
            // An upcoming meeting is judged as of its start, so it can be scheduled ahead instead
            // of being blocked as too early. With now 5000 and start 9000 it is evaluated at 9000;
            // one that began at 3000 is evaluated at 5000, where end and grace apply.
            std::int64_t evaluation_ms = request.now_ms;
            for (const auto& member : occurrence.members) {
                if (member.active) {
                    evaluation_ms = std::max(request.now_ms, member.observation->start_time_ms);
                    break;
                }
            }
            const auto evaluation =
                evaluate_occurrence(occurrence, request.late_grace_ms, suppressed_set, evaluation_ms);
            // Reasons of all occurrences go into one set, so a plan can list blocked reasons and
            // still have scheduled entries. The set also puts them in enumerator order.
            reasons.insert(evaluation.blocked_reasons.begin(), evaluation.blocked_reasons.end());
            if (evaluation.blocked_reasons.empty()) selections.push_back(select_occurrence(evaluation));
        }
        result.blocked_reasons.assign(reasons.begin(), reasons.end());
        // Sorting has to come before the cut below, so that the earliest meetings are kept. The
        // decision id settles equal starts, which gives the same plan for the same input.
        std::ranges::sort(selections, [](const CalendarPlanSelection& a, const CalendarPlanSelection& b) {
            return std::tie(a.start_time_ms, a.decision_id) < std::tie(b.start_time_ms, b.decision_id);
        });
        if (selections.size() > kMaxScheduled) {
            result.truncated = true;
            selections.resize(kMaxScheduled);
        }
        // Everything from here on looks at the kept selections only; those cut off add neither to
        // the counts nor to the next wake time.
        result.scheduled_occurrence_count = static_cast<std::uint16_t>(selections.size());
        for (const auto& s : selections) {
            if (is_due(s.start_time_ms, request.lead_time_ms, request.late_grace_ms, request.now_ms))
                ++result.due_occurrence_count;
            // The flag before it tells whether there is an end; the 0 is only a filler for when
            // there is none.
            const auto window = domain::notifications::reminder_window(s.start_time_ms, s.end_time_ms.has_value(),
                                                                       s.end_time_ms.value_or(0), request.lead_time_ms,
                                                                       request.late_grace_ms);
            const auto boundary = domain::notifications::next_window_boundary(
                window.window_start_ms, window.window_end_ms, s.start_time_ms, request.now_ms);
            // Keeps the smallest boundary over all selections, so one wake time serves the whole
            // plan; it stays empty if no selection has a boundary.
            if (boundary && (!result.next_wake_at_ms || *boundary < *result.next_wake_at_ms))
                result.next_wake_at_ms = *boundary;
        }
        result.scheduled = std::move(selections);
    }

    // The text is written only to measure it; the caller gets the structure.
    auto result_text = write_reminder_plan_result(result);
    if (!result_text) return std::unexpected(result_text.error());
    if (result_text->size() >= kMaxResultBytes) return std::unexpected(PlanError::ResultTooLarge);
    return result;
}

// Writes the request's own alias list, without those of the store, so the size check in build_plan
// measures what the caller supplied.
std::expected<std::string, PlanError> write_reminder_plan_request(const CalendarReminderPlanRequest& request) {
    Json j = Json::object();
    j["schema_version"] = request.schema_version;
    j["now_ms"] = decimal(request.now_ms);
    j["lead_time_ms"] = decimal(request.lead_time_ms);
    j["late_grace_ms"] = decimal(request.late_grace_ms);
    j["background_enabled"] = request.background_enabled;
    j["calendar_sync_enabled"] = request.calendar_sync_enabled;
    j["local_setup_complete"] = request.local_setup_complete;
    j["hosted_automation_allowed"] = request.hosted_automation_allowed;
    j["auto_record_popups_allowed"] = request.auto_record_popups_allowed;
    j["suppressed_claim_aliases"] = request.suppressed_claim_aliases;
    j["sources"] = sources_json(request.sources);
    return compact(j);
}

// Lists are written as empty arrays when there is nothing in them, and a missing wake time as
// null, so every key is present in each result.
std::expected<std::string, PlanError> write_reminder_plan_result(const ReminderPlanResult& result) {
    Json j = Json::object();
    j["schema_version"] = result.schema_version;
    j["display_occurrence_count"] = result.display_occurrence_count;
    j["scheduled_occurrence_count"] = result.scheduled_occurrence_count;
    j["due_occurrence_count"] = result.due_occurrence_count;
    Json scheduled = Json::array();
    for (const auto& s : result.scheduled) scheduled.push_back(selection_json(s));
    j["scheduled"] = std::move(scheduled);
    j["next_wake_at_ms"] = optional_decimal(result.next_wake_at_ms);
    j["truncated"] = result.truncated;
    Json reasons = Json::array();
    for (const auto reason : result.blocked_reasons) reasons.push_back(blocked_reason_word(reason));
    j["blocked_reasons"] = std::move(reasons);
    return compact(j);
}

}  // namespace plan
}  // namespace norvalis::calendar
