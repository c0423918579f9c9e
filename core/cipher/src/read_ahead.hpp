#pragma once

// Read-ahead for runs of consecutive page reads of an encrypted main
// database file (a table or index scan, an export).
//
// A page read costs SQLite's own work plus the HMAC and the decryption, and
// the HMAC (SHA-512 over the whole page) alone costs more than SQLite's work
// on the page. Along a run, the pages from the one read onwards are read in
// one call and their HMACs verified together (PageCipher::verify_pages,
// eight at a time where the processor can), which takes a fraction of the
// time of one page after another, and the pages read ahead need no read of
// their own. Only the stored bytes are kept, never plaintext: a page is
// decrypted when SQLite reads it, from the very bytes that verified.
//
// The kept pages are what the file held while this connection's lock kept
// other connections from writing the pages it reads from it: a SHARED lock in
// rollback-journal mode; in WAL mode, the read mark that keeps a checkpoint
// from writing a page whose frame this connection's snapshot does not hold.
// The file layer forgets them at every lock change (file locks and WAL-index
// locks alike, which is where every transaction starts and ends) and at every
// write or truncation through this file, so they never outlive the
// transaction they were read in.
//
// Used by the one thread that reads the file at a time (SQLite serialises a
// connection's file calls).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sqlite3.h>

#include "page_codec.hpp"

namespace norvalis::cipher::detail {

class ReadAhead {
public:
    explicit ReadAhead(std::uint32_t page_size) noexcept : page_size_(page_size) {}

    // Reads page `pgno` into `out` and decrypts it when it was read ahead and
    // verified, or when this read continues a run: the page is then read with
    // the pages after it. False when the ordinary read has to do it (a page
    // off a run, one that did not verify, a failed or short read).
    bool read(sqlite3_file* file, std::uint32_t pgno, std::uint8_t* out, PageCipher& cipher);

    // Drops the pages read ahead: the file may change from now on.
    void forget() noexcept { count_ = 0; }

private:
    bool holds(std::uint32_t pgno) const noexcept { return pgno >= first_ && pgno - first_ < count_; }
    void fill(sqlite3_file* file, std::uint32_t pgno, const PageCipher& cipher);

    std::uint32_t page_size_;
    // The last page read and how many consecutive reads led to it.
    std::uint32_t last_ = 0;
    std::uint32_t run_ = 0;
    // Pages in the next read-ahead; it grows along a run.
    std::uint32_t fill_pages_ = 0;
    // The pages read ahead, [first_, first_ + count_), as stored, and
    // whether each verified.
    std::uint32_t first_ = 0;
    std::uint32_t count_ = 0;
    std::vector<std::uint8_t> stored_;
    std::vector<const std::uint8_t*> pages_;
    std::vector<std::uint32_t> pgnos_;
    std::unique_ptr<bool[]> verified_;
};

}  // namespace norvalis::cipher::detail
