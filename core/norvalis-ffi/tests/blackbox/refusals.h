#ifndef NORVALIS_BLACKBOX_REFUSALS_H
#define NORVALIS_BLACKBOX_REFUSALS_H

#include <stdint.h>

#include <norvalis/ffi/norvalis_core.h>

/* Runs the refusal table; exits the program with status 1 on a mismatch. */
void check_refusals(uint64_t auth, uint64_t engine, uint64_t closed_engine, uint64_t closed_auth);

#endif
