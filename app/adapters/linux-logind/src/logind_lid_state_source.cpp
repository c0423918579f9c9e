#include "norvalis/app/linux_logind/logind_lid_state_source.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::linux_logind {

namespace asio = boost::asio;

namespace {

ports::LidReading readingOfFlag(std::optional<bool> closed) {
    if (!closed) return ports::LidReading::unknown;
    return *closed ? ports::LidReading::closed : ports::LidReading::open;
}

}  // namespace

ports::LidReading LogindLidStateSource::readAcpiLid(const std::filesystem::path& root) {
    std::error_code error;
    std::vector<std::filesystem::path> lids;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        lids.push_back(it->path());
    }
    std::sort(lids.begin(), lids.end());
    for (const auto& lid : lids) {
        std::ifstream file(lid / "state");
        if (!file) continue;
        // "state:      open"
        std::string text(std::istreambuf_iterator<char>(file), {});
        if (text.size() > 256) continue;
        const auto colon = text.find(':');
        std::string value = colon == std::string::npos ? text : text.substr(colon + 1);
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\n");
        if (first == std::string::npos) continue;
        value = value.substr(first, last - first + 1);
        if (value == "open") return ports::LidReading::open;
        if (value == "closed") return ports::LidReading::closed;
    }
    return ports::LidReading::unknown;
}

// Polls on a strand of its own, sleeping on the clock between polls; the
// watch stops it. The polling task holds the poller only while it polls,
// never through its sleep: a clock may keep its sleepers (a virtual clock
// does), and a sleeper that held the poller would keep the poller and its
// clock alive for good.
struct LogindLidStateSource::Poller : std::enable_shared_from_this<LogindLidStateSource::Poller> {
    Poller(runtime::asio::any_io_executor executor, std::shared_ptr<ports::Clock> clock, Options options,
           std::shared_ptr<LogindManagerProperties> logind, ChangeHandler handler, ports::LidReading initial)
        : strand(asio::make_strand(std::move(executor))),
          clock(std::move(clock)),
          options(std::move(options)),
          logind(std::move(logind)),
          handler(std::move(handler)),
          last(initial) {}

    asio::strand<runtime::asio::any_io_executor> strand;
    std::shared_ptr<ports::Clock> clock;
    Options options;
    std::shared_ptr<LogindManagerProperties> logind;

    std::mutex lock;
    ChangeHandler handler;  // empty once stopped
    std::optional<runtime::Task<void>> polling;

    // On the strand.
    ports::LidReading last;
    std::uint64_t calls = 0;
    std::uint64_t outstanding = 0;  // the call not yet answered, 0: none
    bool stopped = false;

    void begin() {
        // The task's own strand runs on this one, so its steps are on it.
        auto task = runtime::spawnDetached(runtime::asio::any_io_executor(strand), poll(weak_from_this()));
        std::lock_guard guard(lock);
        polling = std::move(task);
    }

    static runtime::Async<void> poll(std::weak_ptr<Poller> weak) {
        for (;;) {
            std::optional<runtime::Async<bool>> sleeping;
            if (const auto self = weak.lock(); self && !self->stopped) {
                sleeping.emplace(self->clock->sleepFor(self->options.pollInterval));
            }
            // False once the watch cancelled the task.
            if (!sleeping || !co_await std::move(*sleeping)) co_return;
            const auto self = weak.lock();
            if (!self) co_return;
            self->tick();
        }
    }

    void tick() {
        if (stopped) return;
        if (outstanding != 0) {
            // The bus did not answer the last poll.
            outstanding = 0;
            answered(std::nullopt);
        }
        if (logind->hasBus()) {
            const std::uint64_t call = ++calls;
            outstanding = call;
            std::weak_ptr<Poller> weak = weak_from_this();
            logind->readFlag("LidClosed", [weak, call](std::optional<bool> closed) {
                auto self = weak.lock();
                if (!self) return;
                asio::dispatch(self->strand, [self, call, closed] {
                    if (self->outstanding != call) return;
                    self->outstanding = 0;
                    self->answered(closed);
                });
            });
        } else {
            answered(std::nullopt);
        }
    }

    void answered(std::optional<bool> closed) {
        ports::LidReading reading = readingOfFlag(closed);
        if (reading == ports::LidReading::unknown) reading = readAcpiLid(options.acpiLidRoot);
        if (reading == ports::LidReading::unknown || reading == last) return;
        last = reading;
        ChangeHandler call;
        {
            std::lock_guard guard(lock);
            call = handler;
        }
        if (call) call(reading == ports::LidReading::closed);
    }

    void stop() {
        std::optional<runtime::Task<void>> task;
        {
            std::lock_guard guard(lock);
            handler = nullptr;
            task.swap(polling);
        }
        asio::dispatch(strand, [self = shared_from_this()] { self->stopped = true; });
        if (task) task->cancel();
    }
};

namespace {

class LogindLidWatch final : public ports::LidStateWatch {
public:
    explicit LogindLidWatch(std::shared_ptr<LogindLidStateSource::Poller> poller) : poller_(std::move(poller)) {}
    ~LogindLidWatch() override { poller_->stop(); }

private:
    std::shared_ptr<LogindLidStateSource::Poller> poller_;
};

}  // namespace

LogindLidStateSource::LogindLidStateSource(runtime::asio::any_io_executor executor, std::shared_ptr<ports::Clock> clock,
                                           Options options)
    : executor_(executor),
      clock_(std::move(clock)),
      options_(std::move(options)),
      logind_(std::make_shared<LogindManagerProperties>(executor)) {
    assert(clock_ && "the lid source needs a clock");
}

LogindLidStateSource::LogindLidStateSource(runtime::asio::any_io_executor executor, std::shared_ptr<ports::Clock> clock)
    : LogindLidStateSource(std::move(executor), std::move(clock), Options{}) {}

LogindLidStateSource::~LogindLidStateSource() = default;

std::optional<LogindLidStateSource::Started> LogindLidStateSource::start(ChangeHandler onChange) {
    ports::LidReading initial = readingOfFlag(logind_->readFlagWaiting("LidClosed", options_.answerLimit));
    if (initial == ports::LidReading::unknown) initial = readAcpiLid(options_.acpiLidRoot);
    auto poller = std::make_shared<Poller>(executor_, clock_, options_, logind_, std::move(onChange), initial);
    poller->begin();
    return Started{initial, std::make_unique<LogindLidWatch>(std::move(poller))};
}

}  // namespace norvalis::app::linux_logind
