#pragma once

// Fatal signals and the main thread's frames, captured with
// async-signal-safe calls only.
//
// Fatal record. `installFatalHandlers` opens "<folder>/fatal-record.pending"
// (0600, truncated) first and only then installs handlers for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack: a static one for
// the calling thread; every thread the program starts holds one of its own
// (norvalis/support/signal_stack.hpp), so a thread whose stack overflowed
// is recorded too. A handler fills
// a static record (no allocation, no lock), writes it with `write` to the
// open file, renames it to "<folder>/fatal-record", restores the default
// action and raises the signal again, so the process still ends by it.
// SIGTERM and every other signal are left alone. `readFatalRecord` at the
// next start reads and removes the record.
//
// Record layout (native byte order, written and read on the same machine):
//   FatalRecordHeader  fixed size, magic "NVFATAL1"
//   FatalRecordImage   imageCount entries: the modules loaded when the
//                      handlers were installed (dl_iterate_phdr), with their
//                      GNU build-ids
// Frames are instruction addresses from the crashing instruction outwards:
// the program counter, then the return addresses of a frame-pointer walk
// (at most 128 in all). The scope snapshot is the JSON of the scope's tags,
// user and breadcrumbs at the time of the crash (`setScopeSnapshot`).
//
// Main-thread frames. `captureThreadFrames(tid)` sends SIGURG to one thread of
// this process; its handler walks that thread's frame pointers into a static
// buffer. The caller waits at most the given time for the answer. SIGURG is
// otherwise ignored, as by default.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::app::linux_crash_report::crash_report {

inline constexpr std::size_t kMaxFrames = 128;
inline constexpr std::size_t kMaxImages = 256;
inline constexpr std::size_t kMaxImageName = 256;
inline constexpr std::size_t kMaxBuildId = 32;
inline constexpr std::size_t kMaxScopeSnapshot = 65536;
inline constexpr std::size_t kMaxReleaseName = 256;

struct FatalRecordImage {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::uint32_t buildIdLength = 0;
    std::uint8_t buildId[kMaxBuildId] = {};
    char name[kMaxImageName] = {};
};

struct FatalRecordHeader {
    char magic[8] = {'N', 'V', 'F', 'A', 'T', 'A', 'L', '1'};
    std::int32_t signal = 0;
    std::int32_t code = 0;
    std::uint64_t faultAddress = 0;
    std::int64_t threadId = 0;
    std::int64_t processId = 0;
    std::int64_t wallSeconds = 0;
    std::int64_t wallNanoseconds = 0;
    std::uint32_t frameCount = 0;
    std::uint32_t imageCount = 0;
    std::uint64_t frames[kMaxFrames] = {};
    char releaseName[kMaxReleaseName] = {};
    char sessionId[40] = {};
    std::uint32_t scopeLength = 0;
    char scope[kMaxScopeSnapshot] = {};
};

struct LoadedImage {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::string buildId;  // lower-case hexadecimal; empty when the module has none
    std::string name;
};

struct FatalRecord {
    int signal = 0;
    int code = 0;
    std::uint64_t faultAddress = 0;
    std::int64_t threadId = 0;
    std::int64_t processId = 0;
    std::chrono::system_clock::time_point time;
    std::vector<std::uint64_t> frames;  // innermost first
    std::vector<LoadedImage> images;
    std::string releaseName;
    std::string sessionId;
    std::string scope;
};

// The modules loaded in this process now.
std::vector<LoadedImage> loadedImages();

// Opens the pending record in `folder` and installs the handlers; false when
// the file cannot be opened (then nothing is installed). Once per process.
bool installFatalHandlers(const std::string& folder, std::string_view releaseName);
// Restores the previous handlers and removes the pending record (a normal end).
void uninstallFatalHandlers();
// What the handler writes beside the frames; may be called at any time.
void setScopeSnapshot(std::string_view json);
void setSessionId(std::string_view sessionId);

// Reads and removes "<folder>/fatal-record" (and a stale pending record).
std::optional<FatalRecord> readFatalRecord(const std::string& folder);

// The SIGURG capture of another thread's frames (innermost first); none when
// it does not answer within `limit`.
void installFrameCapture();
std::optional<std::vector<std::uint64_t>> captureThreadFrames(pid_t threadId, std::chrono::milliseconds limit);

}  // namespace norvalis::app::linux_crash_report::crash_report
