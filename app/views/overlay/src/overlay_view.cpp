/*
 * Builds the overlay's whole tree from its view model: the pill with its current content, content
 * that is fading out, and the outline that morphs while the pill docks to the notch. The small
 * methods first settle colour, identity, accessibility label and transition, and `body` then
 * stacks the layers, clips them to the right outline and attaches the drag. Content is either
 * docked, when the model has a notch, or floating rows with an optional audio-source warning
 * below. Layers that are absent are replaced by empty nodes under the same wrappers, and drags are
 * tied to a generation so that late ones are dropped.
 */
#include "norvalis/app/overlay/overlay_view.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "norvalis/app/overlay/consent_countdown.hpp"
#include "norvalis/app/overlay/notch_docking.hpp"
#include "norvalis/app/overlay/overlay_controls.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/overlay/overlay_texts.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "overlay_rows.hpp"

namespace norvalis::app::overlay {

using view_kit::Alignment;
using view_kit::Animation;
using view_kit::Color;
using view_kit::Context;
using view_kit::Environment;
using view_kit::Node;
using view_kit::Rect;
using view_kit::Shape;

namespace {

using Phase = SharedRecordingOverlayPhase;
using HoveredForTesting = SharedRecordingOverlayIconButtonsHoveredForTestingKey;

const char* boolWord(bool value) { return value ? "true" : "false"; }

// The user's language and its writing direction, for the texts the rows draw.
void localize(Environment& environment) {
    environment.locale = support::norvalis_l10n::locale().getName();
    environment.layoutDirection = support::norvalis_l10n::isRightToLeft() ? view_kit::LayoutDirection::rightToLeft
                                                                          : view_kit::LayoutDirection::leftToRight;
}

// The notch outline `width` wide and `height` tall, centred across the top
// of whatever rectangle it is drawn in.
Shape pillOutline(double width, double height, double notchProgress) {
    return Shape::path([width, height, notchProgress](Rect rect) {
        return notchOutline({rect.x + (rect.width - width) / 2, rect.y, width, height}, notchProgress);
    });
}

// The side padding, icon and gap come to 24 + 14 + 6 = 44, the same as `detailInsets`, so the text
// wraps at the width for which `detailHeight` measured it. Changing one without the other cuts
// lines off or leaves a gap. The children are hidden from accessibility and the row speaks the
// warning once as its own label.
Node audioSourceWarningRow(const std::string& warning, double height) {
    const Color foreground = Color::white(0.8);
    return view_kit::hstack({view_kit::glyph("info.circle", 12, ports::FontWeight::medium, foreground)
                                 .frame(14, 16)
                                 .accessibilityHidden(true),
                             view_kit::text(warning, view_kit::Font::system(12), foreground)
                                 .frame(Node::FlexibleFrame{std::nullopt, view_kit::infinity, std::nullopt,
                                                            std::nullopt, Alignment::topLeading()})},
                            6, view_kit::VerticalAlignment::top)
        .padding(view_kit::EdgeInsets{0, 12, 8, 12})
        .frame(std::nullopt, height, Alignment::top())
        .accessibilityElement(view_kit::AccessibilityChildren::ignore)
        .accessibilityLabel(warning)
        .accessibilityIdentifier("recording-overlay-audio-source-warning");
}

}  // namespace

bool SharedRecordingOverlayView::reducesMotion(bool systemReduceMotion) const {
    // The override wins in both directions: set to false, it keeps motion even when the system
    // asks for less.
    return reduceMotionOverride.value_or(systemReduceMotion);
}

// The same three conditions pick the tint, the identity and the label, so the pill's colour,
// content and spoken text change together.
bool SharedRecordingOverlayView::showsActivityWarning() const {
    const auto& state = viewModel->state.get();
    return !viewModel->isCollapsed.get() && state.phase == Phase::active && state.activityWarning.has_value();
}

bool SharedRecordingOverlayView::showsPauseWarning() const {
    const auto& state = viewModel->state.get();
    // An absent reason is also unequal to "manual", so a pause without a reason counts as a
    // warning.
    return !viewModel->isCollapsed.get() && state.phase == Phase::paused && state.pauseReason != "manual";
}

Color SharedRecordingOverlayView::pillBackgroundColor() const {
    // Attention tints the pill even when collapsed, while the two warnings do not, since both of
    // them require an expanded pill.
    if (viewModel->state->phase == Phase::attention || showsActivityWarning() || showsPauseWarning()) {
        return sharedRecordingOverlayAttentionTint();
    }
    return Color::black();
}

double SharedRecordingOverlayView::audioSourceWarningHeight(const ports::TextMeasurer& measurer) const {
    const auto& warning = viewModel->state->audioSourceWarning;
    if (!warning) {
        return 0;
    }
    // Measures at the pill's current width, as `pillSize` did when it added this block. For a pill
    // 74 high with a 38-high warning, 36 remains for the rows.
    return SharedRecordingOverlaySizing::detailHeight(measurer, *warning, viewModel->pillSize->width);
}

// Content with the same string is updated in place, and a different string replaces it with a
// transition. Ticking values such as the remaining seconds are therefore left out; including them
// would replace the content every second.
std::string SharedRecordingOverlayView::contentIdentity() const {
    const auto& state = viewModel->state.get();
    if (viewModel->isCollapsed.get()) {
        return "collapsed-" + std::string(phaseName(state.phase));
    }
    // The three phases share one identity, so going from reminder to countdown to starting does
    // not replace the content node.
    if (state.phase == Phase::meetingSoon || state.phase == Phase::consentCountdown || state.phase == Phase::starting) {
        return "pre-recording";
    }
    if (showsActivityWarning()) {
        return "activity-warning-" + *state.activityWarning;
    }
    if (state.phase == Phase::paused) {
        // The reason and `canResume` are both included because each can change the pause text. No
        // reason and no way to resume gives "activity-pause-unknown-false".
        return "activity-pause-" + state.pauseReason.value_or("unknown") + "-" + boolWord(state.canResume);
    }
    // The status text and the two flags tell apart contents of one phase that show different words
    // or controls. A change of `attentionText` alone is enough to replace the content during
    // attention.
    return std::string(phaseName(state.phase)) + "-" + SharedRecordingOverlayText::status(state) + "-" +
           boolWord(state.canStop) + "-" + boolWord(state.recoveryDiagnostics.has_value());
}

// Uses the long detail texts where the pill shows only a short headline. A collapsed pill with an
// activity warning gets the plain status, because `showsActivityWarning` is false then.
std::string SharedRecordingOverlayView::contentAccessibilityLabel() const {
    const auto& state = viewModel->state.get();
    if (showsActivityWarning()) {
        return SharedRecordingOverlayText::activityWarningDetail(state.activityWarning,
                                                                 state.inactivityRemainingSeconds);
    }
    if (state.phase == Phase::paused) {
        return SharedRecordingOverlayText::pausedDetail(state.pauseReason, state.canResume);
    }
    return SharedRecordingOverlayText::accessibilityStatus(state.accessibilityStatus, state.phase);
}

Node::Transition SharedRecordingOverlayView::contentTransition(bool systemReduceMotion) const {
    // While docking, `body` drives the content's visibility from the docking progress, so a fade
    // here would run on top of it.
    if (viewModel->notchDockingGeometry->has_value()) {
        return Node::Transition::identity();
    }
    if (reducesMotion(systemReduceMotion)) {
        return Node::Transition::insertionFade(std::nullopt);
    }
    // Let the departing content fade first.
    double delay = 0.24;
    // A departing reminder or consent row shortens the wait. With a reminder the new content
    // starts at 0.12 and is fully in at 0.24; with neither it starts at 0.24 and ends at 0.36.
    if (viewModel->departingReminder->has_value()) {
        delay = 0.12;
    } else if (viewModel->departingConsent->has_value()) {
        delay = 0.16;
    }
    return Node::Transition::insertionFade(Animation::easeOut(0.12).delayed(delay));
}

Node SharedRecordingOverlayView::consentRow(const SharedRecordingOverlayState& state) const {
    return SharedRecordingConsentRow{state, reduceMotionOverride, onConfirmConsent, onCancelConsent}.body();
}

Node SharedRecordingOverlayView::body() const {
    // The component's closure keeps a copy of the view rather than `this`, since it may run after
    // the view that built it is gone. The copy also shares ownership of the view model.
    const SharedRecordingOverlayView view = *this;
    return view_kit::component([view](Context& context) {
        const SharedRecordingOverlayViewModel& model = *view.viewModel;
        const SharedRecordingOverlayState& state = model.state.get();
        const view_kit::Size pill = model.pillSize.get();
        const view_kit::Size canvas = model.canvasSize.get();
        const auto& docking = model.notchDockingGeometry.get();
        const auto& notch = model.notch.get();
        const bool hoveredForTesting = model.iconButtonsHoveredForTesting.get();
        const Color pillColor = view.pillBackgroundColor();
        const Node::Transition transition = view.contentTransition(context.environment().systemReduceMotion);

        // Every slot is always present, so that a layer coming or going never
        // moves the identity (and the state) of the others.
        Node departing = view_kit::empty();
        // The departing content is only a picture: it keeps its own size while the pill takes its
        // new one, fades by its own opacity, and takes no clicks, focus or accessibility so that
        // its old controls cannot act.
        if (model.departingConsent->has_value() || model.departingReminder->has_value()) {
            departing = (model.departingConsent->has_value() ? view.consentRow(*model.departingConsent.get())
                                                             : *model.departingReminder.get())
                            .frame(model.departingContentSize->width, model.departingContentSize->height)
                            .environment(localize)
                            .opacity(model.departingContentOpacity.get())
                            .disabled(true)
                            .allowsHitTesting(false)
                            .accessibilityHidden(true);
        }

        Node current = view_kit::empty();
        // When content is withheld, only `current` stays empty; the pill's background, the
        // departing layer and the drag are still built.
        if (model.showsPresentationContent.get()) {
            if (notch) {
                SharedRecordingNotchView notchView{
                    state,
                    *notch,
                    view.reduceMotionOverride,
                    SharedRecordingOverlayText::accessibilityStatus(state.accessibilityStatus, state.phase),
                    view.onPauseOrResume,
                    view.onStop};
                // Laid out while collapsed, but neither seen nor clickable.
                current = view_kit::zstack({notchView.body()}, Alignment::top())
                              .opacity(model.notchExpanded.get() ? 1.0 : 0.0)
                              .allowsHitTesting(model.notchExpanded.get())
                              .frame(pill.width, pill.height, Alignment::top())
                              .transition(transition)
                              .id("docked");
            } else {
                // One measurement serves both the warning's frame and the height taken from the
                // rows, so the two together fill the pill exactly.
                const double warningHeight = view.audioSourceWarningHeight(context.measurer());
                Node warning = state.audioSourceWarning
                                   ? audioSourceWarningRow(*state.audioSourceWarning, warningHeight)
                                   : view_kit::empty();
                // Two identities are nested here. The inner one follows `contentIdentity` and
                // scales slightly as contents change, while the outer "floating" stays fixed and
                // changes only against "docked", when the pill moves between the two layouts. The
                // rows' height is kept at zero or more in case the warning is taller than the
                // pill.
                current = view_kit::vstack({sharedRecordingOverlayPhaseContent(view, state, warningHeight)
                                                .environment(localize)
                                                .environmentValue<HoveredForTesting>(hoveredForTesting)
                                                .frame(std::nullopt, std::max(pill.height - warningHeight, 0.0)),
                                            std::move(warning)},
                                           0, view_kit::HorizontalAlignment::center)
                              .transition(Node::Transition::scaleAndOpacity(0.98))
                              .id(view.contentIdentity())
                              .frame(pill.width, pill.height)
                              .accessibilityElement(view_kit::AccessibilityChildren::contain)
                              .accessibilityLabel(view.contentAccessibilityLabel())
                              .help(state.title)
                              .transition(transition)
                              .id("floating");
            }
        }
        // The progress has a meaning only while docking geometry exists; without it the content is
        // fully visible.
        const double visibility = docking ? model.notchDockingProgress.get() : 1.0;
        Node pillLayer =
            view_kit::zstack(
                {std::move(departing), SharedRecordingDockingContentVisibility{visibility}.body(std::move(current))},
                Alignment::top())
                .frame(pill.width, pill.height, Alignment::top());
        Node dockingLayer = view_kit::empty();
        // While docking the morphing outline stands in for the pill's own
        // background and outline (the same wrappers either way, so the
        // content keeps its identity).
        Node pillBackground = view_kit::empty();
        // The full rectangle stays in use while docking, where the clipping is done later by the
        // docking shape over the whole canvas.
        Shape pillMask = Shape::rectangle();
        if (docking) {
            // The same shape is both filled and declared as the window's outline, so the visible
            // fill and the window's cut follow the same progress.
            const SharedRecordingNotchDockingShape dockingShape{*docking, model.notchDockingProgress.get(), {}};
            dockingLayer = view_kit::fill(dockingShape.shape(), pillColor)
                               .opacity(model.presentationOpacity.get())
                               .allowsHitTesting(false)
                               .accessibilityHidden(true)
                               .windowOutline(dockingShape.shape());
        } else {
            // Floating, and docked while expanded, the pill spans its width;
            // docked and not expanded it lies exactly over the notch.
            const double notchProgress = notch ? 1.0 : 0.0;
            // With a 180-wide notch and a 360-wide pill, background and mask are 180 wide until
            // the notch is expanded and 360 afterwards.
            const double width = notch && !model.notchExpanded.get() ? notch->hardwareFrame.width : pill.width;
            pillBackground =
                view_kit::fill(SharedRecordingNotchShape{notchProgress}.shape(), pillColor).frame(width, pill.height);
            pillMask = pillOutline(width, pill.height, notchProgress);
        }
        // What a window that cannot be translucent is cut to: the pill's own
        // outline, or while docking the morphing one alone (declared by its
        // layer; the pill's is then empty, under the same wrapper).
        Shape pillWindowOutline = docking ? Shape::path([](Rect) { return view_kit::Path{}; }) : pillMask;
        // Background, mask and outline come before the offset below, so they move together with
        // the content. Applied after it, they would stay in place while the content slid out from
        // under them.
        pillLayer = pillLayer.background(std::move(pillBackground), Alignment::top())
                        .mask(std::move(pillMask))
                        .windowOutline(std::move(pillWindowOutline));
        // Opacity and offset act on the finished pill, and the frame then places it at the top of
        // the canvas. From here on, further wrappers work in canvas coordinates.
        pillLayer = pillLayer.opacity(model.presentationOpacity.get())
                        .offset(model.presentationOffset->width, model.presentationOffset->height)
                        .frame(canvas.width, canvas.height, Alignment::top());
        // This mask follows the offset on purpose: the docking shape is laid out on the canvas, as
        // in `dockingLayer`, so content and fill are cut along the same edge.
        if (docking) {
            const SharedRecordingNotchDockingShape dockingShape{*docking, model.notchDockingProgress.get(), {}};
            pillLayer = pillLayer.mask(dockingShape.shape());
        } else {
            // A plain rectangle keeps a mask in this position, so that starting or ending a
            // docking does not change the nesting around the content.
            pillLayer = pillLayer.mask(Shape::rectangle());
        }

        // Copied as the tree is built, so the handlers below can compare the generation they
        // belong to with the model's current one.
        const std::string generation = model.dragGeneration.get();
        // The drag handlers hold the model weakly, so they do not prolong its life; once it is
        // gone, `isCurrent` is false and the drag is ignored.
        const std::weak_ptr<SharedRecordingOverlayViewModel> weakModel = view.viewModel;
        // A drag of a tree the view model has moved on from says nothing.
        const auto isCurrent = [weakModel, generation] {
            const auto held = weakModel.lock();
            return held != nullptr && held->dragGeneration.get() == generation;
        };
        Node::Drag drag;
        // Small movements during a press do not start a drag, so clicks on the controls still
        // work; from 3 points on, the drag takes priority over them.
        drag.minimumDistance = 3;
        drag.highPriority = true;
        // The callback may be empty and is tested before use. It is given the generation as well
        // as the translation, so the receiver can tell which tree the drag came from.
        drag.onChanged = [isCurrent, generation, changed = view.onDragChanged](view_kit::Size translation) {
            if (changed && isCurrent()) {
                changed(translation, generation);
            }
        };
        // The final translation is dropped: the receiver learns only that the drag of this
        // generation ended and has to rely on the last change reported.
        drag.onEnded = [isCurrent, generation, ended = view.onDragEnded](view_kit::Size) {
            if (ended && isCurrent()) {
                ended(generation);
            }
        };
        // The docking fill lies beneath the pill's content. Using the generation as the identity
        // means that a new one replaces the whole tree, and a drag begun in the old tree then
        // fails `isCurrent`.
        return view_kit::zstack({std::move(dockingLayer), std::move(pillLayer)}, Alignment::top())
            .frame(canvas.width, canvas.height, Alignment::top())
            .gesture(std::move(drag))
            .id(generation)
            .environmentValue<HoveredForTesting>(hoveredForTesting);
    });
}

}  // namespace norvalis::app::overlay
