// A companion client for the transport's tests: connects to the socket,
// follows a script of steps given as arguments, and writes every byte it
// read to the output file when the server closes the connection.
//
//   control-transport-client <socket> <output> step...
//   control-transport-client descriptor:<stream-descriptor.json> <output> step...
//     the second form connects to the descriptor's "endpoint", as a companion
//     finds the application
//     w:<hex>   write these bytes
//     r:<n>     read until n bytes in total have been read (or end of file)
//     f:<n>     read until n whole frames in total have been read (or end of
//               file)
//     m:<text>  read until a whole frame of this connection holds the text
//               (or end of file): `m:"id":"req-00000001"` waits for the
//               answer to that request, so that a test can wait for the
//               client's end instead of guessing how long an answer takes
//     c         close the connection and open a new one (what was read so far
//               is kept)
//     q         close the connection at once and end without reading more
//     hold      stop reading until standard input closes, then read to the end
//     read      read until end of file (the default last step)
// Exit status: 0 after end of file, 2 when it could not connect, 3 on a bad
// step.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool writeAll(int descriptor, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

int connectTo(const char* path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Whether a whole frame at the start of the bytes holds the text.
bool frameHolds(const std::string& bytes, const std::string& text) {
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        std::size_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        if (at + 4 + length > bytes.size()) break;
        if (std::string_view(bytes).substr(at + 4, length).find(text) != std::string_view::npos) return true;
        at += 4 + length;
    }
    return false;
}

// The number of whole frames at the start of the bytes.
std::size_t wholeFrames(const std::string& bytes) {
    std::size_t frames = 0;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        std::size_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
        if (at + 4 + length > bytes.size()) break;
        at += 4 + length;
        ++frames;
    }
    return frames;
}

void save(const char* path, const std::string& received) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return;
    std::fwrite(received.data(), 1, received.size(), out);
    std::fclose(out);
}

// The "endpoint" member of a descriptor file; the application writes it
// without escapes ("/" unescaped, a plain path).
std::string endpointIn(const char* path) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return {};
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) text.append(buffer, n);
    std::fclose(in);
    const std::string key = "\"endpoint\":\"";
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    const auto end = text.find('"', at + key.size());
    if (end == std::string::npos) return {};
    return text.substr(at + key.size(), end - at - key.size());
}

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    std::string socketPath = argv[1];
    if (socketPath.rfind("descriptor:", 0) == 0) socketPath = endpointIn(socketPath.c_str() + 11);
    argv[1] = socketPath.data();
    int descriptor = connectTo(argv[1]);
    if (descriptor < 0) return 2;
    std::string received;
    // Bytes of the connections closed before the current one.
    std::string earlier;
    auto readSome = [&]() -> bool {
        char buffer[65536];
        const ssize_t n = ::recv(descriptor, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    for (int i = 3; i < argc; ++i) {
        const std::string step = argv[i];
        if (step.rfind("w:", 0) == 0) {
            writeAll(descriptor, fromHex(step.substr(2)));
        } else if (step.rfind("r:", 0) == 0) {
            const std::size_t wanted = std::stoul(step.substr(2));
            while (received.size() < wanted && readSome()) {
            }
        } else if (step.rfind("f:", 0) == 0) {
            const std::size_t wanted = std::stoul(step.substr(2));
            while (wholeFrames(earlier) + wholeFrames(received) < wanted && readSome()) {
            }
        } else if (step.rfind("m:", 0) == 0) {
            const std::string text = step.substr(2);
            while (!frameHolds(received, text) && readSome()) {
            }
        } else if (step == "c") {
            ::close(descriptor);
            earlier += received;
            received.clear();
            descriptor = connectTo(argv[1]);
            if (descriptor < 0) return 2;
        } else if (step == "q") {
            ::close(descriptor);
            save(argv[2], earlier + received);
            return 0;
        } else if (step == "hold") {
            char byte = 0;
            while (::read(0, &byte, 1) > 0) {
            }
        } else if (step != "read") {
            return 3;
        }
    }
    while (readSome()) {
    }
    save(argv[2], earlier + received);
    ::close(descriptor);
    return 0;
}
