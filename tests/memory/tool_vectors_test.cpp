/*
 * Tests the cache of tool vectors and the file it is saved in, tool-vectors.bin. Lookups load the
 * file and answer with one length-prefixed record per key, adds change the cache in memory, and a
 * flush writes it out and returns the number of entries written. The helpers build the file format
 * by hand, so the tests pin the bytes and not just a round trip. The cache is shared by the whole
 * process, so the fixture resets it around each test, and tests reset it again to force a fresh
 * load from disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "memory/tool_vector_file.h"
#include "memory/tool_vectors.h"

namespace fs = std::filesystem;
using namespace korvane;

namespace {

// The smallest valid vector: one float, four bytes.
std::vector<uint8_t> vec(float x) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &x, 4);
  return b;
}
// Copies the number in the machine's own byte order; the bytes expected in the round trip test are
// little-endian.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The layout is magic, version length, version, number of entries; then come the entries, each a
// key and a vector with their lengths in front.
std::string header(const std::string& version, uint32_t n) {
  return std::string(kToolVectorMagic) + u32(static_cast<uint32_t>(version.size())) + version + u32(n);
}
std::string entry(const std::string& key, const std::string& blob) { return u32(key.size()) + key + u32(blob.size()) + blob; }

class ToolVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir = fs::path(::testing::TempDir()) / ("tool-vectors-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    tool_vectors_reset_for_tests(dir);
  }
  void TearDown() override {
    // Points the cache away from the folder before the folder is deleted.
    tool_vectors_reset_for_tests(std::nullopt);
    fs::remove_all(dir);
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file when this returns.
  void write_file(const std::string& bytes) { std::ofstream(dir / "tool-vectors.bin", std::ios::binary) << bytes; }
  std::string read_file() {
    std::ifstream f(dir / "tool-vectors.bin", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path dir;
};

TEST_F(ToolVectors, NoFileLookupAndFlush) {
  // A miss is a length of 0 in four bytes, so two misses make eight zero bytes.
  EXPECT_EQ(tool_vectors_lookup_bytes({"a", "b"}), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(tool_vectors_flush().value(), 0);
  EXPECT_FALSE(fs::exists(dir / "tool-vectors.bin"));
  EXPECT_TRUE(tool_vectors_lookup_bytes({}).empty());
}

TEST_F(ToolVectors, AddFlushRoundTrip) {
  tool_vectors_add("search the web", vec(1.0f));
  tool_vectors_add("search the web", vec(2.0f));  // the second blob wins
  // Vectors must be whole floats, so three bytes are refused, and so is the empty one below; the
  // flush then counts 1.
  tool_vectors_add("bad", {1, 2, 3});              // dropped
  tool_vectors_add("empty", {});
  EXPECT_EQ(tool_vectors_flush().value(), 1);
  std::string f = read_file();
  EXPECT_EQ(f, header("nomic1.5-raw2", 1) + entry("search the web", std::string(reinterpret_cast<const char*>(vec(2.0f).data()), 4)));
  EXPECT_EQ(tool_vectors_flush().value(), 0);  // clean
  // Drops the cache in memory, so the lookup below has to read the saved file.
  tool_vectors_reset_for_tests(dir);
  // Length 4, then 2.0f as 00 00 00 40, then length 0 for the missing key.
  const std::vector<uint8_t> want = {4, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0};  // 2.0f, then a miss
  EXPECT_EQ(tool_vectors_lookup_bytes({"search the web", "missing"}), want);
  EXPECT_EQ(tool_vectors_flush().value(), 0);  // a lookup-only process never rewrites the file
}

TEST_F(ToolVectors, DecoderIsAllOrNothing) {
  std::string one(reinterpret_cast<const char*>(vec(1.0f).data()), 4);
  // A single bad entry discards the good ones before it too: in the case with the 6-byte vector
  // "a" is valid, yet it is not loaded. The number 13 is the length of "nomic1.5-raw2".
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"good", header("nomic1.5-raw2", 2) + entry("a", one) + entry("b", one), true},
      {"bytes after the entries ignored", header("nomic1.5-raw2", 1) + entry("a", one) + "junk", true},
      {"other version", header("nomic1.5-raw1", 1) + entry("a", one), false},
      {"foreign magic", "KORVANE-TOOL-VECTORS-2\n" + u32(13) + "nomic1.5-raw2" + u32(0), false},
      {"second vector of 6 bytes", header("nomic1.5-raw2", 2) + entry("a", one) + entry("b", "123456"), false},
      {"zero-length vector", header("nomic1.5-raw2", 1) + entry("a", ""), false},
      {"N larger than present", header("nomic1.5-raw2", 3) + entry("a", one), false},
      {"huge N", header("nomic1.5-raw2", 0xffffffffu) + entry("a", one), false},
      {"key length past the end", header("nomic1.5-raw2", 1) + u32(0x7fffffff) + "a", false},
      {"bad UTF-8 key", header("nomic1.5-raw2", 1) + entry("\xff", one), false},
      {"truncated header", std::string(kToolVectorMagic) + u32(13) + "nomic", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    auto m = tool_vectors_decode(c.bytes, "nomic1.5-raw2");
    EXPECT_EQ(m.has_value(), c.loads) << c.name;
    write_file(c.bytes);
    tool_vectors_reset_for_tests(dir);
    // Repeats the case through a real file: a hit is a 4-byte length plus 4 bytes of vector, a
    // miss just the length.
    EXPECT_EQ(tool_vectors_lookup_bytes({"a"}).size(), c.loads ? 8u : 4u) << c.name;
  }
}

TEST_F(ToolVectors, SaveKeepsTouchedThenLowestKeysUpToTheCap) {
  std::string one(reinterpret_cast<const char*>(vec(1.0f).data()), 4);
  std::string bytes = header("nomic1.5-raw2", 10005);
  char key[16];
  for (int i = 0; i < 10005; ++i) {
    // Padding to five digits makes the byte order of the keys equal to their numeric order.
    std::snprintf(key, sizeof key, "k%05d", i);
    bytes += entry(key, one);
  }
  write_file(bytes);
  tool_vectors_reset_for_tests(dir);
  // Looking keys up marks them as touched, which keeps them through the save although they sort
  // last.
  tool_vectors_lookup_bytes({"k10004", "k10003", "k10002"});
  // Also makes the cache dirty; lookups alone would leave the flush nothing to write.
  tool_vectors_add("zz-new", vec(3.0f));
  EXPECT_EQ(tool_vectors_flush().value(), 10000);
  auto m = tool_vectors_decode(read_file(), "nomic1.5-raw2").value();
  EXPECT_EQ(m.size(), 10000u);
  // Three touched keys and the new one leave 10000 - 4 = 9996 places, filled from the lowest key
  // up: k00000 to k09995. So k09996 to k10001 are the six that go.
  for (const char* k : {"k10004", "k10003", "k10002", "zz-new", "k00000", "k09995"}) EXPECT_TRUE(m.count(k)) << k;
  for (const char* k : {"k09996", "k10001"}) EXPECT_FALSE(m.count(k)) << k;
  EXPECT_FALSE(fs::exists(dir / "tool-vectors.bin.part"));
}

TEST_F(ToolVectors, FailedSaveStaysDirty) {
  tool_vectors_add("a", vec(1.0f));
  // A directory with something in it can be neither opened for writing nor simply unlinked.
  fs::create_directories(dir / "tool-vectors.bin.part" / "x");  // the .part cannot be written
  auto r = tool_vectors_flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()).rfind("embedding: could not save tool vectors: ", 0), 0u) << app_error_text(r.error());
  fs::remove_all(dir / "tool-vectors.bin.part");
  // The failed save lost nothing: the entry is still waiting and goes out once the path is free.
  EXPECT_EQ(tool_vectors_flush().value(), 1);
}

// Someone else's FIFO (or any file that is not a plain file) under either
// name: the first lookup answers from an empty cache instead of waiting for a
// writer while it holds the cache lock, and a save replaces both.
TEST_F(ToolVectors, NonRegularFilesNeverBlock) {
  for (const char* name : {"tool-vectors.bin", "tool-vectors.bin.part"}) {
    SCOPED_TRACE(name);
    // Clears what the previous round left in memory, so the lookup really goes to the disk.
    tool_vectors_reset_for_tests(dir);
    fs::remove(dir / "tool-vectors.bin");
    fs::remove(dir / "tool-vectors.bin.part");
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    // Runs on its own thread so that a blocked open shows up as a timeout instead of hanging the
    // test.
    auto lookup = std::async(std::launch::async, [] { return tool_vectors_lookup_bytes({"a"}); });
    if (lookup.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the lookup is waiting on the FIFO";
      // Opening the write end releases a reader stuck in open; without it get() below would wait
      // forever. O_NONBLOCK makes this call fail at once if there is no reader, hence the check of
      // fd.
      int fd = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(lookup.get(), std::vector<uint8_t>(4, 0));
    tool_vectors_add("a", vec(2.0f));
    auto flush = std::async(std::launch::async, [] { return tool_vectors_flush(); });
    int reader = -1;  // kept open until the save ends, so its writes have somewhere to go
    if (flush.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the save is waiting on the FIFO";
      // The mirror image: opening the read end releases a save that is stuck opening the FIFO for
      // writing.
      reader = ::open((dir / name).c_str(), O_RDONLY | O_NONBLOCK);
    }
    EXPECT_EQ(flush.get().value_or(-1), 1);
    if (reader >= 0) ::close(reader);
    // The FIFO has been replaced by a plain file and was not written into.
    EXPECT_TRUE(fs::is_regular_file(dir / "tool-vectors.bin"));
  }
}

// A file is read only up to what the cache can hold: one larger than that is
// refused before it is read, with a line that says so, and the cache starts
// empty (the next save replaces the file). Bytes after the entries are
// otherwise ignored, so the same entry padded to each size shows the cap.
TEST_F(ToolVectors, AFileLargerThanTheCacheCanHoldIsNotRead) {
  struct Case {
    const char* name;
    uintmax_t size;
    bool loaded;
  };
  // The cap is 67108864 bytes, so the sizes are that, 67108865 and 536870912.
  const Case cases[] = {
      {"at the cap", kToolVectorFileMaxBytes, true},
      {"one byte over", kToolVectorFileMaxBytes + 1, false},
      {"half a gigabyte", uintmax_t{512} << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool_vectors_reset_for_tests(dir);
    write_file(header("nomic1.5-raw2", 1) + entry("a", std::string(4, '\x01')));
    // The file grows with zero bytes after its one entry, which the decoder ignores, so size is
    // the only thing that differs between the cases.
    fs::resize_file(dir / "tool-vectors.bin", c.size);  // sparse: no disk is used
    ::testing::internal::CaptureStderr();
    auto got = tool_vectors_lookup_bytes({"a"});
    const std::string said = ::testing::internal::GetCapturedStderr();
    // 8 bytes are a hit with its 4-byte vector, 4 bytes a miss.
    EXPECT_EQ(got.size(), c.loaded ? 8u : 4u);
    if (c.loaded) {
      EXPECT_EQ(said, "");
    } else {
      // The message must name the file and its real size, so the user can tell which file was
      // passed over and why.
      EXPECT_NE(said.find("tool vectors: " + (dir / "tool-vectors.bin").string() + " is " + std::to_string(c.size) +
                          " bytes, more than the 67108864 bytes the cache can hold; it was not read, and the next "
                          "save replaces it"),
                std::string::npos)
          << said;
    }
  }
}

}  // namespace
