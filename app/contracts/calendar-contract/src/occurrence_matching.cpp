/*
 * Pairs hosted calendar occurrences with device calendar occurrences and returns one list of rows
 * sorted by start time. The matcher checks the bounds of the call, filters both inputs against the
 * registered sources, drops repeated references and collapses device duplicates. It then fills a
 * table of pair strengths and accepts a pair only when each side is the other's single best
 * choice. Candidates, registry entries and string views point into the caller's vectors without
 * owning anything, so those inputs must outlive the whole computation; the returned rows hold
 * their own strings.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "meeting_calendar_text.hpp"
#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"

namespace norvalis::app::calendar_contract::meeting_calendar_contract {
namespace {

namespace text = meeting_calendar_text;
using Strength = MeetingCalendarMatchStrength;

// Start times exactly this far apart can still match by identifier, but a match by link needs them
// strictly closer.
constexpr std::int64_t kToleranceMillis = 1000;
// 2^53 - 1, or 9007199254740991: up to this value a double holds every whole number exactly.
constexpr std::int64_t kLargestExactMillis = (std::int64_t{1} << 53) - 1;
// Ten days of 24 hours: 10 * 86,400,000 ms.
constexpr std::int64_t kLongestWindowMillis = 864'000'000;
// Together with the device cap this bounds the strength table at 4096 * 1024 = 4,194,304 cells.
constexpr std::size_t kMaximumHosted = 4096;
constexpr std::size_t kMaximumDevice = 1024;
// More sources than this and device calendars are not matched at all.
constexpr std::size_t kMaximumSources = 251;

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// count as below 0x20.
bool hasControlCharacter(std::string_view value) {
    return std::ranges::any_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// The limit counts bytes, not characters, so 512 bytes pass and 513 fail.
bool isValidIdentifier(std::string_view value) {
    return !value.empty() && value.size() <= 512 && !hasControlCharacter(value);
}

bool isAsciiAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isValidReferenceId(std::string_view value) {
    return !value.empty() && value.size() <= 128 &&
           std::ranges::all_of(value, [](char c) { return isAsciiAlphanumeric(c) || c == '_' || c == '-'; });
}

bool isValidProvider(std::string_view value) {
    return !value.empty() && value.size() <= 64 && std::ranges::all_of(value, [](char c) {
        return isAsciiAlphanumeric(c) || c == '.' || c == '_' || c == '-';
    });
}

// Turns an unusable identifier into an absent one, so that a value which trims to nothing, is too
// long or holds a control character is never compared as if it identified something.
std::optional<std::string> meaningful(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view t = text::trimmed(*value);
    if (!isValidIdentifier(t)) return std::nullopt;
    return std::string(t);
}

bool isLowercaseHex64(std::string_view value) {
    return value.size() == 64 &&
           std::ranges::all_of(value, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the strength of a pair reads of each occurrence, derived once per
// occurrence rather than once per pair of the table.
struct Candidate {
    // Not owned; copies of a Candidate share this pointer.
    const MeetingCalendarOccurrence* occurrence;
    // Empty when no normalized link could be derived, which rules out a match by link and lowers
    // the score among duplicates.
    std::optional<std::string> canonicalLink;
    std::optional<std::string> occurrenceId;  // meaningful providerOccurrenceId
    std::optional<std::string> seriesId;      // meaningful recurringEventId
    std::optional<std::string> eventId;       // trimmed providerEventId, when a valid identifier
    bool validProvider;
    std::string lowercasedProvider;
};

// Keeps the address of its argument, so the occurrence must outlive the returned Candidate.
Candidate candidateOf(const MeetingCalendarOccurrence& o) {
    std::optional<std::string> eventId;
    if (const std::string_view event = text::trimmed(o.providerEventId); isValidIdentifier(event))
        eventId = std::string(event);
    return Candidate{&o,
                     normalizedConferenceURL(o.conferenceUrl),
                     meaningful(o.providerOccurrenceId),
                     meaningful(o.recurringEventId),
                     std::move(eventId),
                     isValidProvider(o.provider),
                     text::asciiLowercased(o.provider)};
}

// Start time, series and provider can each rule the pair out first. Identifiers are compared next,
// and the link serves as the fallback where the identifiers neither agree nor contradict each
// other.
Strength strengthOf(const Candidate& hc, const Candidate& dc) {
    const MeetingCalendarOccurrence& h = *hc.occurrence;
    const MeetingCalendarOccurrence& d = *dc.occurrence;
    std::int64_t difference = 0;
    // Occurrences that went through isEligible have starts between 0 and 2^53 - 1 and cannot
    // overflow here, but matchStrength passes on whatever times it is given.
    if (__builtin_sub_overflow(h.startTimeMillis, d.startTimeMillis, &difference)) return Strength::none;
    if (difference > kToleranceMillis || difference < -kToleranceMillis) return Strength::none;

    // Only two present and different series rule the pair out; a series missing on either side is
    // no evidence against it.
    if (hc.seriesId && dc.seriesId && *hc.seriesId != *dc.seriesId) return Strength::none;
    if (!hc.validProvider || !dc.validProvider) return Strength::none;
    const bool sameProvider = hc.lowercasedProvider == dc.lowercasedProvider;

    // Stricter than the check above: starts 999 ms apart may match by link, starts 1000 ms apart
    // may not.
    auto linkTest = [&] {
        if (difference >= kToleranceMillis || difference <= -kToleranceMillis) return Strength::none;
        if (!hc.canonicalLink || !dc.canonicalLink) return Strength::none;
        return *hc.canonicalLink == *dc.canonicalLink ? Strength::conference : Strength::none;
    };
    // Equal event identifiers count only within one source instance, or when both sides are
    // "mobile-display" and neither has an occurrence identifier. Otherwise the link decides. The
    // identifiers are compared here as given, not trimmed.
    auto eventTest = [&] {
        if (h.providerEventId == d.providerEventId) {
            if (h.sourceInstanceId == d.sourceInstanceId) return Strength::identifier;
            if (h.provider == "mobile-display" && d.provider == "mobile-display" && !hc.occurrenceId &&
                !dc.occurrenceId)
                return Strength::identifier;
        }
        return linkTest();
    };

    if (dc.occurrenceId) {
        if (!sameProvider) return linkTest();
        // A hosted occurrence without an occurrence identifier offers its event identifier
        // instead: hosted event "abc_1" matches device occurrence "abc_1" as an identifier.
        const std::optional<std::string>& taken = hc.occurrenceId ? hc.occurrenceId : hc.eventId;
        if (!taken) return eventTest();
        if (*taken == *dc.occurrenceId) return Strength::identifier;
        // Two occurrence identifiers that differ settle the matter, and even an equal link cannot
        // rescue the pair. A differing event identifier is weaker evidence, so that case goes on
        // to eventTest.
        if (hc.occurrenceId) return Strength::none;
        return eventTest();
    }
    return sameProvider ? eventTest() : linkTest();
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
    // not part of the count it returns.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Each part as its byte count, ":" and its Base64 form, so no choice of part
// contents can make two different part lists give one key.
std::string identityKey(const MeetingCalendarOccurrence& o) {
    std::vector<std::string> parts;
    // Calendar and source are left out here, so one occurrence seen through two device calendars
    // gets one key. The leading word keeps this form apart from the "source" form below.
    if (const auto occurrence = meaningful(o.providerOccurrenceId)) {
        parts = {"occurrence", text::asciiLowercased(o.provider), *occurrence, std::to_string(o.startTimeMillis)};
    } else {
        // Without an occurrence identifier, only entries of the same calendar and source instance
        // can share a key.
        parts = {"source",           o.calendarId,
                 o.sourceInstanceId, text::asciiLowercased(o.provider),
                 o.providerEventId,  std::to_string(o.startTimeMillis)};
    }
    std::string key;
    // The count is that of the raw part, not of its Base64 form: "source" becomes "6:c291cmNl".
    for (const std::string& part : parts) key += std::to_string(part.size()) + ":" + base64(part);
    return key;
}

// Points into the sources given to registerSources. A calendar identifier listed more than once
// also goes into the ambiguous set, and isEligible then rejects its occurrences.
struct Registry {
    std::map<std::string, const MeetingCalendarSource*, std::less<>> byCalendar;
    std::set<std::string, std::less<>> ambiguous;
};

Registry registerSources(const std::vector<MeetingCalendarSource>& sources) {
    Registry registry;
    // With 251 sources device calendars still take part; with 252 only hosted ones are registered.
    const bool hostedOnly = sources.size() > kMaximumSources;
    for (const MeetingCalendarSource& source : sources) {
        // Skipping before the insertion also means that a device source left out here cannot make
        // a hosted calendar ambiguous.
        if (hostedOnly && source.kind != MeetingCalendarSourceKind::hosted) continue;
        // The last source wins, but which one is stored has no effect once the identifier is
        // marked ambiguous.
        auto [it, inserted] = registry.byCalendar.insert_or_assign(source.calendarId, &source);
        if (!inserted) registry.ambiguous.insert(source.calendarId);
    }
    return registry;
}

// The source must be known, unambiguous, of the wanted kind, owned by the policy's owner,
// authorized and selected before the occurrence's own fields are examined.
bool isEligible(const MeetingCalendarOccurrence& o, MeetingCalendarSourceKind kind, const Registry& registry,
                const MeetingCalendarPolicy& policy) {
    const auto found = registry.byCalendar.find(o.calendarId);
    if (found == registry.byCalendar.end() || registry.ambiguous.contains(o.calendarId)) return false;
    const MeetingCalendarSource& source = *found->second;
    if (source.kind != kind || source.ownerFingerprint != policy.ownerFingerprint || !source.authorized ||
        !source.selected)
        return false;
    if (o.sourceInstanceId != source.sourceInstanceId) return false;
    if (!isValidReferenceId(o.referenceId) || !isValidIdentifier(o.calendarId) ||
        !isValidIdentifier(o.sourceInstanceId) || !isValidIdentifier(o.providerEventId) || !isValidProvider(o.provider))
        return false;
    if (o.providerOccurrenceId && !isValidIdentifier(*o.providerOccurrenceId)) return false;
    if (o.recurringEventId && !isValidIdentifier(*o.recurringEventId)) return false;
    if (o.startTimeMillis < 0 || o.startTimeMillis > kLargestExactMillis) return false;
    // A missing end is accepted, but an end equal to the start is not.
    if (o.endTimeMillis && (*o.endTimeMillis <= o.startTimeMillis || *o.endTimeMillis > kLargestExactMillis))
        return false;
    // score relies on this range: its bonus of 256 for a link must exceed every detail score.
    if (o.detailScore < 0 || o.detailScore > 255) return false;
    // Hosted occurrences skip the checks below, so they are kept even when outside the window,
    // cancelled, declined or all-day.
    if (kind == MeetingCalendarSourceKind::hosted) return true;
    // The window includes its start and excludes its end.
    if (o.startTimeMillis < policy.windowStartMillis || o.startTimeMillis >= policy.windowEndMillis) return false;
    if (o.cancelled || o.declined) return false;
    return !o.allDay || policy.includeAllDay;
}

// The lower and upper limits are tested before the subtraction, so the window length cannot
// overflow. A call that fails any of these checks gets an empty result from match.
bool callIsWithinBounds(std::size_t hostedCount, std::size_t deviceCount, const MeetingCalendarPolicy& policy) {
    return isLowercaseHex64(policy.ownerFingerprint) && policy.windowStartMillis >= 0 &&
           policy.windowStartMillis < policy.windowEndMillis && policy.windowEndMillis <= kLargestExactMillis &&
           policy.windowEndMillis - policy.windowStartMillis <= kLongestWindowMillis &&
           policy.maxEvents >= MeetingCalendarPolicy::minimumMaxEvents &&
           policy.maxEvents <= MeetingCalendarPolicy::maximumMaxEvents && hostedCount <= kMaximumHosted &&
           deviceCount <= kMaximumDevice;
}

// The candidates whose reference occurs once among them (and, with
// `excluded`, not among those).
std::vector<Candidate> withUniqueReferences(std::vector<Candidate> candidates,
                                            const std::set<std::string_view>& excluded = {}) {
    // The keys view strings inside the occurrences, not inside the candidates, so they stay valid
    // while erase_if moves candidates around.
    std::map<std::string_view, int> counts;
    for (const Candidate& c : candidates) ++counts[c.occurrence->referenceId];
    // Every holder of a repeated reference goes, not just the later ones, because the reference no
    // longer names a single occurrence.
    std::erase_if(candidates, [&](const Candidate& c) {
        return counts[c.occurrence->referenceId] > 1 || excluded.contains(c.occurrence->referenceId);
    });
    return candidates;
}

// A link outweighs any detail: score 0 with a link gives 256, while 255 without one stays 255.
int score(const Candidate& c) { return c.occurrence->detailScore + (c.canonicalLink ? 256 : 0); }

}  // namespace

// Compares the pair as given, without the source, window and reference checks that match applies.
MeetingCalendarMatchStrength matchStrength(const MeetingCalendarOccurrence& hosted,
                                           const MeetingCalendarOccurrence& device) {
    return strengthOf(candidateOf(hosted), candidateOf(device));
}

// Each hosted occurrence that is kept yields exactly one row, paired or not. Device columns left
// unpaired follow as rows of their own, up to the policy's limit.
std::vector<MeetingCalendarMatch> match(const std::vector<MeetingCalendarOccurrence>& hosted,
                                        const std::vector<MeetingCalendarOccurrence>& device,
                                        const std::vector<MeetingCalendarSource>& sources,
                                        const MeetingCalendarPolicy& policy) {
    if (!callIsWithinBounds(hosted.size(), device.size(), policy)) return {};
    const Registry registry = registerSources(sources);

    std::vector<Candidate> hostedKept;
    for (const auto& o : hosted) {
        if (isEligible(o, MeetingCalendarSourceKind::hosted, registry, policy)) hostedKept.push_back(candidateOf(o));
    }
    hostedKept = withUniqueReferences(std::move(hostedKept));
    // Built after hosted duplicates were dropped, so a reference removed there does not exclude a
    // device occurrence.
    std::set<std::string_view> hostedReferences;
    for (const Candidate& c : hostedKept) hostedReferences.insert(c.occurrence->referenceId);

    std::vector<Candidate> deviceEligible;
    for (const auto& o : device) {
        if (isEligible(o, MeetingCalendarSourceKind::device, registry, policy))
            deviceEligible.push_back(candidateOf(o));
    }
    deviceEligible = withUniqueReferences(std::move(deviceEligible), hostedReferences);

    // Duplicates of one device occurrence collapse to their best member,
    // unless they disagree on the meeting's link.
    std::map<std::string, std::vector<Candidate>> groups;
    for (const Candidate& c : deviceEligible) groups[identityKey(*c.occurrence)].push_back(c);
    // An ambiguous column is never paired, but it can still be returned as a device-only row.
    struct DeviceColumn {
        Candidate candidate;
        bool ambiguous;
    };
    std::vector<DeviceColumn> columns;
    for (auto& [key, members] : groups) {
        std::set<std::string_view> links;
        for (const Candidate& c : members) {
            if (c.canonicalLink) links.insert(*c.canonicalLink);
        }
        // Members without a link do not count as disagreeing. With two different links no member
        // can speak for the group, so each gets its own column.
        if (links.size() >= 2) {
            for (const Candidate& c : members) columns.push_back({c, true});
            continue;
        }
        // The comparison puts the higher score first, so the minimum is the best member. Equal
        // scores go to the smaller reference, which makes the choice independent of input order.
        const auto best = std::ranges::min_element(members, [](const Candidate& a, const Candidate& b) {
            if (score(a) != score(b)) return score(a) > score(b);
            return a.occurrence->referenceId < b.occurrence->referenceId;
        });
        columns.push_back({*best, false});
    }
    // The order decides which device-only rows survive the limit below: the earliest ones.
    // References are unique here, so there are no ties.
    std::ranges::sort(columns, [](const DeviceColumn& a, const DeviceColumn& b) {
        if (a.candidate.occurrence->startTimeMillis != b.candidate.occurrence->startTimeMillis)
            return a.candidate.occurrence->startTimeMillis < b.candidate.occurrence->startTimeMillis;
        return a.candidate.occurrence->referenceId < b.candidate.occurrence->referenceId;
    });

    const std::size_t rowCount = hostedKept.size();
    const std::size_t columnCount = columns.size();
    // Stored row by row, so the cell for row i and column j is at i * columnCount + j. Ambiguous
    // columns keep none throughout.
    std::vector<Strength> table(rowCount * columnCount, Strength::none);
    for (std::size_t i = 0; i < rowCount; ++i) {
        for (std::size_t j = 0; j < columnCount; ++j) {
            if (!columns[j].ambiguous) table[i * columnCount + j] = strengthOf(hostedKept[i], columns[j].candidate);
        }
    }

    // A pairing must be the strongest, and alone at that strength, in both its
    // row and its column.
    std::vector<Strength> columnBest(columnCount, Strength::none);
    // Cells equal to none are counted too, which does no harm because the pairing loop skips any
    // best below conference before it reads these counts.
    std::vector<int> columnBestCount(columnCount, 0);
    for (std::size_t i = 0; i < rowCount; ++i) {
        for (std::size_t j = 0; j < columnCount; ++j) {
            const Strength s = table[i * columnCount + j];
            if (s > columnBest[j]) {
                columnBest[j] = s;
                columnBestCount[j] = 1;
            } else if (s == columnBest[j]) {
                ++columnBestCount[j];
            }
        }
    }
    std::vector<std::optional<std::size_t>> pairedColumn(rowCount);
    std::vector<bool> columnPaired(columnCount, false);
    for (std::size_t i = 0; i < rowCount; ++i) {
        Strength best = Strength::none;
        int bestCount = 0;
        std::size_t bestColumn = 0;
        for (std::size_t j = 0; j < columnCount; ++j) {
            const Strength s = table[i * columnCount + j];
            if (s > best) {
                best = s;
                bestCount = 1;
                bestColumn = j;
            } else if (s == best) {
                ++bestCount;
            }
        }
        // A hosted occurrence that ties between two device columns stays unpaired rather than
        // taking the first.
        if (best < Strength::conference || bestCount != 1) continue;
        // Because the column's best must also occur once, two rows can never claim the same
        // column.
        if (columnBest[bestColumn] != best || columnBestCount[bestColumn] != 1) continue;
        pairedColumn[i] = bestColumn;
        columnPaired[bestColumn] = true;
    }

    std::vector<MeetingCalendarMatch> rows;
    for (std::size_t i = 0; i < rowCount; ++i) {
        const MeetingCalendarOccurrence& h = *hostedKept[i].occurrence;
        std::optional<std::string> local;
        if (pairedColumn[i]) local = columns[*pairedColumn[i]].candidate.occurrence->referenceId;
        // A paired row carries the hosted start, even if the device's start differs within the
        // tolerance.
        rows.push_back({h.referenceId, std::move(local), h.startTimeMillis});
    }
    int deviceOnly = 0;
    // Only device-only rows count towards maxEvents; hosted rows are never cut.
    for (std::size_t j = 0; j < columnCount && deviceOnly < policy.maxEvents; ++j) {
        if (columnPaired[j]) continue;
        const MeetingCalendarOccurrence& d = *columns[j].candidate.occurrence;
        rows.push_back({std::nullopt, d.referenceId, d.startTimeMillis});
        ++deviceOnly;
    }
    // The view points into the row passed by reference, so it must not outlive that row.
    auto keyOf = [](const MeetingCalendarMatch& row) -> std::string_view {
        if (row.hostedReferenceId) return *row.hostedReferenceId;
        if (row.localReferenceId) return *row.localReferenceId;
        return {};
    };
    // Device references that equal a hosted one were excluded earlier, so these keys are distinct
    // and the order does not depend on the sort being stable.
    std::ranges::sort(rows, [&](const MeetingCalendarMatch& a, const MeetingCalendarMatch& b) {
        if (a.startTimeMillis != b.startTimeMillis) return a.startTimeMillis < b.startTimeMillis;
        return keyOf(a) < keyOf(b);
    });
    return rows;
}

}  // namespace norvalis::app::calendar_contract::meeting_calendar_contract
