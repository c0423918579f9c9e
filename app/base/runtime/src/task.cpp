/*
 * Starts tasks, carries their cancellation and task-local values, and reports their failures.
 * launchTask() runs a body on the task's strand with a TaskContext that holds its state and
 * bindings. A TaskState keeps a stack of levels, the body at the bottom and one above it for each
 * running hop; cancel() sets a flag, calls the handlers, then emits to the top level on that
 * level's executor. hopVoid() pushes a level and pops it when the hop ends.
 */
#include "norvalis/app/runtime/task.hpp"

#include <cstdio>
#include <typeinfo>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/runtime/task_local.hpp"

namespace norvalis::app::runtime {
namespace {

void writeFailure(std::exception_ptr failure) {
    const char* what = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norvalis: a task ended with an exception: %s\n", e.what());
        return;
    } catch (...) {
    }
    std::fprintf(stderr, "norvalis: a task ended with an exception: %s\n", what);
}

std::mutex g_hookMutex;
TaskFailureHook g_hook = writeFailure;

}  // namespace

TaskState::TaskState(asio::any_io_executor strand) : body_(std::make_shared<Level>(std::move(strand))) {
    // The body is started on a fresh strand before any cancel can be posted
    // there, so every emission finds it running with throw_if_cancelled(false).
    body_->started = true;
    levels_.push_back(body_);
}

void TaskState::cancel() {
    // Only the first call goes on. The flag is set before the handlers are copied under the mutex,
    // and addCancellationHandler() tests it under the same mutex, so a handler added meanwhile is
    // either in the copy or called by the adder, neither missed nor run twice.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<std::pair<std::uint64_t, Handler>> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    // Called on the cancelling thread without the mutex, so a handler may add or remove handlers.
    // One removed after the copy was made still runs.
    for (const auto& [id, handler] : handlers) (*handler)();
    emitToInnermost();
}

void TaskState::emitToInnermost() {
    std::shared_ptr<Level> level;
    {
        std::lock_guard lock(mutex_);
        if (levels_.empty()) return;
        level = levels_.back();
    }
    emitOn(std::move(level));
}

namespace {

// Ends one delivery when it has run, or when the executor drops it unrun.
class DeliveryLanded {
public:
    explicit DeliveryLanded(std::shared_ptr<TaskState::Level> level) : level_(std::move(level)) {}
    DeliveryLanded(DeliveryLanded&&) noexcept = default;
    DeliveryLanded& operator=(DeliveryLanded&&) = delete;
    ~DeliveryLanded() {
        // A moved-from object has no level and ends nothing. With two deliveries in flight at
        // bodyEnded(), the first landing brings the count to 1 and the second to 0, and only then
        // is the slot cleared.
        if (!level_ || --level_->deliveriesInFlight != 0 || !level_->clearWhenDelivered) return;
        level_->clearWhenDelivered = false;
        level_->signal.slot().clear();
    }

private:
    std::shared_ptr<TaskState::Level> level_;
};

}  // namespace

void TaskState::emitOn(std::shared_ptr<Level> level) {
    asio::post(level->executor, [self = shared_from_this(), level] {
        if (!level->started) return;
        if (!level->ended) {
            // Counted before the emission: what it reaches may end the level
            // inline, and the slot must not be cleared under its own emit.
            ++level->deliveriesInFlight;
            level->signal.emit(asio::cancellation_type::terminal);
            // post() does not run its function inline, so this delivery is not counted as landed
            // from within the current handler.
            asio::post(level->executor, [landed = DeliveryLanded(level)] {});
            return;
        }
        // The level ended before the emission reached it: hand it to the
        // level that continues, once this one is off the stack.
        std::unique_lock lock(self->mutex_);
        // Example: the stack is [body, hop] and cancel() picks the hop, which ends first. If the
        // hop is still on top, popLevel() emits again, to the body; if it is already popped, the
        // emission goes to the new top from here.
        if (!self->levels_.empty() && self->levels_.back() == level) {
            self->emitWhenPopped_ = true;
            return;
        }
        lock.unlock();
        self->emitToInnermost();
    });
}

void TaskState::pushLevel(std::shared_ptr<Level> level) {
    std::lock_guard lock(mutex_);
    levels_.push_back(std::move(level));
}

void TaskState::popLevel(const std::shared_ptr<Level>& level) {
    bool emit = false;
    {
        std::lock_guard lock(mutex_);
        std::erase(levels_, level);
        emit = std::exchange(emitWhenPopped_, false);
    }
    // Done after the lock is released, because emitToInnermost() takes the same mutex.
    if (emit) emitToInnermost();
}

std::uint64_t TaskState::addCancellationHandler(Handler handler) {
    {
        std::lock_guard lock(mutex_);
        if (!isCancelled()) {
            const std::uint64_t id = nextHandlerId_++;
            handlers_.emplace_back(id, std::move(handler));
            return id;
        }
    }
    (*handler)();
    // Zero tells the caller that the handler has already run and there is nothing to remove.
    return 0;
}

void TaskState::removeCancellationHandler(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

void TaskState::bodyEnded() noexcept {
    body_->ended = true;
    // While an emission is in flight, the clearing is left to the last DeliveryLanded.
    if (body_->deliveriesInFlight == 0) {
        body_->signal.slot().clear();
    } else {
        body_->clearWhenDelivered = true;
    }
    popLevel(body_);
}

// An empty hook restores the default one; the returned hook lets the caller put the previous one
// back.
TaskFailureHook setTaskFailureHook(TaskFailureHook hook) {
    std::lock_guard lock(g_hookMutex);
    if (!hook) hook = writeFailure;
    std::swap(hook, g_hook);
    return hook;
}

bool isCancelled() noexcept {
    const TaskContext* context = detail::currentTaskContext();
    return context && context->state && context->state->isCancelled();
}

namespace detail {

void reportTaskFailure(std::exception_ptr failure) noexcept {
    TaskFailureHook hook;
    {
        std::lock_guard lock(g_hookMutex);
        // Copied out, so that the hook runs unlocked and may itself call setTaskFailureHook().
        hook = g_hook;
    }
    try {
        hook(failure);
    } catch (...) {
        writeFailure(failure);
    }
}

std::shared_ptr<const TaskLocalBinding> currentLocals() noexcept {
    const TaskContext* context = currentTaskContext();
    return context ? context->locals : nullptr;
}

namespace {

// Every coroutine the runtime starts begins here: no await of the task
// throws because the task was cancelled.
Async<void> guarded(Async<void> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(body);
}

// Marks a hop's level ended, on the hop's own executor, when its body ends.
struct LevelEnd {
    std::shared_ptr<TaskState::Level> level;
    // Done in a destructor, so the level is marked when the body throws as well.
    ~LevelEnd() { level->ended = true; }
};

Async<void> guardedLevel(std::shared_ptr<TaskState::Level> level, Async<void> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Set only after throw_if_cancelled(false): emitOn() skips a level that has not started, so no
    // emission arrives while a cancel would still make an await throw.
    level->started = true;
    LevelEnd end{std::move(level)};
    co_await std::move(body);
}

// Keeps a hop's level on its task's stack while the hop runs.
class LevelScope {
public:
    LevelScope(std::shared_ptr<TaskState> state, std::shared_ptr<TaskState::Level> level)
        : state_(std::move(state)), level_(std::move(level)) {
        if (state_) state_->pushLevel(level_);
    }
    ~LevelScope() {
        if (state_) state_->popLevel(level_);
    }
    LevelScope(const LevelScope&) = delete;
    LevelScope& operator=(const LevelScope&) = delete;

private:
    std::shared_ptr<TaskState> state_;
    std::shared_ptr<TaskState::Level> level_;
};

// The completion of a task's body. When it is destroyed uncalled, the task
// was abandoned.
class TaskCompletion {
public:
    explicit TaskCompletion(std::shared_ptr<TaskRecordBase> record) : record_(std::move(record)) {}
    TaskCompletion(TaskCompletion&& other) noexcept : record_(std::move(other.record_)) {}
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() {
        if (record_) record_->abandon();
    }

    void operator()(std::exception_ptr failure) {
        // Moved out, so that the destructor finds no record and does not abandon a finished task.
        auto record = std::move(record_);
        record->finish(failure);
    }

private:
    std::shared_ptr<TaskRecordBase> record_;
};

Async<void> runWork(std::move_only_function<void()> work) {
    work();
    co_return;
}

}  // namespace

Async<void> hopVoid(TaskExecutor target, Async<void> body) {
    auto level = std::make_shared<TaskState::Level>(target.inner());
    // Lives until the hop is complete, so the level is popped whether the body returns or throws.
    // The context is read here because target is moved from below.
    LevelScope scope(target.context() ? target.context()->state : nullptr, level);
    auto token = asio::bind_cancellation_slot(level->signal.slot(), useAsync);
    co_await asio::co_spawn(std::move(target), guardedLevel(level, std::move(body)), std::move(token));
}

Async<void> runWorkOn(asio::any_io_executor target, std::move_only_function<void()> work) {
    TaskExecutor here = co_await asio::this_coro::executor;
    Async<void> body = runWork(std::move(work));
    co_await hopVoid(here.on(std::move(target)), std::move(body));
}

Async<void> awaitTaskEnd(std::shared_ptr<TaskRecordBase> record) {
    auto initiation = [record](auto handler) { record->addWaiter(Pending<>(std::move(handler))); };
    co_await asio::async_initiate<decltype(useAsync), void()>(std::move(initiation), useAsync);
    if (auto failure = record->failure()) std::rethrow_exception(failure);
}

CancellationHandlerScope::CancellationHandlerScope(std::function<void()> onCancel) {
    const TaskContext* context = currentTaskContext();
    state_ = context ? context->state : nullptr;
    // In a task that is already cancelled, onCancel runs here, before the constructor returns, and
    // id_ becomes 0.
    if (state_)
        id_ = state_->addCancellationHandler(std::make_shared<const std::function<void()>>(std::move(onCancel)));
}

CancellationHandlerScope::~CancellationHandlerScope() {
    if (state_ && id_ != 0) state_->removeCancellationHandler(id_);
}

std::shared_ptr<TaskState> makeTaskState(asio::any_io_executor where) {
    // A strand for each task keeps its steps from overlapping when `where` is served by several
    // threads.
    return std::make_shared<TaskState>(asio::make_strand(std::move(where)));
}

void launchTask(std::shared_ptr<TaskRecordBase> record, std::shared_ptr<const TaskLocalBinding> locals,
                Async<void> body) {
    const std::shared_ptr<TaskState>& state = record->state();
    const asio::any_io_executor& strand = state->executor();
    auto context = std::make_shared<const TaskContext>(TaskContext{state, std::move(locals)});
    TaskExecutor executor(strand, std::move(context));
    auto completion =
        asio::bind_cancellation_slot(state->startSlot(), asio::bind_executor(strand, TaskCompletion(record)));
    asio::co_spawn(std::move(executor), guarded(std::move(body)), std::move(completion));
}

const void* findTaskLocal(const void* key) noexcept {
    const TaskContext* context = currentTaskContext();
    // The list runs from the newest binding to the oldest, so the first match is the innermost
    // one: a key bound to 1 and, inside that, to 2 gives 2.
    for (const TaskLocalBinding* binding = context ? context->locals.get() : nullptr; binding != nullptr;
         binding = binding->next.get()) {
        if (binding->key == key) return binding->value.get();
    }
    return nullptr;
}

}  // namespace detail
}  // namespace norvalis::app::runtime
