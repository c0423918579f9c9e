/*
 * Keeps one suite's values in a map behind a mutex and mirrors them to a JSON document through a
 * serial queue. Construction builds the document path and fills the map through `decode`; reads
 * copy values out of the map. A change raises a revision number under the mutex and posts a save
 * carrying that number; the save copies the map, turns it into JSON with `encode` and records how
 * the write went. `flush` compares the newest revision with the last recorded one and sleeps on a
 * condition variable until the saves have caught up.
 */
#include "norvalis/app/linux_defaults/linux_user_defaults.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/support/base64.hpp"

namespace norvalis::app::linux_defaults {

namespace fs = app::support::norvalis_private_filesystem;

namespace {

// Far above what the application keeps here; a larger document is refused
// whole rather than read in part.
constexpr std::int64_t maximumDocumentBytes = 4 * 1024 * 1024;

// A dot inside a name is allowed, so "group.widgets" passes. A slash would lead into another
// folder, and a NUL would end the path early in C file calls.
bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

// Counts on a slash in the path, which `documentPath` puts there:
// "/velmora-norvalis/defaults.json" gives "/velmora-norvalis".
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The tag carries the type, not the look of the JSON number, so a whole real such as 2.0 comes
// back as a real. Each branch needs its counterpart in `decode`.
nlohmann::json encode(const ports::UserDefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return {{"boolean", v}};
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return {{"integer", v}};
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no number for these. nlohmann would write null, which `decode` refuses,
                // and the entry would be gone after the next load.
                if (std::isnan(v)) return {{"real", "nan"}};
                if (std::isinf(v)) return {{"real", v > 0 ? "inf" : "-inf"}};
                return {{"real", v}};
            } else if constexpr (std::is_same_v<T, std::string>) {
                return {{"string", v}};
            } else {
                std::string_view bytes(reinterpret_cast<const char*>(v.data()), v.size());
                return {{"data", norvalis::support::base64_encode(bytes)}};
            }
        },
        value);
}

std::optional<ports::UserDefaultsValue> decode(const nlohmann::json& entry) {
    // With two members, as in {"string":"s","integer":1}, nothing would tell which type is meant,
    // so the entry is refused.
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    const auto member = entry.begin();
    const std::string& tag = member.key();
    const nlohmann::json& v = member.value();
    if (tag == "boolean" && v.is_boolean()) return ports::UserDefaultsValue(v.get<bool>());
    if (tag == "integer" && v.is_number_integer()) {
        // nlohmann parses a non-negative integer as unsigned, so 9223372036854775808 gets this far
        // and would turn negative in the signed conversion below.
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return ports::UserDefaultsValue(v.get<std::int64_t>());
    }
    if (tag == "real") {
        // Whole numbers count too: {"real":3} reads as 3.0.
        if (v.is_number()) return ports::UserDefaultsValue(v.get<double>());
        if (v == "nan") return ports::UserDefaultsValue(std::numeric_limits<double>::quiet_NaN());
        if (v == "inf") return ports::UserDefaultsValue(std::numeric_limits<double>::infinity());
        if (v == "-inf") return ports::UserDefaultsValue(-std::numeric_limits<double>::infinity());
        return std::nullopt;
    }
    if (tag == "string" && v.is_string()) return ports::UserDefaultsValue(v.get<std::string>());
    if (tag == "data" && v.is_string()) {
        auto bytes = norvalis::support::base64_decode(v.get<std::string>());
        if (!bytes) return std::nullopt;
        return ports::UserDefaultsValue(ports::UserDefaultsData(bytes->begin(), bytes->end()));
    }
    return std::nullopt;
}

std::map<std::string, ports::UserDefaultsValue, std::less<>> load(const std::string& path) {
    std::map<std::string, ports::UserDefaultsValue, std::less<>> values;
    // The user's own folder and document, left open to others by an older
    // version or by hand, are closed again before reading: otherwise the read
    // refuses them and the next save would replace every stored value.
    if (!fs::prepareControlDirectory(folderOf(path))) return values;
    fs::hardenExistingFile(path);
    auto document = fs::readControlJSON(path, maximumDocumentBytes);
    if (!document) return values;
    for (const auto& [key, entry] : document->items()) {
        // A skipped entry is also missing from the next save, because a save writes the map and
        // merges nothing from the old document.
        if (auto value = decode(entry)) values.emplace(key, std::move(*value));
    }
    return values;
}

}  // namespace

// Held by shared pointer, so a posted save keeps it alive by itself. `mutex` guards `values`, both
// revision numbers and `lastSaveWritten`; `path` is const and is read without it.
struct LinuxUserDefaults::State {
    State(std::string documentPath, boost::asio::any_io_executor pool)
        : path(std::move(documentPath)),
          queue("com.tavlin.velmora-norvalis.user-defaults", runtime::SerialQueue::Kind::blocking, std::move(pool)),
          values(load(path)) {}

    // Writes the newest values unless a later save is already queued.
    void save(std::uint64_t revision) {
        std::map<std::string, ports::UserDefaultsValue, std::less<>> copy;
        {
            std::lock_guard lock(mutex);
            // If three writes come before the first save runs, saves 1 and 2 stop here and save 3
            // writes the whole map. A stopped save leaves `savedRevision` alone, so a waiting
            // `flush` sleeps on until save 3 is done.
            if (revision != this->revision) return;
            // Encoding and disk work use this copy without the mutex, so a slow disk does not hold
            // up readers and writers.
            copy = values;
        }
        nlohmann::json document = nlohmann::json::object();
        for (const auto& [key, value] : copy) document[key] = encode(value);
        bool written = fs::prepareControlDirectory(folderOf(path)).has_value() &&
                       fs::writeControlJSON(document, path, maximumDocumentBytes).has_value();
        std::lock_guard lock(mutex);
        // Recorded after a failed write as well, or `flush` would never wake. The number means
        // tried; `lastSaveWritten` holds the outcome.
        savedRevision = revision;
        lastSaveWritten = written;
        saved.notify_all();
    }

    // Call it with the mutex held, right after altering `values`; it returns with the mutex
    // released. Two threads may therefore post in the opposite order of their revisions, and the
    // save with the older number then stops in `save`.
    void changed(std::unique_lock<std::mutex>& lock, const std::shared_ptr<State>& self) {
        const std::uint64_t current = ++revision;
        lock.unlock();
        queue.post([self, current] { self->save(current); });
    }

    // Must stay declared before `values`: members are built in declaration order, and `load` reads
    // this one.
    const std::string path;
    runtime::SerialQueue queue;
    mutable std::mutex mutex;
    std::condition_variable saved;
    std::map<std::string, ports::UserDefaultsValue, std::less<>> values;
    std::uint64_t revision = 0;
    std::uint64_t savedRevision = 0;
    // Starts true so that flushing an unchanged store, with both revisions at 0, answers true at
    // once.
    bool lastSaveWritten = true;
};

std::optional<std::string> LinuxUserDefaults::documentPath(const std::string& configFolder,
                                                           std::optional<std::string_view> suite) {
    if (suite && !isPlainName(*suite)) return std::nullopt;
    std::string folder = configFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Stripping slashes leaves a lone "/" standing. Emptied, it gives
    // "/velmora-norvalis/defaults.json" without a double slash.
    if (folder == "/") folder.clear();
    std::string name = suite ? "defaults." + std::string(*suite) + ".json" : std::string("defaults.json");
    return folder + "/velmora-norvalis/" + name;
}

LinuxUserDefaults::LinuxUserDefaults(const std::string& configFolder, boost::asio::any_io_executor blockingPool,
                                     std::optional<std::string_view> suite) {
    auto path = documentPath(configFolder, suite);
    if (!path) throw std::invalid_argument("user defaults: the suite name is not a plain name");
    state_ = std::make_shared<State>(std::move(*path), std::move(blockingPool));
}

static std::string requireConfigFolder(const ports::UserFolders& folders) {
    auto folder = folders.configFolder();
    if (!folder) throw std::runtime_error("user defaults: there is no configuration folder");
    return *folder;
}

LinuxUserDefaults::LinuxUserDefaults(const ports::UserFolders& folders, boost::asio::any_io_executor blockingPool,
                                     std::optional<std::string_view> suite)
    : LinuxUserDefaults(requireConfigFolder(folders), std::move(blockingPool), suite) {}

// Blocks until the newest save was tried and drops the answer; call `flush` first where a failure
// matters.
LinuxUserDefaults::~LinuxUserDefaults() { flush(); }

std::optional<ports::UserDefaultsValue> LinuxUserDefaults::value(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->values.find(key);
    if (it == state_->values.end()) return std::nullopt;
    return it->second;
}

void LinuxUserDefaults::setValue(std::string_view key, ports::UserDefaultsValue value) {
    std::unique_lock lock(state_->mutex);
    // Storing an equal value still counts as a change and queues a save.
    state_->values.insert_or_assign(std::string(key), std::move(value));
    state_->changed(lock, state_);
}

void LinuxUserDefaults::removeValue(std::string_view key) {
    std::unique_lock lock(state_->mutex);
    auto it = state_->values.find(key);
    // Removing an absent key raises no revision and queues nothing.
    if (it == state_->values.end()) return;
    state_->values.erase(it);
    state_->changed(lock, state_);
}

bool LinuxUserDefaults::flush() {
    std::unique_lock lock(state_->mutex);
    // Fixed on entry, so the goal does not move with later writes. A newer save meets it too, and
    // the answer is then that save's outcome.
    const std::uint64_t target = state_->revision;
    state_->saved.wait(lock, [&] { return state_->savedRevision >= target; });
    return state_->lastSaveWritten;
}

const std::string& LinuxUserDefaults::path() const noexcept { return state_->path; }

}  // namespace norvalis::app::linux_defaults
