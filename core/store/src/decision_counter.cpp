#include "norvalis/store/decision_counter.hpp"

namespace norvalis::store::sqlcipher {

void DecisionCounter::set_context_flags(bool audio_encryption, bool sqlcipher, bool fail_closed) {
    counters_.set_context_flags(audio_encryption, sqlcipher, fail_closed);
}

std::uint8_t DecisionCounter::count_current(audio_key::diagnostics::EncryptionEvent event) {
    return counters_.count_current(event);
}

std::uint8_t DecisionCounter::count_with_flags(audio_key::diagnostics::EncryptionEvent event, bool sqlcipher,
                                               bool fail_closed) {
    return counters_.count_with_flags(event, sqlcipher, fail_closed);
}

void DecisionCounter::count(std::uint8_t context, audio_key::diagnostics::EncryptionEvent event) {
    counters_.count(context, event);
}

DecisionCounter& process_decision_counter() {
    // Never destroyed, like the counters it counts into.
    static DecisionCounter* const counter = new DecisionCounter(audio_key::diagnostics::process_diagnostics());
    return *counter;
}

}  // namespace norvalis::store::sqlcipher
