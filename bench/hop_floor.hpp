#pragma once

// The floor the program's threading sets, measured in the bench's own
// process: the same hops as the program's, with no work in them.
//
// Threads as the program has them: two "floor-io" threads (socket readiness),
// one "floor-main" thread and four "floor-actor" threads running one strand.
//   - `pass`: the maintenance pass at rest: a timer on the main thread, a hop
//     to the actor strand and back (the heartbeat's refresh);
//   - `request`: one companion request over an AF_UNIX socket: read on the io
//     pool, then main -> actor -> main -> actor -> main, then written on the io
//     pool again.
// CPU is read per thread from /proc/self/task (thread_counters.hpp), by the
// threads' names.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "thread_counters.hpp"

namespace norvalis::bench {

namespace floor_asio = boost::asio;

class HopFloor {
public:
    HopFloor() {
        start(io_, 2, "floor-io");
        start(main_, 1, "floor-main");
        start(actors_, 4, "floor-actor");
    }
    ~HopFloor() {
        for (auto* guard : {&ioWork_, &mainWork_, &actorWork_}) guard->reset();
        io_.stop();
        main_.stop();
        actors_.stop();
        for (auto& thread : threads_) thread.join();
    }
    HopFloor(const HopFloor&) = delete;
    HopFloor& operator=(const HopFloor&) = delete;

    // CPU seconds by thread name ("floor-io", "floor-main", "floor-actor").
    static std::map<std::string, double> cpuByName() {
        std::map<std::string, double> byName;
        for (const auto& [tid, counters] : threadCounters(::getpid())) {
            if (counters.name.rfind("floor-", 0) == 0) byName[counters.name] += counters.cpuSeconds;
        }
        return byName;
    }

    // `passes` passes `spacing` apart; answers when the last one ended.
    void runPasses(int passes, std::chrono::milliseconds spacing) {
        std::promise<void> done;
        auto timer = std::make_shared<floor_asio::steady_timer>(main_);
        auto left = std::make_shared<int>(passes);
        auto strand = floor_asio::make_strand(actors_);
        auto step = std::make_shared<std::function<void()>>();
        *step = [this, timer, left, strand, spacing, step, &done] {
            timer->expires_after(spacing);
            timer->async_wait([this, left, strand, step, &done](const boost::system::error_code&) {
                // The heartbeat's refresh: to the actor and back.
                floor_asio::post(strand, [this, left, step, &done] {
                    floor_asio::post(main_, [left, step, &done] {
                        if (--*left == 0) {
                            done.set_value();
                        } else {
                            (*step)();
                        }
                    });
                });
            });
        };
        floor_asio::post(main_, [step] { (*step)(); });
        done.get_future().wait();
        floor_asio::post(main_, [step] { *step = nullptr; });
    }

    // A server on one end of a socket pair whose other end is answered:
    // each framed message is read, carried through the hops and written back.
    int serve() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        auto socket = std::make_shared<floor_asio::local::stream_protocol::socket>(io_);
        socket->assign(floor_asio::local::stream_protocol(), pair[1]);
        readNext(socket);
        return pair[0];
    }

private:
    struct Exchange {
        std::array<unsigned char, 4> head{};
        std::string body;
    };

    void readNext(std::shared_ptr<floor_asio::local::stream_protocol::socket> socket) {
        auto exchange = std::make_shared<Exchange>();
        floor_asio::async_read(
            *socket, floor_asio::buffer(exchange->head),
            [this, socket, exchange](const boost::system::error_code& error, std::size_t) {
                if (error) return;
                const std::size_t length = exchange->head[0] | (exchange->head[1] << 8) | (exchange->head[2] << 16) |
                                           (static_cast<std::size_t>(exchange->head[3]) << 24);
                exchange->body.resize(length);
                floor_asio::async_read(*socket, floor_asio::buffer(exchange->body),
                                       [this, socket, exchange](const boost::system::error_code& e, std::size_t) {
                                           if (e) return;
                                           hop(socket, exchange);
                                       });
            });
    }

    // main -> actor -> main -> actor -> main, then the write on the io pool.
    void hop(std::shared_ptr<floor_asio::local::stream_protocol::socket> socket, std::shared_ptr<Exchange> exchange) {
        auto strand = floor_asio::make_strand(actors_);
        floor_asio::post(main_, [=, this] {
            floor_asio::post(strand, [=, this] {
                floor_asio::post(main_, [=, this] {
                    floor_asio::post(strand, [=, this] {
                        floor_asio::post(main_, [=, this] {
                            floor_asio::post(io_, [=, this] {
                                auto buffers = std::make_shared<std::array<floor_asio::const_buffer, 2>>(
                                    std::array<floor_asio::const_buffer, 2>{floor_asio::buffer(exchange->head),
                                                                            floor_asio::buffer(exchange->body)});
                                floor_asio::async_write(
                                    *socket, *buffers,
                                    [this, socket, exchange, buffers](const boost::system::error_code& e, std::size_t) {
                                        if (!e) readNext(socket);
                                    });
                            });
                        });
                    });
                });
            });
        });
    }

    void start(floor_asio::io_context& context, int count, const char* name) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([&context, name] {
                ::pthread_setname_np(::pthread_self(), name);
                context.run();
            });
        }
    }

    floor_asio::io_context io_;
    floor_asio::io_context main_;
    floor_asio::io_context actors_;
    floor_asio::executor_work_guard<floor_asio::io_context::executor_type> ioWork_{io_.get_executor()};
    floor_asio::executor_work_guard<floor_asio::io_context::executor_type> mainWork_{main_.get_executor()};
    floor_asio::executor_work_guard<floor_asio::io_context::executor_type> actorWork_{actors_.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace norvalis::bench
