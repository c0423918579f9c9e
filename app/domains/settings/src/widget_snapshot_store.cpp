/*
 * Publishes a widget snapshot document so that a reader finds either the previous file or a
 * complete new one. Both write entry points build a document and hand it to publish through
 * isolated. There it is encoded, written and synced to a randomly named temporary file beside the
 * destination, and renamed over the destination only inside the settings generation fence. A full
 * write may also carry an account scope, which then decides about the hosted binding around the
 * rename itself. Failures come back as a stage, telling where the write stopped, and a category,
 * telling why.
 */
#include "norvalis/app/settings/widget_snapshot_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "norvalis/app/settings/settings_store.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::settings {

namespace {

using namespace support::norvalis_private_filesystem;

using Stage = observability::CrashReportVelmoraNorvalisWidgetFailureStage;
using Category = observability::CrashReportVelmoraNorvalisWidgetFailureCategory;
using WriteResult = VelmoraNorvalisWidgetSnapshotWriteResult;

// The platform file manager's codes of its file errors.
constexpr int fileNoSuchFileCode = 4;
constexpr int fileReadNoPermissionCode = 257;
constexpr int fileReadNoSuchFileCode = 260;
constexpr int fileWriteNoPermissionCode = 513;
constexpr int fileWriteOutOfSpaceCode = 640;
constexpr int fileWriteVolumeReadOnlyCode = 642;

std::unexpected<VelmoraNorvalisWidgetSnapshotError> widgetFailure(Stage stage, Category category) {
    return std::unexpected(VelmoraNorvalisWidgetSnapshotError{stage, category});
}

// Takes the errno value as an argument so that it is read right at the failed call, before
// anything else can overwrite it.
Category errnoCategory(int code) {
    return widgetFailureCategory(support::PlatformError{support::ErrorDomain::posix, code, {}, {}});
}

// Accepts 1 to maximumSessionEpochBytes characters of printable ASCII without the space, '!' being
// 0x21 and '~' 0x7E. An epoch with a blank, a newline or a non-ASCII letter is refused.
bool isValidSessionEpoch(const std::string& epoch) {
    if (epoch.empty() || epoch.size() > VelmoraNorvalisWidgetSnapshotStore::maximumSessionEpochBytes) return false;
    for (const char c : epoch) {
        // Holds whether char is signed or not: byte 0xC3 reads as -61, below '!', or as 195, above
        // '~'.
        if (c < '!' || c > '~') return false;
    }
    return true;
}

// Works on the text alone. "a/b.json" gives "a", "/b.json" gives "/" and a bare "b.json" gives
// ".", so a temporary name built from the result always lies in the destination's own directory.
std::string parentOf(const std::string& file) {
    const auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

// Succeeds only after all bytes are written and synced. On failure a partial file may remain; the
// caller unlinks it.
std::expected<void, VelmoraNorvalisWidgetSnapshotError> writeTemporaryFile(const std::string& path,
                                                                           const std::string& bytes) {
    // O_EXCL fails with EEXIST when the name is taken, even by a symbolic link, so the bytes never
    // go into a file that was already there. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return widgetFailure(Stage::writeTemporary, errnoCategory(errno));
    std::expected<void, VelmoraNorvalisWidgetSnapshotError> result;
    std::size_t written = 0;
    // One call may take fewer bytes than asked: if the first takes 600 of 1000, the next writes
    // 400 from offset 600.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        // A signal arrived before any byte was taken, so the same range is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = widgetFailure(Stage::writeTemporary, errnoCategory(errno));
            break;
        }
        // A zero return sets no errno; without this exit the loop could spin without progress.
        if (n == 0) {
            result = widgetFailure(Stage::writeTemporary, Category::io);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on a
    // file without its contents. After a failed write this step is skipped, which keeps the first
    // error.
    if (result && (::fsync(fd) != 0 || ::fchmod(fd, 0600) != 0)) {
        result = widgetFailure(Stage::writeTemporary, errnoCategory(errno));
    }
    ::close(fd);
    return result;
}

// Moves the finished temporary file into place; the fence's lock (and the
// cache's, when given) is held.
std::expected<void, VelmoraNorvalisWidgetSnapshotError> commitTemporaryFile(const std::string& parent,
                                                                            const std::string& temporary,
                                                                            const std::string& destination) {
    // Repeats the checks of publish, because the hook and the wait for the lock lie between them
    // and the directory or either file may have changed. A destination that does not exist yet is
    // accepted.
    if (!isDirectory(parent) || !isPrivateRegularFile(temporary) ||
        (entryExists(destination) && !isPrivateRegularFile(destination))) {
        return widgetFailure(Stage::commitRename, Category::unsafeStore);
    }
    // Both names share a directory, so the rename stays on one file system and swaps the old
    // document for the new one atomically.
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        return widgetFailure(Stage::commitRename, errnoCategory(errno));
    }
    // The new document is already in place from here on: a failed check below is reported, but the
    // previous document does not come back.
    hardenExistingFile(destination);
    if (!isPrivateRegularFile(destination)) return widgetFailure(Stage::verifyPublication, Category::unsafeStore);
    return {};
}

}  // namespace

// The domain is tested first because the same number differs between domains: 4 is EINTR for POSIX
// and ends as unknown, while from the file manager it means a missing file.
Category widgetFailureCategory(const support::PlatformError& error) {
    if (error.domain == support::ErrorDomain::posix) {
        switch (error.code) {
            case EACCES:
            case EPERM:
            case EROFS: return Category::permissionDenied;
            case ENOSPC:
            case EDQUOT: return Category::storageFull;
            case ENOENT: return Category::missingPath;
            case ELOOP:
            case ENOTDIR:
            case EEXIST: return Category::unsafeStore;
            case EIO: return Category::io;
            default: return Category::unknown;
        }
    }
    switch (error.code) {
        case fileWriteNoPermissionCode:
        case fileWriteVolumeReadOnlyCode:
        case fileReadNoPermissionCode: return Category::permissionDenied;
        case fileWriteOutOfSpaceCode: return Category::storageFull;
        case fileNoSuchFileCode:
        case fileReadNoSuchFileCode: return Category::missingPath;
        case support::fileWriteFileExistsCode: return Category::unsafeStore;
        default: return Category::unknown;
    }
}

// Rows over the limits are dropped from the end, so the rows that matter most must come first. The
// scope and binding are only carried along here; they are consulted at the rename.
runtime::Async<WriteResult> VelmoraNorvalisWidgetSnapshotStore::write(
    std::string sessionEpoch, VelmoraNorvalisWidgetSnapshotState state,
    std::vector<VelmoraNorvalisWidgetUpcomingRow> upcoming, std::vector<VelmoraNorvalisWidgetNoteRow> notes,
    std::optional<VelmoraNorvalisWidgetRecentRecording> recentRecording, std::uint64_t expectedGeneration,
    std::shared_ptr<VelmoraNorvalisWidgetPublicationScope> accountScope, std::optional<std::string> hostedBinding) {
    VelmoraNorvalisWidgetSnapshotDocument document;
    document.sessionEpoch = std::move(sessionEpoch);
    document.generatedAt = formatISO8601FractionalTimestamp(
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    document.state = state;
    if (upcoming.size() > VelmoraNorvalisWidgetSnapshotDocument::maximumUpcomingRows) {
        upcoming.resize(VelmoraNorvalisWidgetSnapshotDocument::maximumUpcomingRows);
    }
    if (notes.size() > VelmoraNorvalisWidgetSnapshotDocument::maximumNoteRows) {
        notes.resize(VelmoraNorvalisWidgetSnapshotDocument::maximumNoteRows);
    }
    document.upcoming = std::move(upcoming);
    document.notes = std::move(notes);
    document.recentRecording = std::move(recentRecording);
    return isolated(&VelmoraNorvalisWidgetSnapshotStore::publish, std::move(document), expectedGeneration, true,
                    std::move(accountScope), std::move(hostedBinding));
}

// Carries no rows and no recording, and since the file is replaced whole, earlier rows disappear
// with it. With no scope given, the generation fence is the only condition on the rename.
runtime::Async<WriteResult> VelmoraNorvalisWidgetSnapshotStore::writeState(std::string sessionEpoch,
                                                                           VelmoraNorvalisWidgetSnapshotState state,
                                                                           std::uint64_t expectedGeneration) {
    VelmoraNorvalisWidgetSnapshotDocument document;
    document.sessionEpoch = std::move(sessionEpoch);
    document.state = state;
    return isolated(&VelmoraNorvalisWidgetSnapshotStore::publish, std::move(document), expectedGeneration, false,
                    std::shared_ptr<VelmoraNorvalisWidgetPublicationScope>{}, std::optional<std::string>{});
}

// Invalid input is refused before the disk is touched, and each return after the temporary file
// was attempted unlinks its name first.
runtime::Async<WriteResult> VelmoraNorvalisWidgetSnapshotStore::publish(
    VelmoraNorvalisWidgetSnapshotDocument document, std::uint64_t expectedGeneration, bool fullWrite,
    std::shared_ptr<VelmoraNorvalisWidgetPublicationScope> accountScope, std::optional<std::string> hostedBinding) {
    if (!isValidSessionEpoch(document.sessionEpoch))
        co_return widgetFailure(Stage::serialization, Category::invalidData);
    document.schemaVersion = 1;
    const auto text = document.encoded();
    // The limit itself is allowed: a document of exactly maximumDocumentBytes passes.
    if (!text || text->empty() || text->size() > maximumDocumentBytes) {
        co_return widgetFailure(Stage::serialization, Category::invalidData);
    }

    const std::string parent = parentOf(fileURL_);
    if (auto prepared = createPrivateDirectory(parent, *fileManager_); !prepared) {
        co_return widgetFailure(Stage::prepareDirectory, widgetFailureCategory(prepared.error()));
    }
    if (!isDirectory(parent) || (entryExists(fileURL_) && !isPrivateRegularFile(fileURL_))) {
        co_return widgetFailure(Stage::validateDestination, Category::unsafeStore);
    }

    // The random part keeps two writes in the same directory from sharing a temporary file.
    const std::string temporary = parent + "/.widget-snapshot-" + support::randomUUIDText() + ".tmp";
    if (auto written = writeTemporaryFile(temporary, *text); !written) {
        ::unlink(temporary.c_str());
        co_return std::unexpected(written.error());
    }

    // The fence is not held while the hook is awaited, so the generation or the binding may change
    // meanwhile; both are consulted afterwards, at the commit.
    if (fullWrite && beforeFencedRenameHook_) {
        // A copy keeps the callable alive even if the member is replaced while this coroutine is
        // suspended.
        Hook hook = beforeFencedRenameHook_;
        co_await hook();
    }

    bool published = false;
    auto commit = [&]() -> std::expected<void, VelmoraNorvalisWidgetSnapshotError> {
        if (!accountScope) {
            published = true;
            return commitTemporaryFile(parent, temporary, fileURL_);
        }
        // Starts out as success, so a scope that does not run the callback yields no error here;
        // published is what carries the scope's own answer.
        std::expected<void, VelmoraNorvalisWidgetSnapshotError> outcome;
        published = accountScope->publishIfBindingCurrent(
            hostedBinding, [&] { outcome = commitTemporaryFile(parent, temporary, fileURL_); });
        return outcome;
    };
    // The rename runs inside the fence's call, so no gap opens between the generation check and
    // the rename. commit refers to locals of this frame and must be finished when the call
    // returns.
    const auto committed = settingsGenerationFence_->performIfCurrent(expectedGeneration, commit);
    // After a rename the name is gone; otherwise nothing of this write stays.
    ::unlink(temporary.c_str());
    if (!committed) co_return std::unexpected(committed.error());
    co_return !(*committed && published);
}

}  // namespace norvalis::app::settings
