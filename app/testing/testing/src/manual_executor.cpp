/*
 * Runs queued Asio work when a test asks for it; the guard counts as outstanding work, so an
 * emptied context is not stopped and later polls still run handlers.
 */
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::testing {

ManualExecutor::ManualExecutor() : guard_(context_.get_executor()) {}

ManualExecutor::~ManualExecutor() { guard_.reset(); }

boost::asio::any_io_executor ManualExecutor::executor() { return context_.get_executor(); }

bool ManualExecutor::runOne() { return context_.poll_one() > 0; }

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t total = 0;
    while (std::size_t ran = context_.poll()) total += ran;
    return total;
}

}  // namespace norvalis::app::testing
