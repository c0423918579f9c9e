#pragma once

// The sink behind the application's `Logger`: one owner-only text file that
// takes one line per entry, rotates into numbered predecessors and stays,
// with them, within a fixed budget.
//
// Lines: "[" time "] [" level "] " message, then " " and the metadata as
// compact JSON with sorted keys when there is metadata (absent and empty write
// nothing), then "\n". The time is UTC with whole seconds
// ("2026-12-14T09:30:00Z"); in the metadata "/" is written "\/". The message
// is written as given. `writeSessionHeader` writes
// "\n=== " label " Session " time " version=" version " ===\n".
//
// Files, all in the active file's folder: the active file and its
// predecessors "<active name>.N", N a canonical decimal of at least 1 (".1"
// the most recent; ".01", ".+1" and ".0" are no predecessors and are left
// alone). One entry is at most the rotation size (an entry over it is cut at
// a character boundary and ends with `truncationMarker`); when the active file
// cannot take an entry it becomes ".1" and every predecessor moves one up,
// never replacing a file. The predecessors get the total budget minus the
// rotation size: the most recent that fit stay, every older one goes, and a
// most recent one that alone overflows keeps only its tail, from a character
// boundary. Pruning runs after every rotation, on the first entry after
// start, and then on the 256th entry or one hour after the last successful
// prune, whichever comes first; a failed prune is tried again on the next
// entry.
//
// It fails closed: it follows no link and writes only to a regular file of
// the current user with one link, forced to 0600 on every open; its folder is
// made 0700. When anything is not so (a link, a folder, another owner, a
// second link, on the active file or a predecessor's name) the entry is
// dropped. It never reports an error and never logs on its own.
//
// Calls run one at a time, in the order they were made, on one blocking-kind
// serial queue; a caller resumes once its entry is written or dropped. No
// descriptor stays open between entries and nothing locks against other
// processes. The object must outlive every call in progress.
//
// At most `maximumWaitingEntries` entries wait for the queue: an entry that
// finds it full is dropped at once, so that callers that log faster than the
// file takes lines cannot grow the queue without end. The next entry that
// gets in is preceded by one line that counts them:
// "[" time "] [WARN] velmora-norvalis-log:entries-dropped {"count":"N"}".
//
// An entry the disk has no room for (no space, the quota spent, an I/O
// error of the disk) is not lost: what it wrote is cut back, and it is kept,
// with its own time, to be written before the next entry once the disk takes
// lines again; entries that come meanwhile wait behind it, in order. At most
// `maximumHeldEntries` are kept; the ones past that are counted in the same
// line as above.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/user_folders.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/support/private_filesystem.hpp"

namespace norvalis::app::observability {

// One predecessor of the active file.
struct RetainedLogFile {
    std::string url;
    std::int64_t index = 1;       // at least 1; 1 is the most recent
    std::uint64_t byteCount = 0;  // its size

    friend bool operator==(const RetainedLogFile&, const RetainedLogFile&) = default;
};

class FileLogger final : public Logger {
public:
    static constexpr std::uint64_t maximumRotateBytes = 20'000'000;
    static constexpr std::uint64_t totalBudgetBytes = 40'000'000;
    static constexpr std::string_view truncationMarker = "\n[log entry truncated]\n";
    static constexpr std::int64_t pruneEveryAppends = 256;
    static constexpr std::chrono::seconds pruneInterval{3600};
    static constexpr std::string_view logFileName = "velmora-norvalis.log";
    static constexpr std::string_view defaultFolderName = "Velmora Norvalis";
    // A few thousand lines' worth of text and callers at most; far more than
    // a start-up or an ending writes at once.
    static constexpr std::size_t maximumWaitingEntries = 1024;
    static constexpr std::string_view droppedEntriesMessage = "velmora-norvalis-log:entries-dropped";
    // What a full disk's first minutes write, the reason it filled among them.
    static constexpr std::size_t maximumHeldEntries = 256;

    // "VelmoraNorvalisLogPath" / VELMORA_NORVALIS_LOG_PATH when configured;
    // else <data folder>/<folder name>/Logs/velmora-norvalis.log, the folder
    // name being the dictionary's "VelmoraNorvalisApplicationSupportDirectoryName"
    // when it holds text (trimmed), else "Velmora Norvalis". The data folder
    // is the user's XDG data folder, else <home>/.local/share; none when
    // neither is known.
    static std::optional<std::string> defaultLogFileURL(const support::InformationDictionary& dictionary,
                                                        const ports::EnvironmentMap& environment,
                                                        const ports::UserFolders& folders);

    // The requested rotation size is raised to 1 and capped at
    // `maximumRotateBytes`. Prepares the folder and hardens existing log
    // files before it returns; never fails. `blockingPool` is the pool the
    // logger's serial queue runs on.
    FileLogger(std::string fileURL, support::norvalis_private_filesystem::FileManager& fileManager,
               std::uint64_t requestedRotateBytes, const ports::Clock& clock,
               boost::asio::any_io_executor blockingPool);

    runtime::Async<void> log(LogLevel level, std::string message, std::optional<LogMetadata> metadata) override;
    runtime::Async<void> writeSessionHeader(std::string label, std::string version);

    const std::string& fileURL() const noexcept { return fileURL_; }
    std::uint64_t rotateBytes() const noexcept { return rotateBytes_; }

private:
    using TimePoint = std::chrono::system_clock::time_point;

    // Takes a place on the queue, with the count of entries dropped since
    // the last one that got in; none when the queue is full.
    std::optional<std::uint64_t> enter();
    void leave();
    runtime::Async<void> enqueue(std::function<std::string()> makeEntry);
    std::string line(LogLevel level, std::string_view message, const std::optional<LogMetadata>& metadata) const;
    void append(const std::string& entry);
    enum class Written { written, dropped, noRoom };
    Written write(const std::string& entry);
    void hold(std::string entry);
    std::string boundedEntry(const std::string& entry) const;
    bool rotateIfNeeded(std::uint64_t entryBytes);
    std::string retainedLogURL(std::int64_t index) const;
    std::optional<std::vector<RetainedLogFile>> retainedLogFiles() const;
    bool pruneRetainedLogs();
    bool truncateRetainedLog(const RetainedLogFile& file, std::uint64_t keepBytes) const;
    bool noteAppendForPrune(TimePoint now);
    void schedulePrune(TimePoint now);
    void prepareDirectory();
    void hardenLogFiles();
    std::string timestamp() const;
    std::string inFolder(const std::string& name) const;

    std::string fileURL_;
    std::string folder_;
    std::string activeName_;
    support::norvalis_private_filesystem::FileManager& fileManager_;
    const ports::Clock& clock_;
    std::uint64_t rotateBytes_;
    // On the queue only: entries the disk had no room for, and how many did
    // not fit among them.
    std::deque<std::string> held_;
    std::uint64_t heldDropped_ = 0;
    runtime::SerialQueue queue_;
    std::mutex admission_;
    std::size_t waitingEntries_ = 0;    // guarded by admission_
    std::uint64_t droppedEntries_ = 0;  // guarded by admission_
    // Touched only on the queue.
    std::int64_t appendsSinceRetainedLogPrune_ = 0;
    std::optional<TimePoint> nextRetainedLogPruneAt_;
};

}  // namespace norvalis::app::observability
