/*
 * Drives one PulseAudio context through attempt, failure and retry. `connect` makes the context,
 * `onState` passes its states to the listener and arms a timer through `scheduleRetry` when it
 * fails, and `onRetry` drops the old context and connects again. The handles belong to the loop's
 * thread or its lock; the closing flag alone has its own mutex. `start` comes once, before the
 * rest can do anything.
 */
#include "pulse_reconnecting_context.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace norvalis::app::linux_pulse {

PulseReconnectingContext::PulseReconnectingContext(const char* clientName, Backoff backoff, Listener& listener)
    : clientName_(clientName), backoff_(backoff), listener_(listener), delay_(backoff.first) {
    assert(backoff.first > 0 && backoff.first <= backoff.longest);
}

void PulseReconnectingContext::start(pa_threaded_mainloop* loop) {
    assert(loop != nullptr && loop_ == nullptr);
    loop_ = loop;
    connect();
}

void PulseReconnectingContext::close() {
    std::lock_guard lock(guard_);
    closing_ = true;
}

bool PulseReconnectingContext::closing() const {
    std::lock_guard lock(guard_);
    return closing_;
}

void PulseReconnectingContext::release() {
    // A timer exists only after `start` has set `loop_`, so a release without a start touches no
    // loop.
    if (retry_ != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
    retry_ = nullptr;
    dropContext();
}

void PulseReconnectingContext::connect() {
    {
        // The owner records the attempt under the same guard that closing
        // takes: it never closes between this check and that record.
        std::lock_guard lock(guard_);
        if (closing_) return;
        listener_.attemptBegins();
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_);
    if (context_ == nullptr) {
        listener_.failed(PA_ERR_INTERNAL);
        return scheduleRetry();
    }
    pa_context_set_state_callback(context_, &PulseReconnectingContext::onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Read before the drop, which gives up the context that holds the error.
        const int error = pa_context_errno(context_);
        dropContext();
        listener_.failed(error);
        scheduleRetry();
    }
}

void PulseReconnectingContext::dropContext() {
    if (context_ == nullptr) return;
    // The owner may have set a subscription callback on the ready context.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // Disconnecting moves a live context to terminated; with the state callback still set,
    // `onState` would report that as a failure and arm a retry.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseReconnectingContext::scheduleRetry() {
    // A timer already pending stays, so a failure reported twice for one attempt doubles the delay
    // once.
    if (retry_ != nullptr || closing()) return;
    assert(loop_ != nullptr);
    retried_ = true;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, delay_);
    // The timer above took the delay before it doubles: with 500 ms first and 4 s longest the
    // waits are 0.5, 1, 2, 4 and again 4 s.
    delay_ = std::min(delay_ * 2, backoff_.longest);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    retry_ = api->time_new(api, &when, &PulseReconnectingContext::onRetry, this);
}

void PulseReconnectingContext::onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* user) {
    auto* self = static_cast<PulseReconnectingContext*>(user);
    assert(event == self->retry_);
    api->time_free(event);
    // Cleared before `connect`, since `scheduleRetry` arms nothing while `retry_` is set.
    self->retry_ = nullptr;
    self->dropContext();
    self->connect();
}

void PulseReconnectingContext::onState(pa_context* context, void* user) {
    auto* self = static_cast<PulseReconnectingContext*>(user);
    assert(context == self->context_);
    const pa_context_state_t state = pa_context_get_state(context);
    self->listener_.stateChanged(state);
    if (state == PA_CONTEXT_READY) {
        self->delay_ = self->backoff_.first;
        self->listener_.connected(context, std::exchange(self->retried_, false));
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        self->listener_.failed(pa_context_errno(context));
        self->scheduleRetry();
    }
}

}  // namespace norvalis::app::linux_pulse
