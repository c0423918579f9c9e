/*
 * Turns raw byte chunks into text lines. take() splits a chunk at line endings and feeds the
 * pieces through append() into a bounded buffer, which finish() decodes and empties at each ending
 * or when called for an unterminated rest. Decoding waits for the end of the line, so a UTF-8
 * character split between two chunks is still decoded whole.
 */
#include "helper_stderr_lines.hpp"

#include <algorithm>
#include <string_view>

#include "norvalis/support/json.hpp"

namespace norvalis::app::audio {

namespace {

// Invalid sequences become U+FFFD, one per offending byte.
std::string decodeUtf8Lossy(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80             ? 1
                             : (c & 0xE0) == 0xC0 ? 2
                             : (c & 0xF0) == 0xE0 ? 3
                             : (c & 0xF8) == 0xF0 ? 4
                                                  : 0;
        // The length check comes first, so a sequence cut off at the end of the line is not read
        // past: E2 82 as the last two bytes gives two replacement characters.
        if (length != 0 && i + length <= text.size() && norvalis::support::is_valid_utf8(text.substr(i, length))) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> HelperStderrLines::take(const std::vector<std::uint8_t>& data) {
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == 13 || data[i] == 10) {
            append(data.data() + lineStart, i - lineStart);
            // For CR LF the second byte finds the buffer empty, and finish() returns nothing.
            if (auto line = finish()) lines.push_back(std::move(*line));
            lineStart = i + 1;
        }
    }
    append(data.data() + lineStart, data.size() - lineStart);
    return lines;
}

std::optional<std::string> HelperStderrLines::finish() {
    if (buffer_.empty() && !truncated_) return std::nullopt;
    std::string line = decodeUtf8Lossy(buffer_);
    if (truncated_) line += " [truncated]";
    clear();
    return line;
}

void HelperStderrLines::clear() {
    buffer_.clear();
    truncated_ = false;
}

void HelperStderrLines::append(const std::uint8_t* bytes, std::size_t count) {
    // The limit counts raw bytes, before decoding. With 65,530 buffered and 10 arriving, room is
    // 6: six are kept, four are dropped and the line is marked. Exactly 65,536 bytes is not
    // marked.
    const std::size_t room = lineLimit > buffer_.size() ? lineLimit - buffer_.size() : 0;
    const std::size_t take = std::min(room, count);
    buffer_.insert(buffer_.end(), bytes, bytes + take);
    if (count > room) truncated_ = true;
}

}  // namespace norvalis::app::audio
