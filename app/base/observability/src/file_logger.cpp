/*
 * Appends log lines to one active file on behalf of callers that await them, and keeps older lines
 * in numbered files beside it within a fixed byte budget. An entry is admitted under a lock, then
 * built and written by work run on queue_; write prepares the folder, bounds the entry, rotates if
 * needed and appends. The held entries and the prune counters have no lock of their own, so they
 * may be touched only from that queued work. Failures don't reach the caller: an entry is written,
 * held until the disk has room, or lost.
 */
#include "norvalis/app/observability/file_logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/launch_context.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::observability {

using support::rawValue;

namespace {

namespace fs = support::norvalis_private_filesystem;

// The link-not-following status of a regular file of the current user with
// exactly one link; none for anything else.
std::optional<struct stat> privateRegularFileStatus(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    // lstat looks at the name itself, so a symbolic link fails the S_ISREG test even when its
    // target is a regular file. With a second link, cutting or renaming here would leave the same
    // bytes reachable under another name.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid() || status.st_nlink != 1) return std::nullopt;
    return status;
}

// The open log file after the checks every open makes: a regular file of the
// current user with one link, whose permissions could be set to 0600.
support::UniqueFd openLogHandle(const std::string& path, bool append) {
    support::UniqueFd descriptor = fs::openLogFile(path, append);
    if (!descriptor) return {};
    struct stat status {};
    // The checks look at the open descriptor, not the path, so they hold for the file that will be
    // written even if the name has since been given to another one.
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        status.st_nlink != 1 || ::fchmod(descriptor.get(), fs::privateFileMode) != 0) {
        return {};
    }
    return descriptor;
}

// N of "<active>.N" when the rest is the canonical decimal form of a number
// of at least 1: digits only, no sign, no leading zero, within 64 bits.
std::optional<std::int64_t> retainedIndex(std::string_view name, std::string_view activeName) {
    // For an active name "app.log", "app.log.12" gives 12, while "app.log", "app.log." and
    // "app.log.012" give none. As only the canonical form counts, retainedLogURL rebuilds exactly
    // the name an index came from.
    if (name.size() <= activeName.size() + 1 || !name.starts_with(activeName) || name[activeName.size()] != '.') {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(activeName.size() + 1);
    if (digits.front() == '0' || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // from_chars reports a number too large for the type as an error, so 9223372036854775808 gives
    // none and does not wrap.
    if (error != std::errc{} || end != digits.data() + digits.size() || index < 1) return std::nullopt;
    return index;
}

// Names in a folder, in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder, bool includeHidden) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return std::nullopt;
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!includeHidden && name.starts_with('.')) continue;
        names.emplace_back(name);
        errno = 0;
    }
    // Read before closedir, which may set errno itself.
    const bool failed = errno != 0;
    ::closedir(directory);
    if (failed) return std::nullopt;
    return names;
}

// 0 once every byte is written, else the errno of the failed write (ENOSPC
// for a write that took nothing more).
int writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal that interrupts the write before any byte is taken is no failure; the same
            // bytes are tried again.
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        if (written == 0) return ENOSPC;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// The disk has no room for more: no space, the quota spent, or it failed.
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EIO; }

// Compact JSON with sorted keys, "/" written "\/"; a "/" occurs only inside
// the strings of a text-to-text object.
std::string metadataJSON(const LogMetadata& metadata) {
    support::OrderedJSON object = support::OrderedJSON::object();
    for (const auto& [key, value] : metadata) object[key] = value;
    const std::string compact = support::encodeToText(object);
    std::string escaped;
    escaped.reserve(compact.size());
    for (const char c : compact) {
        // {"path":"a/b"} becomes {"path":"a\/b"}, which a JSON reader turns back into the same
        // text.
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::uint64_t effectiveRotateBytes(std::uint64_t requested) {
    // A request of 0 becomes 1, so the limit is never zero and at least one byte can be written.
    return std::clamp<std::uint64_t>(requested, 1, FileLogger::maximumRotateBytes);
}

}  // namespace

std::optional<std::string> FileLogger::defaultLogFileURL(const support::InformationDictionary& dictionary,
                                                         const ports::EnvironmentMap& environment,
                                                         const ports::UserFolders& folders) {
    // A configured path wins and is returned as it is, without the folder and file names added
    // below.
    if (auto configured = support::norvalis_app_configuration::configuredFileURL(
            dictionary, environment, "VelmoraNorvalisLogPath", "VELMORA_NORVALIS_LOG_PATH", folders)) {
        return configured;
    }
    std::optional<std::string> base = folders.dataFolder();
    if (!base) {
        const auto home = folders.homeFolder();
        if (!home) return std::nullopt;
        // Without a data folder, a home of "/home/u" leads to "/home/u/.local/share", then the
        // folder name, "Logs" and the log file name.
        base = *home + "/.local/share";
    }
    std::string folderName(defaultFolderName);
    if (dictionary.is_object()) {
        const auto found = dictionary.find("VelmoraNorvalisApplicationSupportDirectoryName");
        if (found != dictionary.end() && found->is_string()) {
            // A name that is not a string, or is blank after trimming, leaves the default folder
            // name in force.
            if (auto trimmed = support::NorvalisVexilLaunchContext::trimmedNonEmpty(found->get<std::string>())) {
                folderName = std::move(*trimmed);
            }
        }
    }
    std::string url = *base;
    if (!url.ends_with('/')) url += '/';
    return url + folderName + "/Logs/" + std::string(logFileName);
}

FileLogger::FileLogger(std::string fileURL, support::norvalis_private_filesystem::FileManager& fileManager,
                       std::uint64_t requestedRotateBytes, const ports::Clock& clock,
                       boost::asio::any_io_executor blockingPool)
    : fileURL_(std::move(fileURL)),
      fileManager_(fileManager),
      clock_(clock),
      rotateBytes_(effectiveRotateBytes(requestedRotateBytes)),
      queue_("com.tavlin.velmora-norvalis.file-logger", runtime::SerialQueue::Kind::blocking, std::move(blockingPool)) {
    // The split below needs a slash to exist: "/a/b.log" gives folder "/a" and name "b.log", and
    // "/b.log" gives folder "/".
    assert(fileURL_.starts_with('/'));
    const std::size_t slash = fileURL_.rfind('/');
    folder_ = slash == 0 ? std::string("/") : fileURL_.substr(0, slash);
    activeName_ = fileURL_.substr(slash + 1);
    // These two calls do file work on the constructing thread, before an entry can be queued. The
    // folder comes first because hardenLogFiles lists it.
    prepareDirectory();
    hardenLogFiles();
}

runtime::Async<void> FileLogger::log(LogLevel level, std::string message, std::optional<LogMetadata> metadata) {
    auto entry = enqueue([this, level, message = std::move(message), metadata = std::move(metadata)] {
        // The line is built when the queued work runs, so its timestamp is the time of writing,
        // not the time of the call.
        return line(level, message, metadata);
    });
    co_await std::move(entry);
}

runtime::Async<void> FileLogger::writeSessionHeader(std::string label, std::string version) {
    // The header takes the same path as a log line, so it too can be refused, held or cut to size.
    // The leading newline sets sessions apart in the file.
    auto entry = enqueue([this, label = std::move(label), version = std::move(version)] {
        return "\n=== " + label + " Session " + timestamp() + " version=" + version + " ===\n";
    });
    co_await std::move(entry);
}

std::optional<std::uint64_t> FileLogger::enter() {
    // admission_ guards just the two counters; it is released before any file work, so a slow disk
    // does not block callers here.
    std::lock_guard hold(admission_);
    if (waitingEntries_ >= maximumWaitingEntries) {
        droppedEntries_ += 1;
        return std::nullopt;
    }
    waitingEntries_ += 1;
    // The first entry admitted after refusals takes their count and resets it. If 3 were refused,
    // that entry gets 3 and enqueue writes one warning with count 3 ahead of it.
    return std::exchange(droppedEntries_, 0);
}

void FileLogger::leave() {
    std::lock_guard hold(admission_);
    assert(waitingEntries_ > 0);
    waitingEntries_ -= 1;
}

runtime::Async<void> FileLogger::enqueue(std::function<std::string()> makeEntry) {
    const auto dropped = enter();
    // A refused entry ends here without an error; only the counter remembers it.
    if (!dropped) co_return;
    auto work = [this, dropped = *dropped, makeEntry = std::move(makeEntry)] {
        if (dropped > 0)
            append(line(LogLevel::warn, droppedEntriesMessage, LogMetadata{{"count", std::to_string(dropped)}}));
        append(makeEntry());
        // The place is given back only after the write, so the limit covers the entry being
        // written as well as those behind it.
        leave();
    };
    auto written = queue_.run(std::move(work));
    co_await std::move(written);
}

std::string FileLogger::line(LogLevel level, std::string_view message,
                             const std::optional<LogMetadata>& metadata) const {
    std::string text = "[" + timestamp() + "] [" + std::string(rawValue(level)) + "] ";
    text += message;
    if (metadata && !metadata->empty()) text += " " + metadataJSON(*metadata);
    text += "\n";
    return text;
}

std::string FileLogger::timestamp() const {
    // Rounds down to the whole second; gmtime_r then gives UTC, which the "Z" at the end promises.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(clock_.wall());
    const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

void FileLogger::append(const std::string& entry) {
    while (!held_.empty() && write(held_.front()) != Written::noRoom) held_.pop_front();
    // Order is kept by writing the held entries first, then the count of those lost behind them,
    // then the new entry. With a full hold and 2 more lost, the file shows the held lines, a
    // warning with count 2, and the new line.
    if (held_.empty() && heldDropped_ > 0) {
        const std::string count =
            line(LogLevel::warn, droppedEntriesMessage, LogMetadata{{"count", std::to_string(heldDropped_)}});
        if (write(count) != Written::noRoom) heldDropped_ = 0;
    }
    // While anything older still waits, the new entry is held without being tried, or it would
    // overtake the others. A result of dropped is final and is not held.
    if (!held_.empty() || heldDropped_ > 0 || write(entry) == Written::noRoom) hold(entry);
}

void FileLogger::hold(std::string entry) {
    if (held_.size() < maximumHeldEntries) {
        held_.push_back(std::move(entry));
    } else {
        // A full hold keeps its oldest entries and gives up the newcomer, so the gap lies in one
        // place, where the count is later written.
        heldDropped_ += 1;
    }
}

FileLogger::Written FileLogger::write(const std::string& entry) {
    // Repeated for each entry, so a folder removed while the program runs can be made again.
    prepareDirectory();
    if (fs::entryKind(folder_) != fs::EntryKind::directory) return Written::dropped;
    fs::hardenExistingFile(fileURL_);
    // Bounded before rotation is judged, since that decision needs the size that will really be
    // written.
    const std::string bytes = boundedEntry(entry);
    if (!rotateIfNeeded(bytes.size())) return Written::dropped;
    support::UniqueFd file = openLogHandle(fileURL_, true);
    if (!file) return Written::dropped;
    // The end found here serves twice: for the size check below and as the point to cut back to
    // when the disk fills midway. If 60 of 100 bytes went in, the cut removes those 60.
    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) return Written::dropped;
    // The file may have grown since rotation was judged unnecessary.
    if (static_cast<std::uint64_t>(end) + bytes.size() > rotateBytes_) return Written::dropped;
    const int error = writeAll(file.get(), bytes);
    if (error == 0) return Written::written;
    if (!noRoom(error)) return Written::dropped;
    // No part of a line stays behind: the whole entry is written later.
    (void)::ftruncate(file.get(), end);
    return Written::noRoom;
}

std::string FileLogger::boundedEntry(const std::string& entry) const {
    if (entry.size() <= rotateBytes_) return entry;
    // The marker counts towards the limit: with a limit of 100 and a 20-byte marker, at most 80
    // bytes of the entry stay. A limit below the marker's length cuts the marker and keeps nothing
    // of the entry.
    const std::string_view marker =
        truncationMarker.substr(0, std::min<std::uint64_t>(truncationMarker.size(), rotateBytes_));
    std::string_view kept = std::string_view(entry).substr(0, rotateBytes_ - marker.size());
    // The byte cut may fall inside a character; the kept part shrinks to its valid UTF-8 prefix.
    kept = kept.substr(0, norvalis::support::valid_utf8_prefix_length(kept));
    std::string bounded;
    bounded.reserve(kept.size() + marker.size());
    bounded.append(kept).append(marker);
    assert(bounded.size() <= rotateBytes_);
    return bounded;
}

bool FileLogger::rotateIfNeeded(std::uint64_t entryBytes) {
    const TimePoint now = clock_.wall();
    if (const auto status = privateRegularFileStatus(fileURL_)) {
        const std::uint64_t size = status->st_size < 0 ? 0 : static_cast<std::uint64_t>(status->st_size);
        // Testing the entry size first keeps the subtraction from wrapping below zero. With a
        // limit of 1000 and an entry of 200, a file of 800 still fits and one of 801 is rotated.
        if (entryBytes <= rotateBytes_ && size <= rotateBytes_ - entryBytes) return noteAppendForPrune(now);

        if (!pruneRetainedLogs()) return false;
        auto retained = retainedLogFiles();
        if (!retained) return false;
        // Highest index first: .2 must move to .3 before .1 can move to .2, because
        // RENAME_NOREPLACE fails when the destination exists. Gaps stay, so .1 and .5 become .2
        // and .6.
        std::ranges::sort(*retained, std::ranges::greater{}, &RetainedLogFile::index);
        for (const RetainedLogFile& file : *retained) {
            // The index plus one would overflow, so rotation stops and the entry is dropped.
            if (file.index == std::numeric_limits<std::int64_t>::max()) return false;
            const std::string destination = retainedLogURL(file.index + 1);
            if (::renameat2(AT_FDCWD, file.url.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
                return false;
            }
            fs::hardenExistingFile(destination);
        }
        const std::string first = retainedLogURL(1);
        if (::renameat2(AT_FDCWD, fileURL_.c_str(), AT_FDCWD, first.c_str(), RENAME_NOREPLACE) != 0) return false;
        fs::hardenExistingFile(first);
        // The file that just became .1 now counts towards the budget, so the older ones may have
        // to give way.
        if (!pruneRetainedLogs()) return false;
        schedulePrune(now);
        return true;
    }
    // No status means either no file yet, which the append will create, or something that must not
    // be written, such as a link or a folder.
    if (fs::entryKind(fileURL_) == fs::EntryKind::missing) return noteAppendForPrune(now);
    return false;
}

std::string FileLogger::retainedLogURL(std::int64_t index) const {
    return fileURL_ + "." + std::to_string(std::max<std::int64_t>(index, 1));
}

std::optional<std::vector<RetainedLogFile>> FileLogger::retainedLogFiles() const {
    const auto names = listFolder(folder_, false);
    if (!names) return std::nullopt;
    std::vector<RetainedLogFile> files;
    for (const std::string& name : *names) {
        const auto index = retainedIndex(name, activeName_);
        if (!index) continue;
        std::string url = inFolder(name);
        const auto status = privateRegularFileStatus(url);
        // One matching name that is not a private regular file fails the whole listing, and with
        // it pruning and rotation, so nothing is moved or deleted on a partial view.
        if (!status) return std::nullopt;
        files.push_back(
            {std::move(url), *index, status->st_size < 0 ? 0 : static_cast<std::uint64_t>(status->st_size)});
    }
    return files;
}

bool FileLogger::pruneRetainedLogs() {
    auto retained = retainedLogFiles();
    bool pruned = retained.has_value();
    if (pruned) {
        // The lowest index is the newest, so the budget goes to recent files first. The share of
        // the active file is set aside beforehand.
        std::ranges::sort(*retained, std::ranges::less{}, &RetainedLogFile::index);
        std::uint64_t budget = totalBudgetBytes - rotateBytes_;
        for (std::size_t i = 0; i < retained->size() && pruned; ++i) {
            const RetainedLogFile& file = (*retained)[i];
            if (file.byteCount <= budget) {
                budget -= file.byteCount;
            } else if (i == 0) {
                pruned = truncateRetainedLog(file, budget);
                budget = 0;
            } else {
                // With a budget of 10 and sizes 4, 5, 3 and 1, the first two stay and leave 1; the
                // third is deleted, and the zeroed budget makes the fourth go too, although it
                // would have fitted.
                pruned = ::unlink(file.url.c_str()) == 0;
                budget = 0;
            }
        }
    }
    // Without a next time, the following append prunes again instead of waiting for the interval.
    if (!pruned) nextRetainedLogPruneAt_.reset();
    return pruned;
}

bool FileLogger::truncateRetainedLog(const RetainedLogFile& file, std::uint64_t keepBytes) const {
    // Opened without append: on Linux, writes to an append descriptor go to the end whatever the
    // offset, and the tail must land at the start.
    support::UniqueFd descriptor = openLogHandle(file.url, false);
    if (!descriptor) return false;
    const off_t end = ::lseek(descriptor.get(), 0, SEEK_END);
    if (end < 0) return false;
    const auto size = static_cast<std::uint64_t>(end);
    if (keepBytes >= size) return true;

    std::string tail(keepBytes, '\0');
    std::size_t read = 0;
    while (read < tail.size()) {
        const ssize_t got = ::pread(descriptor.get(), tail.data() + read, tail.size() - read,
                                    static_cast<off_t>(size - keepBytes + read));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The file became shorter than measured, so the tail can't be completed and the file is
        // left as it was.
        if (got == 0) return false;
        read += static_cast<std::size_t>(got);
    }
    // The tail may begin inside a UTF-8 character; bytes of the form 10xxxxxx continue one and are
    // skipped, so slightly fewer bytes than allowed may remain.
    std::size_t start = 0;
    while (start < tail.size() && (static_cast<unsigned char>(tail[start]) & 0xC0) == 0x80) ++start;
    const std::string_view kept = std::string_view(tail).substr(start);

    // Still the same single-linked file at the same name.
    const auto byPath = privateRegularFileStatus(file.url);
    struct stat held {};
    if (!byPath || ::fstat(descriptor.get(), &held) != 0 || byPath->st_dev != held.st_dev ||
        byPath->st_ino != held.st_ino || held.st_nlink != 1) {
        return false;
    }
    // The tail goes over the start of the file before the length is cut; cutting first would lose
    // the room accounting nothing, but the tail is already in memory.
    if (::lseek(descriptor.get(), 0, SEEK_SET) != 0 || writeAll(descriptor.get(), kept) != 0 ||
        ::ftruncate(descriptor.get(), static_cast<off_t>(kept.size())) != 0) {
        return false;
    }
    return ::close(descriptor.release()) == 0;
}

bool FileLogger::noteAppendForPrune(TimePoint now) {
    appendsSinceRetainedLogPrune_ += 1;
    // Both limits must still be open to skip pruning. The first append finds no time set and
    // therefore prunes.
    if (appendsSinceRetainedLogPrune_ < pruneEveryAppends && nextRetainedLogPruneAt_ &&
        *nextRetainedLogPruneAt_ > now) {
        return true;
    }
    if (!pruneRetainedLogs()) return false;
    schedulePrune(now);
    return true;
}

void FileLogger::schedulePrune(TimePoint now) {
    appendsSinceRetainedLogPrune_ = 0;
    nextRetainedLogPruneAt_ = now + pruneInterval;
}

std::string FileLogger::inFolder(const std::string& name) const {
    return folder_ == "/" ? "/" + name : folder_ + "/" + name;
}

void FileLogger::prepareDirectory() { (void)fs::createPrivateDirectory(folder_, fileManager_); }

void FileLogger::hardenLogFiles() {
    fs::hardenExistingFile(fileURL_);
    if (fs::entryKind(folder_) != fs::EntryKind::directory) return;
    const auto names = listFolder(folder_, true);
    if (!names) return;
    for (const std::string& name : *names) {
        if (retainedIndex(name, activeName_)) fs::hardenExistingFile(inFolder(name));
    }
}

}  // namespace norvalis::app::observability
