// The scans of the recordings directory: is there sealed audio, and does a
// key open one journal. They open, read and close; they never change a file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "journal_record.hpp"
#include "journal_storage.hpp"

namespace norvalis::recording::journal_storage {

// The extension runs from the last dot, so "a.mstr.bak" is no journal and a bare ".mfrm" has no
// extension at all. The comparison is case-sensitive.
bool is_journal_file_name(std::string_view name) {
    const auto extension = std::filesystem::path(name).extension();
    return extension == ".mfrm" || extension == ".mstr";
}

// O_DIRECTORY makes the open fail on anything but a directory, so the flush cannot land on a plain
// file that took the name.
std::expected<void, JournalError> sync_directory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(JournalError::io(errno));
    return full_sync(fd.get());
}

// pread is given its own offset, so the descriptor's position is neither used nor moved. A short
// read is continued where it stopped; a 3-byte file ends with size 3, and is() then matches no
// magic.
std::expected<FileHead, JournalError> read_file_head(int fd) {
    FileHead head;
    while (head.size < head.bytes.size()) {
        const ssize_t n =
            ::pread(fd, head.bytes.data() + head.size, head.bytes.size() - head.size, static_cast<off_t>(head.size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(JournalError::io(errno));
        if (n == 0) break;
        head.size += static_cast<std::size_t>(n);
    }
    return head;
}

std::expected<std::vector<std::string>, JournalError> list_recordings_directory(
    const std::filesystem::path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(JournalError::io(errno));
        // Not made yet: fine only inside an existing private parent.
        const auto parent = directory.parent_path();
        struct stat parent_st {};
        // A bare relative name has an empty parent path, which leaves nothing to check, so it is
        // refused rather than read as the current directory.
        if (parent.empty() || ::lstat(parent.c_str(), &parent_st) != 0) {
            return std::unexpected(JournalError::unsafe());
        }
        if (auto ok = check_private_directory(parent); !ok) return std::unexpected(ok.error());
        return std::vector<std::string>{};
    }
    if (auto ok = check_private_directory(directory); !ok) return std::unexpected(ok.error());
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    // A failed increment sets the error and also turns the iterator into the end one. A listing
    // cut short would look complete if the error were not tested after the loop.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        names.push_back(entries->path().filename().string());
    }
    if (error) return std::unexpected(JournalError::io(error.value()));
    // Directory order is unspecified. Sorted names make a scan over several bad files stop at the
    // same one each time.
    std::sort(names.begin(), names.end());
    return names;
}

std::expected<bool, JournalError> scan_recordings_encryption(const std::filesystem::path& directory) {
    auto names = list_recordings_directory(directory);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (!is_journal_file_name(name)) continue;
        const auto path = directory / name;
        auto fd = open_journal_file(path, false);
        if (!fd) return std::unexpected(fd.error());
        // The check runs on the open descriptor before any byte is read, so the head that is
        // judged belongs to the file the path names.
        if (auto ok = verify_journal_file(path, fd->get()); !ok) return std::unexpected(ok.error());
        auto head = read_file_head(fd->get());
        if (!head) return std::unexpected(head.error());
        if (head->size == 0 || head->is("MSTR")) continue;
        return true;  // sealed, or at least not a plain journal
    }
    return false;
}

std::expected<void, JournalError> probe_journal(const std::filesystem::path& directory, std::string_view name,
                                                std::string_view identity,
                                                const std::optional<audio_encryption::AudioKey>& key) {
    // The name is checked before it is joined to the directory: the permitted bytes include no "/"
    // and the first one is not ".", so the path stays directly inside the directory.
    if (auto ok = validate_journal_name(name); !ok) return ok;
    if (auto ok = check_private_directory(directory); !ok) return ok;
    const auto path = directory / std::filesystem::path(std::string(name));
    auto fd = open_journal_file(path, false);
    if (!fd) return std::unexpected(fd.error());
    if (auto ok = verify_journal_file(path, fd->get()); !ok) return ok;
    auto sealed = is_sealed_file(fd->get());
    if (!sealed) return std::unexpected(sealed.error());
    // Each way to succeed ends with the file rules checked again, because the file could have been
    // replaced or its permissions changed while it was being read.
    if (!*sealed) return verify_journal_file(path, fd->get());
    // The key is asked for before the size is looked at, so a sealed file of just the 4 marker
    // bytes is KeyMissing too when there is no key.
    if (!key) return std::unexpected(JournalError::of(JournalError::Kind::KeyMissing));
    auto size = file_size(fd->get());
    if (!size) return std::unexpected(size.error());
    if (*size == 4) return verify_journal_file(path, fd->get());
    journal::FdSource source(fd->get());
    auto record = read_record(source, identity, 0, false, &*key);
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::unexpected(JournalError::crypto());
    return verify_journal_file(path, fd->get());
}

}  // namespace norvalis::recording::journal_storage
