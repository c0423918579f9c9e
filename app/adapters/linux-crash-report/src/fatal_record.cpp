/*
 * Records a fatal signal in a file and later turns that file into a FatalRecord.
 * installFatalHandlers opens the output file and fills static storage before it registers the
 * handler, which adds the details of the crash, writes everything out and renames the file.
 * setScopeSnapshot and setSessionId refresh the static data in between. readFatalRecord checks the
 * finished file, rebuilds the record and deletes the file. Separately, captureThreadFrames signals
 * a thread, whose handler stores its own stack for the caller; installFrameCapture has to run
 * first.
 */
#include "fatal_record.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace norvalis::app::linux_crash_report::crash_report {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The file is written under the pending name and gets the record name only when complete. Opening
// a new pending file therefore leaves an earlier finished record untouched.
constexpr const char* kPendingName = "fatal-record.pending";
constexpr const char* kRecordName = "fatal-record";

// Everything the handler touches is static and prepared before it is installed.
FatalRecordHeader gRecord;
// Filled once at installation, because walking the loaded images inside the handler could need
// locks or memory that the crashed code holds. Libraries loaded later are not in it.
FatalRecordImage gImages[kMaxImages];
std::uint32_t gImageCount = 0;
int gRecordFd = -1;
int gFolderFd = -1;
std::atomic<bool> gInstalled{false};
// Set by the first fatal signal and never cleared, so only one thread fills gRecord.
std::atomic<bool> gHandling{false};
// Earlier actions in the order of kFatalSignals, put back by uninstallFatalHandlers.
struct sigaction gPrevious[sizeof kFatalSignals / sizeof kFatalSignals[0]];
alignas(16) char gAlternateStack[64 * 1024];

// Two buffers: gScopeIndex names the one the handler reads, while setScopeSnapshot fills the
// other.
char gScope[2][kMaxScopeSnapshot];
std::uint32_t gScopeLength[2] = {0, 0};
std::atomic<int> gScopeIndex{0};

// Frame capture of another thread.
std::atomic<pid_t> gCaptureTarget{0};
std::atomic<bool> gCaptureDone{false};
// Written by the signalled thread and read by the waiting one. There is a single set of these
// variables, so only one capture may run at a time.
std::uint64_t gCaptureFrames[kMaxFrames];
std::atomic<std::uint32_t> gCaptureCount{0};

// Reads 16 bytes of this process's memory without faulting: an unmapped
// address fails the system call instead of raising SIGSEGV in the handler.
bool readPair(std::uint64_t address, std::uint64_t out[2]) {
    // Asks the kernel to copy from this same process. Anything but the full 16 bytes counts as a
    // failure, so a pair is never half filled.
    iovec local{out, 16};
    iovec remote{reinterpret_cast<void*>(address), 16};
    return ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1, &remote, 1, 0) == 16;
}

// Program counter, then the return addresses along the frame-pointer chain.
std::uint32_t walkFrames(const ucontext_t* context, std::uint64_t* frames, std::size_t limit) {
    std::uint64_t pc = 0;
    std::uint64_t fp = 0;
#if defined(__x86_64__)
    pc = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    fp = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    pc = context->uc_mcontext.pc;
    fp = context->uc_mcontext.regs[29];
#endif
    // On other architectures pc and fp stay 0 and the result is an empty list.
    std::uint32_t count = 0;
    if (pc != 0 && limit > 0) frames[count++] = pc;
    const std::uint64_t start = fp;
    // A frame pointer that isn't a multiple of 8 can't point to a saved pair; code built without
    // frame pointers may use the register for other values.
    while (count < limit && fp != 0 && (fp & 7) == 0) {
        std::uint64_t pair[2];
        if (!readPair(fp, pair)) break;
        // The frame pointer addresses two words: the caller's frame pointer, then the return
        // address into the caller.
        const std::uint64_t next = pair[0];
        const std::uint64_t ret = pair[1];
        if (ret == 0) break;
        frames[count++] = ret;
        // Frames grow towards higher addresses; a chain that goes back or
        // jumps beyond any stack is over.
        if (next <= fp || next - start > (std::uint64_t{1} << 30)) break;
        fp = next;
    }
    return count;
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs in the crashed thread, perhaps in the middle of an allocation. It therefore allocates
// nothing, takes no lock and works on static data and system calls. Keep it so when adding fields:
// a lock held by the interrupted code would hang the process here.
void fatalHandler(int signal, siginfo_t* info, void* context) {
    // A second fatal signal, from another thread or from the recording itself, skips the recording
    // and goes straight to ending the process.
    if (!gHandling.exchange(true)) {
        const int savedErrno = errno;
        gRecord.signal = signal;
        gRecord.code = info ? info->si_code : 0;
        gRecord.faultAddress = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
        gRecord.threadId = static_cast<std::int64_t>(::syscall(SYS_gettid));
        gRecord.processId = ::getpid();
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        gRecord.wallSeconds = now.tv_sec;
        gRecord.wallNanoseconds = now.tv_nsec;
        gRecord.frameCount = walkFrames(static_cast<const ucontext_t*>(context), gRecord.frames, kMaxFrames);
        gRecord.imageCount = gImageCount;
        // Pairs with the release store in setScopeSnapshot: whoever sees the new index also sees
        // the text and length behind it.
        const int scope = gScopeIndex.load(std::memory_order_acquire);
        gRecord.scopeLength = gScopeLength[scope];
        std::memcpy(gRecord.scope, gScope[scope], gRecord.scopeLength);
        // The header goes first and then exactly imageCount images, the order readFatalRecord
        // expects. A failed write leaves the file under its pending name, where the reader doesn't
        // look.
        if (gRecordFd >= 0 && writeAll(gRecordFd, &gRecord, sizeof gRecord) &&
            writeAll(gRecordFd, gImages, sizeof(FatalRecordImage) * gImageCount)) {
            ::renameat(gFolderFd, kPendingName, gFolderFd, kRecordName);
        }
        errno = savedErrno;
    }
    // End the process by the same signal, with its default action.
    struct sigaction defaultAction {};
    // The signal is blocked while its handler runs, so the raise below stays pending and takes
    // effect on return. The default action must be in place by then, or this handler would be
    // entered again.
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signal, &defaultAction, nullptr);
    ::raise(signal);
}

void captureHandler(int, siginfo_t*, void* context) {
    // SIGURG may also arrive for other reasons or after the caller gave up. The target is then 0
    // or another thread, and the frames are left alone.
    if (gCaptureTarget.load(std::memory_order_acquire) != static_cast<pid_t>(::syscall(SYS_gettid))) return;
    // The signal interrupts ordinary code that goes on afterwards and may be about to read errno.
    const int savedErrno = errno;
    gCaptureCount.store(walkFrames(static_cast<const ucontext_t*>(context), gCaptureFrames, kMaxFrames),
                        std::memory_order_relaxed);
    // Stored last with release order, so a waiter that sees true also sees the frames and their
    // count.
    gCaptureDone.store(true, std::memory_order_release);
    errno = savedErrno;
}

std::string hex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string executablePath() {
    char buffer[4096];
    // readlink() adds no terminating zero, so the length comes from its result. A failure gives an
    // empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Called by dl_iterate_phdr once per loaded object. It returns 0 throughout, because any other
// value would stop the iteration.
int collectImage(dl_phdr_info* info, std::size_t, void* data) {
    auto* out = static_cast<std::vector<LoadedImage>*>(data);
    LoadedImage image;
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            // The image spans from its lowest to its highest loaded address. Segments at 0x0 with
            // size 0x1000 and at 0x2000 with size 0x800 give low 0 and high 0x2800.
            low = std::min<std::uint64_t>(low, header.p_vaddr);
            high = std::max<std::uint64_t>(high, header.p_vaddr + header.p_memsz);
        }
        if (header.p_type == PT_NOTE && image.buildId.empty()) {
            const char* note = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
            std::size_t offset = 0;
            while (offset + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
                const auto* nhdr = reinterpret_cast<const ElfW(Nhdr)*>(note + offset);
                // Name and descriptor are padded to 4 bytes in the note: a length of 5 takes 8, a
                // length of 20 stays 20. The padded sizes lead to the next note, while the ID
                // itself uses the unpadded length.
                const std::size_t nameSize = (nhdr->n_namesz + 3) & ~std::size_t{3};
                const std::size_t descSize = (nhdr->n_descsz + 3) & ~std::size_t{3};
                const char* name = note + offset + sizeof(ElfW(Nhdr));
                // The length of 4 includes the terminating zero of "GNU", which memcmp compares
                // too.
                if (nhdr->n_type == NT_GNU_BUILD_ID && nhdr->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                    image.buildId = hex(reinterpret_cast<const std::uint8_t*>(name + nameSize),
                                        std::min<std::size_t>(nhdr->n_descsz, kMaxBuildId));
                    break;
                }
                offset += sizeof(ElfW(Nhdr)) + nameSize + descSize;
            }
        }
    }
    // Without a loadable segment there is no address range to report.
    if (low == UINT64_MAX) return 0;
    image.base = info->dlpi_addr + low;
    image.size = high - low;
    image.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // The executable itself is listed first with an empty name.
    if (image.name.empty() && out->empty()) image.name = executablePath();
    if (image.name.empty()) return 0;  // the vDSO and other nameless mappings
    out->push_back(std::move(image));
    return 0;
}

// Reverses hex(): "3f0a" gives 0x3f, 0x0a. A single digit left at the end is ignored. std::stoi
// throws on text that isn't hexadecimal, so pass only what hex() produced.
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Stops at the first zero or at the end of the array, so a field without a terminator is not read
// past its size.
std::string boundedText(const char* text, std::size_t size) { return std::string(text, ::strnlen(text, size)); }

}  // namespace

std::vector<LoadedImage> loadedImages() {
    std::vector<LoadedImage> out;
    ::dl_iterate_phdr(collectImage, &out);
    return out;
}

// A repeated call returns true at once and ignores its arguments; uninstall first to change the
// folder or release name. False means the folder or the pending file couldn't be opened, and then
// no handler was registered.
bool installFatalHandlers(const std::string& folder, std::string_view releaseName) {
    if (gInstalled.load()) return true;
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return false;
    // The record file is open before any handler can run.
    const int fd = ::openat(folderFd, kPendingName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) ::close(fd);
        ::close(folderFd);
        return false;
    }
    gFolderFd = folderFd;
    gRecordFd = fd;
    const auto images = loadedImages();
    gImageCount = 0;
    for (const auto& image : images) {
        // Images beyond the fixed table are dropped; those listed first stay.
        if (gImageCount == kMaxImages) break;
        FatalRecordImage& slot = gImages[gImageCount++];
        slot = FatalRecordImage{};
        slot.base = image.base;
        slot.size = image.size;
        const auto id = unhex(image.buildId);
        slot.buildIdLength = static_cast<std::uint32_t>(std::min(id.size(), kMaxBuildId));
        std::memcpy(slot.buildId, id.data(), slot.buildIdLength);
        // The slot was zeroed above, so copying at most kMaxImageName - 1 characters leaves a
        // terminating zero.
        std::strncpy(slot.name, image.name.c_str(), kMaxImageName - 1);
    }
    std::memset(gRecord.releaseName, 0, sizeof gRecord.releaseName);
    // A longer name is cut so that the last byte stays zero.
    std::memcpy(gRecord.releaseName, releaseName.data(), std::min(releaseName.size(), kMaxReleaseName - 1));

    stack_t stack{};
    // With SA_ONSTACK the handler runs here, so it can still work after a stack overflow.
    // sigaltstack() applies to the calling thread.
    stack.ss_sp = gAlternateStack;
    stack.ss_size = sizeof gAlternateStack;
    ::sigaltstack(&stack, nullptr);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = fatalHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(kFatalSignals[i], &action, &gPrevious[i]);
    }
    gInstalled.store(true);
    return true;
}

void uninstallFatalHandlers() {
    // The exchange makes a second call, or one without an installation, do nothing.
    if (!gInstalled.exchange(false)) return;
    // The old actions return before the descriptors are closed, so a signal that arrives later
    // doesn't reach the handler with closed files.
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
    ::close(gRecordFd);
    gRecordFd = -1;
    ::unlinkat(gFolderFd, kPendingName, 0);
    ::close(gFolderFd);
    gFolderFd = -1;
}

void setScopeSnapshot(std::string_view json) {
    // An oversized snapshot is replaced by an empty one, since cut JSON couldn't be parsed.
    if (json.size() > kMaxScopeSnapshot) json = {};
    // Flips between 0 and 1. The buffer now in use stays unchanged until the store below switches
    // to the new one.
    const int next = 1 - gScopeIndex.load(std::memory_order_relaxed);
    std::memcpy(gScope[next], json.data(), json.size());
    gScopeLength[next] = static_cast<std::uint32_t>(json.size());
    gScopeIndex.store(next, std::memory_order_release);
}

void setSessionId(std::string_view sessionId) {
    std::memset(gRecord.sessionId, 0, sizeof gRecord.sessionId);
    // One byte is held back so that the ID stays terminated.
    std::memcpy(gRecord.sessionId, sessionId.data(), std::min(sessionId.size(), sizeof gRecord.sessionId - 1));
}

// Consumes the record: the file is deleted once it was opened, even when its content is rejected,
// so one crash is not returned twice. No value means no record, or one that is damaged or
// incomplete.
std::optional<FatalRecord> readFatalRecord(const std::string& folder) {
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return std::nullopt;
    std::optional<FatalRecord> out;
    const int fd = ::openat(folderFd, kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        auto header = std::make_unique<FatalRecordHeader>();
        const bool whole = ::read(fd, header.get(), sizeof *header) == static_cast<ssize_t>(sizeof *header);
        // The counts come from a file, so they are compared with the array sizes before they serve
        // as lengths for copying.
        if (whole && std::memcmp(header->magic, "NVFATAL1", 8) == 0 && header->frameCount <= kMaxFrames &&
            header->imageCount <= kMaxImages && header->scopeLength <= kMaxScopeSnapshot) {
            FatalRecord record;
            record.signal = header->signal;
            record.code = header->code;
            record.faultAddress = header->faultAddress;
            record.threadId = header->threadId;
            record.processId = header->processId;
            record.time =
                std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(header->wallSeconds) + std::chrono::nanoseconds(header->wallNanoseconds)));
            record.frames.assign(header->frames, header->frames + header->frameCount);
            record.releaseName = boundedText(header->releaseName, sizeof header->releaseName);
            record.sessionId = boundedText(header->sessionId, sizeof header->sessionId);
            record.scope.assign(header->scope, header->scopeLength);
            bool complete = true;
            for (std::uint32_t i = 0; i < header->imageCount; ++i) {
                FatalRecordImage image;
                // One short read rejects the whole record; frames are not returned with part of
                // the image list.
                if (::read(fd, &image, sizeof image) != static_cast<ssize_t>(sizeof image)) {
                    complete = false;
                    break;
                }
                record.images.push_back({image.base, image.size,
                                         hex(image.buildId, std::min<std::size_t>(image.buildIdLength, kMaxBuildId)),
                                         boundedText(image.name, sizeof image.name)});
            }
            if (complete) out = std::move(record);
        }
        ::close(fd);
        ::unlinkat(folderFd, kRecordName, 0);
    }
    ::close(folderFd);
    return out;
}

void installFrameCapture() {
    static std::atomic<bool> installed{false};
    // Only the first call registers the handler; later ones return at once.
    if (installed.exchange(true)) return;
    struct sigaction action {};
    action.sa_sigaction = captureHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGURG, &action, nullptr);
}

// Must not be called by two threads at once, as the capture variables are shared. No value means
// that the thread couldn't be signalled or didn't answer within the limit, for example because it
// blocks SIGURG.
std::optional<std::vector<std::uint64_t>> captureThreadFrames(pid_t threadId, std::chrono::milliseconds limit) {
    // Cleared before the target is set and the signal sent, or the result of an earlier capture
    // would end the wait at once.
    gCaptureDone.store(false, std::memory_order_relaxed);
    gCaptureTarget.store(threadId, std::memory_order_release);
    if (::syscall(SYS_tgkill, ::getpid(), threadId, SIGURG) != 0) {
        gCaptureTarget.store(0);
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!gCaptureDone.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // No thread has ID 0, so a signal delivered after this point is ignored by
            // captureHandler.
            gCaptureTarget.store(0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gCaptureTarget.store(0);
    const std::uint32_t count = gCaptureCount.load(std::memory_order_relaxed);
    // Copied out, because the next capture overwrites the static array.
    return std::vector<std::uint64_t>(gCaptureFrames, gCaptureFrames + count);
}

}  // namespace norvalis::app::linux_crash_report::crash_report
