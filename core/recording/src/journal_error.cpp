#include "journal_error.hpp"

namespace norvalis::recording::journal {

std::string JournalError::to_string() const {
    switch (kind) {
        case Kind::Io: return "io: " + (message.empty() ? os_error.message() : std::string(message));
        case Kind::MemoryLimit: return "memory limit";
        case Kind::Frame: return "frame: code " + std::to_string(frame_code);
        case Kind::Corrupt: return "corrupt";
        case Kind::Unsafe: return "unsafe";
        case Kind::Truncated: return "truncated";
        case Kind::Mismatch: return "mismatch";
        case Kind::KeyMissing: return "key missing";
        case Kind::Crypto: return "crypto";
    }
    return "unknown";
}

}  // namespace norvalis::recording::journal
