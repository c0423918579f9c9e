/* What the parts of the C program share: the checks that end it with status
 * 1 at the first failure, and the steps main() runs. */
#ifndef NORVALIS_BLACKBOX_BLACKBOX_H
#define NORVALIS_BLACKBOX_BLACKBOX_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <norvalis/ffi/norvalis_core.h>

#define EXPECT_STATUS(call, expected)                                                                      \
    do {                                                                                                   \
        const uint32_t got_ = (uint32_t)(call);                                                            \
        if (got_ != (uint32_t)(expected)) {                                                                \
            fprintf(stderr, "%s:%d: %s gave %u, expected %u\n", __FILE__, __LINE__, #call, (unsigned)got_, \
                    (unsigned)(expected));                                                                 \
            exit(1);                                                                                       \
        }                                                                                                  \
    } while (0)

#define EXPECT_TRUE(condition)                                                            \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
            exit(1);                                                                      \
        }                                                                                 \
    } while (0)

#define U8(text) ((const uint8_t*)(text))

/* The handles the refusal table runs against: live ones, and ones that were
 * opened and closed again. */
struct RefusalHandles {
    uint64_t auth;
    uint64_t engine;
    uint64_t companion;
    uint64_t closed_auth;
    uint64_t closed_engine;
    uint64_t closed_companion;
};

/* Runs the refusal table; exits the program with status 1 on a mismatch. */
void check_refusals(const struct RefusalHandles* handles);

/* The twelve timing and policy functions, each on an input it accepts. */
void check_policy_functions(void);

/* A companion owner's handshake with one client: open, a connection, the
 * client's initialize frame pushed, answered, framed, finished; close. */
void check_companion_handshake(void);

#endif
