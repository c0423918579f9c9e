// The storage-recovery alert: its texts by the two flags, the acknowledgment
// gate in front of the reset, and the order of tear-down and answer.

#include "norvalis/app/lifecycle/storage_recovery_presenter.hpp"

#include <cassert>
#include <utility>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::lifecycle {

namespace {

using Presenter = NorvalisStorageRecoveryPresenter;

ports::StorageRecoveryAlertContent alertContent(bool recordingsMayBeDeleted, bool interruptedReset) {
    ports::StorageRecoveryAlertContent c;
    const auto text = [](const char* key) { return support::norvalis_l10n::string(key); };
    if (recordingsMayBeDeleted) {
        c.title = text("storage_recovery.title");
        c.message = text("storage_recovery.message");
        c.acknowledgmentLabel = text("storage_recovery.acknowledgment");
        c.resetLabel = text("storage_recovery.reset");
    } else {
        c.title = text("storage_recovery.cache_title");
        c.message = text("storage_recovery.cache_message");
        c.acknowledgmentLabel = text("storage_recovery.cache_acknowledgment");
        c.resetLabel = text("storage_recovery.cache_reset");
    }
    if (interruptedReset) {
        c.message += "\n\n";
        c.message += text(recordingsMayBeDeleted ? "storage_recovery.interrupted_audio_message"
                                                 : "storage_recovery.interrupted_cache_message");
    }
    c.keepTryingLabel = text("storage_recovery.keep_trying");
    c.notNowLabel = text("action.not_now");
    return c;
}

}  // namespace

Presenter::NorvalisStorageRecoveryPresenter(Private, ports::StorageRecoveryAlertViewFactory makeView)
    : makeView_(std::move(makeView)) {
    assert(makeView_);
}

std::shared_ptr<Presenter> Presenter::make(ports::StorageRecoveryAlertViewFactory makeView) {
    return std::make_shared<Presenter>(Private{}, std::move(makeView));
}

std::optional<std::uint64_t> Presenter::token() const {
    assert(runtime::onMainExecutor());
    if (!alert_) return std::nullopt;
    return alert_->token;
}

void Presenter::present(std::uint64_t token, bool recordingsMayBeDeleted, bool interruptedReset,
                        Completion completion) {
    assert(runtime::onMainExecutor());
    if (alert_ && alert_->token == token && alert_->recordingsMayBeDeleted == recordingsMayBeDeleted &&
        alert_->interruptedReset == interruptedReset) {
        return;
    }
    tearDownAlert();
    const std::uint64_t generation = ++generation_;
    const std::weak_ptr<Presenter> weak = weak_from_this();
    ports::StorageRecoveryAlertView::Actions actions;
    actions.acknowledgmentChanged = [weak, generation](bool ticked) {
        if (auto self = weak.lock()) self->acknowledgmentChanged(generation, ticked);
    };
    actions.reset = [weak, generation] {
        if (auto self = weak.lock()) self->resetPressed(generation);
    };
    actions.keepTrying = [weak, generation] {
        if (auto self = weak.lock()) self->declined(generation);
    };
    actions.notNow = actions.keepTrying;

    Alert alert;
    alert.token = token;
    alert.recordingsMayBeDeleted = recordingsMayBeDeleted;
    alert.interruptedReset = interruptedReset;
    alert.completion = std::move(completion);
    alert.content = alertContent(recordingsMayBeDeleted, interruptedReset);
    alert.view = makeView_(std::move(actions));
    alert_ = std::move(alert);
    alert_->view->render(alert_->content);
    alert_->view->show();
}

void Presenter::presentFailure() {
    assert(runtime::onMainExecutor());
    if (!alert_) return;
    auto& c = alert_->content;
    c.status = support::norvalis_l10n::string(alert_->interruptedReset ? "storage_recovery.incomplete"
                                                                       : "storage_recovery.failed");
    c.acknowledged = false;
    c.acknowledgmentEnabled = true;
    c.resetEnabled = false;
    alert_->view->render(c);
}

void Presenter::tearDownAlert() {
    assert(runtime::onMainExecutor());
    ++generation_;
    // Reset first: the view's destruction may reach back into the presenter.
    std::optional<Alert> gone = std::move(alert_);
    alert_.reset();
}

Presenter::Alert* Presenter::current(std::uint64_t generation) {
    return alert_ && generation == generation_ ? &*alert_ : nullptr;
}

void Presenter::acknowledgmentChanged(std::uint64_t generation, bool ticked) {
    assert(runtime::onMainExecutor());
    Alert* alert = current(generation);
    if (!alert || !alert->content.acknowledgmentEnabled) return;
    alert->content.acknowledged = ticked;
    alert->content.resetEnabled = ticked;
    alert->view->render(alert->content);
}

void Presenter::resetPressed(std::uint64_t generation) {
    assert(runtime::onMainExecutor());
    Alert* alert = current(generation);
    // The gate holds even against a view that reports a press it should not.
    if (!alert || !alert->content.acknowledged || !alert->content.resetEnabled) return;
    alert->content.acknowledgmentEnabled = false;
    alert->content.resetEnabled = false;
    alert->content.status = support::norvalis_l10n::string("storage_recovery.preparing");
    alert->view->render(alert->content);
    // A copy: the completion may present, tear down or fail the alert.
    const Completion completion = alert->completion;
    const std::uint64_t token = alert->token;
    if (completion) completion(token, true);
}

void Presenter::declined(std::uint64_t generation) {
    assert(runtime::onMainExecutor());
    Alert* alert = current(generation);
    if (!alert) return;
    const Completion completion = std::move(alert->completion);
    const std::uint64_t token = alert->token;
    tearDownAlert();
    if (completion) completion(token, false);
}

}  // namespace norvalis::app::lifecycle
