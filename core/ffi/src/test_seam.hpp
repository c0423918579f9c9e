#pragma once

// A seam for tests only (not part of the C header): arms one failure that
// the next call reaching the named site throws, so tests can see how the
// boundary answers an internal failure and what it leaves marked.

#include <atomic>
#include <stdexcept>

namespace norvalis::ffi::seam {

enum class Site { None, UnderRegistryLock, UnderOwnerLock, PolicyBody };

inline std::atomic<Site>& armed() {
    static std::atomic<Site> site{Site::None};
    return site;
}

inline void arm(Site site) { armed().store(site); }

inline void fail_if_armed(Site site) {
    Site expected = site;
    if (site != Site::None && armed().compare_exchange_strong(expected, Site::None)) {
        throw std::logic_error("failure armed by a test");
    }
}

}  // namespace norvalis::ffi::seam
