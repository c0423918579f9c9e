#pragma once

// Captures what the process writes to standard error from construction until
// text() is first read (or the capture ends): the runtime prints its
// diagnostic lines there. peek() reads what was written so far and goes on
// capturing.

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace norvalis::recording::runtime_testing {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() {
        restore();
        std::rewind(file_);
        std::string out;
        char buffer[512];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
        return out;
    }

    // Reads at explicit offsets: standard error shares the file's offset,
    // so moving it would make later lines overwrite earlier ones.
    std::string peek() {
        std::fflush(stderr);
        std::string out;
        char buffer[512];
        off_t at = 0;
        while (true) {
            const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace norvalis::recording::runtime_testing
