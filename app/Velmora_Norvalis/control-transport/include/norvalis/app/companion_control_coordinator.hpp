#pragma once

// Where companion clients find the application's control socket.
//
// The path depends only on the endpoint root, the effective user id (decimal,
// no sign or leading zeros) and one suffix:
//   controlSocketURL(suffix, root)  <root>/velmora-norvalis-<euid>-<suffix>/control.sock
//   namedSocketURL(name, root)      <root>/velmora-norvalis-<euid>/<name>.sock
// Neither checks nor escapes its arguments; the listener checks the path
// where it is used (a private 0700 directory, 1 to 103 bytes).
//
// `defaultEndpointRoot()` is computed once per process (safe from any
// thread): $XDG_RUNTIME_DIR when it is absolute, a directory (not a link)
// owned by the effective user with mode 0700, and short enough that the
// in-use socket path with a 36-character suffix fits 103 bytes; otherwise
// "/tmp". Everything else takes the root as an argument, so tests never touch
// the real one. `endpointRoot` is that choice for given inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvalis::app {

class NorvalisCaptureCompanionControlV2Coordinator final {
public:
    static std::string controlSocketURL(std::string_view suffix, std::string_view root);
    static std::string controlSocketURL(std::string_view suffix, std::string_view root, std::uint32_t effectiveUserID);
    static std::string namedSocketURL(std::string_view name, std::string_view root);
    static std::string namedSocketURL(std::string_view name, std::string_view root, std::uint32_t effectiveUserID);

    static const std::string& defaultEndpointRoot();
    static std::string endpointRoot(const std::optional<std::string>& runtimeDirectory, std::uint32_t effectiveUserID);

    // The longest socket path the listener accepts.
    static constexpr std::size_t maximumEndpointBytes = 103;
};

}  // namespace norvalis::app
