/*
 * Turns changes of the default audio devices into microphone and system route changes and hands
 * them to an asynchronous handler on the main executor. The worker touches its state on its serial
 * queue only, the monitor on the main executor, and they talk through posted closures. Start and
 * stop only record the wanted state under a generation; applyDesiredState passes it to the worker
 * one step at a time, and complete takes the result and checks whether the wish has moved on. A
 * device notification leads to one shared refresh, then to a numbered batch, and the next batch
 * waits until that one is acknowledged.
 */
#include "norvalis/app/meeting_detection/capture_audio_route_monitor.hpp"

#include <cassert>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::meeting_detection {

namespace sel = ports::selectors;

// The first call only sets the baseline and returns no change. An absent device is skipped and the
// last known one kept: input 5, then absent, then 7 reports one microphone change, at 7.
std::vector<CaptureAudioRouteSource> CaptureAudioRouteTransitionState::update(
    std::optional<std::uint32_t> input, std::optional<std::uint32_t> output,
    std::optional<std::uint32_t> systemOutput) {
    std::vector<CaptureAudioRouteSource> changes;
    if (input) {
        if (hasInitialSnapshot && microphoneDevice && *microphoneDevice != *input) {
            changes.push_back(CaptureAudioRouteSource::microphone);
        }
        microphoneDevice = input;
    }
    // The system output counts only while there is no default output. With output 4 and system
    // output 9, a move of the latter to 10 reports nothing; if the default output then disappears,
    // the effective device goes from 4 to 10 and a system change is reported.
    const std::optional<std::uint32_t> effective = output ? output : systemOutput;
    if (effective) {
        if (hasInitialSnapshot && effectiveOutputDevice && *effectiveOutputDevice != *effective) {
            changes.push_back(CaptureAudioRouteSource::system);
        }
        effectiveOutputDevice = effective;
    }
    hasInitialSnapshot = true;
    return changes;
}

// The hardware side, on its serial queue only.
class CaptureAudioRouteWorker : public std::enable_shared_from_this<CaptureAudioRouteWorker> {
public:
    using Delivery = std::function<void(std::vector<CaptureAudioRouteSource>, std::uint64_t)>;

    CaptureAudioRouteWorker(runtime::SerialQueue queue, std::shared_ptr<ports::CaptureAudioRouteObserving> source)
        : queue_(std::move(queue)), source_(std::move(source)) {}

    const runtime::SerialQueue& queue() const { return queue_; }

    void reset() {
        assert(queue_.isCurrent());
        // The new generation makes listener calls and queued refreshes of the previous
        // installation stale. awaitingDelivery_ and delivery_ are deliberately left out of this
        // reset: a batch still with the main executor must be acknowledged before another is sent,
        // even to a new handler.
        ++generation_;
        handler_ = nullptr;
        refreshScheduled_ = false;
        pendingChanges_.clear();
        for (auto& cancel : listeners_) cancel();
        listeners_.clear();
        routeState_ = {};
    }

    bool install(Delivery delivery) {
        assert(queue_.isCurrent());
        handler_ = std::move(delivery);
        // Reads the baseline; the result can be dropped because reset has just emptied
        // routeState_, so no change comes out of it. Install therefore relies on reset having run
        // first.
        routeState_.update(read(sel::defaultInput), read(sel::defaultOutput), read(sel::defaultSystemOutput));
        const std::uint64_t stamp = generation_;
        for (const ports::AudioSelector selector : {sel::defaultInput, sel::defaultOutput, sel::defaultSystemOutput}) {
            std::weak_ptr<CaptureAudioRouteWorker> weak = weak_from_this();
            auto cancellation = source_->addListener(selector, queue_, [weak, stamp] {
                if (auto self = weak.lock()) self->notified(stamp);
            });
            // A selector that refuses its listener is passed over. One listener is enough for
            // success, since every refresh reads all three devices; only with none does install
            // give up the handler and answer false.
            if (cancellation) listeners_.push_back(std::move(*cancellation));
        }
        if (!listeners_.empty()) return true;
        handler_ = nullptr;
        return false;
    }

    void acknowledge(std::uint64_t number) {
        assert(queue_.isCurrent());
        // The number must be that of the outstanding batch, so a repeated or outdated
        // acknowledgement releases nothing. The deliver call then sends what gathered in the
        // meantime.
        if (awaitingDelivery_ && number == delivery_) {
            awaitingDelivery_ = false;
            deliver();
        }
    }

private:
    std::optional<std::uint32_t> read(ports::AudioSelector selector) { return source_->defaultDevice(selector); }

    void notified(std::uint64_t stamp) {
        // Several notifications before the refresh runs share it: three calls in a row cause one
        // reading of the devices.
        if (stamp != generation_ || !handler_ || refreshScheduled_) return;
        refreshScheduled_ = true;
        std::weak_ptr<CaptureAudioRouteWorker> weak = weak_from_this();
        const std::uint64_t current = generation_;
        queue_.post([weak, current] {
            if (auto self = weak.lock()) self->refresh(current);
        });
    }

    void refresh(std::uint64_t stamp) {
        if (stamp != generation_ || !handler_) return;
        // Cleared before the devices are read, so a later notification can queue a new refresh.
        refreshScheduled_ = false;
        for (const CaptureAudioRouteSource change :
             routeState_.update(read(sel::defaultInput), read(sel::defaultOutput), read(sel::defaultSystemOutput))) {
            // A set, so a microphone that changes twice while a batch is outstanding appears once
            // in the next batch.
            pendingChanges_.insert(change);
        }
        deliver();
    }

    void deliver() {
        if (awaitingDelivery_ || !handler_ || pendingChanges_.empty()) return;
        std::vector<CaptureAudioRouteSource> ordered(pendingChanges_.begin(), pendingChanges_.end());
        pendingChanges_.clear();
        awaitingDelivery_ = true;
        ++delivery_;
        handler_(std::move(ordered), delivery_);
    }

    runtime::SerialQueue queue_;
    std::shared_ptr<ports::CaptureAudioRouteObserving> source_;
    std::vector<ports::ListenerCancellation> listeners_;
    Delivery handler_;
    CaptureAudioRouteTransitionState routeState_;
    std::uint64_t generation_ = 0;
    bool refreshScheduled_ = false;
    std::set<CaptureAudioRouteSource> pendingChanges_;  // ordered: microphone, system
    std::uint64_t delivery_ = 0;
    bool awaitingDelivery_ = false;
};

std::shared_ptr<CaptureAudioRouteMonitor> CaptureAudioRouteMonitor::create(
    runtime::asio::any_io_executor main, runtime::SerialQueue queue,
    std::shared_ptr<ports::CaptureAudioRouteObserving> source) {
    auto worker = std::make_shared<CaptureAudioRouteWorker>(std::move(queue), std::move(source));
    return std::shared_ptr<CaptureAudioRouteMonitor>(new CaptureAudioRouteMonitor(std::move(main), std::move(worker)));
}

CaptureAudioRouteMonitor::CaptureAudioRouteMonitor(runtime::asio::any_io_executor main,
                                                   std::shared_ptr<CaptureAudioRouteWorker> worker)
    : main_(std::move(main)), worker_(std::move(worker)) {}

CaptureAudioRouteMonitor::~CaptureAudioRouteMonitor() {
    // A start still waiting is answered false, as complete can no longer reach this monitor to
    // resume it.
    if (pendingStart_) pendingStart_->resume(false);
    // The closure owns the worker, which keeps it alive until its listeners are cancelled on its
    // own queue.
    worker_->queue().post([worker = worker_] { worker->reset(); });
}

runtime::Async<bool> CaptureAudioRouteMonitor::start(std::uint64_t generation, Handler handler) {
    // An older generation is refused; the current one only reports its state, which is false while
    // its first start is still pending. With generation_ at 5, start(4) gives false, start(5)
    // gives started_ and start(6) goes on.
    if (generation_ >= generation) co_return generation_ == generation&& started_;
    // Claims the generation, answers an earlier pending start with false and clears the old
    // handler, so the new handler must be set after it. A start that is already cancelled still
    // ends the previous observation.
    stop(generation);
    if (runtime::isCancelled()) co_return false;
    handler_ = std::make_shared<Handler>(std::move(handler));
    runtime::OneShot<bool> continuation;
    pendingStart_ = continuation;
    applyDesiredState();
    std::weak_ptr<CaptureAudioRouteMonitor> weak = weak_from_this();
    auto main = main_;
    // Cancellation is posted to the main executor, where the monitor's members are touched. If a
    // newer generation has taken over by then, stop ignores it.
    auto onCancel = [weak, main, generation] {
        boost::asio::post(main, [weak, generation] {
            if (auto self = weak.lock()) self->stop(generation);
        });
    };
    co_return co_await runtime::withCancellationHandler(continuation.value(), std::move(onCancel));
}

void CaptureAudioRouteMonitor::stop(std::uint64_t generation) {
    // An equal generation does stop; only an older one is ignored.
    if (generation_ > generation) return;
    generation_ = generation;
    handler_.reset();
    started_ = false;
    if (pendingStart_) {
        pendingStart_->resume(false);
        pendingStart_.reset();
    }
    applyDesiredState();
}

void CaptureAudioRouteMonitor::applyDesiredState() {
    // One step is with the worker at a time. A wish recorded meanwhile is picked up by complete:
    // the stop inside start may send an inactive step first, and the installation follows when
    // that returns.
    if (working_) return;
    const bool active = handler_ != nullptr;
    if (generation_ == appliedGeneration_ && active == appliedActive_) return;
    working_ = true;
    const std::uint64_t generation = generation_;
    std::weak_ptr<CaptureAudioRouteMonitor> weak = weak_from_this();
    auto main = main_;
    auto worker = worker_;
    worker_->queue().post([worker, weak, main, generation, active] {
        // Every step begins with a reset, so going from one active generation to the next never
        // leaves the old listeners beside the new ones.
        worker->reset();
        bool result = false;
        if (active) {
            // The worker stores this delivery function, so a strong pointer to itself inside it
            // would keep it alive forever.
            std::weak_ptr<CaptureAudioRouteWorker> weakWorker = worker;
            result = worker->install([weak, weakWorker, main, generation](std::vector<CaptureAudioRouteSource> changes,
                                                                          std::uint64_t number) {
                if (weak.expired()) return;
                std::function<void()> acknowledge = [weakWorker, number] {
                    if (auto self = weakWorker.lock()) {
                        self->queue().post([weakWorker, number] {
                            if (auto worker = weakWorker.lock()) worker->acknowledge(number);
                        });
                    }
                };
                runtime::spawnDetached(main,
                                       deliverBatch(weak, generation, std::move(changes), std::move(acknowledge)));
            });
        }
        boost::asio::post(main, [weak, generation, active, result] {
            if (auto self = weak.lock()) self->complete(generation, active, result);
        });
    });
}

void CaptureAudioRouteMonitor::complete(std::uint64_t generation, bool active, bool result) {
    working_ = false;
    appliedGeneration_ = generation;
    appliedActive_ = active;
    // Only a result for the state still wanted may settle the start. If stop(5) comes while
    // generation 5 is being installed, handler_ is empty here, started_ stays false and the call
    // below sends a reset to the worker.
    if (active && generation == generation_ && handler_) {
        started_ = result;
        // Without a handler the wanted state becomes inactive, so a failed installation is also
        // followed by a reset.
        if (!result) handler_.reset();
        if (pendingStart_) {
            pendingStart_->resume(result);
            pendingStart_.reset();
        }
    }
    applyDesiredState();
}

runtime::Async<void> CaptureAudioRouteMonitor::deliverBatch(std::weak_ptr<CaptureAudioRouteMonitor> weak,
                                                            std::uint64_t generation,
                                                            std::vector<CaptureAudioRouteSource> changes,
                                                            std::function<void()> acknowledge) {
    for (const CaptureAudioRouteSource change : changes) {
        std::shared_ptr<Handler> handler;
        {
            auto self = weak.lock();
            // Checked again before each change, because the handler may suspend while a stop or a
            // newer start arrives; the rest of the batch is then dropped. The strong pointer to
            // the monitor ends with this block, so a slow handler does not keep the monitor alive,
            // while its own shared pointer keeps the handler valid.
            if (!self || self->generation_ != generation || !self->handler_) break;
            handler = self->handler_;
        }
        co_await (*handler)(change);
    }
    // Also reached after the break: without it awaitingDelivery_ would stay set and block the
    // batches of later generations too.
    acknowledge();
}

}  // namespace norvalis::app::meeting_detection
