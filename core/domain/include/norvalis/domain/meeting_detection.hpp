#pragma once

// Meeting detection: whether to offer a recording while a meeting
// application uses the microphone, and the snoozes that silence an
// application for 30 minutes.
//
// The caller observes (which application, whether the microphone and the
// output are in use), shows what is offered, reports what it showed, and asks
// when to look again; it keeps no timers. The rules:
// - An offer needs the microphone continuously active for the provider's
//   activity time (browsers `detection_browser_active`, native applications
//   `detection_native_active`), a recording that can start (`available`), and
//   no running snooze of the provider. The same token is answered on every
//   observation until it is resolved.
// - Once presented, a provider is offered again only after a real quiet
//   period (microphone and output both reported silent for `detection_quiet`
//   while it was the observed application) and after its cooldown
//   (`detection_cooldown` from the presentation) has passed when the
//   microphone becomes active again; a quiet period completed inside the
//   cooldown does not count.
// - A presented offer lasts `detection_presentation`; dismiss, snooze,
//   retry, that deadline, the microphone going inactive or unknown, another
//   application, unavailability or a change of account scope resolve it.
// - The durations of one microphone use come from the policy copied when
//   that use began (the episode policy); the default quiet time of a provider
//   seen for the first time comes from the live policy.
//
// Times are milliseconds of the caller's monotonic clock, except the wall
// clock values of snoozes (wall_ms, dismissed_at_ms, until_ms), which appear
// only in the stored snooze document. Deadlines saturate.
//
// Stored snooze document ("detection-snoozes.json", written and read back
// exactly as the core wrote it), keys in ascending order:
//   {"snoozes":[{"dismissed_at_ms":<u64>,"provider":<1..11>,"until_ms":<u64>},...],"version":1}
// Read back all or nothing: at most 4096 bytes; exactly the members above
// (the array form [version, snoozes] and [provider, dismissed_at_ms,
// until_ms] is read too); version 1; at most 11 entries; providers 1..11,
// each once; until_ms = dismissed_at_ms + 1800000 exactly.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/domain/automation_policy.hpp"

namespace norvalis::domain::meeting_detection {

// Provider codes: 1..11 are meeting applications (3..9 browsers, the rest
// native); any other code means no meeting application.
using Provider = std::uint8_t;

bool is_meeting_provider(Provider provider);
bool is_browser_provider(Provider provider);

// How long a snooze lasts.
inline constexpr std::uint64_t kSnoozeMs = 1'800'000;
// Both bounded queues of the state drop their oldest entry for a 17th.
inline constexpr std::size_t kQueueCapacity = 16;
// The largest stored snooze document read back.
inline constexpr std::size_t kSnoozeDocumentMaxBytes = 4096;

struct Observation {
    std::optional<std::string> scope;  // an account-scope fingerprint
    std::optional<Provider> provider;
    std::uint64_t identity = 0;  // compared for equality only
    bool available = false;
    std::optional<bool> microphone_active;  // none: unknown
    std::optional<bool> output_active;      // none: unknown
    std::uint64_t now_ms = 0;
};

struct DetectionOffer {
    std::uint64_t token = 0;
    Provider provider = 0;

    friend bool operator==(const DetectionOffer&, const DetectionOffer&) = default;
};

struct SnoozeEntry {
    Provider provider = 0;
    std::uint64_t dismissed_at_ms = 0;
    std::uint64_t until_ms = 0;

    friend bool operator==(const SnoozeEntry&, const SnoozeEntry&) = default;
};

struct SnoozeDocument {
    std::uint8_t version = 1;
    std::vector<SnoozeEntry> snoozes;

    friend bool operator==(const SnoozeDocument&, const SnoozeDocument&) = default;
};

// The stored document read back, or nothing when it is not acceptable.
std::optional<SnoozeDocument> read_snooze_document(std::string_view text);
// The document as stored: compact JSON, keys in ascending order.
std::string write_snooze_document(const SnoozeDocument& document);

class DetectionState {
public:
    // Replaces the live policy (the episode in progress keeps its copy).
    void set_policy(const notifications::AutomationPolicy& policy) { policy_ = policy; }
    const notifications::AutomationPolicy& policy() const { return policy_; }

    // One observation; an offer, or nothing.
    std::optional<DetectionOffer> observe(const Observation& observation);

    // How long the offered prompt of `token` may stay on screen
    // (`detection_presentation` of the episode policy, in ms), or nothing
    // when the token is not the standing offer.
    std::optional<std::uint64_t> presentation_timeout_ms(std::uint64_t token) const;

    // The caller showed the offer: starts its presentation deadline and the
    // provider's cooldown. False unless the token is the standing offer;
    // presenting it again changes nothing.
    bool mark_presented(std::uint64_t token, std::uint64_t now_ms);

    // The token is both the standing offer and the presented one.
    bool is_current(std::uint64_t token) const;
    // The token was presented (one of the latest 16).
    bool can_disable(std::uint64_t token) const;
    // Resolves the current token; the provider still needs cooldown and quiet.
    bool dismiss(std::uint64_t token);
    // Resolves the presented token of the observed application and forgets
    // what its provider needed, so the next observation can offer at once.
    bool retry(std::uint64_t token);
    // Dismisses the current token and snoozes its provider for 30 minutes,
    // replacing an earlier snooze of it.
    bool snooze(std::uint64_t token, std::uint64_t now_ms, std::uint64_t wall_ms);

    // The snoozes still running at now, in the order they are held.
    SnoozeDocument snooze_document(std::uint64_t now_ms) const;
    // Restores the snoozes of a stored document that still run at wall_ms;
    // of two snoozes of one provider the later expiry wins. False, and
    // nothing restored, when the document is not acceptable.
    bool restore_snoozes(std::string_view document, std::uint64_t now_ms, std::uint64_t wall_ms);

    // Forgets a quiet period in progress.
    void interrupt_quiet();
    // When the caller should observe again at the latest.
    std::optional<std::uint64_t> next_check() const { return next_check_; }
    // An application with this identity still owes a quiet period.
    bool needs_quiet(std::uint64_t identity) const;

private:
    struct Application {
        std::uint64_t identity = 0;
        Provider provider = 0;
    };
    struct Armed {
        std::uint64_t token = 0;
        Provider provider = 0;
    };
    struct Presented {
        std::uint64_t token = 0;
        std::uint64_t identity = 0;
        Provider provider = 0;
    };
    // What a provider needs before it may prompt again.
    struct QuietEntry {
        std::uint64_t identity = 0;
        std::uint64_t cooldown_until = 0;
        std::uint64_t quiet_ms = 0;
        Provider provider = 0;
        bool quiet_done = false;
    };
    struct Snooze {
        std::uint64_t dismissed_at_ms = 0;
        std::uint64_t until_ms = 0;
        Provider provider = 0;
        std::uint64_t deadline = 0;  // monotonic
    };

    void forget_observation();
    void forget_offer();
    void expire(std::uint64_t now_ms);
    QuietEntry* quiet_entry(Provider provider);
    void remember(Provider provider, std::uint64_t identity, std::uint64_t cooldown_until, std::uint64_t quiet_ms);
    void remove_quiet_entries(Provider provider);
    bool snoozed(Provider provider, std::uint64_t now_ms) const;
    void restore_accepted(const SnoozeDocument& document, std::uint64_t now_ms, std::uint64_t wall_ms);

    notifications::AutomationPolicy policy_;
    notifications::AutomationPolicy episode_policy_;
    std::uint64_t token_counter_ = 0;
    std::optional<std::string> scope_;
    std::optional<Application> current_;
    std::optional<Armed> armed_;
    std::optional<std::uint64_t> presentation_deadline_;
    std::optional<Presented> presented_;
    std::optional<std::uint64_t> active_since_;
    std::optional<std::uint64_t> quiet_since_;
    std::optional<std::uint64_t> next_check_;
    std::deque<QuietEntry> quiet_entries_;
    std::deque<std::uint64_t> disable_tokens_;
    std::vector<Snooze> snoozes_;
};

}  // namespace norvalis::domain::meeting_detection
