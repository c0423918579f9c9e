/*
 * Puts a counter in front of the process's malloc, calloc, realloc and operator new, then forwards
 * to glibc's own __libc_ functions, so the wrappers do not call themselves. Deletes are passed on
 * uncounted.
 */
#include "allocation_count.hpp"

#include <cstddef>
#include <new>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace {

bool counting = false;
long allocations = 0;

void count() {
    if (counting) ++allocations;
}

}  // namespace

namespace norvalis::bench {

void start_counting_allocations() {
    allocations = 0;
    counting = true;
}

long stop_counting_allocations() {
    counting = false;
    return allocations;
}

}  // namespace norvalis::bench

extern "C" void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}

// Goes to __libc_malloc directly, since calling malloc would count one new twice. A size of 0
// becomes 1, so a null result means failure and not an empty request.
void* operator new(std::size_t size) {
    count();
    if (void* p = __libc_malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
