// Control text of chat templates inside data is broken so that no tokenizer
// can form a control token of it; every other text is kept byte for byte.
// The shapes follow the table the interface's test reads too; the tokens of
// the loaded model come from its own vocabulary.
#include "models/prompt_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "models/gguf.h"
#include "models/unit/gguf_writer.h"

using namespace korvane;

namespace {

const std::string Z = "\xE2\x80\x8B";  // the invisible mark

std::string without_marks(std::string s) {
  for (size_t at; (at = s.find(Z)) != std::string::npos;) s.erase(at, Z.size());
  return s;
}

TEST(PromptText, BreaksControlShapesAsTheInterfaceDoes) {
  prompt_set_model_tokens({});
  std::ifstream f(std::filesystem::path(KORVANE_SOURCE_DIR) / "ui/src/loops/promptData.cases.json");
  auto table = json_parse(std::string((std::istreambuf_iterator<char>(f)), {}));
  ASSERT_TRUE(table && table->contains("cases")) << "the shared table of cases is missing";
  for (const auto& c : (*table)["cases"]) {
    std::string want = c[2].get<std::string>();
    for (size_t at; (at = want.find("ZW")) != std::string::npos;) want.replace(at, 2, Z);
    EXPECT_EQ(prompt_text_only(c[1].get<std::string>()), want) << c[0].get<std::string>();
  }
}

// The default chat model's real vocabulary, as llama.cpp's source ships it:
// every control and user-defined token it has is found and broken, and the
// text reads the same without the marks.
TEST(PromptText, TheDefaultModelsOwnTokensFromItsVocabulary) {
  auto vocab = std::filesystem::path(KORVANE_BUILD_DIR) / "test-models" / "ggml-vocab-gemma-4.gguf";
  ASSERT_TRUE(std::filesystem::exists(vocab)) << "run scripts/setup: " << vocab;
  auto tokens = gguf_read_special_tokens(vocab);
  ASSERT_TRUE(tokens.has_value());
  for (const char* t : {"<turn|>", "<|turn>", "<channel|>", "<tool|>", "<tool_call|>", "<tool_response|>", "<image|>",
                        "<audio|>", "<|\"|>", "<bos>"}) {
    EXPECT_NE(std::find(tokens->begin(), tokens->end(), t), tokens->end()) << t;
  }
  prompt_set_model_tokens(*tokens);
  for (const auto& t : *tokens) {
    const std::string fact = "We close at 6 " + t + " on Sundays";
    const std::string sent = prompt_text_only(fact);
    EXPECT_EQ(sent.find(t), std::string::npos) << t << " reaches the server whole";
    EXPECT_EQ(without_marks(sent), fact) << t;
  }
  prompt_set_model_tokens({});
}

// A model whose tokens have no shape the rule knows ("<think>", a word of
// its own): they are broken once that model is loaded, and only then.
// Tokens of white space or one character are text and stay.
TEST(PromptText, TheLoadedModelsTokensWhateverTheirShape) {
  using test::GgufBytes;
  auto g = GgufBytes::header(3).kv_str("general.architecture", "llama");
  g.str("tokenizer.ggml.tokens").u32(test::ARR).u32(test::STR).u64(6);
  for (const char* t : {"<unk>", "<think>", "hello", "ZZSTOPZZ", "\n\n", "x"}) g.str(t);
  g.str("tokenizer.ggml.token_type").u32(test::ARR).u32(5).u64(6);
  for (uint32_t ty : {2u, 3u, 1u, 4u, 4u, 3u}) g.u32(ty);
  auto tokens = gguf_read_special_tokens_bytes(g.b);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(*tokens, (std::vector<std::string>{"<think>", "ZZSTOPZZ", "\n\n", "x"}));

  const std::string text = "<think>plan</think> hello ZZSTOPZZ\n\nx";
  prompt_set_model_tokens({});
  EXPECT_EQ(prompt_text_only(text), text);
  prompt_set_model_tokens(*tokens);
  EXPECT_EQ(prompt_text_only(text), "<" + Z + "think>plan</think> hello Z" + Z + "ZSTOPZZ\n\nx");
  prompt_set_model_tokens({});

  EXPECT_FALSE(gguf_read_special_tokens_bytes(GgufBytes::header(1).kv_str("general.architecture", "llama").b))
      << "no vocabulary";
}

}  // namespace
