#pragma once

// The control bridge's control-state payload: the headless snapshot the
// payloads are built from (and its revision), the payload itself, the
// snapshot that is still current for a publication, and the entry points
// that write the current capture state authoritatively. Main executor only.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "bridge_basis.hpp"
#include "detection_links.hpp"
#include "handoff_holds.hpp"
#include "norvalis/app/control_transport/companion_state_payloads.hpp"
#include "norvalis/app/control_transport/control_support.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "work_in_flight.hpp"

namespace norvalis::app::control_bridge {

class ControlFacts;
class DescriptorOwnership;
class LivePublication;

class ControlStatePayload {
public:
    ControlStatePayload(const BridgeBasis& basis, DescriptorOwnership& descriptor, ControlFacts& facts,
                        LivePublication& publication, const HandoffHolds& handoff, const WorkInFlight& work,
                        const DetectionLinks& links);

    // The capture snapshot's live payload with the two permission words
    // ("notDetermined" for a system-audio grant still to be validated), the
    // headless projection merged in, and "handoffQuiescent": true only while
    // the update hand-off finds the capture fenced and quiet. The projection
    // marker of the snapshot's upload authority is read again (with a fresh
    // capture snapshot) until neither the publication revision nor the
    // headless snapshot revision moved while it was read; the just-completed
    // recording and meeting ids stay only when that marker and the headless
    // snapshot's marker are both present and equal. A bridge that does not
    // run reads no marker, so the ids go.
    runtime::Async<support::JSON> controlStatePayload(
        capture_state::CaptureSnapshot capture, std::optional<settings::VelmoraNorvalisHeadlessSnapshot> headless);
    // With a headless snapshot refreshed by the runtime and applied first.
    runtime::Async<support::JSON> refreshedControlStatePayload(capture_state::CaptureSnapshot snapshot);
    // With the last applied headless snapshot, or a refreshed one when none
    // was applied yet.
    runtime::Async<support::JSON> currentControlStatePayload(capture_state::CaptureSnapshot snapshot);
    // The headless snapshot the payloads are built from from now on; the
    // listener hears of each one applied, after it was kept.
    void applyHeadlessSnapshot(settings::VelmoraNorvalisHeadlessSnapshot snapshot);
    void onHeadlessSnapshotApplied(std::function<void()> listener) { headlessApplied_ = std::move(listener); }
    std::uint64_t headlessSnapshotRevision() const noexcept { return headlessSnapshotRevision_; }
    // Moves only with an applied snapshot whose part of the payload (its
    // companion projection and projection marker) differs from the last
    // one's: equal values give equal payloads.
    std::uint64_t headlessPayloadRevision() const noexcept { return headlessPayloadRevision_; }
    const std::optional<settings::VelmoraNorvalisHeadlessSnapshot>& lastHeadlessSnapshot() const noexcept {
        return lastHeadlessSnapshot_;
    }
    // A claimed hand-off with fenced capture admission is quiet unless a
    // permission setup or an overlay action still runs.
    bool handoffQuiescent(const capture_state::CaptureSnapshot& capture) const;

    struct PublicationPair {
        capture_state::CaptureSnapshot snapshot;
        support::JSON payload;
    };
    // The pair as given while the publication revision is still `expected`;
    // else a fresh snapshot and payload (a "syncRequest" entry carried over),
    // at most three times. None when the descriptor is no longer ours or the
    // revision moved during all three attempts.
    runtime::Async<std::optional<PublicationPair>> snapshotForPublication(capture_state::CaptureSnapshot snapshot,
                                                                          support::JSON payload,
                                                                          std::uint64_t expectedRevision);
    // Writes the state authoritatively and answers the companion state the
    // core projects from it. Fails "control bridge stopped" when no current
    // pair could be had, else with the write's or the projection's error.
    runtime::Async<std::expected<support::JSON, control_transport::ControlError>> publishAndProjectState(
        std::optional<capture_state::CaptureSnapshot> snapshot);
    // The same write without the projection; any failure is reported once
    // (the state-write latch) and never passed on.
    runtime::Async<void> publishCurrentStateReportingFailure();
    // The capture service's snapshot written authoritatively; false when a
    // newer write overtook it, the bridge stopped, or the write failed (the
    // failure reported once and logged).
    runtime::Async<bool> publishCurrentState();
    // The first control state: the capture service's fresh snapshot written
    // authoritatively, at most four times, sleeping the given times after
    // the first three failures (each failure reported once and as the
    // coordinator's state-publication failure).
    runtime::Async<std::expected<void, control_transport::VelmoraNorvalisInitialControlPublicationError>>
    publishInitialState(std::span<const std::uint64_t, 3> retryNanoseconds);

private:
    runtime::Async<std::optional<std::string>> projectionMarkerFor(
        std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> epoch);
    runtime::Async<void> publishCurrentStateOrReport();

    // The last payload built and what it was built from: a payload asked
    // for again from equal values (a repeat the full interval makes due, a
    // state write that changed nothing) is that one, not built anew.
    struct BuiltPayload {
        capture_state::CaptureSnapshot capture;
        std::optional<settings::VelmoraNorvalisHeadlessSnapshot> headless;
        std::optional<std::string> marker;
        bool quiescent = false;
        support::JSON payload;
    };

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    ControlFacts& facts_;
    LivePublication& publication_;
    const HandoffHolds& handoff_;
    const WorkInFlight& work_;
    const DetectionLinks& links_;
    std::function<void()> headlessApplied_;
    std::optional<BuiltPayload> lastBuilt_;
    std::optional<settings::VelmoraNorvalisHeadlessSnapshot> lastHeadlessSnapshot_;
    std::uint64_t headlessSnapshotRevision_ = 0;
    std::uint64_t headlessPayloadRevision_ = 0;
    support::OrderedJSON lastHeadlessProjection_;
};

}  // namespace norvalis::app::control_bridge
