#pragma once

// What the log says when the Vexil tool was refused: one line per new
// refusal of a check,
//   [WARN] auth:vexil-tool:refused {"check": "discovery" | "launch",
//                                   "rule": the rule's word}
// for each rule of a report that the check's previous report did not hold;
// every later pass refused alike says nothing, and a pass that refused
// nothing clears them, so that the next refusal is written again. Reports
// may come from any thread; lines are written on the executor it was made
// with, in the order the reports came.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/accounts/vexil_tool_screening.hpp"
#include "norvalis/app/observability/logger.hpp"

namespace norvalis::app::accounts {

class VexilToolScreeningLog {
public:
    static constexpr std::string_view event = "auth:vexil-tool:refused";

    VexilToolScreeningLog(std::shared_ptr<observability::Logger> logger, boost::asio::any_io_executor executor);

    // The rules that refused the tool in the check's latest pass (the
    // discovery's candidates, in order; the launch's one rule), none when it
    // passed.
    void report(VexilToolScreeningCheck check, std::vector<VexilToolScreeningRule> refused);

private:
    std::mutex mutex_;
    std::vector<VexilToolScreeningRule> previous_[2];  // by check
    const std::shared_ptr<observability::Logger> logger_;
    const boost::asio::any_io_executor executor_;
};

}  // namespace norvalis::app::accounts
