// The companion state payloads: merging, scoping, capabilities, publication
// throttling, native facts and the home snapshot.

#include "norvalis/app/control_transport/companion_state_payloads.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/settings/widget_snapshot_document.hpp"

namespace norvalis::app::control_transport::norvalis_capture_control_utilities {

using support::encodeJSON;
using support::rawValue;

namespace {

// The member when it is there (of any kind); null when the value is not an
// object or lacks the key.
const support::JSON* payloadMember(const support::JSON& object, std::string_view key) {
    // The pointer reaches into the object passed in, so it is good only while that object lives
    // and the member stays in it.
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

const support::JSON* objectMember(const support::JSON& object, std::string_view key) {
    const support::JSON* value = payloadMember(object, key);
    return value && value->is_object() ? value : nullptr;
}

std::optional<std::string> stringMember(const support::JSON& object, std::string_view key) {
    const support::JSON* value = payloadMember(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool boolMember(const support::JSON& object, std::string_view key) {
    const support::JSON* value = payloadMember(object, key);
    // Only a real JSON true counts: 1 and the string "true" read as false.
    return value && value->is_boolean() && value->get<bool>();
}

// Carries an ordered document into the other JSON type through its text. A failure of either step
// gives null, so a caller that needs an object has to test for one, as nativeStateFacts does.
support::JSON toJSON(const support::OrderedJSON& ordered) {
    auto text = norvalis::support::dump_compact(ordered);
    if (!text) return support::JSON();
    auto parsed = norvalis::support::parse_json(*text);
    return parsed ? std::move(*parsed) : support::JSON();
}

support::JSON noteDetailProjection(bool available, const std::string& scopeRevision) {
    return toJSON(settings::VelmoraNorvalisNoteDetailAccessState::projection(available, scopeRevision));
}

void removeProtectedUploadKeys(support::JSON& payload) {
    if (!payload.is_object()) return;
    auto upload = payload.find("upload");
    if (upload == payload.end() || !upload->is_object()) return;
    upload->erase("completedRecordingId");
    upload->erase("completedMeetingId");
}

std::optional<std::int64_t> elapsedMillis(std::int64_t now, std::int64_t last) {
    std::int64_t elapsed = 0;
    // now minus last can leave the 64-bit range, as with 1 minus the smallest value, and signed
    // overflow is undefined. The result is then unknown, and withinInterval lets the publication
    // go out.
    if (__builtin_sub_overflow(now, last, &elapsed)) return std::nullopt;
    return elapsed;
}

// A suppression needs a known, non-negative elapsed time below the interval.
bool withinInterval(const std::optional<std::int64_t>& elapsed, std::int64_t interval) {
    // With an interval of 1000, an elapsed time of 999 suppresses and 1000 does not; -5, from a
    // clock set back, does not either.
    return elapsed && *elapsed >= 0 && *elapsed < interval;
}

std::string lowerASCII(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An array whose every element is an object; anything else reads as empty.
const support::JSON* objectArrayMember(const support::JSON& object, std::string_view key) {
    const support::JSON* value = payloadMember(object, key);
    if (!value || !value->is_array()) return nullptr;
    for (const auto& element : *value) {
        if (!element.is_object()) return nullptr;
    }
    return value;
}

bool isSummaryPageID(std::string_view text) {
    // The length is the 5 characters of the prefix plus 32 hexadecimal digits. Upper-case digits
    // are refused.
    if (text.size() != 37 || !text.starts_with("page_")) return false;
    return std::all_of(text.begin() + 5, text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

support::JSON mergeHeadlessProjection(support::JSON capturePayload, const support::JSON& headlessProjection,
                                      const std::optional<std::string>& currentProjectionMarker,
                                      const std::optional<std::string>& expectedProjectionMarker,
                                      bool handoffQuiescent) {
    support::JSON merged = capturePayload.is_object() ? std::move(capturePayload) : support::JSON::object();
    if (headlessProjection.is_object()) {
        // The projection wins key by key at the top level, with no deeper merge: an upload of
        // {"a":1} met by one of {"b":2} leaves {"b":2}.
        for (const auto& [key, value] : headlessProjection.items()) merged[key] = value;
    }
    auto upload = merged.find("upload");
    if (upload != merged.end() && upload->is_object() &&
        (upload->contains("completedRecordingId") || upload->contains("completedMeetingId"))) {
        // The completed ids survive only when both markers are known and equal. Two missing
        // markers do not count as agreement.
        const bool markersAgree = currentProjectionMarker && expectedProjectionMarker &&
                                  *currentProjectionMarker == *expectedProjectionMarker;
        if (!markersAgree) removeProtectedUploadKeys(merged);
    }
    // False writes nothing, so a handoffQuiescent already in either input stays.
    if (handoffQuiescent) merged["handoffQuiescent"] = true;
    return merged;
}

std::optional<std::string> projectionRevision(const support::JSON& payload) {
    const support::JSON* headless = objectMember(payload, "headless");
    // The state's own headless is looked at only when there is none at the top. One at the top
    // without a revision ends the search with none.
    if (!headless) {
        const support::JSON* state = objectMember(payload, "state");
        if (state) headless = objectMember(*state, "headless");
    }
    if (!headless) return std::nullopt;
    return stringMember(*headless, "_projectionRevision");
}

// Cuts a state payload down to what the scope may see. It removes the revision that
// projectionRevision reads, even with full access, so a caller that needs the revision has to take
// it first.
support::JSON scopedStatePayload(const StateAccessScope& scope, support::JSON payload) {
    if (!payload.is_object()) return payload;
    auto state = payload.find("state");
    if (state != payload.end() && state->is_object()) *state = scopedStatePayload(scope, std::move(*state));
    // Done before the return below, because a payload without a headless can still carry the
    // completed ids.
    if (!scope.fullAccess) removeProtectedUploadKeys(payload);
    auto headless = payload.find("headless");
    if (headless == payload.end() || !headless->is_object()) return payload;
    headless->erase("_projectionRevision");
    (*headless)["noteDetail"] = noteDetailProjection(scope.noteDetailAvailable, scope.scopeRevision);
    // Without full access the note detail just written is replaced by an unavailable one, whatever
    // scope.noteDetailAvailable says.
    if (!scope.fullAccess) {
        // The status is read before auth is overwritten. "signed-out" is passed on; each other
        // status, or none, becomes "unavailable", and uploading is denied in both cases.
        const support::JSON* auth = objectMember(*headless, "auth");
        const bool signedOut = auth && stringMember(*auth, "status") == std::optional<std::string>("signed-out");
        (*headless)["auth"] = support::JSON{{"status", signedOut ? "signed-out" : "unavailable"}, {"canUpload", false}};
        (*headless)["noteDetail"] = noteDetailProjection(false, scope.scopeRevision);
        payload["policy"] = feature_flags::VelmoraNorvalisStatsigNotice::empty().jsonObject();
    }
    return payload;
}

support::JSON withCapabilities(support::JSON payload) {
    if (!payload.is_object()) return payload;
    const auto& capabilities = companion_contract::companion_control_v2_contract::capabilities();
    auto state = payload.find("state");
    if (state != payload.end() && state->is_object()) (*state)["capabilities"] = capabilities;
    // An object state above gets the list unconditionally; the top level gets it only when it
    // looks like a state itself, with a string status or a capabilities member, whose old value is
    // replaced.
    if (stringMember(payload, "status") || payload.contains("capabilities")) payload["capabilities"] = capabilities;
    return payload;
}

std::expected<std::string, norvalis::support::JsonError> canonicalText(const support::JSON& payload) {
    return norvalis::support::dump_compact(payload);
}

// Decides whether a live state goes out, with three results: an error when a text cannot be
// written, an empty value when the publication is suppressed, and otherwise the payload with the
// texts to compare the next one against. Say the full interval is 1000, the passive one 400, and
// 500 has passed while recording: an unchanged document is held back, and one that differs only in
// mixedBytes goes out. At 300 that one is held back too. Another change goes out at once.
std::expected<std::optional<LiveStatePublicationPreparation>, norvalis::support::JsonError> prepareLiveStatePublication(
    support::JSON payload, bool force, std::int64_t nowMillis, const std::optional<std::string>& lastCanonicalPayload,
    const std::optional<std::string>& lastCanonicalPassivePayload, std::int64_t lastPublicationAtMillis,
    std::int64_t fullIntervalMillis, std::int64_t passiveIntervalMillis, const support::JSON* lastPublishedPayload) {
    using Result = std::optional<LiveStatePublicationPreparation>;
    // Capabilities go in before the comparison, so lastPublishedPayload has to be a payload that
    // already has them, such as one this function returned.
    support::JSON published = withCapabilities(std::move(payload));
    const auto elapsed = elapsedMillis(nowMillis, lastPublicationAtMillis);
    // At rest every passive publication repeats the last document: equal
    // documents are written to equal texts, so the comparison of the
    // documents answers without writing one, and a repeat that is due (the
    // full interval passed, or forced) takes the texts it repeats.
    const bool repeatsLast = lastCanonicalPayload && lastCanonicalPassivePayload && lastPublishedPayload &&
                             published == *lastPublishedPayload;
    if (!force && repeatsLast && withinInterval(elapsed, fullIntervalMillis)) return Result();
    std::expected<std::string, norvalis::support::JsonError> canonical =
        repeatsLast ? *lastCanonicalPayload : canonicalText(published);
    if (!canonical) return std::unexpected(canonical.error());
    // Catches a repeat when no last document was passed in. An absent last text equals nothing, so
    // a first publication gets through.
    if (!force && lastCanonicalPayload == *canonical && withinInterval(elapsed, fullIntervalMillis)) {
        return Result();
    }
    std::expected<std::string, norvalis::support::JsonError> canonicalPassive;
    if (repeatsLast) {
        canonicalPassive = *lastCanonicalPassivePayload;
    } else {
        // mixedBytes is dropped from a copy, and the published document keeps it. A change in
        // mixedBytes alone then leaves the passive text equal.
        support::JSON passive = published;
        if (stringMember(passive, "status") == std::optional<std::string>("recording")) {
            auto recording = passive.find("recording");
            if (recording != passive.end() && recording->is_object()) recording->erase("mixedBytes");
        }
        canonicalPassive = canonicalText(passive);
    }
    if (!canonicalPassive) return std::unexpected(canonicalPassive.error());
    // Exact repeats pass through here as well, so an unchanged document goes out only when both
    // intervals have passed, unless forced.
    if (!force && lastCanonicalPassivePayload == *canonicalPassive && withinInterval(elapsed, passiveIntervalMillis)) {
        return Result();
    }
    // Has to be worked out before published is moved from below. A string in either id counts,
    // even an empty one.
    bool protectedProjection = false;
    if (const support::JSON* upload = objectMember(published, "upload")) {
        protectedProjection =
            stringMember(*upload, "completedRecordingId") || stringMember(*upload, "completedMeetingId");
    }
    LiveStatePublicationPreparation preparation;
    preparation.payload = std::move(published);
    preparation.canonicalPayload = std::move(*canonical);
    preparation.canonicalPassivePayload = std::move(*canonicalPassive);
    preparation.issuedAtMillis = nowMillis;
    preparation.carriesProtectedProjection = protectedProjection;
    return Result(std::move(preparation));
}

support::JSON nativeStateFacts(
    support::JSON baseFacts, const support::JSON& statePayload,
    const std::optional<companion_contract::CompanionRecordingSummary>& recordingSummary,
    const std::optional<std::string>& meetingID,
    const std::optional<companion_contract::CompanionBootstrapRecoveryStatus>& bootstrapRecoveryStatus,
    const std::optional<std::string>& accountScopeFingerprint, bool retainsVolatileRecordings) {
    // Later writes replace earlier ones: the base facts come first, then the account scope and the
    // retention flag, the listed state members, and last the recovery status, summary and meeting
    // id.
    support::JSON facts = baseFacts.is_object() ? std::move(baseFacts) : support::JSON::object();
    // An unknown fingerprint is written as null, not left out, which also replaces one in the base
    // facts.
    facts["accountScopeFingerprint"] =
        accountScopeFingerprint ? support::JSON(*accountScopeFingerprint) : support::JSON(nullptr);
    facts["retainsVolatileRecordings"] = retainsVolatileRecordings;
    for (const char* key : nativeStatePayloadMembers) {
        if (const support::JSON* value = payloadMember(statePayload, key)) facts[key] = *value;
    }
    // Unlike the fingerprint, an absent status, summary or meeting id writes nothing, so a value
    // already taken from the base or the state stays.
    if (bootstrapRecoveryStatus) {
        facts["bootstrapRecovery"] = support::JSON{{"status", std::string(rawValue(*bootstrapRecoveryStatus))}};
    }
    if (recordingSummary) {
        support::JSON summary = toJSON(encodeJSON(*recordingSummary));
        if (summary.is_object()) facts["recordingSummary"] = std::move(summary);
    }
    if (meetingID) facts["meetingId"] = *meetingID;
    return facts;
}

std::optional<std::uint64_t> companionDateMillis(const support::JSON& value) {
    if (!value.is_string()) return std::nullopt;
    const auto time = settings::parseISO8601Timestamp(value.get_ref<const std::string&>());
    if (!time) return std::nullopt;
    const auto millis = time->time_since_epoch().count();
    // Times before 1970 become 0, since the result is unsigned and a negative count would turn
    // into a huge one.
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// Strict about what an event needs and lenient about the rest: without an id, title or readable
// times there is no result, while an unusable response or join link is replaced and the event
// kept.
std::optional<support::JSON> companionCalendarEvents(const support::JSON& event, const CompanionDateParser& parseDate) {
    const auto id = stringMember(event, "id");
    const auto title = stringMember(event, "title");
    if (!id || !title || !parseDate) return std::nullopt;
    const support::JSON* startValue = payloadMember(event, "startTime");
    const support::JSON* endValue = payloadMember(event, "endTime");
    if (!startValue || !endValue) return std::nullopt;
    const auto start = parseDate(*startValue);
    const auto end = parseDate(*endValue);
    // An event of no length passes; one that ends before it starts does not.
    if (!start || !end || *end < *start) return std::nullopt;
    std::string response = stringMember(event, "responseStatus").value_or("unknown");
    // The comparison minds case, so "Accepted" becomes "unknown".
    if (response != "accepted" && response != "tentative" && response != "declined") response = "unknown";
    support::JSON meetingURL(nullptr);
    // A link with another scheme, such as http, is given as null.
    if (auto join = stringMember(event, "joinURL"); join && join->starts_with("https://")) meetingURL = *join;
    return support::JSON{{"id", *id},
                         {"title", *title},
                         {"startAtMillis", *start},
                         {"endAtMillis", *end},
                         {"meetingUrl", std::move(meetingURL)},
                         {"responseStatus", response}};
}

std::optional<support::JSON> companionNoteRows(const support::JSON& note, bool includePageBindings,
                                               const std::optional<std::string>& notesSource) {
    const auto id = stringMember(note, "id");
    const auto title = stringMember(note, "title");
    const auto startedAt = stringMember(note, "recordingStartTime");
    if (!id || !title || !startedAt) return std::nullopt;
    static constexpr std::array<std::string_view, 7> kept{"ready",     "joining",    "waiting", "recording",
                                                          "uploading", "processing", "failed"};
    static constexpr std::array<std::string_view, 4> finished{"complete", "completed", "success", "succeeded"};
    // A note without a status is "ready". "Completed" is lowered to "completed" and becomes
    // "ready"; "failed" stays; a word in neither list, such as "archived", becomes "processing".
    std::string status = lowerASCII(stringMember(note, "status").value_or("ready"));
    if (std::find(finished.begin(), finished.end(), status) != finished.end()) {
        status = "ready";
    } else if (std::find(kept.begin(), kept.end(), status) == kept.end()) {
        status = "processing";
    }
    support::JSON endedAt(nullptr);
    if (auto end = stringMember(note, "recordingEndTime"); end && !end->empty()) endedAt = *end;
    std::uint64_t recipients = 0;
    // An integer that is not negative, however the tree holds it.
    if (const support::JSON* value = payloadMember(note, "numShareRecipients"); value && value->is_number_integer()) {
        // A count of 3 is kept; -2, 3.0 and "3" leave it at 0.
        if (value->is_number_unsigned()) {
            recipients = value->get<std::uint64_t>();
        } else if (value->get<std::int64_t>() >= 0) {
            recipients = static_cast<std::uint64_t>(value->get<std::int64_t>());
        }
    }
    support::JSON row{{"id", *id},
                      {"title", *title},
                      {"startedAt", *startedAt},
                      {"endedAt", std::move(endedAt)},
                      {"status", status},
                      {"isEmpty", boolMember(note, "isEmpty")},
                      {"numShareRecipients", recipients}};
    if (auto source = stringMember(note, "recordSource")) row["recordSource"] = *source;
    // The page id needs the caller's flag, the private-notes source and the right form; failing
    // one, the row goes out without it.
    if (includePageBindings && notesSource == std::optional<std::string>("private-notes")) {
        if (auto page = stringMember(note, "summaryPageId"); page && isSummaryPageID(*page))
            row["summaryPageId"] = *page;
    }
    if (auto platform = stringMember(note, "devicePlatform");
        platform && (*platform == "ios" || *platform == "android")) {
        row["devicePlatform"] = *platform;
    }
    return row;
}

support::JSON homeSnapshotPayload(const support::JSON& homeCache, const std::string& accountScopeFingerprint,
                                  const std::optional<std::string>& notesSource, bool includePageBindings) {
    // Both sections start as null and keep that unless their cached entry is ready and has its
    // required members, so a reader can tell no data from an empty list.
    support::JSON snapshot{
        {"accountScopeFingerprint", accountScopeFingerprint}, {"calendar", nullptr}, {"notes", nullptr}};

    if (const support::JSON* calendar = objectMember(homeCache, "calendar")) {
        const support::JSON* result = objectMember(*calendar, "result");
        const auto fetchedAt = stringMember(*calendar, "fetchedAt");
        const auto generatedAt = result ? stringMember(*result, "generatedAt") : std::nullopt;
        if (stringMember(*calendar, "state") == std::optional<std::string>("ready") && result && fetchedAt &&
            generatedAt) {
            support::JSON events = support::JSON::array();
            // A list with one malformed element reads as no list here, and the calendar still goes
            // out with empty events.
            if (const support::JSON* list = objectArrayMember(*result, "events")) {
                // The limit applies to the cached entries, not to the converted ones: with a limit
                // of 10, two events refused among the first ten leave eight, and the eleventh is
                // not drawn in.
                const std::size_t count = std::min(list->size(), homeSnapshotEventLimit);
                for (std::size_t i = 0; i < count; ++i) {
                    const support::JSON& event = (*list)[i];
                    if (auto converted = companionCalendarEvents(event, companionDateMillis)) {
                        events.push_back(std::move(*converted));
                    }
                }
            }
            snapshot["calendar"] = support::JSON{{"fetchedAt", *fetchedAt},
                                                 {"generatedAt", *generatedAt},
                                                 {"truncated", boolMember(*result, "truncated")},
                                                 {"stale", boolMember(*result, "stale")},
                                                 {"events", std::move(events)}};
        }
    }

    // Without a source given, the cached notes must come from "meetings".
    const std::string expectedSource = notesSource.value_or("meetings");
    if (const support::JSON* notes = objectMember(homeCache, "notes")) {
        const support::JSON* result = objectMember(*notes, "result");
        const auto fetchedAt = stringMember(*notes, "fetchedAt");
        // Notes cached for another source are left out, so rows from one source do not appear
        // under the other.
        if (stringMember(*notes, "source") == std::optional<std::string>(expectedSource) &&
            stringMember(*notes, "state") == std::optional<std::string>("ready") && result && fetchedAt) {
            support::JSON items = support::JSON::array();
            if (const support::JSON* list = objectArrayMember(*result, "meetings")) {
                const std::size_t count = std::min(list->size(), homeSnapshotNoteLimit);
                for (std::size_t i = 0; i < count; ++i) {
                    const support::JSON& note = (*list)[i];
                    if (auto row = companionNoteRows(note, includePageBindings, notesSource)) {
                        items.push_back(std::move(*row));
                    }
                }
            }
            support::JSON converted{{"fetchedAt", *fetchedAt}, {"items", std::move(items)}};
            if (notesSource) converted["source"] = *notesSource;
            snapshot["notes"] = std::move(converted);
        }
    }
    return snapshot;
}

}  // namespace norvalis::app::control_transport::norvalis_capture_control_utilities
