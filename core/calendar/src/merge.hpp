#pragma once

// One occurrence per meeting, from the observations of every calendar source.
//
// Each observation gets an identity alias (source event, provider occurrence,
// or global "icaluid:" occurrence alias) and one conference alias per join
// link. Only observations of sources fresh at `now` (active ones) create or
// join occurrences: they unite by identity alias, and by their single
// conference alias when complete, unless two distinct occurrences of one
// provider share that link (a conflict: then only identity unions hold).
// A stale observation attaches to the one fresh occurrence that owns one of
// its aliases; otherwise it is an orphan, and orphans sharing an alias form a
// stale-only occurrence. Claim aliases are those owned by this occurrence
// alone, so no two occurrences share one, and the result is sorted by them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "conference_url.hpp"
#include "norvalis/calendar/calendar_request.hpp"

namespace norvalis::calendar::merge {

struct OccurrenceMember {
    const CalendarObservation* observation = nullptr;  // points into the request
    const CalendarSourceSnapshot* source = nullptr;
    bool active = false;
    std::vector<std::string> normalized_join_urls;  // sorted, no duplicates
};

struct MergedOccurrence {
    std::vector<std::string> claim_aliases;  // sorted, no duplicates, never empty for a fresh group
    std::vector<OccurrenceMember> members;   // in observation order
};

// The occurrences of `sources` at `now_ms`, sorted by claim alias lists. Fails
// only when a join URL does not normalise, which the planner's validation
// excludes beforehand. The result points into `sources`.
std::expected<std::vector<MergedOccurrence>, conference_url::InvalidJoinLink> merge_observations(
    const std::vector<CalendarSourceSnapshot>& sources, std::int64_t now_ms);

}  // namespace norvalis::calendar::merge
