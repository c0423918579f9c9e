#pragma once

// Where the store counts its encryption decisions: the events of
// diagnostics::EncryptionEvent, each in one of the eight contexts made of the
// audio-encryption, SQLCipher and fail-closed flags. The store counts into
// the process counters unless its caller hands it another counter; every
// decision it takes is one call below, in the order it is taken.

#include <cstdint>

#include "norvalis/audio_key/diagnostics.hpp"

namespace norvalis::store::sqlcipher {

class DecisionCounter {
public:
    // Counts into `counters`.
    explicit DecisionCounter(audio_key::diagnostics::EncryptionDiagnostics& counters) noexcept : counters_(counters) {}
    virtual ~DecisionCounter() = default;
    DecisionCounter(const DecisionCounter&) = delete;
    DecisionCounter& operator=(const DecisionCounter&) = delete;

    // Sets the context that later count_current calls count in.
    virtual void set_context_flags(bool audio_encryption, bool sqlcipher, bool fail_closed);
    // Counts in the current context; gives that context.
    virtual std::uint8_t count_current(audio_key::diagnostics::EncryptionEvent event);
    // Counts in the context of the current audio-encryption flag and these
    // two flags, leaving the current context as it is; gives that context.
    virtual std::uint8_t count_with_flags(audio_key::diagnostics::EncryptionEvent event, bool sqlcipher,
                                          bool fail_closed);
    // Counts in a context that an earlier count gave.
    virtual void count(std::uint8_t context, audio_key::diagnostics::EncryptionEvent event);

private:
    audio_key::diagnostics::EncryptionDiagnostics& counters_;
};

// The counter of the process counters (diagnostics::process_diagnostics).
DecisionCounter& process_decision_counter();

}  // namespace norvalis::store::sqlcipher
