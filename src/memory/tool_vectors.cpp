#include "memory/tool_vectors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <mutex>
#include <set>

#include "common/files.h"
#include "kernel/helpers.h"
#include "memory/cosine.h"
#include "common/plain_file.h"
#include "memory/tool_vector_file.h"
#include "models/embedding_kitchen.h"

namespace fs = std::filesystem;

namespace korvane {

// The embedding kitchen stands below memory and cannot name this cache, so
// the cache hands it the keeper itself: wherever the cache is linked in, a
// saved document's vector lands here.
[[maybe_unused]] const bool kKeeperInstalled = (embed_set_document_keeper(tool_vectors_add), true);

namespace {
enum class CacheState { NotLoaded, Clean, Dirty };

struct Cache {
  std::mutex mu;       // the cache lock
  std::mutex save_mu;  // one save at a time
  std::mutex load_mu;  // one first load at a time, read outside the cache lock
  CacheState state = CacheState::NotLoaded;
  ToolVectorMap entries;
  std::set<std::string> touched;
  std::optional<fs::path> folder;  // tests
};
Cache& cache() {
  static Cache c;
  return c;
}

Result<fs::path> folder_of(const std::optional<fs::path>& folder) {
  if (folder) return *folder;
  return ensure_data_dir();
}

// The entries of the file, or none when it cannot be had. A file larger than
// the cache can hold is refused before it is read, with a line that says so.
ToolVectorMap read_file(const std::optional<fs::path>& folder) {
  auto dir = folder_of(folder);
  if (!dir) return {};
  const fs::path path = *dir / "tool-vectors.bin";
  auto too_large = [&](uintmax_t size) {
    std::fprintf(stderr,
                 "[korvane-harness] tool vectors: %s is %ju bytes, more than the %zu bytes the cache can hold; it "
                 "was not read, and the next save replaces it\n",
                 path.c_str(), size, kToolVectorFileMaxBytes);
    return ToolVectorMap{};
  };
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size > kToolVectorFileMaxBytes) return too_large(size);
  // A FIFO or device behind the name must not block; a file that grows
  // while it is read stops being read past the cap.
  auto bytes = read_plain_file(path, true, kToolVectorFileMaxBytes);
  if (!bytes) return {};
  if (bytes->size() > kToolVectorFileMaxBytes) return too_large(bytes->size());
  auto m = tool_vectors_decode(*bytes, kEmbedVersion);
  return m ? std::move(*m) : ToolVectorMap{};
}

// The cache lock, held with the cache loaded. The first load reads the file
// before it takes the lock, so no one waits on it for a large read.
std::unique_lock<std::mutex> loaded(Cache& c) {
  for (;;) {
    std::unique_lock lk(c.mu);
    if (c.state != CacheState::NotLoaded) return lk;
    std::optional<fs::path> folder = c.folder;
    lk.unlock();
    std::lock_guard one_load(c.load_mu);
    {
      std::lock_guard again(c.mu);
      if (c.state != CacheState::NotLoaded) continue;
    }
    ToolVectorMap m = read_file(folder);
    std::lock_guard install(c.mu);
    if (c.state == CacheState::NotLoaded && c.folder == folder) {
      c.entries = std::move(m);
      c.state = CacheState::Clean;
    }
  }
}

std::expected<void, std::string> write_new_file(const fs::path& path, const std::string& bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int err = write_all_fd(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}
}  // namespace

std::vector<uint8_t> tool_vectors_lookup_bytes(const std::vector<std::string>& texts) {
  Cache& c = cache();
  auto lk = loaded(c);
  std::vector<uint8_t> out;
  for (const auto& t : texts) {
    auto it = c.entries.find(t);
    if (it == c.entries.end()) {
      put_u32(out, 0);
      continue;
    }
    c.touched.insert(t);
    put_u32(out, static_cast<uint32_t>(it->second.size()));
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

void tool_vectors_add(const std::string& key, const std::vector<uint8_t>& blob) {
  if (blob.empty() || blob.size() % 4 != 0) return;
  Cache& c = cache();
  auto lk = loaded(c);
  c.touched.insert(key);
  c.entries[key] = blob;
  c.state = CacheState::Dirty;
}

Result<int64_t> tool_vectors_flush() {
  Cache& c = cache();
  std::lock_guard save(c.save_mu);
  std::string bytes;
  size_t n = 0;
  std::optional<fs::path> folder;
  {
    auto lk = loaded(c);
    if (c.state != CacheState::Dirty) return int64_t{0};
    folder = c.folder;
    c.state = CacheState::Clean;
    std::vector<std::pair<const std::string*, const std::vector<uint8_t>*>> keep;
    for (const auto& [k, v] : c.entries)  // the map is in byte order of keys
      if (c.touched.count(k)) keep.emplace_back(&k, &v);
    for (const auto& [k, v] : c.entries) {
      if (keep.size() >= kToolVectorCap) break;
      if (!c.touched.count(k)) keep.emplace_back(&k, &v);
    }
    n = keep.size();
    bytes = tool_vectors_encode(keep, kEmbedVersion);
  }
  auto redirty = [&] {
    std::lock_guard lk(c.mu);
    c.state = CacheState::Dirty;
  };
  auto dir = folder_of(folder);
  if (!dir) {
    redirty();
    return fail(dir.error());
  }
  fs::path part = *dir / "tool-vectors.bin.part";
  // A fresh file every time: whatever has the name (a FIFO would block the
  // open until a reader came) is removed first, and the new one is ours alone.
  if (auto w = write_new_file(part, bytes); !w) {
    redirty();
    return fail(AppError::embedding("could not save tool vectors: " + w.error()));
  }
  std::error_code ec;
  fs::rename(part, *dir / "tool-vectors.bin", ec);
  if (ec) {
    redirty();
    return fail(AppError::embedding("could not save tool vectors: " + ec.message()));
  }
  return static_cast<int64_t>(n);
}

void tool_vectors_reset_for_tests(const std::optional<fs::path>& folder) {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  c.state = CacheState::NotLoaded;
  c.entries.clear();
  c.touched.clear();
  c.folder = folder;
}

}  // namespace korvane
