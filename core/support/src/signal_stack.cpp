/*
 * Gives the calling thread a separate stack for its signal handlers, so one installed with
 * SA_ONSTACK can run even after the normal stack has overflowed, and puts the former setting back
 * on destruction. The kernel keeps this setting per thread, so an object must be destroyed on the
 * thread that built it.
 */
#include "norvalis/support/signal_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace norvalis::support {
namespace {

constexpr std::size_t kStackSize = 64 * 1024;

}  // namespace

AlternateSignalStack::AlternateSignalStack() noexcept {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    const std::size_t size = std::max(kStackSize, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
    // Rounds the stack up to whole pages and adds the guard: with 4096-byte pages, 65536 needs no
    // rounding and 69632 bytes are mapped.
    const std::size_t mapped = guard + (size + guard - 1) / guard * guard;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    // The lowest page stays inaccessible: a handler that outgrows the stack
    // faults instead of writing into whatever lies below.
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = mapped - guard;
    if (::mprotect(mapping, guard, PROT_NONE) != 0 || ::sigaltstack(&stack, &previous_) != 0) {
        ::munmap(mapping, mapped);
        return;
    }
    // Set last, since the destructor takes a non-null mapping_ to mean that previous_ was saved
    // and must be restored.
    mapping_ = mapping;
    mapped_ = mapped;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (mapping_ == nullptr) return;
    ::sigaltstack(&previous_, nullptr);
    ::munmap(mapping_, mapped_);
}

}  // namespace norvalis::support
