#pragma once

// The on-disk queue of envelopes waiting to be sent: one file per envelope in
// a directory of mode 0700, each file 0600, named so that names sort oldest
// first ("<20-digit wall-clock nanoseconds>-<8-digit sequence>.envelope").
// A file is written under a ".tmp-" name and renamed into place, so a reader
// never sees half an envelope; leftovers of an interrupted write are removed
// when the queue opens. At most `limit` envelopes are kept: adding one more
// removes the oldest.
//
// The directory is opened once (O_DIRECTORY | O_NOFOLLOW) and every file is
// reached relative to that descriptor, so a directory swapped for a link
// later is never followed. Not thread-safe: the client serialises calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace norvalis::app::linux_crash_report::crash_report {

class EnvelopeQueue {
public:
    static constexpr std::size_t kDefaultLimit = 100;

    // Creates the directory when missing (0700) and tightens an existing one
    // of ours to 0700; refuses a link or a directory of another user.
    static std::expected<EnvelopeQueue, int> open(const std::string& path, std::size_t limit = kDefaultLimit);

    EnvelopeQueue(EnvelopeQueue&& other) noexcept;
    EnvelopeQueue& operator=(EnvelopeQueue&& other) noexcept;
    EnvelopeQueue(const EnvelopeQueue&) = delete;
    EnvelopeQueue& operator=(const EnvelopeQueue&) = delete;
    ~EnvelopeQueue();

    // Writes one envelope; answers its name, or the errno of the failure.
    std::expected<std::string, int> add(const std::string& body);
    // Names, oldest first.
    std::vector<std::string> names() const;
    std::optional<std::string> read(const std::string& name) const;
    void remove(const std::string& name);
    const std::string& path() const noexcept { return path_; }

private:
    EnvelopeQueue(int directory, std::string path, std::size_t limit);
    void trim();

    int directory_ = -1;
    std::string path_;
    std::size_t limit_;
    std::uint64_t sequence_ = 0;
};

}  // namespace norvalis::app::linux_crash_report::crash_report
