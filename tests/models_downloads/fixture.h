// Shared pieces of the model-file tests: a private data root for this test
// process, a channel that keeps what it was sent, small test catalog rows
// with their real digests, and download hooks with a stepped clock and
// recorded sleeps.
#pragma once
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/app_handle.h"
#include "kernel/command.h"
#include "models/catalog.h"
#include "models/downloads.h"

namespace korvane::test {

namespace fs = std::filesystem;

// XDG_DATA_HOME, XDG_CONFIG_HOME and HOME pointed at a fresh folder for the
// life of the object (this test process only).
class PrivateHome {
 public:
  PrivateHome() {
    char tmpl[] = "/tmp/korvane-dl-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* k : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  ~PrivateHome() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path models() const { return root_ / "data" / "Korvane AI" / "models"; }
  fs::path data() const { return root_ / "data" / "Korvane AI" / "data"; }
  fs::path staging() const { return data() / "models-staging"; }
  fs::path home() const { return root_ / "home"; }

 private:
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An application handle whose channels keep every message.
class RecordingApp : public AppHandle {
 public:
  void emit(const std::string&, const Json&) override {}
  void channel_send(uint64_t, const Json& message) override {
    std::lock_guard lk(mu_);
    messages_.push_back(message);
    stamps_.push_back(stamp ? stamp() : std::chrono::steady_clock::time_point{});
  }
  void post_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  std::vector<Json> messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::vector<std::chrono::steady_clock::time_point> stamps() const {
    std::lock_guard lk(mu_);
    return stamps_;
  }
  Channel channel() { return Channel{1, this}; }
  // When set, the time each message is taken as sent.
  std::function<std::chrono::steady_clock::time_point()> stamp;

 private:
  mutable std::mutex mu_;
  std::vector<Json> messages_;
  std::vector<std::chrono::steady_clock::time_point> stamps_;
};

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::ostringstream out;
  for (unsigned char c : md) {
    const char* d = "0123456789abcdef";
    out << d[c >> 4] << d[c & 15];
  }
  return out.str();
}

// Deterministic bytes of a given length, optionally starting with a GGUF header.
inline std::string test_bytes(size_t n, uint32_t seed, bool gguf_header = true) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  if (gguf_header && n >= 8) {
    s.replace(0, 8, std::string("GGUF\x03\x00\x00\x00", 8));
  }
  return s;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A test catalog row for bytes served (or adopted) under file.
inline ModelAsset test_row(const std::string& id, const std::string& file, const std::string& bytes,
                           std::vector<std::string> urls = {}, std::optional<std::string> family = std::nullopt) {
  ModelAsset r;
  r.id = id;
  r.display_name = "Test model " + id;
  r.role = "text";
  r.file = file;
  r.urls = std::move(urls);
  r.sha256 = sha256_hex(bytes);
  r.size = bytes.size();
  r.family = std::move(family);
  r.base = true;
  return r;
}

// Download hooks: a clock that moves on by `step` at every reading, sleeps
// that are recorded (and only really taken when real_sleep is set), and a
// free-disk figure under the test's control.
struct TestHooks {
  std::chrono::milliseconds step{100};
  bool real_sleep = false;
  std::optional<uint64_t> free = UINT64_MAX / 2;
  long request_timeout_s = 3600;

  std::mutex mu;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::chrono::steady_clock::time_point> readings;

  DownloadHooks hooks() {
    DownloadHooks h;
    h.now = [this] {
      std::lock_guard lk(mu);
      clock += step;
      readings.push_back(clock);
      return clock;
    };
    h.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lk(mu);
        sleeps.push_back(d);
      }
      if (real_sleep) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    h.free_bytes = [this](const fs::path&) { return free; };
    h.request_timeout_s = request_timeout_s;
    return h;
  }
  std::chrono::steady_clock::time_point last_reading() {
    std::lock_guard lk(mu);
    return clock;
  }
  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lk(mu);
    return sleeps;
  }
};

inline std::vector<Json> of_phase(const std::vector<Json>& all, const std::string& phase) {
  std::vector<Json> out;
  for (const auto& m : all) {
    if (m.value("phase", "") == phase) out.push_back(m);
  }
  return out;
}

}  // namespace korvane::test
