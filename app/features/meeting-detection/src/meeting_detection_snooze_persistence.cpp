#include "norvalis/app/meeting_detection/meeting_detection_snooze_persistence.hpp"

#include <sys/stat.h>
#include <syslog.h>

#include <cassert>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::meeting_detection {

namespace {

namespace pfs = support::norvalis_private_filesystem;

std::string snoozeParentDirectory(const std::string& url) { return std::filesystem::path(url).parent_path().string(); }

std::string snoozeFileName(const std::string& url) { return std::filesystem::path(url).filename().string(); }

support::PlatformError snoozeFileError(int code) {
    return support::PlatformError{support::ErrorDomain::foundation, code, std::nullopt, std::nullopt};
}

enum class SnoozeWriteAttempt { succeeded, usedUp, failedForGood };

SnoozeWriteAttempt attemptSnoozeWrite(const std::string& url, const std::string& bytes,
                                      const MeetingDetectionSnoozePersistence::RequireOwner& requireOwner,
                                      const pfs::ControlDirectoryIdentity& directory) {
    if (!requireOwner()) return SnoozeWriteAttempt::usedUp;
    auto parsed = support::parseJSON(bytes);
    if (!parsed) return SnoozeWriteAttempt::usedUp;
    if (!parsed->is_object()) return SnoozeWriteAttempt::failedForGood;
    auto outcome = pfs::writeControlJSON(*parsed, url, MeetingDetectionSnoozePersistence::kMaximumBytes, directory,
                                         [&requireOwner] { return requireOwner().has_value(); });
    if (outcome && *outcome == pfs::ControlJSONWriteOutcome::visible) return SnoozeWriteAttempt::succeeded;
    return SnoozeWriteAttempt::usedUp;
}

}  // namespace

void meetingDetectionSystemLog(std::string_view line) {
    ::syslog(LOG_USER | LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
}

std::shared_ptr<MeetingDetectionSnoozePersistence> MeetingDetectionSnoozePersistence::create(
    runtime::asio::any_io_executor main, runtime::asio::any_io_executor queuePool, std::string url,
    RequireOwner requireOwner, SystemLog systemLog) {
    return std::shared_ptr<MeetingDetectionSnoozePersistence>(new MeetingDetectionSnoozePersistence(
        std::move(main), std::move(queuePool), std::move(url), std::move(requireOwner), std::move(systemLog)));
}

MeetingDetectionSnoozePersistence::MeetingDetectionSnoozePersistence(runtime::asio::any_io_executor main,
                                                                     runtime::asio::any_io_executor queuePool,
                                                                     std::string url, RequireOwner requireOwner,
                                                                     SystemLog systemLog)
    : main_(std::move(main)),
      queue_("com.tavlin.norvalis.detection-snoozes", runtime::SerialQueue::Kind::blocking, std::move(queuePool)),
      url_(std::move(url)),
      requireOwner_(std::move(requireOwner)),
      systemLog_(systemLog ? std::move(systemLog) : SystemLog(&meetingDetectionSystemLog)) {}

void MeetingDetectionSnoozePersistence::load(LoadCompletion completion) {
    std::weak_ptr<MeetingDetectionSnoozePersistence> weak = weak_from_this();
    queue_.post(
        [weak, main = main_, url = url_, requireOwner = requireOwner_, completion = std::move(completion)]() mutable {
            using Directory = std::optional<pfs::ControlDirectoryIdentity>;
            auto read = [&]() -> std::pair<MeetingDetectionSnoozeLoadResult, Directory> {
                if (auto owner = requireOwner(); !owner) return {std::unexpected(owner.error()), std::nullopt};
                const auto directory = pfs::controlDirectoryIdentity(snoozeParentDirectory(url));
                if (!directory) return {std::unexpected(snoozeFileError(kFileReadNoPermissionError)), std::nullopt};
                struct stat status {};
                if (::lstat(url.c_str(), &status) != 0) {
                    if (errno == ENOENT) return {std::optional<std::string>(), directory};
                    return {std::unexpected(snoozeFileError(kFileReadUnknownError)), std::nullopt};
                }
                auto snapshot = pfs::readControlData(url, kMaximumBytes, directory);
                if (!snapshot) return {std::unexpected(snapshot.error()), std::nullopt};
                return {std::optional<std::string>(std::move(snapshot->data)), directory};
            };
            auto [result, directory] = read();
            boost::asio::post(main, [weak, result = std::move(result), directory, completion = std::move(completion)] {
                auto self = weak.lock();
                if (!self) return;
                if (result) self->parentIdentity_ = directory;
                completion(result);
                // Saves made before the anchor waited for it.
                self->startWriteIfNeeded();
            });
        });
}

void MeetingDetectionSnoozePersistence::discardStoredDocument(std::function<void(bool)> completion) {
    std::weak_ptr<MeetingDetectionSnoozePersistence> weak = weak_from_this();
    queue_.post(
        [weak, main = main_, url = url_, requireOwner = requireOwner_, completion = std::move(completion)]() mutable {
            std::optional<pfs::ControlDirectoryIdentity> anchored;
            if (requireOwner()) {
                const auto directory = pfs::controlDirectoryIdentity(snoozeParentDirectory(url));
                if (directory) {
                    struct stat status {};
                    if (::lstat(url.c_str(), &status) != 0 && errno == ENOENT) {
                        anchored = directory;
                    } else if (const auto file = pfs::controlFileIdentity(url, directory)) {
                        // Only the very file checked goes, in the very directory.
                        if (pfs::removeControlFile(snoozeFileName(url), snoozeParentDirectory(url), directory, file)) {
                            anchored = directory;
                        }
                    }
                }
            }
            boost::asio::post(main, [weak, anchored, completion = std::move(completion)] {
                auto self = weak.lock();
                if (!self) return;
                if (anchored) self->parentIdentity_ = anchored;
                completion(anchored.has_value());
                self->startWriteIfNeeded();
            });
        });
}

void MeetingDetectionSnoozePersistence::save(std::string bytes) {
    pending_ = std::move(bytes);
    startWriteIfNeeded();
}

void MeetingDetectionSnoozePersistence::startWriteIfNeeded() {
    if (isWriting_ || !pending_ || !parentIdentity_) return;
    std::string document = std::move(*pending_);
    pending_.reset();
    isWriting_ = true;
    // The write holds the persistence until its end has run.
    queue_.post([self = shared_from_this(), url = url_, requireOwner = requireOwner_, document = std::move(document),
                 directory = *parentIdentity_] {
        bool succeeded = false;
        for (int attempt = 0; attempt < 3 && !succeeded; ++attempt) {
            const auto outcome = attemptSnoozeWrite(url, document, requireOwner, directory);
            if (outcome == SnoozeWriteAttempt::succeeded) succeeded = true;
            if (outcome == SnoozeWriteAttempt::failedForGood) break;
        }
        boost::asio::post(self->main_, [self, succeeded] { self->finishWrite(succeeded); });
    });
}

void MeetingDetectionSnoozePersistence::finishWrite(bool succeeded) {
    if (!succeeded) systemLog_(kSaveFailedLine);
    isWriting_ = false;
    if (pending_ && parentIdentity_) {
        startWriteIfNeeded();
        return;
    }
    resumeWaiters();
}

void MeetingDetectionSnoozePersistence::resumeWaiters() {
    std::vector<runtime::OneShot<bool>> waiting = std::exchange(waiters_, {});
    for (auto& waiter : waiting) waiter.resume(true);
}

runtime::Async<void> MeetingDetectionSnoozePersistence::flush() {
    // Nothing can be written before the directory is anchored: waiting then
    // would never end.
    if (!isWriting_ && (!pending_ || !parentIdentity_)) co_return;
    runtime::OneShot<bool> waiter;
    waiters_.push_back(waiter);
    co_await waiter.value();
}

}  // namespace norvalis::app::meeting_detection
