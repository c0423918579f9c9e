/*
 * Builds the bootstrap's error values and implements the owned descriptor and the identity lookup
 * that the gate and the guarded open share. The error builders nest: problem and could_not compose
 * a sentence and pass it to corrupt, which adds the common kind, while busy makes the one
 * retryable kind that is_retryable recognises.
 */
#include "private_store_common.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

namespace norvalis::store::private_store {

namespace {

std::string system_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static string and leave the buffer untouched, so its return
    // value is what gets copied.
    return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

}  // namespace

namespace detail {

StoreError corrupt(std::string reason) {
    return StoreError::corrupt_state(std::string(kPrivateStoreKind), std::move(reason));
}

StoreError problem(std::string_view subject, std::string_view problem) {
    std::string reason(subject);
    reason += ' ';
    reason += problem;
    return corrupt(std::move(reason));
}

StoreError could_not(std::string_view action, std::string_view subject, int error_number) {
    std::string reason = "could not ";
    reason += action;
    reason += ' ';
    reason += subject;
    reason += ": ";
    reason += system_text(error_number);
    return corrupt(std::move(reason));
}

StoreError busy(std::string_view message) { return StoreError::sql(SQLITE_BUSY, std::string(message)); }

}  // namespace detail

bool is_retryable(const StoreError& error) noexcept {
    const SqlError* sql = error.sql_error();
    return error.is(StoreErrorKind::Sql) && sql != nullptr && sql->is_busy_or_locked();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() noexcept {
    // From here the caller must close the returned descriptor; the destructor then sees -1 and
    // does nothing.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<FileIdentity, StoreError> file_identity(int fd, std::string_view label) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(detail::could_not("inspect", label, errno));
    return detail::identity_of(st);
}

}  // namespace norvalis::store::private_store
