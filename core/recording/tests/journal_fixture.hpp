#pragma once

// What the journal tests share: a private recordings directory of their own,
// a fixed audio key, chunks to append, the file's bytes, and the process's
// encryption counters summed over their contexts.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_encryption.hpp"
#include "journal.hpp"
#include "norvalis/audio_key/diagnostics.hpp"

namespace norvalis::recording::journal_test {

namespace fs = std::filesystem;
using journal::JournalError;
using Kind = journal::JournalError::Kind;
using network::record_audio_streaming_contract::AudioChunk;

inline std::vector<std::uint8_t> test_key_bytes(std::uint8_t first = 0x41) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

inline audio_encryption::AudioKey test_key(std::uint8_t first = 0x41) {
    auto key = audio_encryption::key_from_bytes(test_key_bytes(first));
    EXPECT_TRUE(key.has_value());
    return *key;
}

// `samples` PCM samples of a lane; the bytes follow `seed` so that frames differ.
inline AudioChunk pcm_chunk(std::uint8_t lane, std::uint64_t samples, std::uint64_t stamp = 1, std::uint8_t seed = 1) {
    AudioChunk chunk;
    chunk.lane = lane;
    chunk.encoding = 1;
    chunk.generation = stamp;
    chunk.sample_count = samples;
    chunk.payload.resize(2 * samples);
    for (std::size_t i = 0; i < chunk.payload.size(); ++i) chunk.payload[i] = static_cast<std::uint8_t>(seed + i);
    return chunk;
}

inline std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The process counter of `event`, over every context.
inline std::uint64_t counted(audio_key::diagnostics::EncryptionEvent event) {
    std::uint64_t total = 0;
    for (const auto& entry : audio_key::diagnostics::metrics_entries()) {
        if (entry.event == event) total += entry.count;
    }
    return total;
}

// A fresh private recordings directory (0700), removed afterwards.
class JournalDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norvalis-journal-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path path(std::string_view name) const { return dir_ / std::string(name); }

    fs::path dir_;
};

}  // namespace norvalis::recording::journal_test
