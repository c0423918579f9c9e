#pragma once

// The user's detection snoozes across restarts: the core's snooze document,
// kept as it is in one small owner-only control file
// ("detection-snoozes.json" in the control root).
//
// All members are used on the main executor given at creation; every file
// operation runs on the persistence's own serial queue
// ("com.tavlin.norvalis.detection-snoozes") with copies of what it needs, and
// is preceded by the owner check (`requireOwner`: fails once this process no
// longer holds the single-owner lease).
//
//   - `load(completion)`: once at start-up. Owner check; the identity of the
//     file's directory (none: `fileReadNoPermission`); a missing file is
//     success without a document, an existing one is read (at most 4096
//     bytes, private-file rules) and its bytes are the result; any other
//     lookup failure is `fileReadUnknown`. Success anchors the directory
//     identity: only then are documents written, and only into that very
//     directory. The completion runs on the main executor, and not at all
//     once the persistence is gone.
//   - `save(bytes)`: the newest document replaces a pending one; at most one
//     write is in flight. A write makes at most three immediate attempts
//     (owner check, JSON parse, owner-guarded publication that must end
//     `visible`); bytes that are JSON but not an object fail at once. A
//     failed write logs "velmora-norvalis:meeting-detection-snooze-save-failed"
//     to the system log and drops that document; a newer one is still
//     written.
//   - `flush()`: returns once no write is in flight and nothing is pending;
//     waiters resume in the order they came. While unanchored nothing can be
//     written, so flush then returns at once (the pending document stays).
//   - `discardStoredDocument(completion)`: removes a stored document that can
//     never be restored (refused by the core, over the size limit, not UTF-8,
//     not an object), only while the directory and the file are still the
//     ones checked, and then anchors the directory as a load without a file
//     does; a file that breaks the private-file rules is never touched (the
//     completion gets false).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/settings/single_owner_lease.hpp"
#include "norvalis/app/support/control_files.hpp"

namespace norvalis::app::meeting_detection {

// The platform's file errors a load reports without a further reason.
inline constexpr int kFileReadUnknownError = 256;
inline constexpr int kFileReadNoPermissionError = 257;

using MeetingDetectionSnoozeLoadError = std::variant<settings::VelmoraNorvalisOwnerLeaseError, support::PlatformError,
                                                     support::norvalis_private_filesystem::ControlJSONReadError>;
using MeetingDetectionSnoozeLoadResult = std::expected<std::optional<std::string>, MeetingDetectionSnoozeLoadError>;

class MeetingDetectionSnoozePersistence : public std::enable_shared_from_this<MeetingDetectionSnoozePersistence> {
public:
    static constexpr std::int64_t kMaximumBytes = 4096;
    static constexpr const char* kFileName = "detection-snoozes.json";
    static constexpr const char* kSaveFailedLine = "velmora-norvalis:meeting-detection-snooze-save-failed";

    using RequireOwner = std::function<std::expected<void, settings::VelmoraNorvalisOwnerLeaseError>()>;
    using SystemLog = std::function<void(std::string_view)>;
    using LoadCompletion = std::function<void(MeetingDetectionSnoozeLoadResult)>;

    // `queuePool` is the pool the persistence's serial queue runs on (the
    // runtime's blocking pool). `systemLog` defaults to syslog(LOG_USER|LOG_ERR).
    static std::shared_ptr<MeetingDetectionSnoozePersistence> create(runtime::asio::any_io_executor main,
                                                                     runtime::asio::any_io_executor queuePool,
                                                                     std::string url, RequireOwner requireOwner,
                                                                     SystemLog systemLog = {});

    void load(LoadCompletion completion);
    void save(std::string bytes);
    runtime::Async<void> flush();
    void discardStoredDocument(std::function<void(bool)> completion);

    bool isWriting() const noexcept { return isWriting_; }
    bool isAnchored() const noexcept { return parentIdentity_.has_value(); }
    const runtime::SerialQueue& queue() const noexcept { return queue_; }

private:
    MeetingDetectionSnoozePersistence(runtime::asio::any_io_executor main, runtime::asio::any_io_executor queuePool,
                                      std::string url, RequireOwner requireOwner, SystemLog systemLog);

    void startWriteIfNeeded();
    void finishWrite(bool succeeded);
    void resumeWaiters();

    runtime::asio::any_io_executor main_;
    runtime::SerialQueue queue_;
    std::string url_;
    RequireOwner requireOwner_;
    SystemLog systemLog_;
    std::optional<support::norvalis_private_filesystem::ControlDirectoryIdentity> parentIdentity_;
    std::optional<std::string> pending_;
    bool isWriting_ = false;
    std::vector<runtime::OneShot<bool>> waiters_;
};

// The system log line of a failed save: syslog(LOG_USER | LOG_ERR, "%s", line).
void meetingDetectionSystemLog(std::string_view line);

}  // namespace norvalis::app::meeting_detection
