#pragma once

// The private database bootstrap: one opener at a time per canonical
// directory (in this process and across processes), owner-only single-link
// files opened without following links, and identity checks around every
// SQLite open of those files.
//
// The parts stack one way: the guarded open of the files stands on the gate,
// and both stand on the common identities, descriptors and errors. The rest
// of the store includes this header for all three.

#include "private_store_common.hpp"
#include "private_store_files.hpp"
#include "private_store_gate.hpp"
