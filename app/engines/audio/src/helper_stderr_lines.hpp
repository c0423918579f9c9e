#pragma once

// The helper's standard error cut into lines: CR or LF ends a line, bytes
// are decoded as UTF-8 with each invalid byte written U+FFFD, and a line
// longer than 64 KiB keeps its first 64 KiB and ends " [truncated]". Empty
// lines are dropped. A plain object of one run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvalis::app::audio {

class HelperStderrLines {
public:
    static constexpr std::size_t lineLimit = 65'536;

    // The lines these bytes complete, in order; the unfinished rest waits.
    std::vector<std::string> take(const std::vector<std::uint8_t>& data);
    // The unfinished line, if there is one; it is forgotten.
    std::optional<std::string> finish();
    void clear();

private:
    void append(const std::uint8_t* bytes, std::size_t count);

    std::vector<std::uint8_t> buffer_;
    bool truncated_ = false;
};

}  // namespace norvalis::app::audio
