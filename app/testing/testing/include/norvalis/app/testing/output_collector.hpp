#pragma once

// Collects everything a read source (a child's standard output, a pipe)
// delivers, for tests that block on real processes: it sets the source's
// handler, activates it, reads until end of file and then cancels the
// source. The destructor cancels the source if it has not ended.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "norvalis/app/runtime/fd_source.hpp"

namespace norvalis::app::testing {

class OutputCollector {
public:
    explicit OutputCollector(std::shared_ptr<runtime::FdSource> source);
    ~OutputCollector();
    OutputCollector(const OutputCollector&) = delete;
    OutputCollector& operator=(const OutputCollector&) = delete;

    std::string text() const;
    // Whether end of file (or a read error) has been seen.
    bool ended() const;

    // Block until the text contains `needle` / until the end; false when
    // `limit` passes first.
    bool waitForText(std::string_view needle, std::chrono::milliseconds limit) const;
    bool waitForEnd(std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<runtime::FdSource> source_;
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::testing
