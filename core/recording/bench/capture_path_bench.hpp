#pragma once

// The whole capture path of a running engine, beside libopus alone on the
// same audio (capture_path_bench.cpp).

#include <map>
#include <string>

namespace norvalis::recording::bench {

// Pins the process (and every thread it starts later) to one CPU.
void pin_to_one_cpu();

// Prints × real time of the whole path, its ratio to libopus alone and the
// ingest latencies, from the real times of the run (function name ->
// seconds per iteration).
void print_capture_path_summary(const std::map<std::string, double>& real_times);

}  // namespace norvalis::recording::bench
