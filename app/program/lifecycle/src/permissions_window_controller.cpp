// The shared permissions window: its state, presentation identifiers, the
// idle close on the injected clock, and the rows and texts its view shows.

#include "norvalis/app/lifecycle/permissions_window_controller.hpp"

#include <cassert>
#include <utility>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::lifecycle {

namespace {

using Controller = NorvalisPermissionsWindowController;
using Kind = control_bridge::NorvalisPermissionKind;
using Phase = control_bridge::NorvalisPermissionPhase;

// Decides whether an update needs a new presentation identifier. The message is left out on
// purpose of the comparison: new text alone keeps the identifier, while a change of phase or of
// either permission state gets a new one.
bool samePresentation(const control_bridge::NorvalisPermissionsWindowContent& a,
                      const control_bridge::NorvalisPermissionsWindowContent& b) {
    return a.kind == b.kind && a.phase == b.phase && a.microphone == b.microphone && a.systemAudio == b.systemAudio;
}

// Builds one row from content that covers both permissions. Only the row whose kind matches the
// content's is active; the other still shows its own state.
ports::PermissionsWindowRow row(Kind kind, const control_bridge::NorvalisPermissionsWindowContent& content,
                                const std::string& appName) {
    const bool microphone = kind == Kind::microphone;
    const capture_state::CapturePermissionState state = microphone ? content.microphone : content.systemAudio;
    ports::PermissionsWindowRow r;
    r.title =
        support::norvalis_l10n::string(microphone ? "permissions.microphone.title" : "permissions.system_audio.title");
    r.detail = support::norvalis_l10n::format(microphone ? "permissions.microphone.detail_allows_capture_voice"
                                                         : "permissions.system_audio.detail_allows_capture_heard_audio",
                                              {{"appName", appName}});
    r.granted = state == capture_state::CapturePermissionState::granted;
    r.active = content.kind == kind;
    // Granted wins over requesting. With a microphone request running and neither permission
    // granted, the microphone row shows requesting and the system audio row shows needs access;
    // once the microphone is granted its row shows enabled, even if the phase still says
    // requesting.
    if (r.granted) {
        r.status = support::norvalis_l10n::string("permissions.enabled_status");
    } else if (r.active && content.phase == Phase::requesting) {
        r.status = support::norvalis_l10n::string("native.permissions.requesting.status");
    } else {
        r.status = support::norvalis_l10n::string("permissions.needs_access_status");
    }
    return r;
}

// Lets openSettingsURL stay a plain function that returns an Async, so its state changes happen
// during the call and not when the result is awaited.
runtime::Async<bool> answer(bool value) { co_return value; }

runtime::Async<void> launchSettings(std::weak_ptr<Controller> weak, Kind kind) {
    auto self = weak.lock();
    if (!self) co_return;
    auto opening = self->openSettingsURL(kind);
    // The strong reference is needed only to make the call. Dropping it before the await keeps
    // this detached task from prolonging the controller's life.
    self.reset();
    co_await std::move(opening);
}

}  // namespace

Controller::NorvalisPermissionsWindowController(Private, Environment environment)
    : environment_(std::move(environment)) {
    // Checks the member because the parameter has been moved from. The clock and the view factory
    // are used later without a null test; the shell is optional and is tested in present.
    assert(environment_.clock && environment_.makeView);
}

std::shared_ptr<Controller> Controller::make(Environment environment) {
    return std::make_shared<Controller>(Private{}, std::move(environment));
}

Controller::~NorvalisPermissionsWindowController() {
    // The task holds only a weak reference, so it can't keep the controller alive; cancelling
    // spares it from waiting out its delay for nothing.
    if (idleCloseTask_) idleCloseTask_->cancel();
}

bool Controller::hasSharedWindow() const {
    assert(runtime::onMainExecutor());
    return view_ != nullptr;
}

// Doesn't render by itself; callers render afterwards so the view receives the new identifier.
void Controller::takeNewPresentation() { ++presentationID_; }

// Starts a new presentation even for equal content and reuses an existing view. It neither shows
// the window nor starts the idle close, and it leaves the cancel callback alone.
void Controller::configure(const control_bridge::NorvalisPermissionsWindowContent& content, SettingsOpener opener) {
    assert(runtime::onMainExecutor());
    takeNewPresentation();
    content_ = content;
    opener_ = std::move(opener);
    openingSettings_ = false;
    if (!view_) {
        // The controller owns the view and the view owns this action, so a strong capture would
        // form a cycle and neither would be freed.
        std::weak_ptr<Controller> weak = weak_from_this();
        view_ = environment_.makeView(ports::PermissionsWindowView::Actions{[weak] {
            if (auto self = weak.lock()) self->cancelPressed();
        }});
    }
    render();
}

void Controller::beginPresentation(SettingsOpener opener) {
    assert(runtime::onMainExecutor());
    takeNewPresentation();
    opener_ = std::move(opener);
    render();
}

void Controller::updatePermissionStates(const control_bridge::NorvalisPermissionsWindowContent& content) {
    assert(runtime::onMainExecutor());
    if (!content_ || !samePresentation(*content_, content)) takeNewPresentation();
    content_ = content;
    render();
}

void Controller::present(const control_bridge::NorvalisPermissionsWindowContent& content) {
    assert(runtime::onMainExecutor());
    // An open window is only updated: it is not shown again or activated, and its idle close keeps
    // its current schedule.
    if (view_) {
        updatePermissionStates(content);
        return;
    }
    // Passes on the opener that beginPresentation may have stored earlier; after closeShared it is
    // empty.
    configure(content, opener_);
    showWindow(true);
    if (environment_.shell) environment_.shell->activate();
    scheduleIdleClose();
}

void Controller::setCancelCallback(std::function<void()> callback) {
    assert(runtime::onMainExecutor());
    cancelCallback_ = std::move(callback);
}

void Controller::setOpeningSettings(bool opening) {
    assert(runtime::onMainExecutor());
    openingSettings_ = opening;
    render();
}

void Controller::showWindow(bool centred) {
    assert(runtime::onMainExecutor());
    if (view_) view_->show(centred);
}

void Controller::scheduleIdleClose() {
    assert(runtime::onMainExecutor());
    if (idleCloseTask_) idleCloseTask_->cancel();
    // Cancelling may come too late for a check that has already woken, so the number settles it: a
    // check started with 4 finds 5 and leaves the window open.
    const std::uint64_t generation = ++idleCloseGeneration_;
    idleCloseTask_ =
        runtime::spawn(environment_.main, idleCloseCheck(weak_from_this(), environment_.clock, generation));
}

runtime::Async<void> Controller::idleCloseCheck(std::weak_ptr<Controller> weak, std::shared_ptr<ports::Clock> clock,
                                                std::uint64_t generation) {
    for (;;) {
        const bool slept = co_await clock->sleepFor(idleCloseDelay);
        // Locked only after the sleep and released on each pass of the loop, so a waiting check
        // never keeps the controller alive.
        auto self = weak.lock();
        if (!self || !slept || runtime::isCancelled() || self->idleCloseGeneration_ != generation || !self->view_) {
            co_return;
        }
        // A request still in flight keeps its window; look again later.
        if (self->content_ && self->content_->phase == Phase::requesting) continue;
        // This cancels and drops the very task that is running, so the coroutine returns right
        // afterwards; `self` keeps the controller alive until then.
        self->closeShared();
        co_return;
    }
}

void Controller::openSystemSettings(Kind kind) {
    assert(runtime::onMainExecutor());
    // The opening flag makes a second press do nothing while the first is still under way.
    if (!view_ || !content_ || content_->kind != kind || content_->phase == Phase::requesting || openingSettings_) {
        return;
    }
    // Set before the opener runs, so a nested call is ignored and the view already shows busy. The
    // flag is not cleared when the opener returns; that takes setOpeningSettings(false),
    // openSettingsURL, configure or closeShared.
    setOpeningSettings(true);
    if (opener_) {
        // A copy: the opener may replace itself while it runs.
        const SettingsOpener opener = opener_;
        opener(kind);
    } else {
        runtime::spawnDetached(environment_.main, launchSettings(weak_from_this(), kind));
    }
}

runtime::Async<bool> Controller::openSettingsURL(Kind kind) {
    assert(runtime::onMainExecutor());
    // There is no settings pane to open: the launch ends at once and the
    // guidance already on the window stays.
    if (view_ && content_ && content_->kind == kind && openingSettings_) setOpeningSettings(false);
    return answer(false);
}

// Drops the cancel callback without calling it, so only cancelPressed reports a cancel. The
// presentation identifier is not reset, which keeps the next window's identifier different from
// this one's. Calling it with no window open is harmless.
void Controller::closeShared() {
    assert(runtime::onMainExecutor());
    opener_ = nullptr;
    cancelCallback_ = nullptr;
    ++idleCloseGeneration_;
    if (idleCloseTask_) idleCloseTask_->cancel();
    idleCloseTask_.reset();
    openingSettings_ = false;
    content_.reset();
    view_.reset();
}

void Controller::cancelPressed() {
    assert(runtime::onMainExecutor());
    // Taken out first because closeShared clears the member. It runs after the close, so a
    // callback that opens a new window doesn't have that window closed behind it.
    const auto callback = std::move(cancelCallback_);
    closeShared();
    if (callback) callback();
}

void Controller::render() {
    // Callers needn't check for a window: before configure and after closeShared this does
    // nothing.
    if (!view_ || !content_) return;
    ports::PermissionsWindowContent shown;
    shown.presentationID = presentationID_;
    shown.title =
        support::norvalis_l10n::format("native.permissions.enable_app.title", {{"appName", environment_.appName}});
    shown.rows = {row(Kind::microphone, *content_, environment_.appName),
                  row(Kind::systemAudio, *content_, environment_.appName)};
    shown.message = content_->message;
    // Busy covers both waits: a permission request in flight and a settings launch, which can be
    // under way while the phase is not requesting.
    shown.busy = content_->phase == Phase::requesting || openingSettings_;
    shown.cancelLabel = support::norvalis_l10n::string("action.dismiss");
    view_->render(shown);
}

}  // namespace norvalis::app::lifecycle
