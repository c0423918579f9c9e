/*
 * Decides when an application that is using the microphone should be offered as a detected
 * meeting, and keeps the offer from returning too soon. observe() takes in each reading and yields
 * an offer once the microphone has been active long enough; mark_presented() then starts the
 * display deadline and records a quiet entry that holds back further offers for that provider. A
 * token is current while both armed_ and presented_ carry it, and dismiss() and snooze() depend on
 * that. Snoozes last across scope changes and can be written to and restored from a small JSON
 * document. next_check_ holds the time at which another look is due, if one is known.
 */
#include "norvalis/domain/meeting_detection.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "norvalis/support/hex.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/json_decode.hpp"
#include "saturating_time.hpp"

namespace norvalis::domain::meeting_detection {

namespace {

using timing::saturating_add;
using timing::seconds_to_ms;

// One entry for each provider number from 1 to 11, as acceptable() refuses a second entry for the
// same provider.
constexpr std::size_t kMaxStoredSnoozes = 11;

bool is_account_scope(std::string_view text) {
    return text.starts_with("v1:") && support::is_lower_hex(text.substr(3), 64);
}

template <class T>
void push_bounded(std::deque<T>& queue, T value) {
    // A full queue loses its oldest value to make room for the new one.
    if (queue.size() >= kQueueCapacity) queue.pop_front();
    queue.push_back(std::move(value));
}

const support::RecordDecoder<SnoozeEntry>& snooze_entry_decoder() {
    static const auto decoder = support::RecordDecoder<SnoozeEntry>("DetectionSnooze")
                                    .field("provider", &SnoozeEntry::provider)
                                    .field("dismissed_at_ms", &SnoozeEntry::dismissed_at_ms)
                                    .field("until_ms", &SnoozeEntry::until_ms);
    return decoder;
}

const support::RecordDecoder<SnoozeDocument>& snooze_document_decoder() {
    static const auto decoder =
        support::RecordDecoder<SnoozeDocument>("DetectionSnoozeDocument")
            .field("version", &SnoozeDocument::version)
            .field("snoozes", &SnoozeDocument::snoozes, support::list_of(snooze_entry_decoder()));
    return decoder;
}

bool acceptable(const SnoozeDocument& document) {
    if (document.version != 1 || document.snoozes.size() > kMaxStoredSnoozes) return false;
    std::uint32_t seen = 0;
    for (const auto& entry : document.snoozes) {
        if (!is_meeting_provider(entry.provider)) return false;
        // The provider range check above keeps this shift at 11 or less, so each provider has its
        // own bit in the 32-bit mask.
        const std::uint32_t bit = 1u << entry.provider;
        if (seen & bit) return false;
        seen |= bit;
        // This has to come before the sum on the next line, which could otherwise wrap around and
        // match a bogus until_ms.
        if (entry.dismissed_at_ms > timing::kU64Max - kSnoozeMs) return false;
        if (entry.until_ms != entry.dismissed_at_ms + kSnoozeMs) return false;
    }
    return true;
}

}  // namespace

bool is_meeting_provider(Provider provider) { return provider >= 1 && provider <= 11; }

bool is_browser_provider(Provider provider) { return provider >= 3 && provider <= 9; }

std::optional<SnoozeDocument> read_snooze_document(std::string_view text) {
    // The size is checked before decoding, so an oversized document is never parsed.
    if (text.size() > kSnoozeDocumentMaxBytes) return std::nullopt;
    auto document = support::decode_json(text, snooze_document_decoder());
    if (!document || !acceptable(*document)) return std::nullopt;
    return std::move(*document);
}

// All values are numbers, so nothing needs escaping. An empty list gives an empty snoozes array
// followed by the version.
std::string write_snooze_document(const SnoozeDocument& document) {
    std::string out = "{\"snoozes\":[";
    for (std::size_t i = 0; i < document.snoozes.size(); ++i) {
        const auto& entry = document.snoozes[i];
        if (i > 0) out += ',';
        out += "{\"dismissed_at_ms\":" + std::to_string(entry.dismissed_at_ms) +
               ",\"provider\":" + std::to_string(entry.provider) + ",\"until_ms\":" + std::to_string(entry.until_ms) +
               "}";
    }
    out += "],\"version\":" + std::to_string(document.version) + "}";
    return out;
}

// ---------------------------------------------------------------------------

void DetectionState::forget_offer() {
    armed_.reset();
    presentation_deadline_.reset();
    presented_.reset();
}

void DetectionState::forget_observation() {
    current_.reset();
    forget_offer();
    active_since_.reset();
    quiet_since_.reset();
}

// The deadline itself already counts as expired. Dropping the offer leaves current_, active_since_
// and the quiet entries alone, so the quiet entry still blocks a new offer for the same provider.
void DetectionState::expire(std::uint64_t now_ms) {
    if (presentation_deadline_ && now_ms >= *presentation_deadline_) {
        forget_offer();
        next_check_.reset();
    }
}

DetectionState::QuietEntry* DetectionState::quiet_entry(Provider provider) {
    for (auto& entry : quiet_entries_) {
        if (entry.provider == provider) return &entry;
    }
    return nullptr;
}

void DetectionState::remember(Provider provider, std::uint64_t identity, std::uint64_t cooldown_until,
                              std::uint64_t quiet_ms) {
    // An existing entry keeps its cooldown and quiet length; it only takes the new identity and
    // must go through a quiet period again. A caller that wants new times has to remove the entry
    // first, as mark_presented() does.
    if (auto* entry = quiet_entry(provider)) {
        entry->identity = identity;
        entry->quiet_done = false;
        return;
    }
    push_bounded(quiet_entries_, QuietEntry{identity, cooldown_until, quiet_ms, provider, false});
}

void DetectionState::remove_quiet_entries(Provider provider) {
    std::erase_if(quiet_entries_, [provider](const QuietEntry& entry) { return entry.provider == provider; });
}

bool DetectionState::snoozed(Provider provider, std::uint64_t now_ms) const {
    // The comparison uses the deadline on the now_ms clock, not the stored wall clock end. A
    // snooze is over as soon as now_ms reaches its deadline.
    return std::ranges::any_of(snoozes_,
                               [&](const Snooze& s) { return s.provider == provider && s.deadline > now_ms; });
}

// The order matters: scope first, then expiry, then whether the application is still the same, and
// only then the microphone. Each later step relies on the earlier ones having cleared state that
// no longer applies.
std::optional<DetectionOffer> DetectionState::observe(const Observation& observation) {
    const std::uint64_t now = observation.now_ms;
    // Cleared on every call and set again only on paths that wait for a known time, so no stale
    // wake-up is left behind.
    next_check_.reset();
    if (!observation.scope || !is_account_scope(*observation.scope)) {
        forget_observation();
        return std::nullopt;
    }
    // Quiet entries and disable tokens belong to the previous scope and go with it. Snoozes are
    // kept.
    if (scope_ != observation.scope) {
        forget_observation();
        scope_ = observation.scope;
        quiet_entries_.clear();
        disable_tokens_.clear();
    }
    // Expiry runs before armed_ is read below, so an offer whose display time is over is not
    // handed out again.
    expire(now);

    std::optional<Application> seen;
    if (observation.provider && is_meeting_provider(*observation.provider)) {
        seen = Application{observation.identity, *observation.provider};
    }
    const bool same_application =
        current_ && seen && current_->identity == seen->identity && current_->provider == seen->provider;
    // A new identity under the same provider also counts as another application and starts the
    // activity time from zero. Quiet entries are kept, as they are looked up by provider.
    if (!same_application) {
        active_since_.reset();
        quiet_since_.reset();
        forget_offer();
    }
    current_ = seen;
    // presented_ stays, so retry() can still recognise the prompt by its token, while is_current()
    // turns false because armed_ is gone.
    if (!observation.available) {
        armed_.reset();
        presentation_deadline_.reset();
    }
    if (!current_) return std::nullopt;

    const Provider provider = current_->provider;
    QuietEntry* entry = quiet_entry(provider);
    // The entry follows the application now seen for its provider, so needs_quiet() answers for
    // the current identity.
    if (entry) entry->identity = current_->identity;
    const std::uint64_t default_quiet_ms = seconds_to_ms(policy_.detection_quiet);
    const std::uint64_t effective_quiet_ms = entry ? entry->quiet_ms : default_quiet_ms;

    if (observation.microphone_active == true) {
        quiet_since_.reset();
        if (snoozed(provider, now)) {
            // The entry outlives the snooze: activity that merely continues past the deadline
            // gives no offer until a quiet period has been seen. The zero cooldown applies only if
            // the provider had no entry yet.
            remember(provider, current_->identity, 0, default_quiet_ms);
            return std::nullopt;
        }
        if (!active_since_) {
            // The policy is copied when activity begins, so a later change to policy_ does not
            // alter the times of an episode under way.
            episode_policy_ = policy_;
            active_since_ = now;
        }
        // A standing offer is repeated with the same token. Before it is presented there is no
        // deadline, and next_check_ stays empty.
        if (armed_) {
            next_check_ = presentation_deadline_;
            return DetectionOffer{armed_->token, armed_->provider};
        }
        if (entry) {
            // Both conditions must hold after an earlier prompt: a completed quiet period and an
            // expired cooldown. With a cooldown until 60,000, activity at 50,000 clears
            // quiet_done, so a fresh quiet period is needed even after 60,000.
            if (!entry->quiet_done) return std::nullopt;
            if (now < entry->cooldown_until) {
                // A quiet period that ended inside the cooldown does not count.
                entry->quiet_done = false;
                return std::nullopt;
            }
        }
        if (!observation.available) return std::nullopt;
        const std::uint64_t need =
            seconds_to_ms(is_browser_provider(provider) ? episode_policy_.detection_browser_active
                                                        : episode_policy_.detection_native_active);
        // Activity since 10,000 with a required 5,000 ms is ready at 15,000; a reading at 14,999
        // sets next_check_ to 15,000, and one at 15,000 makes the offer. A sum that overflows
        // gives no offer.
        const auto ready_at = timing::checked_add(*active_since_, need);
        if (!ready_at) return std::nullopt;
        if (now < *ready_at) {
            next_check_ = *ready_at;
            return std::nullopt;
        }
        // At the maximum no more offers are made, since wrapping around would reuse old tokens.
        if (token_counter_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        armed_ = Armed{++token_counter_, provider};
        return DetectionOffer{armed_->token, provider};
    }

    // Both readings must be known to be false. An unknown microphone or output state breaks the
    // quiet period just as sound does.
    if (observation.microphone_active == false && observation.output_active == false) {
        if (entry) {
            // Quiet time is measured only while an entry waits for it; without an entry there is
            // nothing to release.
            if (!quiet_since_) quiet_since_ = now;
            if (timing::elapsed_since(now, *quiet_since_) < effective_quiet_ms) {
                if (const auto quiet_end = timing::checked_add(*quiet_since_, effective_quiet_ms)) {
                    next_check_ = *quiet_end;
                }
            } else {
                entry->quiet_done = true;
                quiet_since_.reset();
            }
        }
    } else {
        quiet_since_.reset();
    }
    // The microphone is not (known to be) in use: whatever was offered or
    // shown stops being current.
    active_since_.reset();
    forget_offer();
    return std::nullopt;
}

std::optional<std::uint64_t> DetectionState::presentation_timeout_ms(std::uint64_t token) const {
    // The time comes from the policy copied at the start of the episode, the same one
    // mark_presented() uses for its deadline.
    if (!armed_ || armed_->token != token) return std::nullopt;
    return seconds_to_ms(episode_policy_.detection_presentation);
}

// Repeating the call for a prompt that is already current returns true but does not extend its
// deadline or add a second disable token.
bool DetectionState::mark_presented(std::uint64_t token, std::uint64_t now_ms) {
    expire(now_ms);
    if (!armed_ || armed_->token != token) return false;
    if (!is_current(token)) {
        const auto deadline = timing::checked_add(now_ms, seconds_to_ms(episode_policy_.detection_presentation));
        if (!deadline) return false;
        assert(current_ && "a standing offer always belongs to the observed application");
        if (current_) {
            const Provider provider = current_->provider;
            // The old entry has to go first, because remember() would otherwise keep its cooldown
            // and quiet length instead of taking the new ones.
            remove_quiet_entries(provider);
            remember(provider, current_->identity,
                     saturating_add(now_ms, seconds_to_ms(episode_policy_.detection_cooldown)),
                     seconds_to_ms(episode_policy_.detection_quiet));
            push_bounded(disable_tokens_, token);
            presented_ = Presented{token, current_->identity, provider};
            presentation_deadline_ = *deadline;
        }
    }
    next_check_ = presentation_deadline_;
    return true;
}

bool DetectionState::is_current(std::uint64_t token) const {
    return armed_ && armed_->token == token && presented_ && presented_->token == token;
}

bool DetectionState::can_disable(std::uint64_t token) const {
    // A token stays usable here after its offer is dismissed or expires, until the scope changes
    // or newer tokens push it out of the bounded queue.
    return std::ranges::find(disable_tokens_, token) != disable_tokens_.end();
}

// The quiet entry made by mark_presented() remains, so dismissing does not lead straight to
// another offer for the same provider.
bool DetectionState::dismiss(std::uint64_t token) {
    if (!is_current(token)) return false;
    forget_offer();
    next_check_.reset();
    return true;
}

bool DetectionState::retry(std::uint64_t token) {
    if (!presented_ || presented_->token != token || !current_ || presented_->identity != current_->identity) {
        return false;
    }
    // Without the quiet entry, and with active_since_ kept, the next observe() can offer the same
    // application again under a new token if it is still active.
    remove_quiet_entries(presented_->provider);
    forget_offer();
    next_check_.reset();
    return true;
}

bool DetectionState::snooze(std::uint64_t token, std::uint64_t now_ms, std::uint64_t wall_ms) {
    if (!is_current(token) || !current_) return false;
    // Computed before dismiss(), so an overflow leaves the offer standing.
    const auto until = timing::checked_add(wall_ms, kSnoozeMs);
    if (!until) return false;
    const Provider provider = current_->provider;
    if (!dismiss(token)) return false;
    std::erase_if(snoozes_, [provider](const Snooze& s) { return s.provider == provider; });
    // Two clocks are kept: the wall times go into the stored document, while the deadline on the
    // now_ms clock decides whether the snooze still holds.
    snoozes_.push_back(Snooze{wall_ms, *until, provider, saturating_add(now_ms, kSnoozeMs)});
    return true;
}

SnoozeDocument DetectionState::snooze_document(std::uint64_t now_ms) const {
    SnoozeDocument document;
    for (const auto& s : snoozes_) {
        if (s.deadline > now_ms) document.snoozes.push_back(SnoozeEntry{s.provider, s.dismissed_at_ms, s.until_ms});
    }
    return document;
}

bool DetectionState::restore_snoozes(std::string_view document, std::uint64_t now_ms, std::uint64_t wall_ms) {
    const auto accepted = read_snooze_document(document);
    if (!accepted) return false;
    restore_accepted(*accepted, now_ms, wall_ms);
    return true;
}

void DetectionState::restore_accepted(const SnoozeDocument& document, std::uint64_t now_ms, std::uint64_t wall_ms) {
    for (const auto& entry : document.snoozes) {
        if (entry.until_ms <= wall_ms) continue;
        // The remaining wall time is carried over to the now_ms clock: an end 1,000 ms after
        // wall_ms gives a deadline of now_ms plus 1,000. The cap stops a wall clock that was set
        // back from stretching a snooze beyond its full length.
        const std::uint64_t remaining = std::min(entry.until_ms - wall_ms, kSnoozeMs);
        const Snooze restored{entry.dismissed_at_ms, entry.until_ms, entry.provider, saturating_add(now_ms, remaining)};
        const auto held = std::ranges::find(snoozes_, entry.provider, &Snooze::provider);
        if (held == snoozes_.end()) {
            // For a provider that is already snoozed, the later deadline wins, so restoring never
            // shortens a snooze.
            snoozes_.push_back(restored);
        } else if (held->deadline < restored.deadline) {
            *held = restored;
        }
    }
}

void DetectionState::interrupt_quiet() {
    // With no quiet period running nothing changes, which leaves a next_check_ set for another
    // reason in place.
    if (!quiet_since_) return;
    quiet_since_.reset();
    next_check_.reset();
}

bool DetectionState::needs_quiet(std::uint64_t identity) const {
    return std::ranges::any_of(quiet_entries_,
                               [identity](const QuietEntry& e) { return e.identity == identity && !e.quiet_done; });
}

}  // namespace norvalis::domain::meeting_detection
