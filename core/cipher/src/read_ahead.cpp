#include "read_ahead.hpp"

#include <algorithm>

namespace norvalis::cipher::detail {
namespace {

// Consecutive reads before pages are read ahead: a point lookup reads a
// root, an interior and a leaf page, rarely three in a row.
constexpr std::uint32_t kRunBeforeReadAhead = 3;
// The first read-ahead of a run is small and each next one twice the size,
// up to 128 KiB, so that a short run costs little work thrown away.
constexpr std::uint32_t kFirstReadAheadPages = 8;
constexpr std::size_t kMaxReadAheadBytes = std::size_t{128} * 1024;

}  // namespace

bool ReadAhead::read(sqlite3_file* file, std::uint32_t pgno, std::uint8_t* out, PageCipher& cipher) {
    // The page after the read-ahead continues the run even when the run's
    // pages were interleaved with others (a scan's interior pages).
    const bool consecutive = pgno == last_ + 1 || (count_ > 0 && pgno == first_ + count_);
    run_ = consecutive ? run_ + 1 : 1;
    last_ = pgno;
    if (!holds(pgno) && run_ >= kRunBeforeReadAhead) {
        if (run_ == kRunBeforeReadAhead) fill_pages_ = kFirstReadAheadPages;
        fill(file, pgno, cipher);
    }
    if (!holds(pgno) || !verified_[pgno - first_]) return false;
    return cipher.decrypt_verified(stored_.data() + std::size_t{pgno - first_} * page_size_, out, pgno);
}

void ReadAhead::fill(sqlite3_file* file, std::uint32_t pgno, const PageCipher& cipher) {
    const auto most = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(kMaxReadAheadBytes / page_size_));
    count_ = 0;
    if (stored_.empty()) {
        stored_.resize(std::size_t{most} * page_size_);
        pages_.resize(most);
        pgnos_.resize(most);
        verified_ = std::make_unique<bool[]>(most);
    }
    const std::uint32_t pages = std::min(fill_pages_, most);
    fill_pages_ = std::min(fill_pages_ * 2, most);
    const auto offset = static_cast<sqlite3_int64>(pgno - 1) * page_size_;
    const int rc = file->pMethods->xRead(file, stored_.data(), static_cast<int>(pages * page_size_), offset);
    std::uint32_t whole = pages;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return;
        whole = static_cast<std::uint32_t>(std::clamp<sqlite3_int64>((size - offset) / page_size_, 0, pages));
    } else if (rc != SQLITE_OK) {
        return;  // the ordinary read reports it
    }
    for (std::uint32_t i = 0; i < whole; ++i) {
        pages_[i] = stored_.data() + std::size_t{i} * page_size_;
        pgnos_[i] = pgno + i;
    }
    cipher.verify_pages({pages_.data(), whole}, {pgnos_.data(), whole}, {verified_.get(), whole});
    first_ = pgno;
    count_ = whole;
}

}  // namespace norvalis::cipher::detail
