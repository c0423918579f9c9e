#pragma once

// The one error of every audio journal operation. The kinds keep their order:
// the runtime numbers its failure codes by it (Io is 0, Crypto 8).

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace norvalis::recording::journal {

struct JournalError {
    enum class Kind : std::uint8_t {
        Io = 0,           // an operating-system call failed; `os_error` says which error
        MemoryLimit = 1,  // a memory-backed journal could not grow; the journal stays usable
        Frame = 2,        // the frame encoder refused the frame; `frame_code` is its code 0..6
        Corrupt = 3,      // malformed or out-of-order record, a torn tail in strict reading, an overflow
        Unsafe = 4,       // a name, directory or file failed the private-storage checks
        Truncated = 5,    // the journal holds less than the caller expects
        Mismatch = 6,     // the stored recording does not describe this journal
        KeyMissing = 7,   // a sealed journal or record was met without a key
        Crypto = 8,       // a sealed record could not be built or opened, or a sealed journal was required
    };

    Kind kind = Kind::Io;
    std::error_code os_error;     // Io only; empty for a refusal of an in-memory storage other than its limit
    std::uint8_t frame_code = 0;  // Frame only
    // Io only: the fixed text of an in-memory storage's refusal (a literal),
    // empty for a failed system call.
    std::string_view message;

    static JournalError io(int errnum) { return {Kind::Io, std::error_code(errnum, std::generic_category()), 0, {}}; }
    // A refusal of an in-memory storage; `text` must be a literal.
    static JournalError storage(std::string_view text) { return {Kind::Io, {}, 0, text}; }
    // The volatile audio budget is spent: an out-of-memory failure, which an
    // append reports as MemoryLimit.
    static JournalError memory_limit_io(std::string_view text) {
        return {Kind::Io, std::make_error_code(std::errc::not_enough_memory), 0, text};
    }
    static JournalError frame(std::uint8_t code) { return {Kind::Frame, {}, code, {}}; }
    static JournalError of(Kind kind) { return {kind, {}, 0, {}}; }
    static JournalError corrupt() { return of(Kind::Corrupt); }
    static JournalError unsafe() { return of(Kind::Unsafe); }
    static JournalError crypto() { return of(Kind::Crypto); }

    // The runtime tells a missing journal file apart from other I/O failures.
    bool is_not_found() const noexcept { return kind == Kind::Io && os_error == std::errc::no_such_file_or_directory; }

    bool is_out_of_memory() const noexcept { return kind == Kind::Io && os_error == std::errc::not_enough_memory; }

    // "io: <message>" (the storage's text, else the OS message), "frame: code N", or the kind's word.
    std::string to_string() const;

    friend bool operator==(const JournalError&, const JournalError&) = default;
};

}  // namespace norvalis::recording::journal
