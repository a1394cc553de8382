// The embedding server: the llama-server child of the "embed" kitchen, its
// on-demand start, the texts posted to it, and the embed_text command.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "kernel/command.h"
#include "models/local_client.h"
#include "models/server_port.h"
#include "platform/process.h"

namespace korvane {

inline constexpr const char* kEmbedModelFile = "nomic-embed-text-v1.5.Q4_K_M.gguf";

// ---- finding and starting the server
// The models folder first, then "models" in the program's own folder.
std::optional<std::filesystem::path> embedding_model_path();
std::optional<std::filesystem::path> embedding_model_path_in(const std::optional<std::filesystem::path>& models_dir,
                                                             const std::optional<std::filesystem::path>& program);
// threads 0 leaves the count to the server.
std::vector<std::string> embedding_server_args(const std::filesystem::path& model, uint16_t port, int threads = 0);
Result<ChildProcess> embedding_server_spawn(const std::filesystem::path& model, uint16_t port);

// ---- the server's "too large" reply and the cut that should fit its batch
struct BatchOverflow {
  uint64_t input_tokens = 0;
  uint64_t batch_size = 0;
};
std::optional<BatchOverflow> embedding_batch_error_parse(std::string_view body);
std::string embedding_cut_input(std::string_view text, uint64_t input_tokens, uint64_t batch_size);

// ---- reading replies
// data[0].embedding as 32-bit little-endian floats; the reader's error otherwise.
Result<Bytes> embedding_blob_from_reply(std::string_view body);

// ---- the loopback HTTP exchanges the client makes (loopback_exchange), replaceable by tests
struct EmbedHooks {
  // GET http://127.0.0.1:<port>/health, no authorisation, limited to 2 s.
  std::function<LocalHttpResult(uint16_t port)> health;
  // POST http://127.0.0.1:<port>/v1/embeddings with the bearer key, limited to 30 s,
  // sent only once the connection is made while the child server still runs.
  std::function<LocalHttpResult(uint16_t port, pid_t server, const std::string& body, const std::string& key)>
      post_embeddings;
  std::function<std::optional<std::filesystem::path>()> model_path;
  std::function<Result<ChildProcess>(const std::filesystem::path&, uint16_t)> spawn;
  // Whether every socket that takes connections to the port belongs to the process (and one does).
  std::function<bool(pid_t pid, uint16_t port)> port_owned_by;
  std::function<std::optional<std::string>()> key;
  std::chrono::milliseconds ready_wait{30000};
  std::chrono::milliseconds ready_poll{300};
};
EmbedHooks default_embed_hooks();
// Tests swap the hooks; the previous ones are returned.
EmbedHooks set_embed_hooks(EmbedHooks hooks);

// ---- the operations
Result<uint16_t> embedding_sidecar_ensure();
Result<Bytes> embedding_sidecar_embed(const std::string& text, const std::string& task, uint16_t port);

struct EmbeddingStatus {
  bool running = false;
  uint16_t port = 0;
  std::optional<std::string> active_model_file;
};
void to_json(Json& j, const EmbeddingStatus& s);

EmbeddingStatus embedding_status();
EmbeddingStatus stop_embedding_server();
// Where the vector of a "document" goes when saving is asked for: the
// memory's tool-vector cache installs itself here (memory stands on this
// room). Without a keeper nothing is kept.
using DocumentVectorKeeper = std::function<void(const std::string& text, const Bytes& blob)>;
void embed_set_document_keeper(DocumentVectorKeeper keep);

// The command: ensure, embed, and the vector of a "document" kept when saving is asked for.
Result<Bytes> embed_text(const std::string& text, const std::optional<std::string>& task,
                         const std::optional<bool>& save);

}  // namespace korvane
