/*
 * Shows recording state in a floating pill panel, or docked around a display's notch, and moves it
 * between the two. A state enters through present, which takes a fast path for live values or goes
 * to render; render settles the placement session, works out notch and pill size, then creates the
 * panel or updates it by docking morph, animated resize or immediate change. Timed steps run as
 * cancellable delayed work on the main executor and recheck tokens, phase or generation before
 * acting. Drags, display changes and window events alter the same placement, pinned origin and
 * pinned screen, then render or reposition. Dismissal orders the panel out but keeps it, with its
 * model, for the next presentation.
 */
#include "norvalis/app/overlay/overlay_panel_presenter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "norvalis/app/overlay/notch_docking.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/overlay/overlay_texts.hpp"
#include "norvalis/app/overlay/overlay_view.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::overlay {

// Named, not anonymous: the module is built as one unit.
namespace panel_presenter_internal {

using Phase = SharedRecordingOverlayPhase;
using Screen = SharedRecordingOverlayScreenEnvironment::Screen;
using Snapshot = SharedRecordingOverlayScreenEnvironment::Snapshot;
using view_kit::Animation;
using view_kit::Point;
using view_kit::Rect;
using view_kit::Size;

// The hosting view and a new panel both start at this size; setPanelSize then gives them the real
// pill size, so it is a starting value and no minimum.
constexpr Size initialContentSize{329, 36};
constexpr double dragThreshold = 3;
constexpr double pulledPillPointerInset = 8;
// These two margins surround the notch with a zone that a pill pulled out of it must leave before
// hovering can dock it again. Without the zone, the dwell timer could redock the pill right after
// it was pulled off.
constexpr double undockingZoneSide = 28;
constexpr double undockingZoneVertical = 24;
// Distance at which the pull toward a notch fades to zero. The larger of the horizontal and
// vertical gaps is measured against it, so a gap of 12 gives a proximity of 0.5 and a gap of 24
// gives none.
constexpr double dockingReach = 24;
constexpr double dockingPointerTolerance = 6;
constexpr double dockingDwell = 0.4;
// Scales proximity into morph progress, so the pull outline stays within the first 4.5 percent of
// the docking shape. The docking morph later starts from the same value and does not jump.
constexpr double notchPullFactor = 0.045;
constexpr double morphCanvasNotchWidening = 31;
constexpr double pullNotchWidening = 28;
// The transition timer runs 0.04 seconds longer than the morph animation, so the canvas is trimmed
// to the pill after the shape has arrived and not during its last frames.
constexpr double dockingMorphDuration = 0.6772;
constexpr double dockingMorphTransition = 0.7172;
constexpr double floatingTopGap = 2;
constexpr double meetingSoonMaximumHeight = 36;
constexpr double meetingSoonWidthWithoutDisplay = 414;
constexpr double visibilityCheckDelay = 0.3;
constexpr const char* lostWindowMessage = "Replacing an overlay window missing from the screen list";

// Rounds to the nearest nanosecond instead of truncating, because a decimal such as 0.28 has no
// exact binary form. For example, 0.4 becomes 400000000 nanoseconds.
std::chrono::nanoseconds seconds(double value) {
    return std::chrono::nanoseconds(static_cast<long long>(std::llround(value * 1e9)));
}

ports::ScreenRect screenRect(const Rect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }
Rect viewRect(const ports::ScreenRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

// Shared edges count as contained, so a panel flush with the top of its screen still passes the
// test for morphing in place.
bool containsRect(const Rect& outer, const Rect& inner) {
    return inner.minX() >= outer.minX() && inner.maxX() <= outer.maxX() && inner.minY() >= outer.minY() &&
           inner.maxY() <= outer.maxY();
}

// The comparisons are strict: rectangles that merely touch along an edge do not intersect.
bool intersects(const Rect& a, const Rect& b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

Rect unionRect(const Rect& a, const Rect& b) {
    const double minX = std::min(a.minX(), b.minX());
    const double minY = std::min(a.minY(), b.minY());
    return {minX, minY, std::max(a.maxX(), b.maxX()) - minX, std::max(a.maxY(), b.maxY()) - minY};
}

// Negative amounts grow the rectangle about its centre, which is how the callers build margins.
// Insetting {100, 200, 180, 32} by -28 and -24 gives {72, 176, 236, 80}.
Rect inset(const Rect& rect, double dx, double dy) {
    return {rect.x + dx, rect.y + dy, rect.width - 2 * dx, rect.height - 2 * dy};
}

bool isRecordingGroup(Phase phase) {
    return phase == Phase::consentCountdown || phase == Phase::starting || phase == Phase::active ||
           phase == Phase::paused || phase == Phase::resuming;
}

// Whether a presentation of `next` after `previous` is a new kind of
// presentation, whose placement starts afresh.
bool startsSession(std::optional<Phase> previous, Phase next) {
    // Hiding ends a session and does not begin one. Anything that follows hidden, or follows no
    // state at all, begins afresh.
    if (next == Phase::hidden) return false;
    if (!previous || *previous == Phase::hidden) return true;
    // A reminder that returns after a countdown or a start still belongs to the same flow, so a
    // position the user has chosen is kept. After active or saved, it is a new session.
    if (next == Phase::meetingSoon) {
        return *previous != Phase::meetingSoon && *previous != Phase::consentCountdown && *previous != Phase::starting;
    }
    // A reminder leading into a recording continues its session, as does moving between recording
    // phases. A recording after processing or saved starts a new one. Phases outside the group,
    // such as processing, inherit the session in progress.
    if (isRecordingGroup(next)) return *previous != Phase::meetingSoon && !isRecordingGroup(*previous);
    return false;
}

// Keyboard focus is accepted during the consent countdown and during a start that still carries
// its consent attempt. A start without an attempt does not take it.
bool acceptsFocus(const SharedRecordingOverlayState& state) {
    return state.phase == Phase::consentCountdown || (state.phase == Phase::starting && state.consentAttemptID);
}

// Keeps a panel of this size inside the frame. With a frame from 0 to 1440 and a width of 400, an
// x of 1200 becomes 1040. If the panel is larger than the frame, the inner maximum falls back to
// the minimum edge, so the result lines up with the left or bottom edge instead of going below it.
Point clampedOrigin(Point origin, Size size, const Rect& frame) {
    return {std::min(std::max(origin.x, frame.minX()), std::max(frame.minX(), frame.maxX() - size.width)),
            std::min(std::max(origin.y, frame.minY()), std::max(frame.minY(), frame.maxY() - size.height))};
}

// Screen coordinates grow upward, so the top gap is subtracted from maxY. A 400 by 36 pill in a
// visible frame of {0, 0, 1440, 875} lands at {520, 837}. On a very short display the bottom edge
// wins.
Point defaultFloatingOrigin(Size size, const Rect& visibleFrame) {
    return {visibleFrame.midX() - size.width / 2,
            std::max(visibleFrame.minY(), visibleFrame.maxY() - size.height - floatingTopGap)};
}

// Centres the panel on the hardware notch with their top edges flush, so a taller panel extends
// downward from the top of the notch.
Point notchOrigin(Size size, const SharedRecordingNotchGeometry& notch) {
    return {notch.hardwareFrame.midX() - size.width / 2, notch.hardwareFrame.maxY() - size.height};
}

// A remembered persistent identifier decides alone when there is one; the session identifier is
// then not consulted, even if it happens to be equal. The session identifier serves for displays
// that have no persistent one.
bool screenMatches(const Screen& candidate, const Screen& remembered) {
    if (remembered.persistentIdentifier) return candidate.persistentIdentifier == remembered.persistentIdentifier;
    return candidate.identifier == remembered.identifier;
}

// The first pass looks for a screen that really holds the point, and the margin is tried after
// that, so a neighbour's enlarged frame cannot win over an exact hit. The result points into the
// snapshot and must not outlive it; the same holds for the other screen lookups here.
const Screen* screenContaining(const Snapshot& snapshot, Point point, std::optional<Size> margin = std::nullopt) {
    for (const auto& screen : snapshot.screens) {
        if (screen.frame.contains(point)) return &screen;
    }
    if (!margin) return nullptr;
    for (const auto& screen : snapshot.screens) {
        if (inset(screen.frame, -margin->width, -margin->height).contains(point)) return &screen;
    }
    return nullptr;
}

const Screen* screenWithIdentifier(const Snapshot& snapshot, std::optional<std::int64_t> identifier) {
    if (!identifier) return nullptr;
    for (const auto& screen : snapshot.screens) {
        if (screen.identifier == *identifier) return &screen;
    }
    return nullptr;
}

const Screen* firstScreen(const Snapshot& snapshot) {
    return snapshot.screens.empty() ? nullptr : &snapshot.screens.front();
}

// A rectangle in `canvas`'s view coordinates: x from its left edge, y from
// its top edge downward.
Rect relativeTo(const Rect& rect, const Rect& canvas) {
    // Flips the vertical axis, since screen y grows upward and view y downward. In a canvas of
    // {100, 500, 400, 100}, the screen rectangle {150, 560, 200, 36} becomes {50, 4, 200, 36}.
    return {rect.minX() - canvas.minX(), canvas.maxY() - rect.maxY(), rect.width, rect.height};
}

// The reverse: a rectangle of `canvas`'s view coordinates in screen points.
Rect screenFromCanvas(const Rect& rect, const Rect& canvas) {
    // The same flip undoes itself: {50, 4, 200, 36} in the canvas {100, 500, 400, 100} has its
    // lower edge at 40, and 600 - 40 gives back y = 560.
    return {canvas.minX() + rect.minX(), canvas.maxY() - rect.maxY(), rect.width, rect.height};
}

// How the docked state differs between the model's current notch and the wanted one. The value
// decides whether render may morph, whether it repositions the panel and whether it expands the
// notch afterwards.
enum class DockChange { unchanged, entering, leaving, moving };

// Parameters are taken by value so that they live in the coroutine across the sleep. The flag is
// read after waking, which stops the work even if the sleep ended before the cancellation reached
// it.
runtime::Async<void> sleepThen(ports::Clock* clock, std::chrono::nanoseconds delay, std::shared_ptr<bool> cancelled,
                               std::function<void()> work) {
    co_await clock->sleepFor(delay);
    if (!*cancelled) work();
}

// Delayed main-thread work; cancelling it stops the sleep and the work.
struct DelayedWork {
    // Shared with the sleeping coroutine, so copies of this handle cancel the same work.
    std::shared_ptr<bool> cancelled;
    runtime::Task<void> task;
    void cancel() const {
        *cancelled = true;
        task.cancel();
    }
};

}  // namespace panel_presenter_internal

using namespace panel_presenter_internal;

// Held by a shared_ptr, which the many delayed tasks and callbacks need: they capture
// weak_from_this and do nothing once the object is gone. For that reason nothing may rely on
// weak_from_this inside the constructor.
struct SharedMacRecordingOverlayPresenter::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(Dependencies deps) : d(std::move(deps)) {}

    Dependencies d;

    // Outlives a single panel: replacePanel detaches it from the old window, and makePanel
    // attaches it to the new one.
    std::unique_ptr<view_kit::HostingView> hostingView;
    std::shared_ptr<SharedRecordingOverlayViewModel> viewModel;
    std::unique_ptr<SharedRecordingOverlayPanel> panel;
    // What a reminder's action menu opens against in the current panel.
    std::shared_ptr<SharedReminderPanelAnchor> reminderAnchor;
    std::shared_ptr<SharedReminderActionMenuHosting> reminderMenuHosting;
    // Counts the panels made. A visibility check remembers the number it began with and drops its
    // answer if the panel has been replaced in the meantime.
    std::uint64_t panelGeneration = 0;
    // True from showPanel until dismiss. It says that the panel is meant to be on screen, which
    // can differ from what the window reports, and that difference triggers the recovery paths.
    bool panelNeedsOrderOut = false;
    // Copy of the last value sent to the window, so that a replacement panel can be given the same
    // setting.
    bool panelMovable = true;
    bool panelIgnoresMouseEvents = false;
    std::optional<SharedRecordingOverlayState> currentState;
    bool meetingSoonNotchEligible = false;
    std::optional<Size> meetingSoonFloatingSize;
    std::optional<double> meetingSoonNotchContentWidth;
    // Present while a fade leading to dismissal is running. Rendering a different state clears it,
    // and the fade's end then no longer matches and leaves the new presentation alone.
    std::optional<std::string> fadeToken;
    // Names the latest timed transition. It is also read as a sign that the canvas may be larger
    // than the pill, which blocks the fast path, docking and the consent announcement.
    std::optional<std::string> transitionToken;
    std::optional<DelayedWork> transitionTask;
    // True during a docking morph, while the panel is spread over a canvas covering source and
    // destination. positionPanel stays out of the way meanwhile.
    bool isTransitioningPresentation = false;
    // A value here means that the panel is on its way out, so refreshes, drags and layout updates
    // skip it.
    std::optional<DelayedWork> reminderDismissalTask;
    std::optional<DelayedWork> visibilityCheckTask;
    std::optional<DelayedWork> expansionTask;
    // Set when a lost panel has been replaced and cleared once a window is reported on screen or
    // the panel is freshly shown. It stops an endless series of replacements when the new window
    // is missing too.
    bool hasUnverifiedReplacement = false;
    std::optional<std::uint64_t> announcedConsentAttemptID;
    bool displayRecoveryScheduled = false;
    std::vector<std::pair<ports::WorkspaceNotifications*, ports::WorkspaceObserverToken>> observers;

    // Placement of the current presentation session.
    bool sessionAllowsNotch = false;
    Placement placement;
    // The placement of the last completed render. Clearing it makes the next render reposition the
    // panel even if nothing else has changed.
    std::optional<Placement> renderedPlacement;
    // Stored anchors need the panel's size to become an origin, so they wait here until
    // positionPanel knows it.
    std::optional<SharedRecordingOverlayPlacement> pendingPlacementRestore;
    // Screen origin chosen by a drag, an outside move or a restored placement. While it is set,
    // resizing keeps to it and docking changes are applied without a morph.
    std::optional<Point> pinnedOrigin;
    std::optional<Screen> pinnedScreen;
    std::optional<std::int64_t> defaultScreenIdentifier;

    // The drag in progress.
    std::optional<Point> dragMouseLocation;
    std::optional<SharedRecordingOverlayPlacement> pendingDragPlacement;
    std::optional<Rect> undockingZone;
    // Stays true from docking until the pointer is released, so that further movement in the same
    // gesture does not pull the pill out again.
    bool dockedDuringDrag = false;
    // Raised while this class itself moves a window, to tell such moves from those made from
    // outside.
    bool isPositioning = false;

    // Docking by drag and the docking morph.
    struct DockingHover {
        Screen screen;
        Point mouseLocation;
    };
    std::optional<DockingHover> dockingHover;
    std::optional<DelayedWork> dockingTask;
    // Uptime at which the morph had progress 0. An interrupted morph uses it to work out which
    // shape is on screen.
    std::optional<double> dockingStartedAt;
    double notchPullProgress = 0;
    std::unique_ptr<SharedRecordingOverlayPanel> notchPullPanel;
    std::unique_ptr<view_kit::HostingView> notchPullView;
    SharedRecordingNotchDockingGeometry notchPullGeometry;

    // ------------------------------------------------------------------
    // Plumbing

    DelayedWork after(double delay, std::function<void()> work) {
        auto cancelled = std::make_shared<bool>(false);
        auto task =
            runtime::spawnDetached(d.mainExecutor, sleepThen(d.clock, seconds(delay), cancelled, std::move(work)));
        return {cancelled, task};
    }

    // Emptying the optional matters as much as cancelling, because other methods read its presence
    // as work still pending.
    static void cancel(std::optional<DelayedWork>& work) {
        if (work) work->cancel();
        work.reset();
    }

    double uptimeSeconds() const { return std::chrono::duration<double>(d.clock->uptime()).count(); }

    void animate(
        std::optional<Animation> animation, std::function<void()> mutate, std::function<void()> completion = [] {}) {
        d.animations->animate(std::move(animation), std::move(mutate), std::move(completion));
    }

    // An explicit override wins over the system setting in both directions; the system is asked
    // when there is none.
    bool animationsEnabled() const {
        if (d.reduceMotionOverride) return !*d.reduceMotionOverride;
        return !d.systemReducesMotion();
    }

    void setPanelMovable(bool movable) {
        panelMovable = movable;
        panel->window().setMovable(movable);
    }
    void setPanelIgnoresMouseEvents(bool ignores) {
        panelIgnoresMouseEvents = ignores;
        panel->window().setIgnoresMouseEvents(ignores);
    }

    bool panelVisible() const { return panel && panel->window().isVisible(); }
    Rect panelFrame() const { return viewRect(panel->window().frame()); }
    std::optional<Phase> currentPhase() const {
        return currentState ? std::optional<Phase>(currentState->phase) : std::nullopt;
    }
    Snapshot snapshot() const { return d.screenEnvironment.makeSnapshot(); }

    // The flag surrounds the call because a moved event delivered during setFrame would otherwise
    // reach windowDidMove, which would pin the panel and switch it to floating.
    void movePanel(Rect frame) {
        isPositioning = true;
        panel->window().setFrame(screenRect(frame));
        isPositioning = false;
    }

    // ------------------------------------------------------------------
    // Building blocks

    bool notchEligible(const SharedRecordingOverlayState& state) const {
        // Docking needs a session that permits it and a state that fits beside the notch. An audio
        // source warning rules it out in every phase, an activity warning during active, and a
        // consent attempt during starting. Reminders, countdowns and paused recordings float.
        if (!sessionAllowsNotch || state.audioSourceWarning) return false;
        switch (state.phase) {
            case Phase::starting: return !state.consentAttemptID;
            case Phase::active: return !state.activityWarning;
            case Phase::resuming:
            case Phase::processing:
            case Phase::saved: return true;
            default: return false;
        }
    }

    // A notch placement names its display and gives null when that display is missing. The other
    // placements use the first screen of the snapshot.
    const Screen* screenForPlacement(const Snapshot& snap) const {
        if (placement.kind == Placement::Kind::notch) return screenWithIdentifier(snap, placement.screenIdentifier);
        return firstScreen(snap);
    }

    std::optional<SharedRecordingNotchGeometry> notchGeometry(const SharedRecordingOverlayState& state,
                                                              const Snapshot& snap) const {
        // An empty result means the pill floats, whether by choice of placement, because of the
        // state, or because the display has no notch.
        if (placement.kind == Placement::Kind::floating || !notchEligible(state)) return std::nullopt;
        const Screen* screen = screenForPlacement(snap);
        return screen ? screen->notch : std::nullopt;
    }

    Size targetPillSize(const SharedRecordingOverlayState& state,
                        const std::optional<SharedRecordingNotchGeometry>& notch,
                        const std::optional<Size>& floatingSize) const {
        // The docked frame takes priority over measured content. A reminder uses its supplied
        // floating size, limited to the display, and the remaining states are measured from their
        // pill inputs.
        if (notch) return notch->dockedFrame().size();
        if (state.phase == Phase::meetingSoon && floatingSize) return meetingSoonPillSize(*floatingSize);
        if (state.phase == Phase::starting && state.consentAttemptID) {
            // The countdown turning into the start keeps its pill.
            SharedRecordingOverlayState countdown = state;
            countdown.phase = Phase::consentCountdown;
            return SharedRecordingOverlaySizing::pillSize(*d.measurer,
                                                          SharedRecordingOverlayPillInputs::forState(countdown));
        }
        return SharedRecordingOverlaySizing::pillSize(*d.measurer, SharedRecordingOverlayPillInputs::forState(state));
    }

    Size meetingSoonPillSize(Size measured) const {
        const Snapshot snap = snapshot();
        const Screen* screen = nullptr;
        // A pinned reminder is measured against the display it sits on, found by the centre of the
        // panel at its pinned origin; without a pin, the session's default display counts. The
        // first screen is the fallback in both cases.
        if (!pinnedOrigin || !panel) {
            screen = screenWithIdentifier(snap, defaultScreenIdentifier);
            if (!screen) screen = firstScreen(snap);
        } else {
            const Rect frame = panelFrame();
            screen = screenContaining(
                snap, Point{pinnedOrigin->x + frame.width / 2, pinnedOrigin->y + frame.height / 2}, frame.size());
            if (!screen) screen = firstScreen(snap);
        }
        const double available = screen ? screen->visibleFrame.width : meetingSoonWidthWithoutDisplay;
        // Keeps both dimensions at 1 or more and the height at 36 or less. On a display 1440 wide,
        // 500 by 40 becomes 500 by 36, and 0 by 0 becomes 1 by 1. With no display the width stops
        // at 414.
        return {std::min(std::max(available, 1.0), std::max(measured.width, 1.0)),
                std::min(meetingSoonMaximumHeight, std::max(measured.height, 1.0))};
    }

    static DockChange dockChange(const std::optional<SharedRecordingNotchGeometry>& from,
                                 const std::optional<SharedRecordingNotchGeometry>& to) {
        if (!from && !to) return DockChange::unchanged;
        if (!from) return DockChange::entering;
        if (!to) return DockChange::leaving;
        // Two docked states are the same as long as the hardware frame is. Other differences in
        // the geometry do not start a morph.
        return from->hardwareFrame == to->hardwareFrame ? DockChange::unchanged : DockChange::moving;
    }

    bool layoutUnchanged(const std::optional<SharedRecordingOverlayState>& previous,
                         const SharedRecordingOverlayState& state, Size target) const {
        // Compares the parts of the state that affect the layout, and also the pill's current
        // size. A difference in size alone therefore still leads to a resize, even when the state
        // fields agree.
        if (!previous || !viewModel) return false;
        return previous->phase == state.phase && previous->activityWarning == state.activityWarning &&
               previous->pauseReason == state.pauseReason &&
               SharedRecordingOverlayText::status(*previous) == SharedRecordingOverlayText::status(state) &&
               previous->canStop == state.canStop &&
               previous->recoveryDiagnostics.has_value() == state.recoveryDiagnostics.has_value() &&
               viewModel->pillSize.get() == target;
    }

    // Keeps the old content on show while the pill changes shape. It must run before the new size
    // is written, because it records the current pill size for the outgoing content. The new
    // content is hidden until the following animation turns it on.
    void installDeparting(const std::optional<SharedRecordingOverlayState>& consent,
                          const std::optional<view_kit::Node>& reminder) {
        viewModel->departingConsent = consent;
        viewModel->departingReminder = reminder;
        viewModel->departingContentSize = viewModel->pillSize.get();
        viewModel->departingContentOpacity = (consent || reminder) ? 1.0 : 0.0;
        viewModel->showsPresentationContent = false;
        if (hostingView) hostingView->refresh();
    }

    // The canvas grows to its final extent before the pill animates, so that neither the old nor
    // the new shape is cut off. With a canvas and pill of 329 by 36 and a target of 260 by 48, it
    // becomes 329 by 48. Cancelling first keeps an earlier timer from shrinking it again.
    void enlargeCanvas(Size target) {
        cancelTransition();
        const Size canvas{std::max({viewModel->canvasSize->width, viewModel->pillSize->width, target.width}),
                          std::max({viewModel->canvasSize->height, viewModel->pillSize->height, target.height})};
        setPanelSize(canvas);
        viewModel->canvasSize = canvas;
    }

    void startTransition(double duration, Size size) {
        // A fresh token marks any earlier transition as superseded. When the timer fires, the pill
        // must also still have the size this transition was heading for; otherwise a later change
        // owns the cleanup.
        const std::string token = support::randomUUIDText();
        transitionToken = token;
        cancel(transitionTask);
        std::weak_ptr<Impl> weak = weak_from_this();
        transitionTask = after(duration, [weak, token, size] {
            auto self = weak.lock();
            if (!self || !self->panel || self->transitionToken != token || !self->viewModel) return;
            if (self->viewModel->pillSize.get() != size) return;
            self->finishTransitionNow(size);
        });
    }

    // Settles on the final size and trims the canvas to the pill. The morph flag is cleared before
    // setPanelSize, since positionPanel refuses to work while it is set. The consent announcement
    // comes last because it requires that no transition is in progress.
    void finishTransitionNow(Size size) {
        cancelTransition();
        isTransitioningPresentation = false;
        viewModel->presentationOffset = Size{0, 0};
        viewModel->canvasSize = size;
        setPanelSize(size);
        announceConsentIfNeeded();
    }

    // Drops the timer and the leftovers of the outgoing content and the morph, but leaves the
    // canvas, the offset and isTransitioningPresentation alone. Callers that abandon a morph must
    // reset those themselves. Values already at rest are not written again.
    void cancelTransition() {
        cancel(transitionTask);
        transitionToken.reset();
        dockingStartedAt.reset();
        if (!viewModel) return;
        if (viewModel->departingConsent.get()) viewModel->departingConsent = std::nullopt;
        if (viewModel->departingReminder.get()) viewModel->departingReminder = std::nullopt;
        if (viewModel->notchDockingGeometry.get()) viewModel->notchDockingGeometry = std::nullopt;
        if (viewModel->departingContentOpacity.get() != 0) viewModel->departingContentOpacity = 0.0;
        if (viewModel->notchDockingProgress.get() != 0) viewModel->notchDockingProgress = 0.0;
    }

    // A floating pill fades through its opacity, whereas a docked one collapses into the notch.
    // The callers wrap this in an animation.
    void fadeBody() {
        if (!viewModel->notch.get()) {
            viewModel->presentationOpacity = 0.0;
        } else {
            viewModel->notchExpanded = false;
        }
    }

    void cancelReminderDismissal() {
        cancel(reminderDismissalTask);
        // The dismissal made the panel ignore the mouse, so stopping it halfway has to restore
        // clicks and drags.
        if (panel) setPanelIgnoresMouseEvents(false);
    }

    // ------------------------------------------------------------------
    // Present and render

    void present(const SharedRecordingOverlayState& state, std::optional<view_kit::Node> content,
                 std::optional<Size> floatingSize) {
        // A new presentation takes the panel away from the drag in progress. Finishing the drag
        // here saves the position reached so far.
        if (dragMouseLocation && currentState && currentState->presentationIdentity != state.presentationIdentity) {
            finishDrag();
        }
        if (state.phase == Phase::meetingSoon) {
            render(state, std::move(content), floatingSize);
            return;
        }
        if (state.phase == Phase::hidden) {
            // A repeated hidden state while the fade-out runs is ignored, since rendering it would
            // dismiss the panel at once and cut the fade short.
            if (currentPhase() == Phase::hidden && reminderDismissalTask) return;
            render(state, std::move(content), floatingSize);
            return;
        }
        // When just live values differ and the panel is visible, opaque, settled and correctly
        // sized, replacing the model's state is enough. The size checks against canvas and panel
        // matter: a canvas left larger than the pill has to go through render to be trimmed.
        if (!content && !floatingSize && !reminderDismissalTask && !fadeToken && currentState && panelVisible() &&
            viewModel && renderedPlacement && *renderedPlacement == placement &&
            viewModel->presentationOpacity.get() == 1 && !transitionToken &&
            viewModel->canvasSize.get() == viewModel->pillSize.get() &&
            panelFrame().size() == viewModel->pillSize.get() && state.isEquivalentIgnoringLiveValues(*currentState)) {
            currentState = state;
            if (viewModel->state.get() != state) viewModel->state = state;
            return;
        }
        render(state, std::move(content), floatingSize);
    }

    void render(const SharedRecordingOverlayState& state, std::optional<view_kit::Node> content,
                std::optional<Size> floatingSize) {
        // A state that may not dock must not keep a dwell timer running or leave the pull outline
        // on screen.
        if (!notchEligible(state)) {
            cancelDocking();
            orderOutNotchPull();
        }
        // A render without a size keeps the last one, so that later refreshes can still lay out
        // the reminder.
        if (floatingSize) meetingSoonFloatingSize = floatingSize;

        if (state.phase == Phase::hidden) {
            const bool wasStarting = currentPhase() == Phase::starting;
            // The state is set before fading because the end of the fade dismisses the panel only
            // if the phase is still hidden. The placement is reset here too, so that nothing of
            // this session carries over.
            currentState = state;
            resetPlacementSession();
            if (wasStarting) {
                fadeOutAndDismiss();
            } else {
                dismiss();
            }
            return;
        }

        cancelReminderDismissal();
        const std::optional<SharedRecordingOverlayState> previous = currentState;
        const std::optional<Phase> previousPhase = currentPhase();
        const bool meetingSoonToMeetingSoon = previousPhase == Phase::meetingSoon && state.phase == Phase::meetingSoon;

        // Placement is restored when the panel was not being shown or when the kind of
        // presentation changes. Otherwise the position the user gave it in this session stands.
        if (!panelNeedsOrderOut || startsSession(previousPhase, state.phase)) restorePlacementForSession();

        if (!previous || *previous != state) {
            // A different state revives a panel that is fading out: without the token the fade's
            // end no longer dismisses it, and the opacity is put back to full.
            fadeToken.reset();
            if (viewModel && viewModel->presentationOpacity.get() != 1) viewModel->presentationOpacity = 1.0;
        }

        const Snapshot snap = snapshot();
        // Must come before the notch lookup, because a changed display may alter the placement,
        // the pinned screen or the default screen on which that lookup depends.
        reconcilePinnedScreen(snap);
        const auto notch = notchGeometry(state, snap);
        // Compared with the model's notch before the update paths overwrite it; afterwards the
        // difference would be gone.
        const DockChange change = dockChange(viewModel ? viewModel->notch.get() : std::nullopt, notch);
        const Size target = targetPillSize(state, notch, floatingSize);
        const bool unchangedLayout = layoutUnchanged(previous, state, target);

        // A layout change in mid-drag makes the hover measurement stale, so docking starts over.
        // The render started by docking itself is exempt, as it still needs the visible pull
        // outline for its starting progress.
        if (!unchangedLayout && dragMouseLocation && !dockedDuringDrag) {
            cancelDocking();
            orderOutNotchPull();
        }

        currentState = state;
        const bool created = !(panel && viewModel);
        const bool wasVisible = panelVisible();

        if (!created) {
            // A true answer means that a morph already heading for the same place has taken the
            // new content, so repositioning and the steps below are skipped.
            if (updatePath(state, previous, content, snap, notch, change, target, unchangedLayout,
                           meetingSoonToMeetingSoon)) {
                return;
            }
        } else {
            creationPath(state, content, notch, target);
        }

        // Finishing.
        panel->setAcceptsKeyboardFocus(acceptsFocus(state));
        setPanelMovable(!notch.has_value());
        // A pill that docks without a morph begins collapsed and opens in a separate step. A
        // docking morph expands the notch itself.
        if (notch && (created || !wasVisible || change == DockChange::entering || change == DockChange::moving) &&
            !isTransitioningPresentation) {
            scheduleExpansion();
        }
        if (d.applicationVisibility.applicationIsHidden()) d.applicationVisibility.unhideWithoutActivation();
        // Repositioning is skipped if docking, visibility and placement all match the last render.
        // positionPanel also does nothing during a morph, when the canvas must stay put.
        if (!(change == DockChange::unchanged && panelVisible() && renderedPlacement &&
              *renderedPlacement == placement)) {
            positionPanel();
        }
        if (!panelVisible()) showPanel();
        if (!previous || previous->phase != state.phase) scheduleVisibilityCheck();
        // Recorded after the panel has been placed, so that an equal value means that this
        // placement has really been applied.
        renderedPlacement = placement;
        announceConsentIfNeeded();
    }

    // Answers true when rendering ends inside it.
    bool updatePath(const SharedRecordingOverlayState& state,
                    const std::optional<SharedRecordingOverlayState>& previous,
                    const std::optional<view_kit::Node>& givenContent, const Snapshot& snap,
                    const std::optional<SharedRecordingNotchGeometry>& notch, DockChange change, Size target,
                    bool unchangedLayout, bool meetingSoonToMeetingSoon) {
        const Screen* screen = screenForPlacement(snap);
        bool morphInPlace = false;
        // Morphing in place needs a visible panel, animations, no pinned origin and a panel within
        // its screen. During docking by drag a partial overlap is enough, since the dragged pill
        // may hang over an edge. A morph already in progress also comes through here, so that it
        // can be redirected.
        if (change != DockChange::unchanged || isTransitioningPresentation) {
            const Rect frame = panelFrame();
            morphInPlace =
                panelVisible() && animationsEnabled() && !pinnedOrigin && screen &&
                (containsRect(screen->frame, frame) || (dockedDuringDrag && intersects(screen->frame, frame)));
            // Without a morph, docking is switched at once: leftovers of an earlier morph are
            // cleared, the notch is set collapsed, and the default screen is renewed for
            // placements other than floating.
            if (!morphInPlace) {
                cancelTransition();
                isTransitioningPresentation = false;
                viewModel->presentationOffset = Size{0, 0};
                viewModel->notch = notch;
                viewModel->notchExpanded = false;
                if (placement.kind != Placement::Kind::floating) {
                    const Screen* placed = screen ? screen : firstScreen(snap);
                    defaultScreenIdentifier = placed ? std::optional<std::int64_t>(placed->identifier) : std::nullopt;
                }
            }
        }
        const std::optional<Phase> previousPhase = previous ? std::optional<Phase>(previous->phase) : std::nullopt;
        // A start that follows a reminder keeps the reminder's content, also through repeated
        // starting states, whatever the caller passed. Other phases take the content they were
        // given.
        const std::optional<view_kit::Node> content =
            (state.phase == Phase::starting &&
             (previousPhase == Phase::meetingSoon || previousPhase == Phase::starting))
                ? viewModel->meetingSoonContent.get()
                : givenContent;
        const bool departingConsentApplies =
            state.phase == Phase::active && previous && previous->consentAttemptID &&
            (previous->phase == Phase::consentCountdown || previous->phase == Phase::starting);

        if (morphInPlace)
            return dockingMorph(state, previous, content, snap, screen, notch, change, target, departingConsentApplies);

        // The countdown and its own start share the pill and its size, so the state is swapped
        // without a resize animation. A different attempt or size does not qualify.
        const bool countdownTurnsIntoStart =
            previous && previous->phase == Phase::consentCountdown && state.phase == Phase::starting &&
            previous->consentAttemptID == state.consentAttemptID && viewModel->pillSize.get() == target;
        // Successive reminders are swapped at once, while other layout changes in a visible panel
        // are animated if motion is allowed. A docking change that could not morph takes the
        // immediate route below.
        if (!unchangedLayout && panelVisible() && change == DockChange::unchanged && !countdownTurnsIntoStart) {
            if (meetingSoonToMeetingSoon) {
                immediateSwap(state, content, target);
            } else if (animationsEnabled()) {
                animatedResize(state, previous, content, notch, target, departingConsentApplies);
            } else {
                immediateUpdate(state, content, target, unchangedLayout);
            }
        } else if (meetingSoonToMeetingSoon) {
            immediateSwap(state, content, target);
        } else {
            immediateUpdate(state, content, target, unchangedLayout);
        }
        return false;
    }

    bool dockingMorph(const SharedRecordingOverlayState& state,
                      const std::optional<SharedRecordingOverlayState>& previous,
                      const std::optional<view_kit::Node>& content, const Snapshot& snap, const Screen* screen,
                      const std::optional<SharedRecordingNotchGeometry>& notch, DockChange change, Size target,
                      bool departingConsentApplies) {
        Point origin{};
        // Finds where the pill should end: top-aligned with the docked frame, or at the default
        // floating position. Without any screen the panel's present origin serves.
        if (notch) {
            const Rect docked = notch->dockedFrame();
            origin = {docked.midX() - target.width / 2, docked.maxY() - target.height};
        } else {
            const Screen* placed = screen ? screen : firstScreen(snap);
            origin =
                placed ? defaultFloatingOrigin(target, placed->visibleFrame) : Point{panelFrame().x, panelFrame().y};
        }
        // The pill is already flying to this floating size, so the content is replaced and the
        // running animation and its timer are left undisturbed.
        if (isTransitioningPresentation && !notch && change == DockChange::unchanged &&
            viewModel->pillSize.get() == target) {
            viewModel->state = state;
            viewModel->meetingSoonContent = content;
            return true;
        }
        const bool departing = departingConsentApplies && !viewModel->notch.get();
        // When leaving the notch, the destination has no geometry, so the shape is derived from
        // the notch being left, or failing that from the one on the screen. If there is none, the
        // pill moves as a plain rectangle.
        std::optional<SharedRecordingNotchGeometry> involved = notch;
        if (!involved) involved = viewModel->notch.get();
        if (!involved && screen) involved = screen->notch;
        // If the pull outline is visible, the morph starts from its progress, so the docked shape
        // continues from what the user already sees.
        const double startProgress = dockedDuringDrag && notchPullVisible() ? notchPullProgress : 0;
        const Rect destination{origin.x, origin.y, target.width, target.height};
        beginDockingMorph(involved, destination, notch.has_value(),
                          departing ? previous : std::optional<SharedRecordingOverlayState>{}, startProgress);
        if (departing) {
            animate(Animation::easeOut(0.04), [this] { viewModel->departingContentOpacity = 0.0; });
        }
        const bool geometry = viewModel->notchDockingGeometry.get().has_value();
        // Read after beginDockingMorph, which may have moved the panel to the larger canvas. The
        // offset below has to be relative to that canvas.
        const Rect frame = panelFrame();
        // A notch shape advances linearly because beginDockingMorph computes an interrupted shape
        // from elapsed time divided by duration. Another curve would make that calculation
        // disagree with the screen.
        animate(geometry ? Animation::linear(dockingMorphDuration) : Animation::easeInOut(0.36), [&] {
            viewModel->notchDockingProgress = 1.0;
            viewModel->showsPresentationContent = true;
            viewModel->notch = notch;
            viewModel->notchExpanded = notch.has_value();
            viewModel->state = state;
            viewModel->isCollapsed = false;
            viewModel->pillSize = target;
            viewModel->meetingSoonContent = content;
            // The offset runs from the canvas's top centre to the destination's, with y downward.
            // For a canvas of {400, 800, 600, 100} and a destination of {620, 862, 200, 36}, it is
            // 720 - 700 = 20 across and 900 - 898 = 2 down.
            viewModel->presentationOffset = Size{destination.midX() - frame.midX(), frame.maxY() - destination.maxY()};
        });
        startTransition(geometry ? dockingMorphTransition : 0.5, target);
        return false;
    }

    void beginDockingMorph(const std::optional<SharedRecordingNotchGeometry>& notch, const Rect& destination,
                           bool destinationIsNotch, const std::optional<SharedRecordingOverlayState>& departingConsent,
                           double startProgress) {
        const Rect frame = panelFrame();
        Rect source = frame;
        double sourceNotchProgress = viewModel->notch.get() ? 1 : 0;
        // Interrupting a morph continues from the shape in flight instead of from its start. After
        // 0.3386 seconds of 0.6772 the elapsed share is 0.5, and the frame at that share becomes
        // the new source.
        if (const auto& shown = viewModel->notchDockingGeometry.get(); shown && dockingStartedAt) {
            // Continue from the shape in flight.
            const double elapsed = std::clamp((uptimeSeconds() - *dockingStartedAt) / dockingMorphDuration, 0.0, 1.0);
            const auto inFlight = shown->frame(elapsed);
            // A morph in flight drew on a panel as large as its canvas.
            source = screenFromCanvas(inFlight.frame, frame);
            sourceNotchProgress = inFlight.notchProgress;
        }
        // This clears the geometry and the start time, so it has to follow the calculation above
        // that reads them.
        cancelTransition();
        if (departingConsent) installDeparting(departingConsent, std::nullopt);
        // One window must hold the whole flight: the current panel, the visible source, the
        // destination and the widened notch. Anything outside it would be clipped.
        Rect canvas = unionRect(unionRect(frame, source), destination);
        if (notch) canvas = unionRect(canvas, inset(notch->hardwareFrame, -morphCanvasNotchWidening, 0));
        if (notch) {
            viewModel->notchDockingGeometry = SharedRecordingNotchDockingGeometry{
                relativeTo(source, canvas), relativeTo(destination, canvas), relativeTo(notch->hardwareFrame, canvas),
                destinationIsNotch, sourceNotchProgress};
            viewModel->notchDockingProgress = startProgress;
            // The start is moved back to match the initial progress. A progress of 0.045 places it
            // about 0.03 seconds in the past, and a later interruption then finds the right shape.
            dockingStartedAt = uptimeSeconds() - startProgress * dockingMorphDuration;
        }
        isTransitioningPresentation = true;
        if (canvas != frame) {
            // Growing the window would shift the pill along with its top centre, so the offset
            // makes up for it. If the panel's top centre is at {720, 898} and the canvas's at
            // {700, 900}, 20 is added across and 2 down, and the pill stays where it was.
            const Size offset = viewModel->presentationOffset.get();
            viewModel->presentationOffset =
                Size{offset.width + frame.midX() - canvas.midX(), offset.height + canvas.maxY() - frame.maxY()};
            viewModel->canvasSize = canvas.size();
            movePanel(canvas);
            if (hostingView) hostingView->setFrame(Rect{0, 0, canvas.width, canvas.height});
        }
    }

    void animatedResize(const SharedRecordingOverlayState& state,
                        const std::optional<SharedRecordingOverlayState>& previous,
                        const std::optional<view_kit::Node>& content,
                        const std::optional<SharedRecordingNotchGeometry>& notch, Size target,
                        bool departingConsentApplies) {
        // Comes first so that the window can hold both the old and the new pill throughout the
        // animation.
        enlargeCanvas(target);
        Animation resize = Animation::spring(0.38, 0.9);
        bool departingConsent = false;
        if (notch) {
            resize = Animation::easeInOut(0.36);
        } else if (state.phase == Phase::consentCountdown && previous && previous->phase == Phase::meetingSoon) {
            // The reminder's content is handed over before the animation below replaces it in the
            // model, so it can fade out while the countdown appears.
            installDeparting(std::nullopt, viewModel->meetingSoonContent.get());
            animate(Animation::easeOut(0.1), [this] { viewModel->departingContentOpacity = 0.0; });
        } else if (departingConsentApplies) {
            departingConsent = true;
            installDeparting(previous, std::nullopt);
            animate(Animation::easeOut(0.04), [this] { viewModel->departingContentOpacity = 0.0; });
            // The resize waits for the 0.04-second fade of the countdown. The 0.28 seconds given
            // to the transition below cover this delay and the shorter spring.
            resize = Animation::spring(0.21, 0.9).delayed(0.04);
        }
        animate(resize, [&] {
            viewModel->showsPresentationContent = true;
            viewModel->state = state;
            viewModel->isCollapsed = false;
            viewModel->pillSize = target;
            viewModel->meetingSoonContent = content;
        });
        startTransition(departingConsent ? 0.28 : 0.5, target);
    }

    void immediateSwap(const SharedRecordingOverlayState& state, const std::optional<view_kit::Node>& content,
                       Size target) {
        // Ends a running animation before writing the new values, then trims the panel at once.
        // Reminders therefore follow one another without a stretched state in between.
        cancelTransition();
        viewModel->state = state;
        viewModel->isCollapsed = false;
        viewModel->pillSize = target;
        viewModel->meetingSoonContent = content;
        finishTransitionNow(target);
    }

    void immediateUpdate(const SharedRecordingOverlayState& state, const std::optional<view_kit::Node>& content,
                         Size target, bool unchangedLayout) {
        viewModel->state = state;
        viewModel->isCollapsed = false;
        viewModel->pillSize = target;
        viewModel->meetingSoonContent = content;
        // With an unchanged layout a running transition finishes on its own timer, and a settled
        // panel needs nothing. Calling finishTransitionNow here would cut short an animation over
        // a change of text or time.
        if (unchangedLayout &&
            (transitionToken || (viewModel->canvasSize.get() == target && panelFrame().size() == target))) {
            return;
        }
        finishTransitionNow(target);
    }

    void creationPath(const SharedRecordingOverlayState& state, const std::optional<view_kit::Node>& content,
                      const std::optional<SharedRecordingNotchGeometry>& notch, Size target) {
        // Pill and canvas both start at the target, so the first appearance has no resize to
        // animate.
        viewModel = std::make_shared<SharedRecordingOverlayViewModel>(state, false, content, target, target, 1.0,
                                                                      d.mainExecutor);
        viewModel->notch = notch;
        // The hosting view is built once. Its closure looks up the current model and menu hosting
        // on each draw, so it follows later replacements, and it captures a weak reference because
        // this object owns the view.
        if (!hostingView) {
            std::weak_ptr<Impl> weak = weak_from_this();
            auto callbacks = viewCallbacks();
            auto rootView = d.rootView;
            auto reduceMotion = d.reduceMotionOverride;
            hostingView = std::make_unique<view_kit::HostingView>(
                [weak, callbacks, rootView, reduceMotion]() -> view_kit::Node {
                    auto self = weak.lock();
                    if (!self || !self->viewModel || !rootView) return view_kit::empty();
                    return rootView(self->viewModel, callbacks, reduceMotion)
                        .environmentValue<SharedReminderActionMenuHostingKey>(self->reminderMenuHosting);
                },
                Rect{0, 0, initialContentSize.width, initialContentSize.height});
        }
        hostingView->bind(*viewModel);
        if (d.rootView) {
            // Built once here so that the view receives its callbacks even
            // where nothing draws it.
            d.rootView(viewModel, viewCallbacks(), d.reduceMotionOverride);
        }
        makePanel();
        setPanelSize(target);
    }

    // ------------------------------------------------------------------
    // The panel

    void makePanel() {
        // Creates a panel when there is none, so callers can use it freely. The new panel is not
        // shown and has its starting size; setPanelSize and showPanel must follow.
        if (panel) return;
        ports::OverlayPanelOptions options;
        options.contentRect = {0, 0, initialContentSize.width, initialContentSize.height};
        options.level = 1000;
        options.collectionBehavior = 0x40111;
        options.nonActivating = true;
        options.clearBackground = true;
        options.hasShadow = false;
        options.movableByWindowBackground = false;
        options.ignoresMouseEvents = false;
        panel = std::make_unique<SharedRecordingOverlayPanel>(*d.windowServer, options);
        ++panelGeneration;
        // The event handler carries this number, and the receiving methods compare it with the
        // current panel, so late events from a replaced window have no effect.
        const ports::WindowNumber number = panel->window().windowNumber();
        std::weak_ptr<Impl> weak = weak_from_this();
        auto events = [weak, number](ports::OverlayWindowEvent event) {
            auto self = weak.lock();
            if (!self) return;
            if (event == ports::OverlayWindowEvent::moved) self->windowDidMove(number);
            if (event == ports::OverlayWindowEvent::occlusionChanged) self->windowDidChangeOcclusionState(number);
        };
        if (const auto menu = d.reminderActionMenu; menu && menu->renderedTree) {
            // The anchor takes the panel's events and passes them on to ours
            // first; a replaced panel gets an anchor of its own.
            if (reminderAnchor) reminderAnchor->detach();
            reminderAnchor = std::make_shared<SharedReminderPanelAnchor>(
                panel->window(), [menu, number] { return menu->renderedTree(number); }, std::move(events));
            reminderMenuHosting = std::make_shared<SharedReminderActionMenuHosting>(
                SharedReminderActionMenuHosting{menu, reminderAnchor});
        } else {
            panel->window().setEventHandler(std::move(events));
        }
        if (hostingView) {
            hostingView->setFrame(Rect{0, 0, initialContentSize.width, initialContentSize.height});
            if (d.display) {
                // The display callback holds a plain pointer to the window. The view must
                // therefore be detached or destroyed before the panel, as replacePanel and the
                // destructor do.
                auto* window = &panel->window();
                auto display = d.display;
                hostingView->attach(
                    [window, display](const view_kit::HostingView::Root& root) { display(*window, root); });
            }
        }
    }

    void showPanel() {
        // A panel that was not being shown starts with a clean replacement record. During
        // replacePanel the flag is still true, so the record survives and a second loss does not
        // trigger another replacement.
        if (!panelNeedsOrderOut) hasUnverifiedReplacement = false;
        panelNeedsOrderOut = true;
        panel->window().orderFrontRegardless();
        scheduleVisibilityCheck();
    }

    void scheduleExpansion() {
        cancel(expansionTask);
        std::weak_ptr<Impl> weak = weak_from_this();
        auto* model = viewModel.get();
        // Runs as a separate task after the current render, with the notch still collapsed, so
        // that opening it is a change of its own that can be animated. The conditions are checked
        // again because a dismissal, a fade or another model may have come first. The captured
        // model pointer is compared and not dereferenced.
        expansionTask = after(0, [weak, model] {
            auto self = weak.lock();
            if (!self || self->viewModel.get() != model || !self->panelNeedsOrderOut ||
                self->currentPhase() == Phase::hidden || !self->viewModel->notch.get() || self->reminderDismissalTask ||
                self->fadeToken) {
                return;
            }
            self->animate(self->animationsEnabled() ? std::optional<Animation>(Animation::easeOut(0.14)) : std::nullopt,
                          [self] { self->viewModel->notchExpanded = true; });
        });
    }

    void scheduleVisibilityCheck() {
        // One check runs at a time; further requests are covered by the pending one.
        if (!panel || !panelNeedsOrderOut || visibilityCheckTask) return;
        const ports::WindowNumber number = panel->window().windowNumber();
        const std::uint64_t generation = panelGeneration;
        auto cancelled = std::make_shared<bool>(false);
        auto task = runtime::spawnDetached(d.mainExecutor, visibilityCheck(weak_from_this(), d.clock, cancelled, number,
                                                                           generation, d.hooks.windowIsOnScreen));
        visibilityCheckTask = DelayedWork{cancelled, task};
    }

    static runtime::Async<void> visibilityCheck(
        std::weak_ptr<Impl> weak, ports::Clock* clock, std::shared_ptr<bool> cancelled, ports::WindowNumber number,
        std::uint64_t generation, std::function<runtime::Async<ports::WindowOnScreen>(ports::WindowNumber)> ask) {
        // Holds a weak reference across both waits, so a slow answer does not keep the presenter
        // alive. The cancelled flag is read after each wait, since cancellation may happen during
        // either.
        co_await clock->sleepFor(seconds(visibilityCheckDelay));
        if (*cancelled) co_return;
        const ports::WindowOnScreen answer = co_await ask(number);
        if (*cancelled) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        // Cleared before acting on the answer, because replacePanel shows the new panel and that
        // has to be able to schedule a check of its own.
        self->visibilityCheckTask.reset();
        if (!self->panel || self->panelGeneration != generation || !self->panelNeedsOrderOut ||
            self->currentPhase() == Phase::hidden || self->reminderDismissalTask || self->fadeToken) {
            co_return;
        }
        switch (answer) {
            case ports::WindowOnScreen::unknown: break;
            case ports::WindowOnScreen::onScreen: self->hasUnverifiedReplacement = false; break;
            case ports::WindowOnScreen::offScreen:
                // The first loss leads to a replacement. If the replacement is missing too,
                // nothing more is done until a window has been seen on screen or the panel is
                // shown afresh. An unknown answer changes nothing.
                if (self->hasUnverifiedReplacement) break;
                self->hasUnverifiedReplacement = true;
                runtime::spawnDetached(self->d.mainExecutor, self->d.logger->error(lostWindowMessage));
                self->replacePanel();
                break;
        }
    }

    // Swaps the window while keeping the model and hosting view. The drag and transition are ended
    // first because they refer to the old window's frame.
    void replacePanel() {
        if (!hostingView || !panel) return;
        finishDrag();
        cancelTransition();
        isTransitioningPresentation = false;
        // Read before the old panel is destroyed, as a new one starts without the focus setting.
        const bool focus = panel->acceptsKeyboardFocus();
        const bool movable = panelMovable;
        hostingView->detach();
        if (reminderAnchor) reminderAnchor->detach();
        // The handler is removed before ordering out, so that closing the old window is not
        // reported as a lost panel.
        panel->window().setEventHandler(nullptr);
        panel->window().orderOut();
        panel->window().close();
        panel.reset();
        makePanel();
        // The new panel opens in the final state, with the canvas equal to the pill and the notch
        // already expanded, since the animation that would have led there was cancelled.
        viewModel->presentationOffset = Size{0, 0};
        viewModel->showsPresentationContent = true;
        viewModel->notchExpanded = viewModel->notch.get().has_value();
        viewModel->canvasSize = viewModel->pillSize.get();
        setPanelSize(viewModel->pillSize.get());
        panel->setAcceptsKeyboardFocus(focus);
        setPanelMovable(movable);
        positionPanel();
        showPanel();
    }

    void announceConsentIfNeeded() {
        // Waits until the countdown is fully visible and settled. Both render and
        // finishTransitionNow call this, so an animated appearance is announced when it ends.
        if (!isPresentingConsentCountdown() || !panel || !currentState || !currentState->consentAttemptID) return;
        // Remembering the attempt makes the announcement once per attempt, although several
        // renders may pass here.
        if (currentState->consentAttemptID == announcedConsentAttemptID) return;
        announcedConsentAttemptID = currentState->consentAttemptID;
        const std::int64_t n = currentState->consentDurationSeconds.value_or(5);
        const std::string text =
            n == 1 ? support::norvalis_l10n::string("overlay.consent.accessibility_one")
                   : support::norvalis_l10n::format("overlay.consent.accessibility", {{"seconds", std::to_string(n)}});
        d.hooks.consentAnnouncementHandler(text,
                                           ports::AccessibilityElementReference{panel->window().windowNumber(), ""});
    }

    // ------------------------------------------------------------------
    // Meeting-soon layout

    void updateMeetingSoonLayout(bool eligible, std::optional<double> width, std::optional<Size> floating) {
        if (!panelNeedsOrderOut || reminderDismissalTask) return;
        // Repeated measurements with the same values end here and cause no render.
        if (currentPhase() == Phase::meetingSoon && panelVisible() && renderedPlacement &&
            *renderedPlacement == placement && floating == meetingSoonFloatingSize &&
            eligible == meetingSoonNotchEligible && width == meetingSoonNotchContentWidth) {
            return;
        }
        meetingSoonNotchEligible = eligible;
        meetingSoonNotchContentWidth = width;
        meetingSoonFloatingSize = floating;
        if (currentPhase() != Phase::meetingSoon) return;
        // A docked panel, or a layout that may dock, goes through the full render. A floating
        // reminder needs no more than its new size, which is handled below.
        if ((viewModel && viewModel->notch.get()) || eligible) {
            render(*currentState, viewModel ? viewModel->meetingSoonContent.get() : std::nullopt, floating);
            return;
        }
        if (!panel || !viewModel || !floating) return;
        const Size size = meetingSoonPillSize(*floating);
        if (size == viewModel->pillSize.get()) return;
        if (panelVisible() && animationsEnabled()) {
            enlargeCanvas(size);
            // The canvas was enlarged beforehand, so the pill is the one value to animate. The
            // transition then trims the canvas to the same size.
            animate(Animation::spring(0.38, 0.9), [this, size] { viewModel->pillSize = size; });
            startTransition(0.5, size);
        } else {
            viewModel->pillSize = size;
            finishTransitionNow(size);
        }
    }

    void refreshMeetingSoon() {
        // Meant for a reminder that should be on screen but is not. A visible one, or one being
        // dismissed, is left alone.
        if (currentPhase() != Phase::meetingSoon || !panelNeedsOrderOut || reminderDismissalTask || !panel ||
            panelVisible()) {
            return;
        }
        if (d.applicationVisibility.applicationIsHidden()) d.applicationVisibility.unhideWithoutActivation();
        reconcilePinnedScreen(snapshot());
        render(*currentState, viewModel ? viewModel->meetingSoonContent.get() : std::nullopt, meetingSoonFloatingSize);
        positionPanel();
        if (!panelVisible()) showPanel();
    }

    // ------------------------------------------------------------------
    // Dismissal

    void dismiss() {
        // Stops the pending work before the panel goes, so that no timer acts on a dismissed
        // panel. The current state is kept; callers that begin something new reset it themselves.
        cancel(visibilityCheckTask);
        cancelReminderDismissal();
        fadeToken.reset();
        cancelTransition();
        isTransitioningPresentation = false;
        if (panel && panelNeedsOrderOut) {
            finishDrag();
            if (viewModel) {
                // The panel and model are reused, so opacity and offset return to rest now.
                // Otherwise the next presentation could appear transparent or displaced.
                viewModel->presentationOpacity = 1.0;
                viewModel->presentationOffset = Size{0, 0};
                viewModel->notchExpanded = false;
            }
            // Cleared before ordering out because windowDidChangeOcclusionState would otherwise
            // take the disappearing window for a lost one and bring it back.
            panelNeedsOrderOut = false;
            d.hooks.orderPanelOut(panel->window());
        }
    }

    void fadeOutAndDismiss() {
        // Without animation, a visible panel or a model there is nothing to fade, so the panel
        // goes at once.
        if (!(animationsEnabled() && panelVisible() && viewModel)) {
            dismiss();
            return;
        }
        finishDrag();
        cancelTransition();
        // A panel fading away no longer takes clicks or drags. dismiss restores this through
        // cancelReminderDismissal.
        setPanelIgnoresMouseEvents(true);
        animate(Animation::easeInOut(0.2), [this] { fadeBody(); });
        cancel(reminderDismissalTask);
        std::weak_ptr<Impl> weak = weak_from_this();
        reminderDismissalTask = after(0.2, [weak] {
            auto self = weak.lock();
            // The fade ends in a dismissal just while the state is still hidden; a presentation
            // made in the meantime keeps the panel.
            if (!self || self->currentPhase() != Phase::hidden) return;
            self->reminderDismissalTask.reset();
            self->dismiss();
        });
    }

    void dismissUpcoming(bool animated) {
        if (!currentState) return;
        if (currentState->phase == Phase::starting) {
            dismiss();
            return;
        }
        if (currentState->phase != Phase::meetingSoon) return;
        // The animated way out collapses a docked reminder into the notch over 0.38 seconds. A
        // second request during that time is ignored, so it neither restarts nor shortens the
        // collapse. Other reminders disappear at once.
        if (animated && panelVisible() && viewModel && viewModel->notch.get() && animationsEnabled()) {
            if (reminderDismissalTask) return;
            finishDrag();
            cancelTransition();
            setPanelIgnoresMouseEvents(true);
            animate(Animation::easeInOut(0.38), [this] { viewModel->notchExpanded = false; });
            std::weak_ptr<Impl> weak = weak_from_this();
            reminderDismissalTask = after(0.38, [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->reminderDismissalTask.reset();
                self->dismiss();
            });
            return;
        }
        dismiss();
    }

    runtime::Async<bool> dismissForRecordingTransition() {
        // With nothing on screen to fade, the state and session are cleared immediately and the
        // caller learns that the way is free.
        if (!(panelVisible() && viewModel)) {
            dismiss();
            currentState.reset();
            resetPlacementSession();
            co_return true;
        }
        finishDrag();
        cancelReminderDismissal();
        cancelTransition();
        const std::string token = support::randomUUIDText();
        fadeToken = token;
        if (animationsEnabled()) {
            // The animation's completion callback resumes the coroutine, so the wait follows the
            // animation itself and not a timer beside it.
            runtime::OneShot<bool> faded;
            animate(
                Animation::easeInOut(0.38), [this] { fadeBody(); }, [faded] { faded.resume(true); });
            co_await faded.value();
        }
        // If a new state was rendered during the fade, it cleared the token and now owns the
        // panel. The panel then stays, and the false result tells the caller so.
        if (fadeToken == token) {
            dismiss();
            currentState.reset();
            resetPlacementSession();
        }
        co_return !panelVisible();
    }

    runtime::Async<void> awaitSavedConfirmationCompletion() {
        if (!isShowingSavedConfirmation() || !viewModel) co_return;
        finishDrag();
        if (!animationsEnabled()) {
            dismiss();
            co_return;
        }
        const std::string token = support::randomUUIDText();
        fadeToken = token;
        // Matches the motion in fadeBody: collapsing into the notch takes 0.38 seconds and fading
        // a floating pill 0.2.
        const double duration = viewModel->notch.get() ? 0.38 : 0.2;
        animate(Animation::easeInOut(duration), [this] { fadeBody(); });
        co_await d.clock->sleepFor(seconds(duration));
        // Both tests are needed: the token shows that no other fade or state has taken over, and
        // the phase that it is still the confirmation being removed.
        if (fadeToken == token && isShowingSavedConfirmation()) dismiss();
    }

    // ------------------------------------------------------------------
    // Queries

    bool isShowingMeetingSoon() const {
        // A reminder that is animating away no longer counts as showing, although its window is
        // still visible.
        return currentPhase() == Phase::meetingSoon && panelVisible() && !reminderDismissalTask;
    }
    bool isShowingRecordingControls() const {
        const auto phase = currentPhase();
        return panelVisible() && phase && isRecordingGroup(*phase);
    }
    bool isShowingSavedConfirmation() const { return currentPhase() == Phase::saved && panelVisible(); }
    bool isShowingActiveControls() const {
        // Needs an activity warning during active and, when docked, an expanded notch, as the
        // controls are not showing while it is collapsed.
        return panelVisible() && currentPhase() == Phase::active && currentState->activityWarning && viewModel &&
               (!viewModel->notch.get() || viewModel->notchExpanded.get());
    }
    bool isConsentCountdownVisible() const {
        if (!currentState) return false;
        // Stricter than panel visibility: the content must be shown, fully opaque and at rest. The
        // start that follows a countdown also counts here, while isPresentingConsentCountdown
        // leaves it out.
        const bool countdown = currentState->phase == Phase::consentCountdown ||
                               (currentState->phase == Phase::starting && currentState->consentAttemptID);
        return countdown && panelVisible() && viewModel && viewModel->showsPresentationContent.get() &&
               viewModel->presentationOpacity.get() == 1 && !transitionToken && !isTransitioningPresentation;
    }
    bool isPresentingConsentCountdown() const {
        return currentPhase() == Phase::consentCountdown && isConsentCountdownVisible();
    }

    // ------------------------------------------------------------------
    // View callbacks

    SharedRecordingOverlayViewCallbacks viewCallbacks() {
        // The callbacks are stored in the view, which this object owns, so they hold it weakly and
        // do nothing after it is gone.
        std::weak_ptr<Impl> weak = weak_from_this();
        auto send = [weak](SharedRecordingOverlayAction::Case action) {
            if (auto self = weak.lock()) self->d.actionHandler(SharedRecordingOverlayAction{action});
        };
        SharedRecordingOverlayViewCallbacks callbacks;
        callbacks.onPauseOrResume = [weak] {
            auto self = weak.lock();
            if (!self || !self->currentState) return;
            // Decided when the button is pressed and from the current state, so one button serves
            // both directions even if the drawn view is slightly behind.
            if (self->currentState->canResume) {
                self->d.actionHandler({SharedRecordingOverlayAction::Resume{}});
            } else {
                self->d.actionHandler({SharedRecordingOverlayAction::Pause{}});
            }
        };
        callbacks.onStop = [send] { send(SharedRecordingOverlayAction::Stop{}); };
        callbacks.onDismissAttention = [send] { send(SharedRecordingOverlayAction::DismissAttention{}); };
        callbacks.onDismissActivityWarning = [send] { send(SharedRecordingOverlayAction::DismissActivityWarning{}); };
        callbacks.onContinueRecording = [send] { send(SharedRecordingOverlayAction::ContinueRecording{}); };
        callbacks.onConfirmConsent = [weak](std::uint64_t attemptID) {
            auto self = weak.lock();
            // A confirmation counts only for the countdown now on display; a late press for an
            // earlier attempt is dropped. Cancelling has no such test and passes its attempt on.
            if (!self || !self->currentState || self->currentState->phase != Phase::consentCountdown ||
                self->currentState->consentAttemptID != attemptID) {
                return;
            }
            self->d.actionHandler({SharedRecordingOverlayAction::ConfirmConsent{attemptID}});
        };
        callbacks.onCancelConsent = [send](std::uint64_t attemptID) {
            send(SharedRecordingOverlayAction::CancelConsent{attemptID});
        };
        callbacks.onDragChanged = [weak](Size translation, const std::string& generation) {
            if (auto self = weak.lock()) self->dragChanged(translation, generation);
        };
        callbacks.onDragEnded = [weak](const std::string& generation) {
            if (auto self = weak.lock()) self->dragEnded(generation);
        };
        return callbacks;
    }

    // ------------------------------------------------------------------
    // Observers and the screen-change refresh

    void registerObservers() {
        std::weak_ptr<Impl> weak = weak_from_this();
        auto handler = [weak](ports::OverlayWorkspaceNotification notification) {
            auto self = weak.lock();
            if (!self) return;
            // Losing the active status does not change the screens, so it starts no refresh. Every
            // other notification does.
            if (notification == ports::OverlayWorkspaceNotification::applicationResignedActive) return;
            self->screenChanged();
        };
        if (d.applicationNotifications) {
            observers.emplace_back(d.applicationNotifications, d.applicationNotifications->addObserver(handler));
        }
        // When both sources are the same object, a second registration would deliver each
        // notification twice.
        if (d.workspaceNotifications && d.workspaceNotifications != d.applicationNotifications) {
            observers.emplace_back(d.workspaceNotifications, d.workspaceNotifications->addObserver(handler));
        }
    }

    void screenChanged() {
        // Hover and outline are based on the old screen layout and are dropped at once. The
        // refresh is posted, so a burst of notifications leads to a single one.
        cancelDocking();
        orderOutNotchPull();
        renderedPlacement.reset();
        if (displayRecoveryScheduled) return;
        displayRecoveryScheduled = true;
        std::weak_ptr<Impl> weak = weak_from_this();
        boost::asio::post(d.mainExecutor, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->displayRecoveryScheduled = false;
            // Cleared again because a render between the notification and this task may have
            // recorded a placement based on the old layout.
            self->renderedPlacement.reset();
            self->refreshAfterDisplayChange();
        });
    }

    void refreshAfterDisplayChange() {
        // Does not revive a panel that is hidden, fading or being dismissed.
        if (!panelNeedsOrderOut || reminderDismissalTask || fadeToken || !panel || !currentState ||
            currentState->phase == Phase::hidden) {
            return;
        }
        if (d.applicationVisibility.applicationIsHidden()) d.applicationVisibility.unhideWithoutActivation();
        const Snapshot snap = snapshot();
        reconcilePinnedScreen(snap);
        // Automatic and notch placements choose their display anew. A floating one stays with the
        // screen that reconcilePinnedScreen has found.
        if (placement.kind != Placement::Kind::floating) {
            const Screen* screen = screenForPlacement(snap);
            if (!screen) screen = firstScreen(snap);
            defaultScreenIdentifier = screen ? std::optional<std::int64_t>(screen->identifier) : std::nullopt;
        }
        render(*currentState, viewModel ? viewModel->meetingSoonContent.get() : std::nullopt, meetingSoonFloatingSize);
        positionPanel();
        if (placement.kind == Placement::Kind::floating) updatePinnedScreen();
        if (!panelVisible()) showPanel();
    }

    void windowDidMove(ports::WindowNumber number) {
        // Moves made by this class are filtered out by isPositioning. What remains is a move from
        // outside, which counts as the user's choice: the panel becomes floating and keeps that
        // origin.
        if (!panel || panel->window().windowNumber() != number || isPositioning) return;
        const Rect frame = panelFrame();
        pinnedOrigin = Point{frame.x, frame.y};
        placement = Placement::floating();
        updatePinnedScreen();
    }

    void windowDidChangeOcclusionState(ports::WindowNumber number) {
        // Reacts when the panel should be on screen but its window is no longer visible; the
        // screen-change path then shows it again.
        if (!panel || panel->window().windowNumber() != number || !panelNeedsOrderOut) return;
        if (panel->window().isVisible()) return;
        screenChanged();
    }

    // ------------------------------------------------------------------
    // Placement sessions

    void restorePlacementForSession() {
        // Starts from the automatic placement, so the early returns below leave a complete state
        // when nothing valid is stored or no screen exists.
        sessionAllowsNotch = d.notchEnabled();
        finishDrag();
        pinnedOrigin.reset();
        pinnedScreen.reset();
        pendingPlacementRestore.reset();
        placement = Placement::automatic();
        const Snapshot snap = snapshot();
        const Screen* first = firstScreen(snap);
        defaultScreenIdentifier = first ? std::optional<std::int64_t>(first->identifier) : std::nullopt;
        const auto stored = d.savedPlacement();
        if (!stored || !stored->isValid()) return;
        const Screen* matched = nullptr;
        for (const auto& screen : snap.screens) {
            if (screen.persistentIdentifier == stored->displayID) {
                matched = &screen;
                break;
            }
        }
        // A stored display that is not connected is replaced by the first screen.
        const Screen* used = matched ? matched : first;
        if (!used) return;
        defaultScreenIdentifier = used->identifier;
        pinnedScreen = *used;
        // Docking is restored on the very display it was saved for. In the other cases the stored
        // anchors are applied as a floating position once the panel has its size.
        if (stored->mode == SharedRecordingOverlayPlacement::Mode::notch && matched) {
            placement = Placement::notch(matched->identifier);
        } else {
            placement = Placement::floating();
            pendingPlacementRestore = stored;
        }
    }

    void resetPlacementSession() {
        // Comes first because finishDrag saves the pending drag position, which would otherwise be
        // lost with the session.
        if (dragMouseLocation || pendingDragPlacement) finishDrag();
        sessionAllowsNotch = false;
        pinnedOrigin.reset();
        pinnedScreen.reset();
        pendingPlacementRestore.reset();
        defaultScreenIdentifier.reset();
        placement = Placement::automatic();
    }

    void positionPanel() {
        if (!panel || isTransitioningPresentation) return;
        const Rect frame = panelFrame();
        const Size size = frame.size();
        // A docked panel takes its position from the notch alone and ignores pins and stored
        // anchors.
        if (viewModel && viewModel->notch.get()) {
            const Point origin = notchOrigin(size, *viewModel->notch.get());
            movePanel(Rect{origin.x, origin.y, size.width, size.height});
            return;
        }
        const Snapshot snap = snapshot();
        // Turns stored fractions into an origin. With a visible frame of {0, 0, 1440, 875},
        // anchors 0.5 and 0.1 and a 400 by 36 panel, x is 720 - 200 = 520 and y is 875 - 87.5 - 36
        // = 751.5. It is done once; from then on the origin is pinned.
        if (pendingPlacementRestore && pinnedScreen) {
            const Rect vf = pinnedScreen->visibleFrame;
            const Point anchored{vf.minX() + vf.width * pendingPlacementRestore->horizontalAnchor - size.width / 2,
                                 vf.maxY() - vf.height * pendingPlacementRestore->topAnchor - size.height};
            pinnedOrigin = clampedOrigin(anchored, size, vf);
            pendingPlacementRestore.reset();
        }
        if (!pinnedOrigin) {
            const Screen* screen = screenWithIdentifier(snap, defaultScreenIdentifier);
            if (!screen) screen = firstScreen(snap);
            if (!screen) {
                defaultScreenIdentifier.reset();
                return;
            }
            defaultScreenIdentifier = screen->identifier;
            const Point origin = defaultFloatingOrigin(size, screen->visibleFrame);
            movePanel(Rect{origin.x, origin.y, size.width, size.height});
            return;
        }
        // The remembered display is preferred, then the one under the panel's centre, then the
        // first. With none of them the panel stays where it is.
        const Screen* screen = pinnedScreen ? screenWithIdentifier(snap, pinnedScreen->identifier) : nullptr;
        if (!screen) {
            screen = screenContaining(snap, Point{pinnedOrigin->x + size.width / 2, pinnedOrigin->y + size.height / 2},
                                      size);
        }
        if (!screen) screen = firstScreen(snap);
        if (!screen) return;
        const Point origin = clampedOrigin(*pinnedOrigin, size, screen->visibleFrame);
        movePanel(Rect{origin.x, origin.y, size.width, size.height});
        // The clamped origin replaces the pin, so later resizes start from where the panel really
        // is.
        pinnedOrigin = origin;
    }

    // Resizes around the top centre, so the pill grows downward and to both sides. {520, 837, 400,
    // 36} resized to 300 by 60 becomes {570, 813, 300, 60}: the centre stays at 720 and the top at
    // 873.
    void setPanelSize(Size size) {
        if (!panel) return;
        const Rect frame = panelFrame();
        if (frame.size() == size) {
            // The view's frame is set even if the window already fits, because a new or reattached
            // view may still have its starting size.
            if (hostingView) hostingView->setFrame(Rect{0, 0, size.width, size.height});
            return;
        }
        const Rect anchor = pinnedOrigin ? Rect{pinnedOrigin->x, pinnedOrigin->y, frame.width, frame.height} : frame;
        Point origin{anchor.midX() - size.width / 2, anchor.maxY() - size.height};
        const Snapshot snap = snapshot();
        if (const Screen* screen = screenContaining(snap, Point{anchor.midX(), anchor.maxY()}, frame.size())) {
            origin = clampedOrigin(origin, size, screen->visibleFrame);
        }
        movePanel(Rect{origin.x, origin.y, size.width, size.height});
        if (hostingView) hostingView->setFrame(Rect{0, 0, size.width, size.height});
        if (!pinnedOrigin) {
            // Without a pin the position is worked out again for the new size from the notch or
            // the default screen. During a morph positionPanel does nothing, and the position
            // computed above remains.
            positionPanel();
        } else {
            pinnedOrigin = origin;
        }
    }

    void reconcilePinnedScreen(const Snapshot& snap) {
        if (!pinnedScreen) return;
        const Screen* matched = nullptr;
        for (const auto& screen : snap.screens) {
            if (screenMatches(screen, *pinnedScreen)) {
                matched = &screen;
                break;
            }
        }
        // If the display moved, changed or vanished during a drag, the stored pointer position
        // belongs to the old layout. Starting again from the present one keeps the next step from
        // making the pill jump.
        if (dragMouseLocation && !(matched && matched->frame == pinnedScreen->frame)) {
            const auto m = d.hooks.mouseLocation();
            dragMouseLocation = Point{m.x, m.y};
            undockingZone.reset();
        }
        if (matched) {
            const Rect oldFrame = pinnedScreen->frame;
            pinnedScreen = *matched;
            if (placement.kind == Placement::Kind::notch) {
                placement = Placement::notch(matched->identifier);
                defaultScreenIdentifier = matched->identifier;
            }
            // The pin moves along with its display. If that display's left edge goes from 0 to
            // 1440, a pinned x of 200 becomes 1640, the same place on the screen.
            if (pinnedOrigin) {
                pinnedOrigin = Point{pinnedOrigin->x + matched->frame.minX() - oldFrame.minX(),
                                     pinnedOrigin->y + matched->frame.minY() - oldFrame.minY()};
            }
            return;
        }
        // The display is gone, so the drag ends and the panel floats at the default position on
        // the first screen. With no screen at all the old pin is kept until one returns.
        if (dragMouseLocation) finishDrag();
        if (const Screen* first = firstScreen(snap)) {
            pinnedScreen = *first;
            pinnedOrigin.reset();
            pendingPlacementRestore.reset();
            placement = Placement::floating();
            defaultScreenIdentifier = first->identifier;
        }
    }

    void updatePinnedScreen() {
        if (!panel) return;
        const Snapshot snap = snapshot();
        const Rect frame = panelFrame();
        const Screen* screen = nullptr;
        // There is no margin or fallback here: if the panel's centre lies on no screen, the pinned
        // screen becomes empty, and placementFromPanelFrame then has nothing to save.
        for (const auto& candidate : snap.screens) {
            if (candidate.frame.contains(frame.center())) {
                screen = &candidate;
                break;
            }
        }
        pinnedScreen = screen ? std::optional<Screen>(*screen) : std::nullopt;
    }

    std::optional<SharedRecordingOverlayPlacement> placementFromPanelFrame() const {
        // A placement can be stored only for a display with a persistent identifier, as it has to
        // be recognised in a later session.
        if (!panel || !pinnedScreen || !pinnedScreen->persistentIdentifier) return std::nullopt;
        const Rect vf = pinnedScreen->visibleFrame;
        if (!(vf.width > 0 && vf.height > 0)) return std::nullopt;
        const Rect frame = panelFrame();
        auto unit = [](double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; };
        SharedRecordingOverlayPlacement result;
        result.mode = SharedRecordingOverlayPlacement::Mode::floating;
        result.displayID = *pinnedScreen->persistentIdentifier;
        // The reverse of the calculation in positionPanel. In a visible frame of {0, 0, 1440,
        // 875}, a panel with its centre at 720 and its top at 787.5 gives 0.5 and 0.1. Results are
        // limited to 0 through 1, and a value that is not finite becomes 0.
        result.horizontalAnchor = unit((frame.midX() - vf.minX()) / vf.width);
        result.topAnchor = unit((vf.maxY() - frame.maxY()) / vf.height);
        return result;
    }

    // ------------------------------------------------------------------
    // Dragging and docking

    void finishDrag() {
        // Saves the last position of the drag before clearing it, so that an interrupted drag is
        // not forgotten.
        if (pendingDragPlacement) d.savePlacement(*pendingDragPlacement);
        pendingDragPlacement.reset();
        cancelDocking();
        orderOutNotchPull();
        dragMouseLocation.reset();
        undockingZone.reset();
        dockedDuringDrag = false;
        // The gesture may still send events. They carry the old generation and are ignored by
        // dragChanged and dragEnded.
        if (viewModel) viewModel->dragGeneration = support::randomUUIDText();
    }

    // The timer and its hover belong together; a hover left alone would make updateDockingHover
    // believe that a dwell was still running.
    void cancelDocking() {
        cancel(dockingTask);
        dockingHover.reset();
    }

    // False when the display of the pending drag placement is gone: the
    // drag is finished and the presentation refreshed.
    bool dragDisplayStillThere() {
        if (!pendingDragPlacement) return true;
        const Snapshot snap = snapshot();
        for (const auto& screen : snap.screens) {
            if (screen.persistentIdentifier == pendingDragPlacement->displayID) return true;
        }
        finishDrag();
        screenChanged();
        return false;
    }

    void dragChanged(Size translation, const std::string& generation) {
        // Events from a gesture that has been finished elsewhere end here. Once docked, the rest
        // of the same gesture is ignored as well.
        if (!viewModel || viewModel->dragGeneration.get() != generation) return;
        const auto pointer = d.hooks.mouseLocation();
        const Point m{pointer.x, pointer.y};
        if (!panel || !panelNeedsOrderOut || currentPhase() == Phase::hidden || fadeToken || reminderDismissalTask ||
            dockedDuringDrag) {
            return;
        }
        if (!dragDisplayStillThere()) return;
        if (!dragMouseLocation) {
            // Small tremors of the pointer do not start a drag: a translation of 2 by 2 measures
            // about 2.8 and is ignored, while 2 by 3 measures about 3.6 and starts one.
            if (std::hypot(translation.width, translation.height) < dragThreshold) return;
            // Recovers where the gesture began. Translation grows downward and screen y upward, so
            // y is added: a pointer at {510, 792} with a translation of {10, 8} began at {500,
            // 800}.
            const Point s{m.x - translation.width, m.y + translation.height};
            const auto docked = viewModel->notch.get();
            // A gesture that began on the hardware notch itself does not pull the pill out.
            if (docked && docked->hardwareFrame.contains(s)) return;
            // A drag needs a window that fits the pill. On a larger canvas, the positions and
            // anchors taken from the frame would be wrong.
            if (isTransitioningPresentation || transitionToken) finishTransitionNow(viewModel->pillSize.get());
            undockingZone =
                docked ? std::optional<Rect>(inset(docked->hardwareFrame, -undockingZoneSide, -undockingZoneVertical))
                       : std::nullopt;
            placement = Placement::floating();
            if (docked) {
                const Rect old = panelFrame();
                // The pin is set before rendering so that updatePath does not morph. The pill then
                // has its floating size as soon as render returns, and the next lines rely on that
                // size.
                pinnedOrigin = Point{old.x, old.y};
                render(*currentState, viewModel->meetingSoonContent.get(), meetingSoonFloatingSize);
                const Size size = panelFrame().size();
                // Keeps the pointer at the same distance from the nearer side of the pill. If the
                // docked panel spans 600 to 900 and the pill is 200 wide, a start at 620 gives an
                // offset of 20, and a start at 880 gives 200 - 20 = 180. Either way it stays at
                // least 8 points inside.
                const double offset = s.x < old.midX()
                                          ? std::max(s.x - old.minX(), pulledPillPointerInset)
                                          : std::max(size.width - (old.maxX() - s.x), pulledPillPointerInset);
                const Point origin{s.x - std::min(size.width - pulledPillPointerInset, offset), s.y - size.height / 2};
                movePanel(Rect{origin.x, origin.y, size.width, size.height});
                pinnedOrigin = origin;
            }
            // Set to the start of the gesture and not to the present pointer, so the step below
            // also covers the distance travelled before the threshold was reached.
            dragMouseLocation = s;
        }
        // Moves by the difference since the last step and takes the frame from the window, so
        // corrections made between steps are carried along.
        const Rect frame = panelFrame();
        const Point origin{frame.x + m.x - dragMouseLocation->x, frame.y + m.y - dragMouseLocation->y};
        movePanel(Rect{origin.x, origin.y, frame.width, frame.height});
        dragMouseLocation = m;
        pinnedOrigin = origin;
        // The screen has to be known before the placement is computed, since the anchors are
        // fractions of that screen's visible frame.
        updatePinnedScreen();
        pendingDragPlacement = placementFromPanelFrame();
        // Once the pill's top centre has left the zone, the zone is gone for the rest of the
        // gesture and hovering may dock again.
        if (undockingZone) {
            const Rect moved = panelFrame();
            if (!undockingZone->contains(Point{moved.midX(), moved.maxY()})) undockingZone.reset();
        }
        const auto candidate = dockingCandidate();
        updateNotchPull(candidate);
        updateDockingHover(candidate, m);
    }

    void dragEnded(const std::string& generation) {
        if (!viewModel || viewModel->dragGeneration.get() != generation) return;
        if (!dragDisplayStillThere()) return;
        const bool wasDragging = dragMouseLocation.has_value();
        if (wasDragging && !dockedDuringDrag) {
            // Brings the pill to the final pointer position. The zero translation does no harm,
            // because a started drag skips the threshold and works from the pointer itself.
            dragChanged(Size{0, 0}, generation);
            if (dragMouseLocation && !dockedDuringDrag) {
                // Releasing within reach of the notch docks at once, without the dwell.
                if (auto candidate = dockingCandidate()) dockInto(candidate->first);
            }
        }
        const bool docked = dockedDuringDrag;
        cancelDocking();
        orderOutNotchPull();
        dragMouseLocation.reset();
        undockingZone.reset();
        dockedDuringDrag = false;
        // dockInto has already saved the notch placement; saving the panel's frame as well would
        // overwrite it with a floating one.
        if (docked) {
            pendingDragPlacement.reset();
            return;
        }
        if (wasDragging) {
            if (currentPhase() == Phase::meetingSoon) {
                // A reminder's width depends on its display, so it is measured again where it was
                // dropped. positionPanel then brings it inside the visible frame, and that
                // corrected position is what gets saved.
                render(*currentState, viewModel->meetingSoonContent.get(), meetingSoonFloatingSize);
            }
            positionPanel();
            updatePinnedScreen();
            if (auto stored = placementFromPanelFrame()) d.savePlacement(*stored);
        }
        pendingDragPlacement.reset();
    }

    std::optional<std::pair<Screen, double>> dockingCandidate() const {
        if (!dragMouseLocation || transitionToken || !panelNeedsOrderOut || !panelVisible() || fadeToken ||
            reminderDismissalTask || !currentState || !notchEligible(*currentState)) {
            return std::nullopt;
        }
        const Rect frame = panelFrame();
        const Snapshot snap = snapshot();
        const Screen* screen = screenContaining(snap, frame.center());
        if (!screen || !screen->notch) return std::nullopt;
        const Rect n = screen->notch->hardwareFrame;
        // Both gaps are zero while the pill lies against the notch. For a notch centred at 720,
        // 200 wide and spanning 843 to 875, a pill centred at 832 with its top at 831 has gaps of
        // 112 - 100 = 12 and 843 - 831 = 12, so the proximity is 1 - 12 / 24 = 0.5.
        const double horizontalGap = std::max(0.0, std::abs(frame.midX() - n.midX()) - n.width / 2);
        const double verticalGap = std::max({0.0, n.minY() - frame.maxY(), frame.maxY() - n.maxY()});
        const double proximity = std::max(0.0, 1 - std::max(horizontalGap, verticalGap) / dockingReach);
        if (proximity <= 0) return std::nullopt;
        return std::pair<Screen, double>{*screen, proximity};
    }

    void updateDockingHover(const std::optional<std::pair<Screen, double>>& candidate, Point m) {
        // As long as the undocking zone exists, a pill just pulled out cannot begin a dwell.
        if (undockingZone || !candidate) {
            cancelDocking();
            return;
        }
        // Staying within 6 points of where the hover began lets the timer run on. A larger
        // movement or another display starts the 0.4 seconds again from the new position.
        if (dockingHover && dockingHover->screen.identifier == candidate->first.identifier &&
            std::hypot(m.x - dockingHover->mouseLocation.x, m.y - dockingHover->mouseLocation.y) <=
                dockingPointerTolerance) {
            return;
        }
        cancelDocking();
        dockingHover = DockingHover{candidate->first, m};
        const std::string generation = viewModel->dragGeneration.get();
        std::weak_ptr<Impl> weak = weak_from_this();
        dockingTask = after(dockingDwell, [weak, generation] {
            auto self = weak.lock();
            if (!self || !self->dockingHover || !self->viewModel ||
                self->viewModel->dragGeneration.get() != generation || self->undockingZone) {
                return;
            }
            self->dockingTask.reset();
            // Conditions may have changed during the dwell without a drag event, so the candidate
            // and the pointer are checked afresh before docking.
            const auto candidate = self->dockingCandidate();
            if (!candidate || candidate->first.identifier != self->dockingHover->screen.identifier) return;
            const auto pointer = self->d.hooks.mouseLocation();
            const Point hover = self->dockingHover->mouseLocation;
            if (std::hypot(pointer.x - hover.x, pointer.y - hover.y) <= dockingPointerTolerance) {
                self->dockInto(self->dockingHover->screen);
            } else {
                self->cancelDocking();
            }
        });
    }

    bool notchPullVisible() const { return notchPullPanel && notchPullPanel->window().isVisible(); }

    // The outline of the pill being pulled toward the notch, drawn in a
    // panel of its own just below the overlay panel.
    void updateNotchPull(const std::optional<std::pair<Screen, double>>& candidate) {
        if (!animationsEnabled() || !panel || !candidate || !candidate->first.notch) {
            orderOutNotchPull();
            return;
        }
        const Rect frame = panelFrame();
        const Rect hardware = candidate->first.notch->hardwareFrame;
        const Rect widened = inset(hardware, -pullNotchWidening, 0);
        const Rect pull = unionRect(frame, widened);
        // A proximity of 0.5 gives a progress of 0.0225. The value is kept in a field because
        // dockingMorph starts from it.
        notchPullProgress = candidate->second * notchPullFactor;
        notchPullGeometry = SharedRecordingNotchDockingGeometry{relativeTo(frame, pull), relativeTo(widened, pull),
                                                                relativeTo(hardware, pull), true, 0};
        // The outline's panel is created on first use and then kept. It ignores the mouse, so the
        // drag underneath is not disturbed.
        if (!notchPullPanel) {
            ports::OverlayPanelOptions options;
            options.contentRect = screenRect(pull);
            options.ignoresMouseEvents = true;
            notchPullPanel = std::make_unique<SharedRecordingOverlayPanel>(*d.windowServer, options);
            std::weak_ptr<Impl> weak = weak_from_this();
            notchPullView = std::make_unique<view_kit::HostingView>([weak]() -> view_kit::Node {
                auto self = weak.lock();
                if (!self) return view_kit::empty();
                SharedRecordingNotchPullView view;
                view.geometry = self->notchPullGeometry;
                view.progress = self->notchPullProgress;
                return view.body();
            });
            if (d.display) {
                auto* window = &notchPullPanel->window();
                auto display = d.display;
                notchPullView->attach(
                    [window, display](const view_kit::HostingView::Root& root) { display(*window, root); });
            }
        }
        isPositioning = true;
        notchPullPanel->window().setFrame(screenRect(pull));
        isPositioning = false;
        notchPullView->setFrame(Rect{0, 0, pull.width, pull.height});
        notchPullView->refresh();
        if (!notchPullPanel->window().isVisible()) {
            notchPullPanel->window().orderFrontRegardless();
            // The link to the overlay panel is made when the outline appears and undone in
            // orderOutNotchPull, so adding and removing stay paired.
            panel->window().addChildWindow(notchPullPanel->window(), ports::ChildWindowOrder::below);
        }
    }

    void orderOutNotchPull() {
        if (!notchPullVisible()) return;
        if (panel) panel->window().removeChildWindow(notchPullPanel->window());
        notchPullPanel->window().orderOut();
    }

    // By value: the hover it may come from is cleared here.
    void dockInto(Screen screen) {
        if (!currentState) return;
        cancelDocking();
        // Set before rendering because render, updatePath and dockingMorph read it: it keeps the
        // outline alive, accepts a pill partly off the screen and takes over the outline's
        // progress.
        dockedDuringDrag = true;
        placement = Placement::notch(screen.identifier);
        // Without a pin updatePath may morph the pill into the notch. The pending floating
        // position is dropped below, so that finishDrag cannot save it over the docked one.
        pinnedOrigin.reset();
        pinnedScreen = screen;
        pendingDragPlacement.reset();
        if (screen.persistentIdentifier) {
            SharedRecordingOverlayPlacement stored;
            stored.mode = SharedRecordingOverlayPlacement::Mode::notch;
            stored.displayID = *screen.persistentIdentifier;
            stored.horizontalAnchor = 0.5;
            stored.topAnchor = 0;
            d.savePlacement(stored);
        }
        render(*currentState, viewModel->meetingSoonContent.get(), meetingSoonFloatingSize);
        // Hidden after rendering, since the morph checks whether the outline is visible to choose
        // its starting progress.
        orderOutNotchPull();
    }

    ~Impl() {
        // Sleeping tasks hold a weak reference, but cancelling them here ends their waiting early.
        cancel(visibilityCheckTask);
        cancel(dockingTask);
        cancel(transitionTask);
        cancel(reminderDismissalTask);
        cancel(expansionTask);
        for (auto& [center, token] : observers) center->removeObserver(token);
        // A menu still open keeps the anchor: it is in no window from now on.
        if (reminderAnchor) reminderAnchor->detach();
        // The views hold plain pointers to their windows and are destroyed first. Member order
        // alone would destroy the panels before them.
        hostingView.reset();
        notchPullView.reset();
    }
};

SharedMacRecordingOverlayPresenter::SharedMacRecordingOverlayPresenter(Dependencies dependencies)
    : impl_(std::make_shared<Impl>(std::move(dependencies))) {
    // Called after construction because the observers capture a weak reference, which exists only
    // once the shared_ptr owns the object.
    impl_->registerObservers();
}

SharedMacRecordingOverlayPresenter::~SharedMacRecordingOverlayPresenter() = default;

void SharedMacRecordingOverlayPresenter::present(const SharedRecordingOverlayState& state,
                                                 std::optional<view_kit::Node> meetingSoonContent,
                                                 std::optional<view_kit::Size> meetingSoonFloatingSize) {
    impl_->present(state, std::move(meetingSoonContent), meetingSoonFloatingSize);
}

void SharedMacRecordingOverlayPresenter::presentStarting(const std::string& title) {
    impl_->present(SharedRecordingOverlayState::starting(title), std::nullopt, std::nullopt);
}

// Stores the values for a later presentation and lays out nothing; updateMeetingSoonLayout is the
// call that acts on a reminder already shown.
void SharedMacRecordingOverlayPresenter::setMeetingSoonLayout(bool notchEligible,
                                                              std::optional<double> notchContentWidth,
                                                              std::optional<view_kit::Size> floatingSize) {
    impl_->meetingSoonNotchEligible = notchEligible;
    impl_->meetingSoonNotchContentWidth = notchContentWidth;
    impl_->meetingSoonFloatingSize = floatingSize;
}

void SharedMacRecordingOverlayPresenter::updateMeetingSoonLayout(bool notchEligible,
                                                                 std::optional<double> notchContentWidth,
                                                                 std::optional<view_kit::Size> floatingSize) {
    impl_->updateMeetingSoonLayout(notchEligible, notchContentWidth, floatingSize);
}

void SharedMacRecordingOverlayPresenter::refreshMeetingSoon() { impl_->refreshMeetingSoon(); }

void SharedMacRecordingOverlayPresenter::dismiss() { impl_->dismiss(); }
void SharedMacRecordingOverlayPresenter::dismissMeetingSoon() {
    // The phase test keeps a late request to remove a reminder from taking down a recording that
    // has replaced it.
    if (impl_->currentPhase() == Phase::meetingSoon) impl_->dismiss();
}
void SharedMacRecordingOverlayPresenter::dismissUpcoming(bool animated) { impl_->dismissUpcoming(animated); }
runtime::Async<bool> SharedMacRecordingOverlayPresenter::dismissForRecordingTransition() {
    return impl_->dismissForRecordingTransition();
}
runtime::Async<void> SharedMacRecordingOverlayPresenter::awaitSavedConfirmationCompletion() {
    return impl_->awaitSavedConfirmationCompletion();
}

bool SharedMacRecordingOverlayPresenter::isPanelVisible() const { return impl_->panelVisible(); }
bool SharedMacRecordingOverlayPresenter::isShowingMeetingSoon() const { return impl_->isShowingMeetingSoon(); }
bool SharedMacRecordingOverlayPresenter::isShowingRecordingControls() const {
    return impl_->isShowingRecordingControls();
}
bool SharedMacRecordingOverlayPresenter::isShowingSavedConfirmation() const {
    return impl_->isShowingSavedConfirmation();
}
bool SharedMacRecordingOverlayPresenter::isShowingActiveControls() const { return impl_->isShowingActiveControls(); }
bool SharedMacRecordingOverlayPresenter::isConsentCountdownVisible() const {
    return impl_->isConsentCountdownVisible();
}
bool SharedMacRecordingOverlayPresenter::isPresentingConsentCountdown() const {
    return impl_->isPresentingConsentCountdown();
}
bool SharedMacRecordingOverlayPresenter::animationsEnabled() const { return impl_->animationsEnabled(); }

// Null until the first visible presentation. Callers should not hold on to the pointer, since a
// lost window is replaced by a new panel object.
SharedRecordingOverlayPanel* SharedMacRecordingOverlayPresenter::panel() const { return impl_->panel.get(); }
SharedRecordingOverlayViewModel* SharedMacRecordingOverlayPresenter::viewModel() const {
    return impl_->viewModel.get();
}
const std::optional<SharedRecordingOverlayState>& SharedMacRecordingOverlayPresenter::currentState() const {
    return impl_->currentState;
}
const SharedMacRecordingOverlayPresenter::Placement& SharedMacRecordingOverlayPresenter::placement() const {
    return impl_->placement;
}
std::optional<view_kit::Point> SharedMacRecordingOverlayPresenter::pinnedOrigin() const { return impl_->pinnedOrigin; }
view_kit::Size SharedMacRecordingOverlayPresenter::meetingSoonPillSize(view_kit::Size measured) const {
    return impl_->meetingSoonPillSize(measured);
}
void SharedMacRecordingOverlayPresenter::windowDidMove(ports::WindowNumber window) { impl_->windowDidMove(window); }
void SharedMacRecordingOverlayPresenter::windowDidChangeOcclusionState(ports::WindowNumber window) {
    impl_->windowDidChangeOcclusionState(window);
}

SharedRecordingOverlayRootView sharedRecordingOverlayRootView() {
    // Builds a new view from the model and callbacks at each call and keeps nothing itself, so the
    // lasting state stays in the model.
    return [](const std::shared_ptr<SharedRecordingOverlayViewModel>& model,
              const SharedRecordingOverlayViewCallbacks& callbacks, std::optional<bool> reduceMotionOverride) {
        SharedRecordingOverlayView view;
        view.viewModel = model;
        view.reduceMotionOverride = reduceMotionOverride;
        view.onPauseOrResume = callbacks.onPauseOrResume;
        view.onStop = callbacks.onStop;
        view.onDismissAttention = callbacks.onDismissAttention;
        view.onDismissActivityWarning = callbacks.onDismissActivityWarning;
        view.onContinueRecording = callbacks.onContinueRecording;
        view.onConfirmConsent = callbacks.onConfirmConsent;
        view.onCancelConsent = callbacks.onCancelConsent;
        view.onDragChanged = callbacks.onDragChanged;
        view.onDragEnded = callbacks.onDragEnded;
        return view.body();
    };
}

}  // namespace norvalis::app::overlay
