#pragma once

// The order of the control-state publications: the revision that an
// authoritative write, or a state shown before it is written, moves on so
// that every publication already preparing sees it was overtaken, and the
// sequence each passive publication takes. What prepares a publication
// reads both before and after its awaits. Main executor only.

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "bridge_basis.hpp"

namespace norvalis::app::control_bridge {

class PublicationOrder {
public:
    std::uint64_t revision() const noexcept { return revision_; }
    std::uint64_t nextSequence() const noexcept { return sequence_; }
    // Every publication begun before is overtaken.
    void supersede() noexcept {
        assert(onMainExecutor());
        ++revision_;
    }
    // The sequence only grows, past every revision so far.
    std::uint64_t takeSequence() noexcept {
        assert(onMainExecutor());
        sequence_ = std::max(sequence_, revision_) + 1;
        return sequence_;
    }

private:
    std::uint64_t revision_ = 0;
    std::uint64_t sequence_ = 0;
};

}  // namespace norvalis::app::control_bridge
