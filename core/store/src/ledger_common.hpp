#pragma once

// Small helpers shared by the ledger verifiers of this module.

#include <string>
#include <string_view>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/vocabulary.hpp"
#include "norvalis/store/error.hpp"

namespace norvalis::store::ledger_common {

inline StoreError corrupt(std::string_view kind, std::string_view reason) {
    return StoreError::corrupt_state(std::string(kind), std::string(reason));
}

// An outbox refusal as the store reports it.
inline StoreError outbox_error(const outbox::OutboxError& error) {
    return StoreError::outbox(OutboxError{std::string(outbox::word(error.kind())), error.message()});
}

// The text of a database failure, for reasons that quote it.
inline std::string database_text(const StoreError& error) {
    if (const SqlError* sql = error.sql_error()) return sql->to_string();
    return error.message();
}

}  // namespace norvalis::store::ledger_common
