#pragma once

// `norvalis::app::ports::UserDefaults` on Linux: the values of one suite live in memory and
// in "<configFolder>/velmora-norvalis/defaults.json" (a named suite in
// "defaults.<suite>.json"). The document is read once, when the store is
// made, after the folder was made owner-only (0700) and the user's own
// document brought back to 0600; a missing, unreadable, untrusted (another
// owner, more than one link) or malformed document reads as an empty store
// (an entry that cannot be read is skipped), and the next write replaces it
// when the control-file write accepts the old file.
//
// Reads and writes answer at once from memory, from any thread. Every write
// queues one save of the whole suite on the store's serial queue (a blocking
// queue): saves run one at a time in write order, and a save finding a newer
// write already queued leaves the document to that one. A save is the
// control-file write of app-support: a temporary sibling, flushed and
// renamed into place, mode 0600, in the folder made owner-only (0700).
// `flush` waits for every save queued before it and answers whether the
// newest of them reached the disk; the destructor flushes, so the queue's
// executor must still run when the store is destroyed.
//
// Stored form (compact, keys sorted): an object from each key to an object
// holding one typed member:
//   {"boolean": true} {"integer": -3} {"real": 0.5} {"string": "text"}
//   {"data": "<standard base64>"}
// A real that is not finite is written as the text "nan", "inf" or "-inf".
// An integer outside the signed 64-bit range is not a value.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/user_defaults.hpp"
#include "norvalis/app/ports/user_folders.hpp"

namespace norvalis::app::linux_defaults {

class LinuxUserDefaults final : public ports::UserDefaults {
public:
    // The suite's document path: the folder's "velmora-norvalis/defaults.json"
    // or "defaults.<suite>.json". None when the suite name is not one plain
    // file-name piece (empty, ".", "..", holding "/" or NUL).
    static std::optional<std::string> documentPath(const std::string& configFolder,
                                                   std::optional<std::string_view> suite = std::nullopt);

    // `configFolder` is the user's configuration folder (XDG_CONFIG_HOME);
    // `blockingPool` runs the save queue. A bad suite name throws
    // std::invalid_argument.
    LinuxUserDefaults(const std::string& configFolder, boost::asio::any_io_executor blockingPool,
                      std::optional<std::string_view> suite = std::nullopt);
    // The folder from `ports::UserFolders`; without one it throws
    // std::runtime_error.
    LinuxUserDefaults(const ports::UserFolders& folders, boost::asio::any_io_executor blockingPool,
                      std::optional<std::string_view> suite = std::nullopt);
    ~LinuxUserDefaults() override;

    LinuxUserDefaults(const LinuxUserDefaults&) = delete;
    LinuxUserDefaults& operator=(const LinuxUserDefaults&) = delete;

    std::optional<ports::UserDefaultsValue> value(std::string_view key) const override;
    void setValue(std::string_view key, ports::UserDefaultsValue value) override;
    void removeValue(std::string_view key) override;
    // Sets the value and waits for its save: true when it reached the disk.
    bool writeValue(std::string_view key, ports::UserDefaultsValue value) override {
        setValue(key, std::move(value));
        return flush();
    }

    // Waits for the saves queued so far; true when the newest one was
    // written (or nothing was ever changed). Never call it on the queue.
    bool flush();

    const std::string& path() const noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::linux_defaults
