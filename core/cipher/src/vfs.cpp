#include "vfs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/support/hex.hpp"
#include "page_codec.hpp"
#include "read_ahead.hpp"

namespace norvalis::cipher::detail {
namespace {

using support::SecretBytes;

// With 4096-byte pages a frame takes 24 + 4096 = 4120 bytes, so frame i starts at 32 + i * 4120
// and its page 24 bytes later: frame 0 has its page at 56, frame 1 at 4176. The WAL functions
// below all derive their offsets this way.
constexpr std::int64_t kWalHeaderSize = 32;
constexpr std::int64_t kWalFrameHeaderSize = 24;

// Chosen once in v_open. Other means the bytes pass through unchanged and `db` stays null; Main,
// Wal and Journal have `db` set. Memory files use kMemoryMethods and never reach the x_ functions.
enum class FileKind { Main, Wal, Journal, Other, Memory };

// Whether the main database file may be recovered from its WAL or journal by
// this connection: with a key, page 1 must verify under it; without one, the
// file must be empty or plaintext. Otherwise a connection that cannot read the
// pages would take valid frames or records for torn ones and discard them.
enum class Standing { Unknown, Good, Bad };

// The last page read from the WAL, as stored and as decrypted. A checkpoint
// writes that very page to the database file next: the stored form, which is
// already in the database file's format, is written as it is.
struct WalPageCopy {
    // Zero means that no valid copy is held. Page numbers start at 1, so main_write can never
    // match a zero.
    std::uint32_t pgno = 0;
    std::vector<std::uint8_t> stored;
    // main_write compares this with the page it is given; only when every byte agrees does it
    // write `stored` in place of a new encryption.
    std::vector<std::uint8_t> plain;
};

// State of one main database file, shared with its WAL and journal.
struct DatabaseState {
    // Null while the connection has no key. cipher_of compares this pointer with the material its
    // cipher was built from, so replacing the key makes every file of the database rebuild its
    // cipher at the next use.
    std::shared_ptr<const KeyMaterial> key;
    Standing standing = Standing::Unknown;
    // Borrowed, not owned: it points into the memory block of the main file's CipherFile. A WAL or
    // journal can hold this state longer than the main file lives, so x_close has to clear it.
    sqlite3_file* main_real = nullptr;  // cleared when the main file closes
    WalPageCopy last_wal_page;
};

// Lives at the front of the block SQLite allocates for a file, followed by the real VFS's own file
// object. v_open constructs it in place and the close method runs its destructor by hand; SQLite
// frees the block itself.
struct CipherFile {
    sqlite3_file base;  // must stay first: SQLite sees this
    FileKind kind = FileKind::Other;
    std::shared_ptr<DatabaseState> db;
    std::unique_ptr<PageCipher> cipher;
    // Main file only, made on its first keyed page read; forgotten at every
    // lock change, write and truncation (read_ahead.hpp).
    std::unique_ptr<ReadAhead> read_ahead;
    // One buffer for each open file, handed out by scratch(). It grows as needed and is not
    // shrunk.
    std::vector<std::uint8_t> scratch;
    std::string path;
    bool read_only = false;
    // Set by the first x_lock and never cleared; from then on install_key refuses a key, because
    // SQLite may already have read pages under the old state.
    bool ever_locked = false;
    // Lets a keyless connection read back a log it has written itself without the standing check
    // in x_read.
    bool wrote = false;
    // Last frame header (WAL) or page-number field (journal) written, so that
    // the page data that follows it need not read it back.
    std::int64_t last_header_offset = -1;
    std::uint32_t last_header_pgno = 0;
    // The content of a temporary file (FileKind::Memory), which has no real file.
    std::vector<std::uint8_t> memory;

    // Meaningless for a Memory file, where v_open returns before anything is placed behind the
    // header.
    sqlite3_file* real();
};

// Rounds the header up to a multiple of 16 so that the real file object behind it keeps its
// alignment: a size of 200 gives 215 / 16 = 13, times 16 = 208. register_vfs and real() have to
// use the same value.
constexpr std::size_t kFileHeaderSize = (sizeof(CipherFile) + 15) / 16 * 16;

// Does nothing for a WAL or journal, since main_read is the only place that makes a ReadAhead.
// Pages fetched ahead may be stale once a lock changes hands or the file changes, so the callers
// drop them before they call the real VFS.
void forget_read_ahead(CipherFile* f) noexcept {
    if (f->read_ahead) f->read_ahead->forget();
}

sqlite3_file* CipherFile::real() {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kFileHeaderSize);
}

sqlite3_vfs g_vfs{};
// The wrapped VFS, set by register_vfs. The v_ functions use it without a null check, as SQLite
// can reach them only after registration.
sqlite3_vfs* g_real = nullptr;
extern const sqlite3_io_methods kMethods;

// Valid only for files opened by this layer. The cast relies on `base` being the first member, so
// that both pointers have the same address.
CipherFile* as_cipher(sqlite3_file* file) { return reinterpret_cast<CipherFile*>(file); }

std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The pointer holds until the next call for the same file that needs a larger buffer, and the
// content may be overwritten by any later call. A caller has to be done with one buffer before it
// asks for another.
std::uint8_t* scratch(CipherFile* f, std::size_t size) {
    if (f->scratch.size() < size) f->scratch.resize(size);
    return f->scratch.data();
}

// The page cipher of this file for the database's current key.
PageCipher* cipher_of(CipherFile* f) {
    // Null here means that no key is set, while null from the last line means a cipher that did
    // not become ready. x_read and x_write rule out the first case beforehand and can report null
    // as SQLITE_NOMEM.
    if (!f->db || !f->db->key) return nullptr;
    if (!f->cipher || f->cipher->material() != f->db->key) {
        f->cipher = std::make_unique<PageCipher>(f->db->key);
        // Pages read ahead belong to the old key material and must not be served under the new
        // one.
        f->read_ahead.reset();
    }
    return f->cipher->ready() ? f->cipher.get() : nullptr;
}

// Reads exactly `size` bytes; false on a short or failed read.
bool read_exact(sqlite3_file* real, void* out, int size, sqlite3_int64 offset) {
    // A short read comes back as SQLITE_IOERR_SHORT_READ, not as success, so comparing with
    // SQLITE_OK covers it.
    return real->pMethods->xRead(real, out, size, offset) == SQLITE_OK;
}

// A failure on page 1 most likely means a wrong key or a file that is no database, which SQLite
// reports as such; on a later page it means damage. Callers that could not learn the page number
// pass 0 and get SQLITE_CORRUPT.
int failure_code(std::uint32_t pgno) { return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT; }

// Settles the standing of the main file once; an I/O error leaves it unsettled.
int check_standing(CipherFile* f) {
    DatabaseState& db = *f->db;
    if (db.standing != Standing::Unknown) return SQLITE_OK;
    sqlite3_file* main = db.main_real;
    if (main == nullptr) {
        // Once the main file is closed there is nothing left to prove the key against, so its logs
        // become unreadable through this state.
        db.standing = Standing::Bad;
        return SQLITE_OK;
    }
    sqlite3_int64 size = 0;
    if (int rc = main->pMethods->xFileSize(main, &size); rc != SQLITE_OK) return rc;
    if (!db.key) {
        std::uint8_t head[kSaltSize] = {};
        // An empty file has no content that a keyless connection could misread. A file of 1 to 15
        // bytes is too short for the header text and comes out Bad.
        if (size == 0) {
            db.standing = Standing::Good;
        } else {
            const bool plain = static_cast<std::size_t>(size) >= kSaltSize && read_exact(main, head, kSaltSize, 0) &&
                               std::memcmp(head, kSqliteHeader, kSaltSize) == 0;
            db.standing = plain ? Standing::Good : Standing::Bad;
        }
        return SQLITE_OK;
    }
    // `f` may be the WAL or journal; its cipher is built from the same shared key, so it can
    // verify pages of the main file.
    PageCipher* cipher = cipher_of(f);
    if (cipher == nullptr) return SQLITE_NOMEM;
    // Page 1 proves the key; page 2 stands in when page 1 was torn by a
    // checkpoint or commit that the WAL or journal is about to repair.
    const auto page_size = db.key->params.page_size;
    std::vector<std::uint8_t> page(page_size);
    bool good = false;
    for (std::uint32_t pgno = 1; pgno <= 2 && !good; ++pgno) {
        // The size test comes first so that a page that is not fully there is not read: with
        // 4096-byte pages, page 2 needs a file of at least 8192 bytes. With a key set, an empty
        // file fails for both pages and is Bad.
        good = size >= static_cast<sqlite3_int64>(pgno) * page_size &&
               read_exact(main, page.data(), static_cast<int>(page_size),
                          static_cast<sqlite3_int64>(pgno - 1) * page_size) &&
               cipher->decrypt(page.data(), pgno);
    }
    db.standing = good ? Standing::Good : Standing::Bad;
    return SQLITE_OK;
}

// Refuses access to a WAL or journal whose database this connection cannot
// read; the caller's buffer is cleared.
int guard_standing(CipherFile* f, void* buffer, int amount) {
    // Callers that write pass a null buffer, as they have nothing to clear. An I/O error from
    // check_standing is returned as it is and the question is asked again on the next call.
    int rc = check_standing(f);
    if (rc == SQLITE_OK && f->db->standing == Standing::Bad) rc = SQLITE_NOTADB;
    if (rc != SQLITE_OK && buffer != nullptr) std::memset(buffer, 0, static_cast<std::size_t>(amount));
    return rc;
}

// ---------------------------------------------------------------- main file

// SQLite reads the database header as it opens the file, before a key can be
// set, and takes the page size, the reserved bytes and the auto-vacuum fields
// from it. In an encrypted file these bytes are salt and ciphertext: a page
// size read from them could make SQLite's first read of page 1 span several
// pages of the codec, and one damaged page among them would fail the open. So
// keyless reads of a file that does not start with SQLite's header text show
// every header field after that text as zero: SQLite then keeps its default
// page size, which `set_key` replaces with the parameters' page size, and
// takes the real one from the decrypted page 1.
constexpr std::int64_t kDatabaseHeaderSize = 100;

// The real read goes first and its result code is kept, including a short read, so SQLite sees the
// true length of the file; only the bytes shown to it change.
int keyless_main_read(CipherFile* f, std::uint8_t* out, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = f->real();
    const int rc = real->pMethods->xRead(real, out, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    // The range to hide is the overlap of the request with bytes 16 to 99. A read of 100 bytes at
    // 0 clears 84 bytes from out + 16; a read of 16 bytes at 24 clears all 16; a read that starts
    // at 100 or later has from >= to and is left alone.
    const std::int64_t from = std::max<std::int64_t>(offset, static_cast<std::int64_t>(kSaltSize));
    const std::int64_t to = std::min<std::int64_t>(offset + amount, kDatabaseHeaderSize);
    if (from >= to) return rc;
    std::uint8_t head[kSaltSize];
    // Read separately because the request itself may start past the header text. A file too short
    // to hold the text is left as read.
    if (!read_exact(real, head, kSaltSize, 0) || std::memcmp(head, kSqliteHeader, kSaltSize) == 0) return rc;
    std::memset(out + (from - offset), 0, static_cast<std::size_t>(to - from));
    return rc;
}

// Widens the request to whole pages, since a page can be verified and decrypted only as a whole,
// and copies the wanted part out. With 4096-byte pages a read of 16 bytes at 24 has first = last =
// 0, reads bytes 0 to 4095 into the scratch buffer and copies 16 bytes from position 24. An
// aligned request is decrypted in the caller's buffer without a copy.
int main_read(CipherFile* f, PageCipher& cipher, std::uint8_t* out, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = f->real();
    const std::int64_t page = cipher.material()->params.page_size;
    const std::int64_t first = offset / page;
    const std::int64_t last = (offset + amount - 1) / page;
    const std::int64_t span_offset = first * page;
    const std::int64_t span = (last - first + 1) * page;
    const bool aligned = span_offset == offset && span == amount;
    std::uint8_t* work = aligned ? out : scratch(f, static_cast<std::size_t>(span));
    // SQLite reads the pages of a database one at a time.
    if (aligned && span == page) {
        if (!f->read_ahead) f->read_ahead = std::make_unique<ReadAhead>(static_cast<std::uint32_t>(page));
        // A false result is not an error: the ordinary read below then fetches the page and
        // decides which code to return.
        if (f->read_ahead->read(real, static_cast<std::uint32_t>(first + 1), out, cipher)) return SQLITE_OK;
    }

    int rc = real->pMethods->xRead(real, work, static_cast<int>(span), span_offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        std::memset(out, 0, static_cast<std::size_t>(amount));
        return rc;
    }
    std::int64_t available = span;
    // The real VFS does not tell how many bytes it got, so the count is worked out from the file
    // size. For a two-page span at offset 0 in a file of 4096 bytes, `available` is 4096: page 1
    // is decrypted and page 2 counts as past the end.
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        if (int size_rc = real->pMethods->xFileSize(real, &size); size_rc != SQLITE_OK) {
            std::memset(out, 0, static_cast<std::size_t>(amount));
            return size_rc;
        }
        available = std::clamp<std::int64_t>(size - span_offset, 0, span);
    }
    bool short_read = false;
    int result = SQLITE_OK;
    for (std::int64_t p = first; p <= last && result == SQLITE_OK; ++p) {
        const std::int64_t start = (p - first) * page;
        std::uint8_t* data = work + start;
        const auto pgno = static_cast<std::uint32_t>(p + 1);
        if (available >= start + page) {
            // The page number is part of the check, so pages have to be decrypted with the number
            // that belongs to their place in the file, counted from 1.
            if (!cipher.decrypt(data, pgno)) result = failure_code(pgno);
        } else if (available <= start) {
            // A page wholly past the end is not an error for SQLite, which expects zeros together
            // with the short-read code. The zeros must not be passed to decrypt, where they would
            // fail.
            std::memset(data, 0, static_cast<std::size_t>(page));
            short_read = true;
        } else {
            result = failure_code(pgno);  // a torn or cut page cannot be verified
        }
    }
    if (result != SQLITE_OK) {
        // One bad page fails the whole request, and pages already decrypted are cleared, so the
        // caller gets no partial plaintext along with an error.
        std::memset(work, 0, static_cast<std::size_t>(span));
        if (!aligned) std::memset(out, 0, static_cast<std::size_t>(amount));
        return result;
    }
    if (!aligned) std::memcpy(out, work + (offset - span_offset), static_cast<std::size_t>(amount));
    return short_read ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int main_write(CipherFile* f, PageCipher& cipher, const std::uint8_t* in, int amount, sqlite3_int64 offset) {
    const std::int64_t page = cipher.material()->params.page_size;
    // A part of a page cannot be encrypted on its own, so anything but whole pages is refused, not
    // merged with what is on disk.
    if (offset % page != 0 || amount % page != 0) return SQLITE_IOERR_WRITE;
    // Keeps a connection whose key does not fit from overwriting pages it cannot read. The check
    // may call cipher_of for this same file, but the key is unchanged there, so the `cipher`
    // reference stays valid.
    if (int rc = guard_standing(f, nullptr, 0); rc != SQLITE_OK) return rc;
    if (offset == 0) {
        // The page layout is fixed by the parameters: a database header with
        // another page size or reserve (a VACUUM after `PRAGMA page_size`)
        // would put content where the IV and HMAC go.
        const std::uint32_t size = (std::uint32_t{in[16]} << 8 | std::uint32_t{in[17]} << 16);
        if (size != cipher.material()->params.page_size || in[20] != cipher.material()->params.reserve_size()) {
            return SQLITE_IOERR_WRITE;
        }
    }
    WalPageCopy& copy = f->db->last_wal_page;
    const auto first_pgno = static_cast<std::uint32_t>(offset / page + 1);
    // During a checkpoint SQLite writes the page it has just read from the WAL. The stored form
    // was encrypted for the same page number, so it is also valid here and saves an encryption.
    // The comparison of the content decides: if the page has changed since it was copied, the
    // normal path below encrypts it. Page 1 has passed the header check before it gets here.
    if (amount == page && copy.pgno == first_pgno &&
        std::memcmp(copy.plain.data(), in, static_cast<std::size_t>(page)) == 0) {
        sqlite3_file* real = f->real();
        return real->pMethods->xWrite(real, copy.stored.data(), amount, offset);
    }
    // SQLite goes on using its page cache after the write, so `in` must stay plaintext and the
    // ciphertext needs a buffer of its own.
    std::uint8_t* out = scratch(f, static_cast<std::size_t>(amount));
    for (std::int64_t done = 0; done < amount; done += page) {
        const auto pgno = static_cast<std::uint32_t>((offset + done) / page + 1);
        // Nothing has reached the file yet when an encryption fails, because the write follows
        // only after the whole loop.
        if (!cipher.encrypt(in + done, out + done, pgno)) return SQLITE_IOERR_WRITE;
    }
    sqlite3_file* real = f->real();
    return real->pMethods->xWrite(real, out, amount, offset);
}

// ---------------------------------------------------------------------- WAL

// The page number in the header of the frame at `frame_offset`.
// Writes may use the header this file object wrote just before; reads always
// take it from the file, which another connection may have rewritten.
std::optional<std::uint32_t> frame_pgno(CipherFile* f, std::int64_t frame_offset, bool writing) {
    // SQLite writes a new frame as a header and then a page; wal_write remembers the header, which
    // spares a read for each page written.
    if (writing && f->last_header_offset == frame_offset) return f->last_header_pgno;
    std::uint8_t raw[4];
    if (!read_exact(f->real(), raw, 4, frame_offset)) return std::nullopt;
    return get_be32(raw);
}

// A read of exactly one frame's page, as SQLite reads pages and checkpoints:
// the frame header comes along in the same read for its page number.
int wal_page_read(CipherFile* f, PageCipher& cipher, std::uint8_t* out, std::int64_t page, sqlite3_int64 data_start) {
    sqlite3_file* real = f->real();
    const std::int64_t frame_offset = data_start - kWalFrameHeaderSize;
    std::uint8_t* work = scratch(f, static_cast<std::size_t>(kWalFrameHeaderSize + page));
    const int rc = real->pMethods->xRead(real, work, static_cast<int>(kWalFrameHeaderSize + page), frame_offset);
    // A short read means that the frame is cut off. It is reported as corruption, because zeros
    // returned as a page would look like content.
    if (rc != SQLITE_OK) {
        std::memset(out, 0, static_cast<std::size_t>(page));
        return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : rc;
    }
    const std::uint32_t pgno = get_be32(work);
    std::uint8_t* data = work + kWalFrameHeaderSize;
    WalPageCopy& copy = f->db->last_wal_page;
    // The order matters: the copy is marked invalid first and gets its number back only after both
    // buffers are filled. A failed decryption, or an allocation that throws halfway, thus leaves
    // no half-filled copy for main_write to use. `stored` has to be taken before decrypt, which
    // works in place.
    copy.pgno = 0;
    copy.stored.assign(data, data + page);
    if (pgno == 0 || !cipher.decrypt(data, pgno)) {
        std::memset(out, 0, static_cast<std::size_t>(page));
        return failure_code(pgno);
    }
    std::memcpy(out, data, static_cast<std::size_t>(page));
    copy.plain.assign(data, data + page);
    copy.pgno = pgno;
    return SQLITE_OK;
}

// Decrypts the page part of every frame the request touches and leaves the WAL header and frame
// headers as stored. The first test picks out the common case of exactly one page at a frame's
// page position; what remains is mostly reads of headers and the whole frames that recovery reads.
int wal_read(CipherFile* f, PageCipher& cipher, std::uint8_t* out, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = f->real();
    const std::int64_t page = cipher.material()->params.page_size;
    const std::int64_t frame = kWalFrameHeaderSize + page;
    if (amount == page && offset >= kWalHeaderSize + kWalFrameHeaderSize &&
        (offset - kWalHeaderSize - kWalFrameHeaderSize) % frame == 0) {
        return wal_page_read(f, cipher, out, page, offset);
    }
    int rc = real->pMethods->xRead(real, out, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    const std::int64_t end = offset + amount;
    // The 32-byte WAL header is not encrypted, so a read that ends inside it is complete.
    if (end <= kWalHeaderSize) return rc;
    std::int64_t available = amount;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        if (int size_rc = real->pMethods->xFileSize(real, &size); size_rc != SQLITE_OK) return size_rc;
        available = std::clamp<std::int64_t>(size - offset, 0, amount);
    }
    // Finds the frames the request overlaps. Clamping to the header size keeps the index from
    // going negative, and the -1 keeps an end on a frame border from counting the next frame: 4152
    // bytes at offset 0 give first = 0 and last = 4119 / 4120 = 0.
    const std::int64_t first = (std::max<std::int64_t>(offset, kWalHeaderSize) - kWalHeaderSize) / frame;
    const std::int64_t last = (end - 1 - kWalHeaderSize) / frame;
    for (std::int64_t i = first; i <= last; ++i) {
        const std::int64_t frame_offset = kWalHeaderSize + i * frame;
        const std::int64_t data_start = frame_offset + kWalFrameHeaderSize;
        const std::int64_t data_end = data_start + page;
        // The request touches this frame's header at most, which needs no decryption.
        if (data_end <= offset || data_start >= end) continue;
        const bool header_in = frame_offset >= offset && frame_offset + kWalFrameHeaderSize <= end;
        if (data_start - offset >= available) continue;  // past the end: SQLite's zeros
        if (data_start >= offset && data_end <= end) {
            std::uint8_t* data = out + (data_start - offset);
            const std::optional<std::uint32_t> pgno =
                header_in ? std::optional(get_be32(out + (frame_offset - offset))) : frame_pgno(f, frame_offset, false);
            // A page that the file holds only in part is not given to decrypt; it is treated like
            // one that fails verification.
            const bool whole = data_end - offset <= available;
            if (whole && pgno && *pgno != 0 && cipher.decrypt(data, *pgno)) continue;
            if (header_in) {
                // A frame read with its header is being recovered: mark it
                // invalid (page number 0) so that SQLite ends the log there.
                std::memset(data, 0, static_cast<std::size_t>(std::min(data_end, end) - data_start));
                std::memset(out + (frame_offset - offset), 0, 4);
                continue;
            }
            // Without the header in the buffer there is no field that could mark the frame
            // invalid, so the read itself has to fail.
            std::memset(out, 0, static_cast<std::size_t>(amount));
            return failure_code(pgno.value_or(0));
        }
        // Part of a frame's page: decrypt the whole page aside.
        std::uint8_t* work = scratch(f, static_cast<std::size_t>(page));
        const std::optional<std::uint32_t> pgno = frame_pgno(f, frame_offset, false);
        // The page is read again in full from the file, because the part in `out` cannot be
        // verified alone. The header is always looked up here, even when the request contains it.
        if (!pgno || !read_exact(real, work, static_cast<int>(page), data_start) || !cipher.decrypt(work, *pgno)) {
            std::memset(out, 0, static_cast<std::size_t>(amount));
            return failure_code(pgno.value_or(0));
        }
        const std::int64_t from = std::max<std::int64_t>(offset, data_start);
        const std::int64_t to = std::min<std::int64_t>(end, data_end);
        // Copies the overlap only. For a read of 8 bytes at offset 60 and frame 0, whose page
        // starts at 56, the copy takes 8 bytes from position 4 of the decrypted page.
        std::memcpy(out + (from - offset), work + (from - data_start), static_cast<std::size_t>(to - from));
    }
    return rc;
}

// Frame headers go to the file unchanged and pages are encrypted under the number in their header.
// A header written alone is remembered for the page write that follows.
int wal_write(CipherFile* f, PageCipher& cipher, const std::uint8_t* in, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = f->real();
    const std::int64_t page = cipher.material()->params.page_size;
    const std::int64_t frame = kWalFrameHeaderSize + page;
    const std::int64_t end = offset + amount;
    if (offset >= kWalHeaderSize && amount == kWalFrameHeaderSize && (offset - kWalHeaderSize) % frame == 0) {
        f->last_header_offset = offset;
        f->last_header_pgno = get_be32(in);
        return real->pMethods->xWrite(real, in, amount, offset);
    }
    if (end <= kWalHeaderSize) return real->pMethods->xWrite(real, in, amount, offset);
    std::uint8_t* out = nullptr;
    const std::int64_t first = (std::max<std::int64_t>(offset, kWalHeaderSize) - kWalHeaderSize) / frame;
    const std::int64_t last = (end - 1 - kWalHeaderSize) / frame;
    for (std::int64_t i = first; i <= last; ++i) {
        const std::int64_t frame_offset = kWalHeaderSize + i * frame;
        const std::int64_t data_start = frame_offset + kWalFrameHeaderSize;
        const std::int64_t data_end = data_start + page;
        if (data_end <= offset || data_start >= end) continue;
        if (data_start < offset || data_end > end) return SQLITE_IOERR_WRITE;  // pages are written whole
        // The copy is made only when the first page turns up, so a write without pages goes out
        // straight from `in`. Copying everything carries the headers between pages along; the
        // encryption then replaces just the page ranges.
        if (out == nullptr) {
            out = scratch(f, static_cast<std::size_t>(amount));
            std::memcpy(out, in, static_cast<std::size_t>(amount));
        }
        // No upper bound is needed as in wal_read: the page is known to end within the request, so
        // a header that starts within it is complete.
        const bool header_in = frame_offset >= offset;
        const std::optional<std::uint32_t> pgno =
            header_in ? std::optional(get_be32(in + (frame_offset - offset))) : frame_pgno(f, frame_offset, true);
        // Page number 0 marks an invalid frame when the log is read, so a page stored under it
        // could never be read back.
        if (!pgno || *pgno == 0) return SQLITE_IOERR_WRITE;
        if (!cipher.encrypt(in + (data_start - offset), out + (data_start - offset), *pgno)) {
            return SQLITE_IOERR_WRITE;
        }
    }
    return real->pMethods->xWrite(real, out != nullptr ? out : in, amount, offset);
}

// ------------------------------------------------------------------ journal
//
// A rollback journal record is the page number (4 bytes, big-endian), the
// page and a 4-byte checksum, each written and read on its own. Records follow
// sector-aligned headers and are page size + 8 bytes long, so a page always
// starts 4 bytes past a multiple of 8, where no header write ever starts.

bool is_journal_page(std::int64_t page, int amount, sqlite3_int64 offset) {
    // With a header at 0 in a 512-byte sector, the first record has its number at 512, its page at
    // 516 and, for 4096-byte pages, its checksum at 4612. The next record starts at 4616 with its
    // page at 4620. Both 516 and 4620 leave 4 when divided by 8, whereas a header of page size
    // would start at a multiple of 8.
    return amount == page && offset >= 4 && offset % 8 == 4;
}

// Follows the same rule as frame_pgno: a remembered number serves writes only, and reads take it
// from the file.
std::optional<std::uint32_t> journal_pgno(CipherFile* f, sqlite3_int64 page_offset, bool writing) {
    if (writing && f->last_header_offset == page_offset - 4) return f->last_header_pgno;
    std::uint8_t raw[4];
    if (!read_exact(f->real(), raw, 4, page_offset - 4)) return std::nullopt;
    return get_be32(raw);
}

int journal_read(CipherFile* f, PageCipher& cipher, std::uint8_t* out, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = f->real();
    int rc = real->pMethods->xRead(real, out, amount, offset);
    // Page numbers, checksums and headers are stored in the clear and returned as read, along with
    // the real VFS's code.
    if (!is_journal_page(cipher.material()->params.page_size, amount, offset)) return rc;
    if (rc != SQLITE_OK) {
        std::memset(out, 0, static_cast<std::size_t>(amount));  // a cut record is never handed out
        return rc;
    }
    const std::optional<std::uint32_t> pgno = journal_pgno(f, offset, false);
    if (!pgno || !cipher.decrypt(out, *pgno)) {
        std::memset(out, 0, static_cast<std::size_t>(amount));
        return failure_code(pgno.value_or(0));
    }
    return SQLITE_OK;
}

int journal_write(CipherFile* f, PageCipher& cipher, const std::uint8_t* in, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = f->real();
    // Checksums are 4 bytes long too and are remembered as well, but they cannot be mistaken for a
    // page number: they start 4 past a multiple of 8, so a page right behind one would start at a
    // multiple of 8, which is_journal_page rejects.
    if (amount == 4) {
        f->last_header_offset = offset;
        f->last_header_pgno = get_be32(in);
    }
    if (!is_journal_page(cipher.material()->params.page_size, amount, offset)) {
        return real->pMethods->xWrite(real, in, amount, offset);
    }
    const std::optional<std::uint32_t> pgno = journal_pgno(f, offset, true);
    if (!pgno || *pgno == 0) return SQLITE_IOERR_WRITE;
    std::uint8_t* out = scratch(f, static_cast<std::size_t>(amount));
    if (!cipher.encrypt(in, out, *pgno)) return SQLITE_IOERR_WRITE;
    return real->pMethods->xWrite(real, out, amount, offset);
}

// ---------------------------------------------------------------- keying

bool companion_exists(const std::string& path, const char* suffix) {
    struct stat st {};
    const std::string name = path + suffix;
    // An empty or absent file counts as not existing, since a log without bytes holds nothing to
    // recover.
    return ::stat(name.c_str(), &st) == 0 && st.st_size > 0;
}

// Writes an encrypted empty database into the empty file, under an exclusive
// lock, so that SQLite reads the page size and reserved bytes from it.
int create_database(CipherFile* f, const KeyMaterial& material, bool& created) {
    // `created` stays false with SQLITE_OK when another connection filled the file first; the
    // caller then has to take over that file's salt. The key must already be in f->db, because the
    // page is encrypted with it.
    created = false;
    sqlite3_file* real = f->real();
    const sqlite3_io_methods* m = real->pMethods;
    // Locks through the real file, not x_lock, so that ever_locked stays false and this does not
    // count as SQLite's first read.
    int rc = m->xLock(real, SQLITE_LOCK_SHARED);
    if (rc != SQLITE_OK) return rc;
    sqlite3_int64 size = 0;
    rc = m->xFileSize(real, &size);
    if (rc == SQLITE_OK && size == 0) {
        // Goes from shared to reserved to exclusive, the order SQLite's locking expects. Another
        // process may have written the file before the exclusive lock was held, so the size is
        // read again under it; without that, a new database could be overwritten.
        rc = m->xLock(real, SQLITE_LOCK_RESERVED);
        if (rc == SQLITE_OK) rc = m->xLock(real, SQLITE_LOCK_EXCLUSIVE);
        if (rc == SQLITE_OK) rc = m->xFileSize(real, &size);
        if (rc == SQLITE_OK && size == 0) {
            const std::vector<std::uint8_t> plain = empty_database_page(material.params);
            std::vector<std::uint8_t> page(plain.size());
            PageCipher cipher(f->db->key);
            if (!cipher.encrypt(plain.data(), page.data(), 1)) {
                rc = SQLITE_IOERR_WRITE;
            } else {
                rc = m->xWrite(real, page.data(), static_cast<int>(page.size()), 0);
                // The page is synced before the lock is given up, so other connections do not find
                // a database that a power loss could still take away.
                if (rc == SQLITE_OK) rc = m->xSync(real, SQLITE_SYNC_FULL);
                created = rc == SQLITE_OK;
            }
        }
    }
    // Reached on every path once the shared lock is held, so no failure leaves the file locked. An
    // earlier error takes precedence over one from unlocking.
    const int unlock_rc = m->xUnlock(real, SQLITE_LOCK_NONE);
    return rc != SQLITE_OK ? rc : unlock_rc;
}

// Installs a key on a main database file that has not been read yet.
int install_key(CipherFile* f, const SecretBytes& key, const CipherParams& params, std::string& message) {
    // All checks come before any state changes, so a refused key leaves the file as it was. On
    // some failures `message` stays empty and handle_pragma uses SQLite's own text for the code.
    if (f->ever_locked) {
        message = "the key must be set before the database is first read";
        return SQLITE_MISUSE;
    }
    if (key.size() != kKeySize) {
        message = "the key must be 32 bytes";
        return SQLITE_MISUSE;
    }
    if (std::string why = check_params(params); !why.empty()) {
        message = why;
        return SQLITE_MISUSE;
    }
    sqlite3_file* real = f->real();
    sqlite3_int64 size = 0;
    if (int rc = real->pMethods->xFileSize(real, &size); rc != SQLITE_OK) {
        message = "cannot read the database file size";
        return rc;
    }
    std::array<std::uint8_t, kSaltSize> salt{};
    const bool fresh = size == 0;
    if (fresh) {
        // A log next to an empty database belongs to earlier content. With a new random salt its
        // pages could not be decrypted, so no database is created over it.
        if (companion_exists(f->path, "-wal") || companion_exists(f->path, "-journal")) {
            message = "the database file is empty but its WAL or journal is not";
            return SQLITE_NOTADB;
        }
        if (!support::random_bytes(salt)) return SQLITE_NOMEM;
    } else if (size >= static_cast<sqlite3_int64>(kSaltSize) && !read_exact(real, salt.data(), kSaltSize, 0)) {
        message = "cannot read the database salt";
        return SQLITE_IOERR_READ;
    }
    auto material = derive_key_material(key, salt, params);
    if (!material) return SQLITE_NOMEM;
    f->db->key = material;
    // A standing settled without a key says nothing about whether this key can read the file, so
    // it has to be settled again.
    f->db->standing = Standing::Unknown;
    f->cipher.reset();
    if (fresh && !f->read_only) {
        bool created = false;
        if (int rc = create_database(f, *material, created); rc != SQLITE_OK) {
            // Without this the connection would keep a key whose salt is in no file.
            f->db->key.reset();
            message = "cannot create the encrypted database";
            return rc;
        }
        if (!created) {
            // Another connection created it meanwhile: take its salt.
            if (!read_exact(real, salt.data(), kSaltSize, 0)) {
                f->db->key.reset();
                return SQLITE_IOERR_READ;
            }
            // The key material depends on the salt, so the material derived from this connection's
            // own random salt would not open the file the other one made. The new pointer also
            // makes cipher_of rebuild the cipher.
            f->db->key = derive_key_material(key, salt, params);
            if (!f->db->key) return SQLITE_NOMEM;
        }
    }
    return SQLITE_OK;
}

// Decodes the raw-key literal x'<64 hex digits>' into `key`.
bool parse_key_literal(const char* text, SecretBytes& key) {
    if (text == nullptr) return false;
    const std::string_view literal(text);
    // The length is 3 + 64 = 67: the x, two quotes and two digits for each of the 32 bytes. It is
    // tested first, so the indexing after it stays in range.
    if (literal.size() != 3 + 2 * kKeySize || (literal[0] != 'x' && literal[0] != 'X') || literal[1] != '\'' ||
        literal.back() != '\'') {
        return false;
    }
    SecretBytes out(kKeySize);
    if (!support::hex_decode_to(literal.substr(2, 2 * kKeySize), out.span(), support::HexCase::Any)) return false;
    // Assigned only on success; `key` is unchanged when false is returned.
    key = std::move(out);
    return true;
}

bool pragma_is(const char* name, const char* expected) {
    return name != nullptr && sqlite3_stricmp(name, expected) == 0;
}

int handle_pragma(CipherFile* f, char** args) {
    const char* name = args[1];
    if (pragma_is(name, "cipher_version")) {
        args[0] = sqlite3_mprintf("%s", std::string(cipher_version()).c_str());
        return args[0] != nullptr ? SQLITE_OK : SQLITE_NOMEM;
    }
    if (pragma_is(name, "rekey")) {
        if (args[2] != nullptr) support::wipe(args[2], std::strlen(args[2]));
        args[0] = sqlite3_mprintf("changing the key is not supported");
        return SQLITE_ERROR;
    }
    if (!pragma_is(name, "key")) {
        sqlite3_file* real = f->real();
        return real->pMethods->xFileControl(real, SQLITE_FCNTL_PRAGMA, args);
    }
    SecretBytes key;
    const bool parsed = parse_key_literal(args[2], key);
    // Wiped right after parsing and before the result is looked at, so a malformed literal is
    // cleared from the argument too.
    if (args[2] != nullptr) support::wipe(args[2], std::strlen(args[2]));
    if (!parsed) {
        args[0] = sqlite3_mprintf("the key must be a raw key literal x'<64 hexadecimal digits>'");
        return SQLITE_ERROR;
    }
    std::string message;
    const int rc = install_key(f, key, CipherParams{}, message);
    if (rc != SQLITE_OK) {
        args[0] = sqlite3_mprintf("%s", message.empty() ? sqlite3_errstr(rc) : message.c_str());
        return rc;
    }
    args[0] = sqlite3_mprintf("ok");
    return SQLITE_OK;
}

// -------------------------------------------------------- pending ATTACH key

struct HeldKey {
    std::string path;
    SecretBytes key;
    CipherParams params;
    bool taken = false;
};
// One slot per thread, so an open on another thread cannot pick up the key even when the path is
// the same.
thread_local std::optional<HeldKey> t_held_key;

// ------------------------------------------------------------- io methods

template <typename F>
int guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (...) {
        return SQLITE_IOERR;
    }
}

int x_close(sqlite3_file* file) {
    auto* f = as_cipher(file);
    sqlite3_file* real = f->real();
    int rc = SQLITE_OK;
    // The real file lies inside the block but has its own close method, which has to run before
    // the CipherFile around it is destroyed.
    if (real->pMethods != nullptr) rc = real->pMethods->xClose(real);
    if (f->kind == FileKind::Main && f->db) f->db->main_real = nullptr;
    f->~CipherFile();
    return rc;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return guarded([&] {
        auto* f = as_cipher(file);
        auto* out = static_cast<std::uint8_t*>(buffer);
        sqlite3_file* real = f->real();
        // Files of kind Other have no `db`, so this return has to come before the first use of
        // f->db below.
        if (f->kind == FileKind::Other || amount <= 0) return real->pMethods->xRead(real, buffer, amount, offset);
        // A keyless connection reading back the journal or WAL it is writing
        // is not recovering anyone else's.
        const bool own_log = !f->db->key && f->wrote;
        if (f->kind != FileKind::Main && !own_log) {
            if (int rc = guard_standing(f, buffer, amount); rc != SQLITE_OK) return rc;
        }
        if (!f->db->key) {
            if (f->kind == FileKind::Main) return keyless_main_read(f, out, amount, offset);
            return real->pMethods->xRead(real, buffer, amount, offset);
        }
        PageCipher* cipher = cipher_of(f);
        if (cipher == nullptr) return SQLITE_NOMEM;
        // `default` stands for the journal: Other has returned above and Memory files have a
        // different method table.
        switch (f->kind) {
            case FileKind::Main: return main_read(f, *cipher, out, amount, offset);
            case FileKind::Wal: return wal_read(f, *cipher, out, amount, offset);
            default: return journal_read(f, *cipher, out, amount, offset);
        }
    });
}

int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return guarded([&] {
        auto* f = as_cipher(file);
        // Done before the write, so pages read ahead are dropped even if the write fails partway.
        forget_read_ahead(f);
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        sqlite3_file* real = f->real();
        if (f->kind == FileKind::Other || amount <= 0) return real->pMethods->xWrite(real, buffer, amount, offset);
        f->wrote = true;
        // Writes need a write transaction, which only a connection that
        // read the database gets; a keyless reset of a file SQLite does not
        // accept writes its journal without one.
        if (!f->db->key) return real->pMethods->xWrite(real, buffer, amount, offset);
        // The main file is left out because main_write makes the same check itself.
        if (f->kind != FileKind::Main) {
            if (int rc = guard_standing(f, nullptr, 0); rc != SQLITE_OK) return rc;
        }
        PageCipher* cipher = cipher_of(f);
        if (cipher == nullptr) return SQLITE_NOMEM;
        switch (f->kind) {
            case FileKind::Main: return main_write(f, *cipher, in, amount, offset);
            case FileKind::Wal: return wal_write(f, *cipher, in, amount, offset);
            default: return journal_write(f, *cipher, in, amount, offset);
        }
    });
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    forget_read_ahead(as_cipher(file));
    sqlite3_file* real = as_cipher(file)->real();
    // The size needs no conversion: an encrypted page takes as many bytes as a plain one, so
    // offsets and lengths are the same on both sides of the layer.
    return real->pMethods->xTruncate(real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    sqlite3_file* real = as_cipher(file)->real();
    return real->pMethods->xSync(real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = as_cipher(file)->real();
    return real->pMethods->xFileSize(real, size);
}

int x_lock(sqlite3_file* file, int level) {
    auto* f = as_cipher(file);
    // Set before the attempt, so a lock that fails also ends the time in which a key can be set.
    f->ever_locked = true;
    forget_read_ahead(f);
    return f->real()->pMethods->xLock(f->real(), level);
}

int x_unlock(sqlite3_file* file, int level) {
    forget_read_ahead(as_cipher(file));
    sqlite3_file* real = as_cipher(file)->real();
    return real->pMethods->xUnlock(real, level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    sqlite3_file* real = as_cipher(file)->real();
    return real->pMethods->xCheckReservedLock(real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    return guarded([&] {
        auto* f = as_cipher(file);
        sqlite3_file* real = f->real();
        if (f->kind == FileKind::Main && op == SQLITE_FCNTL_PRAGMA) {
            return handle_pragma(f, static_cast<char**>(arg));
        }
        if (op == kSetKeyOp) {
            // `key` and `params` must point to valid objects, as both are dereferenced. The
            // request's message carries the reason for a failure back to the caller.
            auto* request = static_cast<KeyRequest*>(arg);
            if (f->kind != FileKind::Main) {
                request->message = "not a database file";
                return SQLITE_MISUSE;
            }
            return install_key(f, *request->key, *request->params, request->message);
        }
        return real->pMethods->xFileControl(real, op, arg);
    });
}

int x_sector_size(sqlite3_file* file) {
    sqlite3_file* real = as_cipher(file)->real();
    return real->pMethods->xSectorSize(real);
}

int x_device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = as_cipher(file)->real();
    // Atomic-write modes let SQLite buffer a journal and write it in bulk,
    // which would hide the record layout the journal transform relies on.
    constexpr int kAtomic = SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K |
                            SQLITE_IOCAP_ATOMIC2K | SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K |
                            SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K | SQLITE_IOCAP_ATOMIC64K |
                            SQLITE_IOCAP_BATCH_ATOMIC;
    return real->pMethods->xDeviceCharacteristics(real) & ~kAtomic;
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    sqlite3_file* real = as_cipher(file)->real();
    // A version 1 method table ends before the shared-memory members, so the version has to be
    // tested before they are read. The wrappers below do the same, and the mapping functions need
    // version 3.
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return real->pMethods->xShmMap(real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    // WAL transactions start and end here.
    forget_read_ahead(as_cipher(file));
    sqlite3_file* real = as_cipher(file)->real();
    if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return real->pMethods->xShmLock(real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = as_cipher(file)->real();
    if (real->pMethods->iVersion >= 2) real->pMethods->xShmBarrier(real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
    forget_read_ahead(as_cipher(file));
    sqlite3_file* real = as_cipher(file)->real();
    if (real->pMethods->iVersion < 2) return SQLITE_OK;
    return real->pMethods->xShmUnmap(real, delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    auto* f = as_cipher(file);
    sqlite3_file* real = f->real();
    // Mapped pages would bypass decryption.
    if ((f->db && f->db->key) || real->pMethods->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return real->pMethods->xFetch(real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    sqlite3_file* real = as_cipher(file)->real();
    if (real->pMethods->iVersion < 3) return SQLITE_OK;
    return real->pMethods->xUnfetch(real, offset, pointer);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// ------------------------------------------------------ temporary files
//
// Temporary databases, statement journals, sorter and materialisation files
// hold database content in the clear: they live in memory only, for every
// connection of the layer, and never reach the disk.

constexpr int kTemporaryFiles =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;

// There is no real file behind this one; destroying the object frees the content.
int m_close(sqlite3_file* file) {
    as_cipher(file)->~CipherFile();
    return SQLITE_OK;
}

int m_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    const std::vector<std::uint8_t>& memory = as_cipher(file)->memory;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const auto size = static_cast<sqlite3_int64>(memory.size());
    // For 100 bytes of content, a read of 20 at offset 90 copies 10 bytes, clears the other 10 and
    // reports a short read. At an offset past the end the difference is negative, the clamp gives
    // 0 and the whole buffer is cleared, as SQLite requires.
    const sqlite3_int64 available = std::clamp<sqlite3_int64>(size - offset, 0, amount);
    if (available > 0) std::memcpy(out, memory.data() + offset, static_cast<std::size_t>(available));
    if (available == amount) return SQLITE_OK;
    std::memset(out + available, 0, static_cast<std::size_t>(amount - available));
    return SQLITE_IOERR_SHORT_READ;
}

int m_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return guarded([&] {
        std::vector<std::uint8_t>& memory = as_cipher(file)->memory;
        const auto end = static_cast<std::size_t>(offset + amount);
        // A write past the end fills the gap with zeros, as resize does for new elements: 10 bytes
        // written at 150 into 100 bytes of content give 160, with 100 to 149 zero.
        if (memory.size() < end) memory.resize(end);
        std::memcpy(memory.data() + offset, buffer, static_cast<std::size_t>(amount));
        return SQLITE_OK;
    });
}

int m_truncate(sqlite3_file* file, sqlite3_int64 size) {
    std::vector<std::uint8_t>& memory = as_cipher(file)->memory;
    // Only ever shortens; a size beyond the content is ignored. The buffer keeps its capacity for
    // reuse unless the file becomes empty.
    if (static_cast<sqlite3_int64>(memory.size()) > size) memory.resize(static_cast<std::size_t>(size));
    if (memory.empty()) memory.shrink_to_fit();
    return SQLITE_OK;
}

int m_sync(sqlite3_file*, int) { return SQLITE_OK; }

int m_file_size(sqlite3_file* file, sqlite3_int64* size) {
    *size = static_cast<sqlite3_int64>(as_cipher(file)->memory.size());
    return SQLITE_OK;
}

// Each temporary file has content of its own that no other handle can reach, so there is nothing
// to lock against.
int m_lock(sqlite3_file*, int) { return SQLITE_OK; }
int m_unlock(sqlite3_file*, int) { return SQLITE_OK; }

int m_check_reserved_lock(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}

// Tells SQLite that the operation is not handled here.
int m_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int m_sector_size(sqlite3_file*) { return 4096; }
int m_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

// Version 1: no shared memory, no mapping.
const sqlite3_io_methods kMemoryMethods = {
    1,
    m_close,
    m_read,
    m_write,
    m_truncate,
    m_sync,
    m_file_size,
    m_lock,
    m_unlock,
    m_check_reserved_lock,
    m_file_control,
    m_sector_size,
    m_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------------- the VFS

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    // SQLite hands over raw memory of szOsFile bytes, so the object has to be constructed in it.
    // pMethods stays null until the open succeeds, because SQLite calls xClose on any file whose
    // pMethods is set.
    auto* f = new (file) CipherFile{};
    f->base.pMethods = nullptr;
    if ((flags & kTemporaryFiles) != 0) {
        f->kind = FileKind::Memory;
        f->base.pMethods = &kMemoryMethods;
        if (out_flags != nullptr) *out_flags = flags;
        return SQLITE_OK;
    }
    sqlite3_file* real = f->real();
    real->pMethods = nullptr;
    int rc = g_real->xOpen(g_real, name, real, flags, out_flags);
    if (rc != SQLITE_OK) {
        f->~CipherFile();
        // Written through `file`, since the object `f` points to has just been destroyed.
        file->pMethods = nullptr;
        return rc;
    }
    rc = guarded([&] {
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
            f->kind = FileKind::Main;
            f->db = std::make_shared<DatabaseState>();
            f->db->main_real = real;
            f->path = name != nullptr ? name : "";
            f->read_only = (flags & SQLITE_OPEN_READONLY) != 0;
            // The path has to equal the name SQLite passes, byte for byte. `taken` is set before
            // the key is installed, so release_attach_key returns true even if the installation
            // fails; that failure shows as a failed open.
            if (t_held_key && !t_held_key->taken && name != nullptr && t_held_key->path == name) {
                t_held_key->taken = true;
                std::string message;
                return install_key(f, t_held_key->key, t_held_key->params, message);
            }
        } else if ((flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0 && name != nullptr) {
            // SQLite finds the main file from the name pointer it passed, so `name` itself has to
            // be used and not a copy of the string.
            sqlite3_file* main = sqlite3_database_file_object(name);
            // Confirms that the main file was opened by this layer before as_cipher treats it as a
            // CipherFile. Otherwise the log keeps kind Other and passes through.
            if (main != nullptr && main->pMethods == &kMethods) {
                f->kind = (flags & SQLITE_OPEN_WAL) != 0 ? FileKind::Wal : FileKind::Journal;
                f->db = as_cipher(main)->db;
            }
        }
        return SQLITE_OK;
    });
    if (rc != SQLITE_OK) {
        // The real file is already open at this point and SQLite will not call xClose after a
        // failed open, so it has to be closed here.
        real->pMethods->xClose(real);
        f->~CipherFile();
        file->pMethods = nullptr;
        return rc;
    }
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }

int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }

int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_real->xFullPathname(g_real, name, size, out);
}

void* v_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void v_dl_error(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_real->xDlSym(g_real, handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int v_randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int v_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int v_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int v_get_last_error(sqlite3_vfs*, int size, char* out) {
    // The member is optional in a VFS; without it 0 is returned.
    return g_real->xGetLastError != nullptr ? g_real->xGetLastError(g_real, size, out) : 0;
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    if (g_real->iVersion >= 2 && g_real->xCurrentTimeInt64 != nullptr) {
        return g_real->xCurrentTimeInt64(g_real, out);
    }
    // An older VFS gives the time as a Julian day number only. A day has 86400000 milliseconds, so
    // day 2440587.5, the start of Unix time, becomes 210866760000000.
    double now = 0;
    const int rc = g_real->xCurrentTime(g_real, &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}
int v_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    // The system-call members exist from version 3 of the VFS structure on and must not be read
    // from an older one.
    return g_real->iVersion >= 3 ? g_real->xSetSystemCall(g_real, name, call) : SQLITE_NOTFOUND;
}
sqlite3_syscall_ptr v_get_system_call(sqlite3_vfs*, const char* name) {
    return g_real->iVersion >= 3 ? g_real->xGetSystemCall(g_real, name) : nullptr;
}
const char* v_next_system_call(sqlite3_vfs*, const char* name) {
    return g_real->iVersion >= 3 ? g_real->xNextSystemCall(g_real, name) : nullptr;
}

}  // namespace

int register_vfs() {
    // Makes a repeated call harmless. Without it the lookup of the default VFS below would find
    // this layer and make it wrap itself.
    if (sqlite3_vfs_find(kVfsName) != nullptr) return SQLITE_OK;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) return SQLITE_ERROR;
    g_real = real;
    g_vfs.iVersion = 3;
    // SQLite allocates this many bytes per file: the CipherFile, rounded up, and behind it the
    // real VFS's file object that real() points to.
    g_vfs.szOsFile = static_cast<int>(kFileHeaderSize) + real->szOsFile;
    g_vfs.mxPathname = real->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.pAppData = nullptr;
    g_vfs.xOpen = v_open;
    g_vfs.xDelete = v_delete;
    g_vfs.xAccess = v_access;
    g_vfs.xFullPathname = v_full_pathname;
    g_vfs.xDlOpen = v_dl_open;
    g_vfs.xDlError = v_dl_error;
    g_vfs.xDlSym = v_dl_sym;
    g_vfs.xDlClose = v_dl_close;
    g_vfs.xRandomness = v_randomness;
    g_vfs.xSleep = v_sleep;
    g_vfs.xCurrentTime = v_current_time;
    g_vfs.xGetLastError = v_get_last_error;
    g_vfs.xCurrentTimeInt64 = v_current_time_int64;
    g_vfs.xSetSystemCall = v_set_system_call;
    g_vfs.xGetSystemCall = v_get_system_call;
    g_vfs.xNextSystemCall = v_next_system_call;
    // The 1 makes this the default VFS, so connections that name no VFS go through the layer as
    // well; without a key their main files are read and written as they are.
    return sqlite3_vfs_register(&g_vfs, 1);
}

// Null until register_vfs has found a VFS to wrap.
sqlite3_vfs* cipher_vfs() noexcept { return g_real != nullptr ? &g_vfs : nullptr; }

void hold_attach_key(std::string path, support::SecretBytes key, CipherParams params) {
    // Replaces a key still held on this thread. It has to be called on the thread that then runs
    // the ATTACH.
    t_held_key.emplace(HeldKey{std::move(path), std::move(key), params, false});
}

bool release_attach_key() noexcept {
    // Read before the reset, which destroys the held key. To be called whether or not the ATTACH
    // succeeded, so that no later open of the same path picks the key up.
    const bool taken = t_held_key && t_held_key->taken;
    t_held_key.reset();
    return taken;
}

}  // namespace norvalis::cipher::detail
