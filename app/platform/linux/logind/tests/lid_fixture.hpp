#pragma once

// A fixture /proc/acpi/button/lid: a private directory with one lid whose
// state file reads as the kernel writes it ("state:      open"). Removed with
// the fixture.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace norvalis::logindtest {

class AcpiLidFixture {
public:
    AcpiLidFixture() {
        char directory[] = "/tmp/norvalis-acpi-lid-XXXXXX";
        if (::mkdtemp(directory) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = directory;
        std::filesystem::create_directories(root_ / "LID0");
    }
    ~AcpiLidFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    AcpiLidFixture(const AcpiLidFixture&) = delete;
    AcpiLidFixture& operator=(const AcpiLidFixture&) = delete;

    const std::filesystem::path& root() const { return root_; }

    void writeState(const std::string& text, const std::string& lid = "LID0") {
        std::filesystem::create_directories(root_ / lid);
        std::ofstream(root_ / lid / "state", std::ios::trunc) << text;
    }

private:
    std::filesystem::path root_;
};

}  // namespace norvalis::logindtest
