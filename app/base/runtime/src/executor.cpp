/*
 * Keeps two values for each thread, its role and the current task context, and lets
 * CurrentTaskScope set the context for the length of a scope.
 */
#include "norvalis/app/runtime/executor.hpp"

#include "norvalis/support/poison_mutex.hpp"

namespace norvalis::app::runtime {
namespace {

thread_local ThreadRole t_role = ThreadRole::other;
thread_local const TaskContext* t_context = nullptr;

}  // namespace

ThreadRole currentThreadRole() noexcept { return t_role; }

namespace detail {

void setCurrentThreadRole(ThreadRole role) noexcept { t_role = role; }

const TaskContext* currentTaskContext() noexcept { return t_context; }

CurrentTaskScope::CurrentTaskScope(const TaskContext* context) noexcept : previous_(t_context) { t_context = context; }

// Puts back the context found on entry, so nested scopes must end in the reverse order of their
// start.
CurrentTaskScope::~CurrentTaskScope() { t_context = previous_; }

int heldLockCount() noexcept { return norvalis::support::held_locks_on_this_thread(); }

}  // namespace detail
}  // namespace norvalis::app::runtime
