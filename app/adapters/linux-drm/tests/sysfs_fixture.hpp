#pragma once

// A fixture /sys/class/drm: a private directory holding connector entries
// as the kernel lays them out (symbolic links to device directories with
// `status`, `enabled` and `dpms`), beside entries that are not connectors.
// Removed with the fixture.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace norvalis::app::linux_drm::drm_test {

class DrmSysfsFixture {
public:
    DrmSysfsFixture() {
        char directory[] = "/tmp/norvalis-drm-XXXXXX";
        if (::mkdtemp(directory) == nullptr) throw std::runtime_error("mkdtemp failed");
        base_ = directory;
        std::filesystem::create_directories(root() / "card0");
        std::filesystem::create_directories(root() / "renderD128");
        std::ofstream(root() / "version") << "drm 1.1.0 20060810\n";
    }
    ~DrmSysfsFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    DrmSysfsFixture(const DrmSysfsFixture&) = delete;
    DrmSysfsFixture& operator=(const DrmSysfsFixture&) = delete;

    std::filesystem::path root() const { return base_ / "class-drm"; }

    // An empty attribute value leaves the file out.
    void addConnector(const std::string& name, const std::string& status, const std::string& enabled,
                      const std::string& dpms) {
        const auto device = base_ / "devices" / name;
        std::filesystem::create_directories(device);
        if (!status.empty()) std::ofstream(device / "status") << status << "\n";
        if (!enabled.empty()) std::ofstream(device / "enabled") << enabled << "\n";
        if (!dpms.empty()) std::ofstream(device / "dpms") << dpms << "\n";
        std::filesystem::create_directory_symlink(device, root() / name);
    }

private:
    std::filesystem::path base_;
};

}  // namespace norvalis::app::linux_drm::drm_test
