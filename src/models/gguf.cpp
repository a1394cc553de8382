/*
 * Reads the metadata at the front of a GGUF model file, or of the same bytes in memory, and judges
 * from it what the file is. The public readers build a GgufReader over a descriptor or a view and
 * pass it to one of two walks, which share the header check and the value readers. The reader
 * holds the position and the remaining budget, so the calls must follow the order of the format:
 * header, then key, type and value of each pair. Both walks stop as soon as they have what they
 * need. The functions at the end work on the finished summary alone.
 */
#include "models/gguf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/plain_text.h"
#include "common/utf8.h"

namespace korvane {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr uint64_t kPiece = 8192;

// A buffered reader with a byte budget: a read the budget cannot cover fails
// before reading; the end of the input or an I/O error fails too.
class GgufReader {
 public:
  // fd < 0: reads from `mem` instead.
  GgufReader(int fd, std::string_view mem) : fd_(fd), mem_(mem) {}

  // Not charged to the budget: these 4 bytes plus kGgufByteBudget come to 33554432, exactly 32
  // MiB.
  bool magic(char out[4]) { return fill_exact(out, 4); }

  bool read(void* out, uint64_t n) {
    if (!charge(n)) return false;
    return fill_exact(static_cast<char*>(out), static_cast<size_t>(n));
  }

  // Consumes n bytes without keeping them: one charge, pieces of at most 8 KiB.
  bool skip(uint64_t n) {
    if (!charge(n)) return false;
    // Skipped bytes land in this stack array, so passing over a long string allocates nothing for
    // it. A skip of 20000 takes pieces of 8192, 8192 and 3616.
    char piece[kPiece];
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, kPiece));
      if (!fill_exact(piece, k)) return false;
      n -= k;
    }
    return true;
  }

 private:
  // Compares before subtracting, so a huge length from the file can't wrap the unsigned budget
  // around. A charge isn't given back when the read that follows fails.
  bool charge(uint64_t n) {
    if (n > budget_) return false;
    budget_ -= n;
    return true;
  }

  // Copies what the buffer still holds and refills it until n bytes are out, so a value may
  // straddle two buffers. On failure the target may be partly written, which is why callers drop
  // the value.
  bool fill_exact(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !refill()) return false;
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return true;
  }

  bool refill() {
    // Emptied first, so that after a failed refill no old bytes can be taken for new ones.
    pos_ = len_ = 0;
    if (fd_ < 0) {
      if (mem_.empty()) return false;
      size_t k = std::min(mem_.size(), kBufferSize);
      // Memory goes through the same buffer as a file, a chunk at a time; the viewed bytes must
      // outlive the reader.
      buf_.assign(mem_.begin(), mem_.begin() + static_cast<long>(k));
      mem_.remove_prefix(k);
      len_ = k;
      return true;
    }
    buf_.resize(kBufferSize);
    ssize_t r;
    // A signal may interrupt the read before it delivers anything, which is no error; 0 is the end
    // of the file.
    do {
      r = ::read(fd_, buf_.data(), kBufferSize);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    len_ = static_cast<size_t>(r);
    return true;
  }

  // Borrowed: the reader never closes it, the function that opened it does.
  int fd_;
  std::string_view mem_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  uint64_t budget_ = kGgufByteBudget;
};

bool gguf_read_u8(GgufReader& r, uint8_t& v) { return r.read(&v, 1); }

bool gguf_read_u32(GgufReader& r, uint32_t& v) {
  unsigned char b[4];
  if (!r.read(b, 4)) return false;
  // Put together byte by byte, lowest first, so the result doesn't depend on the machine's byte
  // order: 01 02 00 00 gives 513.
  v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool gguf_read_u64(GgufReader& r, uint64_t& v) {
  unsigned char b[8];
  if (!r.read(b, 8)) return false;
  v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return true;
}

// A u64 length and that many bytes. Over keep bytes: consumed, empty text.
bool gguf_read_string(GgufReader& r, size_t keep, std::string& out) {
  uint64_t len = 0;
  // The length comes from the file, so it is checked before it sizes anything. A string over the
  // limit fails, while one merely over keep is passed over and the walk goes on.
  if (!gguf_read_u64(r, len) || len > kGgufMaxString) return false;
  out.clear();
  if (len > keep) return r.skip(len);
  std::string raw(static_cast<size_t>(len), '\0');
  if (!r.read(raw.data(), len)) return false;
  out = utf8_repair(raw);
  return true;
}

bool skip_string(GgufReader& r) {
  uint64_t len = 0;
  if (!gguf_read_u64(r, len) || len > kGgufMaxString) return false;
  return r.skip(len);
}

// Size of a fixed-size value type; 0 for strings, arrays and unknown types.
uint64_t fixed_size(uint32_t t) {
  switch (t) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

constexpr uint32_t kString = 8, kArray = 9, kUint32 = 4, kBool = 7, kMaxType = 12;

bool gguf_skip_value(GgufReader& r, uint32_t t) {
  // A size of 0 falls through to the types whose length stands in the file itself.
  if (uint64_t n = fixed_size(t)) return r.skip(n);
  if (t == kString) return skip_string(r);
  if (t != kArray) return false;  // 13 and above: unknown
  uint32_t et = 0;
  uint64_t count = 0;
  // Arrays of arrays are refused, so skipping needs no recursion. Element types above 12 are
  // refused too, which leaves fixed_size(et) nonzero in the product below.
  if (!gguf_read_u32(r, et) || et > kMaxType || et == kArray) return false;
  if (!gguf_read_u64(r, count) || count > kGgufMaxArray) return false;
  if (et == kString) {
    // Each string costs at least the 8 bytes of its length, so the byte budget ends this loop long
    // before the largest allowed count.
    for (uint64_t i = 0; i < count; ++i) {
      if (!skip_string(r)) return false;
    }
    return true;
  }
  // Can't overflow: at most 16777216 * 8 = 134217728. A product of that size is over the budget
  // and fails without reading.
  return r.skip(count * fixed_size(et));
}

// The magic, a version this reader knows and counts within bounds; the
// number of key-value pairs that follow.
bool read_header(GgufReader& r, uint64_t& pairs) {
  char magic[4];
  if (!r.magic(magic) || std::memcmp(magic, "GGUF", 4) != 0) return false;
  uint32_t version = 0;
  uint64_t tensors = 0;
  if (!gguf_read_u32(r, version) || (version != 2 && version != 3)) return false;
  // The tensor count is checked and dropped, but it has to be read to reach the pair count behind
  // it.
  if (!gguf_read_u64(r, tensors) || tensors > kGgufMaxTensors) return false;
  return gguf_read_u64(r, pairs) && pairs <= kGgufMaxPairs;
}

// A failed read ends the loop rather than the whole walk: what was gathered before it is still
// returned, provided the architecture was among it.
std::optional<GgufInfo> walk(GgufReader& r) {
  uint64_t pairs = 0;
  if (!read_header(r, pairs)) return std::nullopt;

  GgufInfo info;
  bool arch_seen = false;
  std::string key, text;
  for (uint64_t i = 0; i < pairs; ++i) {
    uint32_t type = 0;
    // A key longer than kGgufKeep comes back empty, matches no name below and has its value
    // skipped like that of an unknown key.
    if (!gguf_read_string(r, kGgufKeep, key) || !gguf_read_u32(r, type)) break;
    bool ok = true;
    // The type is tested along with the key: a known key with another type goes to the skip
    // branch, which keeps the reader in step with the file.
    if (type == kString && (key == "general.architecture" || key == "general.type" || key == "general.name" ||
                            key == "clip.projector_type" || key == "clip.vision.projector_type" ||
                            key == "clip.audio.projector_type")) {
      ok = gguf_read_string(r, kGgufKeep, text);
      if (ok) {
        if (key == "general.architecture") {
          info.architecture = text;
          arch_seen = true;
        } else if (key == "general.type") {
          info.general_type = text;
        } else if (key == "general.name") {
          info.general_name = text;
        } else if (!info.projector_type) {
          info.projector_type = text;  // the first of the three wins
        }
      }
    } else if (type == kUint32 && key == "general.file_type") {
      uint32_t v = 0;
      ok = gguf_read_u32(r, v);
      if (ok) info.file_type = v;
    } else if (type == kBool && (key == "clip.has_vision_encoder" || key == "clip.has_audio_encoder")) {
      uint8_t v = 0;
      ok = gguf_read_u8(r, v);
      if (ok) (key == "clip.has_vision_encoder" ? info.has_vision_encoder : info.has_audio_encoder) = v != 0;
    } else {
      ok = gguf_skip_value(r, type);
    }
    if (!ok) break;
    // A plain model: the rest of its metadata is not needed.
    if (info.general_type == "model" && arch_seen && !info.architecture.starts_with("clip") &&
        !info.has_vision_encoder && !info.has_audio_encoder) {
      break;
    }
  }
  // A summary without an architecture identifies nothing, however many other fields were filled.
  if (!arch_seen) return std::nullopt;
  return info;
}

// The header, then every pair until both the token texts and their types
// are read. Token texts are kept only up to kGgufKeep bytes (a longer one
// is no control token of any template).
std::optional<std::vector<std::string>> walk_special_tokens(GgufReader& r) {
  // Stricter than walk: a failed read gives nothing at all, because texts and types are matched by
  // index and half a list would be useless.
  constexpr uint32_t kInt32 = 5;
  uint64_t pairs = 0;
  if (!read_header(r, pairs)) return std::nullopt;
  std::optional<std::vector<std::string>> texts;
  std::optional<std::vector<int32_t>> types;
  std::string key;
  for (uint64_t i = 0; i < pairs && !(texts && types); ++i) {
    uint32_t type = 0;
    if (!gguf_read_string(r, kGgufKeep, key) || !gguf_read_u32(r, type)) return std::nullopt;
    const bool tokens_key = key == "tokenizer.ggml.tokens", types_key = key == "tokenizer.ggml.token_type";
    // Passed over by its declared type, so the next key is read from the right place.
    if (type != kArray || (!tokens_key && !types_key)) {
      if (!gguf_skip_value(r, type)) return std::nullopt;
      continue;
    }
    uint32_t et = 0;
    uint64_t count = 0;
    if (!gguf_read_u32(r, et) || !gguf_read_u64(r, count) || count > kGgufMaxArray) return std::nullopt;
    if (tokens_key && et == kString) {
      // Starts a new list, so if the key is repeated before the types are complete, the later one
      // replaces the earlier.
      texts.emplace();
      texts->reserve(static_cast<size_t>(count));
      std::string t;
      for (uint64_t n = 0; n < count; ++n) {
        // An overlong text is stored as an empty one instead of being left out, so index n still
        // points at its own type.
        if (!gguf_read_string(r, kGgufKeep, t)) return std::nullopt;
        texts->push_back(t);
      }
    } else if (types_key && et == kInt32) {
      types.emplace(static_cast<size_t>(count));
      for (uint64_t n = 0; n < count; ++n) {
        uint32_t v = 0;
        if (!gguf_read_u32(r, v)) return std::nullopt;
        (*types)[n] = static_cast<int32_t>(v);
      }
    } else {
      return std::nullopt;
    }
  }
  // Lists of different length can't be paired, so neither is used.
  if (!texts || !types || texts->size() != types->size()) return std::nullopt;
  std::vector<std::string> special;
  for (size_t n = 0; n < texts->size(); ++n) {
    // Texts "<s>", "hello" and "" with types 3, 1 and 3 give just "<s>": the second has an
    // ordinary type and the third has no text to look for.
    if (((*types)[n] == 3 || (*types)[n] == 4) && !(*texts)[n].empty()) special.push_back(std::move((*texts)[n]));
  }
  return special;
}

}  // namespace

std::optional<std::vector<std::string>> gguf_read_special_tokens(const std::filesystem::path& path) {
  // Close-on-exec keeps the descriptor out of programs started while the file is being read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  GgufReader r(fd, {});
  auto tokens = walk_special_tokens(r);
  ::close(fd);
  return tokens;
}

std::optional<std::vector<std::string>> gguf_read_special_tokens_bytes(std::string_view bytes) {
  GgufReader r(-1, bytes);
  return walk_special_tokens(r);
}

std::optional<GgufInfo> gguf_read_info(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  GgufReader r(fd, {});
  auto info = walk(r);
  ::close(fd);
  return info;
}

std::optional<GgufInfo> gguf_read_info_bytes(std::string_view bytes) {
  GgufReader r(-1, bytes);
  return walk(r);
}

// One sign is enough, so a file whose general type is missing or says something else still counts
// when it declares an encoder.
bool is_projector(const GgufInfo& info) {
  return info.architecture.starts_with("clip") || info.general_type == "mmproj" || info.has_vision_encoder ||
         info.has_audio_encoder;
}

bool projector_matches_architecture(const GgufInfo& projector, std::string_view architecture) {
  // Every string begins with the empty one, so without this test an unknown architecture would
  // match each projector.
  if (architecture.empty() || !projector.projector_type) return false;
  // A prefix test, not equality: architecture "gemma" accepts projector "gemma4", while "gemma4"
  // refuses "gemma3".
  return ascii_lower(*projector.projector_type).starts_with(ascii_lower(architecture));
}

std::string quantization_name(const GgufInfo& info) {
  if (!info.file_type) return "quantization unstated";
  switch (*info.file_type) {
    case 0: return "f32";
    case 1: return "f16";
    case 2: return "q4_0";
    case 3: return "q4_1";
    case 7: return "q8_0";
    case 8: return "q5_0";
    case 9: return "q5_1";
    case 10: return "q2_k";
    case 11: return "q3_k_s";
    case 12: return "q3_k_m";
    case 13: return "q3_k_l";
    case 14: return "q4_k_s";
    case 15: return "q4_k_m";
    case 16: return "q5_k_s";
    case 17: return "q5_k_m";
    case 18: return "q6_k";
    case 32: return "bf16";
    // A number without a name here is still shown, so the log line tells such files apart: 5 gives
    // "file_type 5".
    default: return "file_type " + std::to_string(*info.file_type);
  }
}

// Optional parts that are missing leave no gap: with nothing but the architecture "llama" the line
// is "llama, quantization unstated".
std::string describe_gguf(const GgufInfo& info) {
  std::string s = info.architecture;
  if (info.general_type) s += "/" + *info.general_type;
  if (info.general_name) s += " '" + *info.general_name + "'";
  s += ", " + quantization_name(info);
  if (info.has_vision_encoder || info.has_audio_encoder) {
    s += ", encoders: ";
    if (info.has_vision_encoder) s += "vision";
    if (info.has_vision_encoder && info.has_audio_encoder) s += "+";
    if (info.has_audio_encoder) s += "audio";
  }
  if (info.projector_type) s += ", projector " + *info.projector_type;
  return s;
}

}  // namespace korvane
