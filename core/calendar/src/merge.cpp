/*
 * Groups observations of one meeting by giving each a set of aliases and uniting those that share
 * one. All observations are flattened into one vector, and every later pass refers to them by
 * their index in it. Two union-finds run side by side: link_union follows identity and link
 * aliases, identity_union identities alone, until groups without conflict are folded from the
 * first into the second. From then on the roots of identity_union are final; ownership, stale
 * attachment and grouping depend on them, so the passes must keep their order.
 */
#include "merge.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>

#include "canonical_decimal.hpp"
#include "identity.hpp"

namespace norvalis::calendar::merge {
namespace {

// Disjoint sets over the indices 0 to size - 1. A root is only a stable key while no further unite
// runs on the structure, so callers store roots only after their unions are done.
class UnionFind {
public:
    explicit UnionFind(std::size_t size) : parent_(size), rank_(size, 0) {
        std::iota(parent_.begin(), parent_.end(), std::size_t{0});
    }
    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            // Points x at its grandparent and so shortens the path while walking it. With the
            // chain 3, 2, 1, 0, find(3) makes 3 point to 1 and returns 0.
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }
    void unite(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        // The flatter tree goes under the taller one, which keeps paths short. Ranks grow only on
        // a tie, at most to the base-2 logarithm of the size, so eight bits are enough.
        if (rank_[a] < rank_[b]) std::swap(a, b);
        parent_[b] = a;
        if (rank_[a] == rank_[b]) ++rank_[a];
    }

private:
    std::vector<std::size_t> parent_;
    std::vector<std::uint8_t> rank_;
};

constexpr std::string_view kIcalPrefix = "icaluid:";

// What later passes need to know about one observation. The two pointers lead into the caller's
// sources, which must stay in place while this and the merged result are used.
struct Derived {
    const CalendarObservation* observation = nullptr;
    const CalendarSourceSnapshot* source = nullptr;
    bool active = false;
    std::string identity_alias;
    std::vector<std::string> normalized;          // sorted, unique
    std::vector<std::string> conference_aliases;  // one per normalised link
    std::vector<std::string> all_aliases;         // identity + conference, sorted, unique
    std::vector<std::string> link_aliases;        // identity first, then the single conference alias
    bool provider_mark = false;                   // provider_occurrence_id present
};

void sort_unique(std::vector<std::string>& texts) {
    std::ranges::sort(texts);
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::string identity_alias_of(const CalendarSourceSnapshot& source, const CalendarObservation& observation,
                              std::string_view start) {
    // The scope of the alias follows the identifier. Without an occurrence id the source instance
    // is hashed in, so the alias cannot join two sources; an "icaluid:" id leaves the provider
    // out, so two providers can meet on it; other ids are joined within one provider. The start is
    // part of each, which separates the instances of a series.
    if (!observation.provider_occurrence_id) {
        return identity::alias_digest(identity::kSourceEventLabel, {source.source_instance_id, source.provider,
                                                                    observation.provider_event_id, start});
    }
    const std::string& occurrence = *observation.provider_occurrence_id;
    // A bare "icaluid:" with nothing after it is handled as an ordinary provider occurrence id, so
    // such events do not all share one empty global id.
    if (occurrence.size() > kIcalPrefix.size() && occurrence.starts_with(kIcalPrefix)) {
        return identity::alias_digest(identity::kGlobalOccurrenceLabel,
                                      {std::string_view(occurrence).substr(kIcalPrefix.size()), start});
    }
    return identity::alias_digest(identity::kProviderOccurrenceLabel, {source.provider, occurrence, start});
}

std::expected<Derived, conference_url::InvalidJoinLink> derive(const CalendarSourceSnapshot& source,
                                                               const CalendarObservation& observation,
                                                               std::int64_t now_ms) {
    Derived d;
    d.observation = &observation;
    d.source = &source;
    d.active = source.fresh_at(now_ms);
    const std::string start = canonical_decimal(observation.start_time_ms);
    d.identity_alias = identity_alias_of(source, observation, start);
    for (const auto& url : observation.join_urls) {
        auto normalized = conference_url::normalize_https_url(url);
        if (!normalized) return std::unexpected(normalized.error());
        d.normalized.push_back(*std::move(normalized));
    }
    sort_unique(d.normalized);
    for (const auto& link : d.normalized) {
        // Hashing the canonical text rather than the link means that two links to one room with
        // different passwords give the same alias, and sort_unique leaves one. The links
        // themselves stay separate in normalized, where evaluation later picks the better.
        const auto canonical = conference_url::parse_join_url(link);
        const std::string& key = canonical ? *canonical : link;
        d.conference_aliases.push_back(identity::alias_digest(identity::kConferenceLabel, {key, start}));
    }
    sort_unique(d.conference_aliases);
    d.all_aliases = d.conference_aliases;
    d.all_aliases.push_back(d.identity_alias);
    sort_unique(d.all_aliases);
    d.link_aliases.push_back(d.identity_alias);
    // Several conferences, or details known only from a search, do not show which room the meeting
    // uses, so such an observation joins others by identity alone.
    if (observation.detail_status == DetailStatus::Complete && d.conference_aliases.size() == 1)
        d.link_aliases.push_back(d.conference_aliases.front());
    d.provider_mark = observation.provider_occurrence_id.has_value();
    return d;
}

}  // namespace

std::expected<std::vector<MergedOccurrence>, conference_url::InvalidJoinLink> merge_observations(
    const std::vector<CalendarSourceSnapshot>& sources, std::int64_t now_ms) {
    // 1. Derivation, numbering observations in source order, then observation order.
    std::vector<Derived> all;
    for (const auto& source : sources) {
        for (const auto& observation : source.observations) {
            auto derived = derive(source, observation, now_ms);
            // One link that does not normalise fails the whole merge; there is no partial result.
            if (!derived) return std::unexpected(derived.error());
            all.push_back(*std::move(derived));
        }
    }
    const std::size_t n = all.size();

    // 2. Identity and link unions over active observations.
    UnionFind identity_union(n);
    UnionFind link_union(n);
    {
        std::map<std::string, std::size_t, std::less<>> first_identity;
        std::map<std::string, std::size_t, std::less<>> first_link;
        for (std::size_t i = 0; i < n; ++i) {
            if (!all[i].active) continue;
            // try_emplace keeps the first index that carried an alias, and each later carrier is
            // united with it. If observations 0 and 2 share an identity, index 2 finds the entry
            // of 0 and unites the two.
            if (auto [it, fresh] = first_identity.try_emplace(all[i].identity_alias, i); !fresh)
                identity_union.unite(it->second, i);
            // link_aliases starts with the identity alias, so an identity group always lies within
            // a single link group. The conflict and merge passes rely on that.
            for (const auto& alias : all[i].link_aliases) {
                if (auto [it, fresh] = first_link.try_emplace(alias, i); !fresh) link_union.unite(it->second, i);
            }
        }
    }

    // 3. Conflicts: one provider contributing two identity aliases to a link group.
    std::set<std::size_t> conflicting;
    {
        std::map<std::size_t, std::map<std::string, std::set<std::string>>> marks;  // group -> provider -> identities
        for (std::size_t i = 0; i < n; ++i) {
            if (!all[i].active || !all[i].provider_mark) continue;
            // link_union no longer changes, so its root can serve as a key. Identities are kept in
            // a set: the same occurrence reported by two sources counts once, while identities A
            // and B of one provider in one group make it conflicting.
            auto& identities = marks[link_union.find(i)][all[i].source->provider];
            identities.insert(all[i].identity_alias);
            if (identities.size() >= 2) conflicting.insert(link_union.find(i));
        }
    }

    // 4. Conference merge outside conflicting link groups.
    {
        std::map<std::size_t, std::size_t> first_of_link_group;
        for (std::size_t i = 0; i < n; ++i) {
            if (!all[i].active) continue;
            const std::size_t group = link_union.find(i);
            // A conflicting group keeps only the identity unions made in pass 2, so two meetings
            // held in one permanent room stay two occurrences.
            if (conflicting.contains(group)) continue;
            if (auto [it, fresh] = first_of_link_group.try_emplace(group, i); !fresh)
                identity_union.unite(it->second, i);
        }
    }

    // 5. Alias ownership by fresh groups.
    std::map<std::string, std::set<std::size_t>, std::less<>> owners;
    for (std::size_t i = 0; i < n; ++i) {
        if (!all[i].active) continue;
        // An alias can collect several owners, for instance the room link of a conflicting group.
        // Step 8 then lets none of them claim it.
        for (const auto& alias : all[i].link_aliases) owners[alias].insert(identity_union.find(i));
    }

    // 6. Stale observations attach to exactly one fresh group, or become orphans.
    std::vector<std::optional<std::size_t>> attached(n);
    std::vector<std::size_t> orphans;
    for (std::size_t i = 0; i < n; ++i) {
        if (all[i].active) continue;
        std::set<std::size_t> groups;
        // Searches all aliases, including those of several conferences, where active observations
        // join by link_aliases only. A stale observation with two links can therefore still find
        // its meeting.
        for (const auto& alias : all[i].all_aliases) {
            if (auto it = owners.find(alias); it != owners.end()) groups.insert(it->second.begin(), it->second.end());
        }
        // With no match there is nothing to attach to, and with two or more the choice would be
        // arbitrary; both cases become orphans.
        if (groups.size() == 1) {
            attached[i] = *groups.begin();
        } else {
            orphans.push_back(i);
        }
    }

    // 7. Orphans sharing any alias form one stale-only group.
    UnionFind orphan_union(n);
    {
        std::map<std::string, std::size_t, std::less<>> first_orphan;
        for (const std::size_t i : orphans) {
            for (const auto& alias : all[i].all_aliases) {
                if (auto [it, fresh] = first_orphan.try_emplace(alias, i); !fresh) orphan_union.unite(it->second, i);
            }
        }
    }

    // 8. Occurrences: fresh groups keyed by their identity-union root, stale-only
    // groups by their orphan-union root (kept apart by the flag).
    std::map<std::pair<bool, std::size_t>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < n; ++i) {
        if (all[i].active) {
            groups[{true, identity_union.find(i)}].push_back(i);
        } else if (attached[i]) {
            groups[{true, *attached[i]}].push_back(i);
        } else {
            groups[{false, orphan_union.find(i)}].push_back(i);
        }
    }

    std::vector<MergedOccurrence> occurrences;
    occurrences.reserve(groups.size());
    for (auto& [key, indices] : groups) {
        const auto [fresh, root] = key;
        std::ranges::sort(indices);
        MergedOccurrence occurrence;
        if (fresh) {
            // Once an active member has a provider occurrence id, the group claims identity
            // aliases only. Without one, the shared link may be claimed as well.
            const bool any_mark =
                std::ranges::any_of(indices, [&](std::size_t i) { return all[i].active && all[i].provider_mark; });
            for (const std::size_t i : indices) {
                if (!all[i].active) continue;
                auto keep = [&](const std::string& alias) {
                    const auto& owned_by = owners.at(alias);
                    // at() finds every alias asked for here, because pass 5 entered all link
                    // aliases of every active observation and the identity alias is the first of
                    // them.
                    if (owned_by.size() == 1 && *owned_by.begin() == root) occurrence.claim_aliases.push_back(alias);
                };
                if (any_mark) {
                    keep(all[i].identity_alias);
                } else {
                    for (const auto& alias : all[i].link_aliases) keep(alias);
                }
            }
        } else {
            for (const std::size_t i : indices) {
                occurrence.claim_aliases.insert(occurrence.claim_aliases.end(), all[i].all_aliases.begin(),
                                                all[i].all_aliases.end());
            }
        }
        sort_unique(occurrence.claim_aliases);
        for (const std::size_t i : indices) {
            // Each index belongs to exactly one group, so its links can be moved out; no later
            // step reads them from all.
            occurrence.members.push_back(
                OccurrenceMember{all[i].observation, all[i].source, all[i].active, std::move(all[i].normalized)});
        }
        occurrences.push_back(std::move(occurrence));
    }

    // 9. Claim alias lists are distinct, so this order is total.
    std::ranges::sort(occurrences, [](const MergedOccurrence& a, const MergedOccurrence& b) {
        return std::ranges::lexicographical_compare(a.claim_aliases, b.claim_aliases);
    });
    return occurrences;
}

}  // namespace norvalis::calendar::merge
