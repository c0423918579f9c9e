#pragma once

// The processes an app-server child leaves behind, identified so that a
// process id the kernel has handed to someone else is never signalled.
//
// An identity is a process id with the process's start time ("/proc/<pid>/stat"
// field 22, clock ticks since boot, kept as seconds and microseconds). A
// process still matches an identity when its record reads whole and names the
// same start time.
//
// Descendants come from "/proc/<pid>/task/*/children" (a scan of /proc by
// parent id where the kernel has no such file), breadth first from the root,
// each pid once, pids 0 and 1 skipped, at most 16384 children per process.
// A child whose record cannot be read is neither kept nor explored. The list
// comes back deepest first (the reverse of the order found).
//
// `signalOwnedGroup` signals a whole process group only when its id is at
// least 2, is not the caller's own group, and the leader or one of the
// descendants still matches its identity and still belongs to that group.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace norvalis::app::accounts::process_tree {

struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t startedAtSeconds = 0;
    std::uint64_t startedAtMicroseconds = 0;
    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct OwnedProcessGroup {
    pid_t id = 0;
    ProcessIdentity leader;
};

// What "/proc/<pid>/stat" says of a process.
struct ProcessRecord {
    ProcessIdentity identity;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
};

std::optional<ProcessRecord> readProcessRecord(pid_t pid);
bool stillMatches(const ProcessIdentity& identity);
std::vector<ProcessIdentity> descendants(pid_t root);

// Whether the group was signalled.
bool signalOwnedGroup(const std::optional<OwnedProcessGroup>& group, const std::vector<ProcessIdentity>& descendants,
                      int signal);
// Each descendant that still matches, by pid.
void signalDescendants(const std::vector<ProcessIdentity>& descendants, int signal);

}  // namespace norvalis::app::accounts::process_tree
