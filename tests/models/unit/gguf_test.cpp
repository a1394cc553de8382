// The GGUF metadata reader: header limits, the metadata walk and its early
// end, what a failed value leaves standing, and the one-line description.
#include "models/gguf.h"

#include <gtest/gtest.h>

#include "models/unit/gguf_writer.h"

using namespace korvane;
using korvane::test::GgufBytes;
using namespace korvane::test;

namespace {

// Feeds hand-built GGUF bytes to the reader and checks which metadata comes back, or that nothing
// does. GgufBytes writes a declared pair count and then the pairs separately, so a test can make
// the two agree or lie; read() passes the bytes straight from memory. An empty result means either
// a refused header or no usable architecture, which is why rejected inputs sit beside nearly
// identical accepted ones. The later tests skip parsing and give filled-in GgufInfo values to the
// projector, naming and description functions, and the last one reads real files.
std::optional<GgufInfo> read(const GgufBytes& g) { return gguf_read_info_bytes(g.b); }

// The header declares n pairs: n - 1 numbered fillers plus the architecture. For 4096 the fillers
// run k0 to k4094, so the pair limit is tested exactly at its edge and not one off.
GgufBytes with_pairs(uint64_t n) {
  GgufBytes g = GgufBytes::header(n);
  for (uint64_t i = 0; i + 1 < n; ++i) g.kv_u32("k" + std::to_string(i), 1);
  g.kv_str("general.architecture", "llama");  // last, so every pair must be walked
  return g;
}

}  // namespace

// The limits are probed from both sides: versions 2 and 3 pass while 1 and 4 fail, and 1048576
// tensors pass while one more fails. The tensor count is only declared, with no tensor records
// behind it, so the metadata must be readable without them. The short case has 4 + 4 + 8 + 4 = 20
// bytes where a full header takes 24.
TEST(GgufHeader, Limits) {
  struct Case {
    const char* name;
    GgufBytes bytes;
    bool present;
  } cases[] = {
      {"version 3", GgufBytes::header(1, 3).kv_str("general.architecture", "llama"), true},
      {"version 2", GgufBytes::header(1, 2).kv_str("general.architecture", "llama"), true},
      {"version 1", GgufBytes::header(1, 1).kv_str("general.architecture", "llama"), false},
      {"version 4", GgufBytes::header(1, 4).kv_str("general.architecture", "llama"), false},
      {"wrong magic", GgufBytes().raw("GGML").u32(3).u64(0).u64(1).kv_str("general.architecture", "llama"), false},
      {"shorter than a header", GgufBytes().raw("GGUF").u32(3).u64(0).u32(1), false},
      {"1048576 tensors", GgufBytes::header(1, 3, 1048576).kv_str("general.architecture", "a"), true},
      {"1048577 tensors", GgufBytes::header(1, 3, 1048577).kv_str("general.architecture", "a"), false},
      {"4096 pairs", with_pairs(4096), true},
      {"4097 pairs", with_pairs(4097), false},
      {"no architecture", GgufBytes::header(1).kv_str("general.name", "x"), false},
      {"architecture of the wrong type", GgufBytes::header(1).kv_u32("general.architecture", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.bytes).has_value(), c.present) << c.name;
}

// Each lambda takes its builder by value and appends one bad pair to it. The same bad value can
// then be placed before or after the architecture, which decides whether the result is empty or
// partial.
TEST(GgufWalk, AValueThatCannotBeReadEndsTheWalk) {
  // Without a known type the reader cannot tell how many bytes to step over, so it cannot find the
  // next key.
  auto unknown_type = [](GgufBytes g) { return g.str("weird").u32(13).u64(0); };
  auto array_of_arrays = [](GgufBytes g) { return g.str("nested").u32(ARR).u32(ARR).u64(1); };
  // The count is 2^24 + 1, one element past 16 Mi, with the smallest element type so that the
  // count stands out rather than the element size.
  auto huge_array = [](GgufBytes g) { return g.str("big").u32(ARR).u32(U8).u64(16777217); };
  // 4 Mi u64 values are 32 MiB: more than the budget, refused before any is read.
  auto over_budget = [](GgufBytes g) { return g.str("big").u32(ARR).u32(U64).u64(4194304); };
  // One byte over 1 MiB; only the length is written, not the text.
  auto long_string = [](GgufBytes g) { return g.str("s").u32(STR).u64(1048577); };
  // The string claims 100 bytes but has 16. The pair appended later adds 45 bytes in the first
  // layout and 42 in the second, so the claim still runs past the end of the data. A longer
  // trailing pair could fill the gap and spoil the case.
  auto cut_short = [](GgufBytes g) { return g.str("s").u32(STR).u64(100).raw("only a few bytes"); };
  struct Case {
    const char* name;
    std::function<GgufBytes(GgufBytes)> bad;
  } cases[] = {{"type 13", unknown_type},          {"array of arrays", array_of_arrays},
               {"16777217 elements", huge_array},  {"array over the byte budget", over_budget},
               {"string over 1 MiB", long_string}, {"file ends inside a value", cut_short}};
  // The declared counts, 3 and 4, include the bad pair and the one after it, so the walk cannot
  // end merely because the count ran out.
  for (const auto& c : cases) {
    // Architecture after the bad value: never read, so the file is unidentifiable.
    auto after = c.bad(GgufBytes::header(3).kv_u32("general.file_type", 2));
    after.kv_str("general.architecture", "llama");
    EXPECT_FALSE(read(after)) << c.name;
    // Architecture before it: what was read stands.
    auto before = c.bad(GgufBytes::header(4).kv_str("general.architecture", "llama").kv_u32("general.file_type", 2));
    before.kv_str("general.name", "never read");
    auto info = read(before);
    // ASSERT rather than EXPECT, because the lines below dereference info.
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->architecture, "llama") << c.name;
    EXPECT_EQ(info->file_type, 2u) << c.name;
    // The name stays unset, not empty: the reader never got to that pair.
    EXPECT_FALSE(info->general_name) << c.name;
  }
}

// Eight pairs with the architecture last. A skip that is wrong by even one byte misaligns the next
// key, and the architecture is then lost, so a single check covers all the sizes.
TEST(GgufWalk, SkipsEveryKnownValueShape) {
  GgufBytes g = GgufBytes::header(8);
  g.str("u8").u32(U8).u8(1);
  // The builder has no 16-bit writer, so the value is written as two single bytes.
  g.str("u16").u32(U16).u8(1).u8(2);
  g.str("f64").u32(F64).u64(0);
  // Strings in an array each carry their own 8-byte length, so the size cannot be computed from
  // the count: these three take 9 + 10 + 8 = 27 bytes.
  g.str("tokens").u32(ARR).u32(STR).u64(3).str("a").str("bb").str("");
  // Fixed-size elements can be skipped by multiplication, here 5 * 4 = 20 bytes.
  g.str("scores").u32(ARR).u32(U32).u64(5).u32(1).u32(2).u32(3).u32(4).u32(5);
  // An array with no elements has no bytes after its count, so the next key follows at once.
  g.str("empty").u32(ARR).u32(U64).u64(0);
  g.kv_u64("general.file_type", 7);  // the wrong type for the file type: skipped
  g.kv_str("general.architecture", "gemma4");
  auto info = read(g);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->architecture, "gemma4");
  EXPECT_EQ(quantization_name(*info), "quantization unstated");
}

// A 300-byte value comes back empty, not cut to 256, and still counts as present; otherwise the
// missing architecture would make the whole read fail. The 300-byte key must also be stepped over
// without ending the walk.
TEST(GgufWalk, LongKeysAndStrings) {
  std::string k300(300, 'k');
  auto g = GgufBytes::header(3).kv_str(k300, "x").kv_str("general.name", std::string(300, 'n')).kv_str(
      "general.architecture", std::string(300, 'a'));
  auto info = read(g);
  ASSERT_TRUE(info) << "a 300-byte architecture is read, as empty";
  EXPECT_EQ(info->architecture, "");
  EXPECT_EQ(info->general_name, "");

  // 256 bytes are kept as they are; invalid UTF-8 is replaced.
  auto g2 = GgufBytes::header(2).kv_str("general.architecture", std::string(256, 'a')).kv_str("general.name",
                                                                                              "bad \xff byte");
  auto info2 = read(g2);
  ASSERT_TRUE(info2);
  EXPECT_EQ(info2->architecture.size(), 256u);
  // The single bad byte becomes the three-byte UTF-8 replacement character, and the text on both
  // sides is kept.
  EXPECT_EQ(info2->general_name, "bad \xEF\xBF\xBD byte");
}

// Repeats are settled differently by field: architecture, flags and file type take the last value,
// while the projector type keeps the first one found.
TEST(GgufWalk, RepeatedKeysAndTypedFlags) {
  auto g = GgufBytes::header(9)
               .kv_str("general.architecture", "first")
               .kv_str("general.architecture", "clip")
               .kv_str("clip.audio.projector_type", "gemma4a")
               .kv_str("clip.vision.projector_type", "gemma4v")  // later of the three: ignored
               .kv_bool("clip.has_vision_encoder", 2)            // any non-zero byte is true
               .kv_bool("clip.has_audio_encoder", 1)
               .kv_bool("clip.has_audio_encoder", 0)  // the last one wins
               .kv_u32("general.file_type", 1)
               .kv_u32("general.file_type", 32);
  auto info = read(g);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->architecture, "clip");
  EXPECT_EQ(info->projector_type, "gemma4a");
  EXPECT_TRUE(info->has_vision_encoder);
  EXPECT_FALSE(info->has_audio_encoder);
  EXPECT_EQ(quantization_name(*info), "bf16");

  // BOOL and UINT8 both take one byte, so only the type code tells them apart here.
  auto u8_flag = GgufBytes::header(2).kv_str("general.architecture", "x").str("clip.has_vision_encoder").u32(U8).u8(1);
  EXPECT_FALSE(read(u8_flag)->has_vision_encoder) << "a flag stored as UINT8 is skipped";
}

TEST(GgufWalk, EarlyEndForAPlainModel) {
  // The walk stops once type "model" and a non-clip architecture are known:
  // the encoder flag after them is never read, nor the unreadable value after that.
  auto g = GgufBytes::header(5)
               .kv_str("general.type", "model")
               .kv_str("general.architecture", "gemma4")
               .kv_bool("clip.has_vision_encoder", 1)
               .str("weird")
               .u32(13);
  auto info = read(g);
  ASSERT_TRUE(info);
  // This check proves the early end. A result alone would not, since an unreadable value also
  // leaves earlier fields standing.
  EXPECT_FALSE(info->has_vision_encoder);
  EXPECT_FALSE(is_projector(*info));

  // A clip architecture does not end the walk.
  auto p = GgufBytes::header(3)
               .kv_str("general.type", "model")
               .kv_str("general.architecture", "clip")
               .kv_bool("clip.has_audio_encoder", 1);
  EXPECT_TRUE(read(p)->has_audio_encoder);
}

// One sign is enough to make a projector: an architecture starting with lower-case "clip", type
// "mmproj", or either encoder flag.
TEST(Gguf, ProjectorTests) {
  struct Case {
    const char* name;
    GgufInfo info;
    bool projector;
  } cases[] = {
      {"clip architecture", {.architecture = "clip"}, true},
      {"clip prefix", {.architecture = "clipx"}, true},
      {"upper-case CLIP", {.architecture = "CLIP"}, false},
      {"type mmproj", {.architecture = "gemma4", .general_type = "mmproj"}, true},
      {"vision encoder", {.architecture = "gemma4", .has_vision_encoder = true}, true},
      {"audio encoder", {.architecture = "gemma4", .has_audio_encoder = true}, true},
      {"plain model", {.architecture = "gemma4", .general_type = "model"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_projector(c.info), c.projector) << c.name;

  struct Match {
    const char* ptype;
    const char* arch;
    bool match;
  } matches[] = {
      {"gemma4v", "gemma4", true}, {"llama", "Llama", true}, {"gemma3", "gemma4", false},
      {"gemma4", "gemma4", true},  {"gemma4", "", false},    {"ge", "gemma4", false},
  };
  // The projector type must begin with the architecture, ignoring case: "gemma4v" fits "gemma4",
  // but "ge" is too short. An empty architecture is refused although it is a prefix of everything.
  for (const auto& m : matches) {
    GgufInfo p{.architecture = "clip", .projector_type = m.ptype};
    EXPECT_EQ(projector_matches_architecture(p, m.arch), m.match) << m.ptype << " / " << m.arch;
  }
  EXPECT_FALSE(projector_matches_architecture(GgufInfo{.architecture = "clip"}, "gemma4")) << "no projector type";
}

TEST(Gguf, QuantizationNamesAndDescription) {
  struct Case {
    std::optional<uint32_t> ft;
    const char* name;
  } cases[] = {{0, "f32"},     {1, "f16"},     {2, "q4_0"},   {3, "q4_1"},    {7, "q8_0"},   {8, "q5_0"},
               {9, "q5_1"},    {10, "q2_k"},   {11, "q3_k_s"}, {12, "q3_k_m"}, {13, "q3_k_l"}, {14, "q4_k_s"},
               {15, "q4_k_m"}, {16, "q5_k_s"}, {17, "q5_k_m"}, {18, "q6_k"},   {32, "bf16"},  {19, "file_type 19"},
               {4, "file_type 4"}, {std::nullopt, "quantization unstated"}};
  // Codes without a name, such as 4 and 19, fall back to the number, which differs from a file
  // type that was not stated.
  for (const auto& c : cases) EXPECT_EQ(quantization_name(GgufInfo{.file_type = c.ft}), c.name);

  GgufInfo proj{.architecture = "clip",
                .general_type = "mmproj",
                .general_name = "Gemma 4 E2B",
                .projector_type = "gemma4",
                .file_type = 1,
                .has_vision_encoder = true,
                .has_audio_encoder = true};
  EXPECT_EQ(describe_gguf(proj), "clip/mmproj 'Gemma 4 E2B', f16, encoders: vision+audio, projector gemma4");
  // Parts that are unset leave no trace in the line, except quantization, which is always stated.
  EXPECT_EQ(describe_gguf(GgufInfo{.architecture = "llama"}), "llama, quantization unstated");
  EXPECT_EQ(describe_gguf(GgufInfo{.architecture = "x", .has_audio_encoder = true}),
            "x, quantization unstated, encoders: audio");
}

TEST(Gguf, ReadsTheTinyTestModelsFromDisk) {
  std::filesystem::path dir = std::filesystem::path(KORVANE_BUILD_DIR) / "test-models";
  auto chat = gguf_read_info(dir / "tiny-chat.gguf");
  ASSERT_TRUE(chat) << "the tiny models are made by the build (tests/peers/tiny_models.sh)";
  EXPECT_EQ(chat->architecture, "llama");
  EXPECT_EQ(chat->general_name, "tiny-chat");
  EXPECT_EQ(quantization_name(*chat), "f32");
  auto embed = gguf_read_info(dir / "tiny-embed.gguf");
  ASSERT_TRUE(embed);
  EXPECT_EQ(embed->architecture, "bert");
  // A path that cannot be read gives an empty result, just as bad contents do.
  EXPECT_FALSE(gguf_read_info(dir / "missing.gguf"));
  EXPECT_FALSE(gguf_read_info(dir)) << "a folder is not a GGUF";
}
