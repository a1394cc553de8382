/*
 * Turns text into embedding vectors by running a local llama-server child and posting to it over
 * loopback. embed_text first has embedding_sidecar_ensure reuse the live child or start one and
 * wait until it answers. embedding_sidecar_embed then posts the text, shortens it when the server
 * calls it too large, and decodes the reply into bytes. The child, its port and its start lock sit
 * in embed_kitchen(), shared by all callers. Health checks, posts and spawning go through
 * EmbedHooks, copied at the start of an operation so that a swap cannot change it midway.
 */
#include "models/embedding_kitchen.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "common/plain_text.h"
#include "common/utf8.h"
#include "models/kitchen.h"
#include "models/local_server.h"
#include "models/server_port.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

// Tells a missing HTTP client, marked by a fixed prefix on the error, from a server that did not
// answer. Polling again cannot cure the first, so callers test for it before anything else.
std::optional<AppError> client_failure(const LocalHttpResult& r) {
  if (r || !r.error().starts_with(kLocalHttpNoClient)) return std::nullopt;
  return AppError::embedding("Korvane couldn't get search ready. Close the app and open it again (" +
                             r.error().substr(kLocalHttpNoClient.size()) + ")");
}

// The error_code form does not throw; a path that cannot be examined counts as absent.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Built on first use. Callers must hold g_hooks_mu, as the reference gives direct access to the
// shared value.
EmbedHooks& hooks_cell() {
  static EmbedHooks h = default_embed_hooks();
  return h;
}
std::mutex g_hooks_mu;

std::mutex g_keeper_mu;
DocumentVectorKeeper& keeper_cell() {
  static DocumentVectorKeeper k;
  return k;
}

// Returns a copy so that slow hooks, such as a post of up to 30 seconds, run without the mutex
// held.
EmbedHooks current_hooks() {
  std::lock_guard lk(g_hooks_mu);
  return hooks_cell();
}

// The port of the kitchen's own live child, or why nothing may go there.
std::expected<OwnedPort, std::string> our_server(const EmbedHooks& h) {
  auto owned = kitchen_owned_port(embed_kitchen(), h.port_owned_by);
  if (owned) return *owned;
  if (owned.error() == PortRefusal::NotRunning) return std::unexpected(std::string("the embedding server is not running"));
  uint16_t port;
  {
    // Another thread may start or stop the child meanwhile, so the port is read under the
    // kitchen's mutex, which is let go before the message is built.
    std::lock_guard lk(embed_kitchen().mu);
    port = embed_kitchen().port;
  }
  return std::unexpected("port " + std::to_string(port) + " is held by a process other than the embedding server");
}

}  // namespace

// ---- finding and starting the server

std::optional<fs::path> embedding_model_path_in(const std::optional<fs::path>& models_dir,
                                                const std::optional<fs::path>& program) {
  // A model in the models directory wins over the one shipped beside the program.
  if (models_dir && exists_entry(*models_dir / kEmbedModelFile)) return *models_dir / kEmbedModelFile;
  if (program && exists_entry(*program / "models" / kEmbedModelFile)) return *program / "models" / kEmbedModelFile;
  return std::nullopt;
}

std::optional<fs::path> embedding_model_path() {
  auto dir = local_models_dir();  // created with its parents
  // A failure to get the models directory is not final: it becomes nullopt and the program
  // directory is still searched.
  return embedding_model_path_in(dir ? std::optional<fs::path>(*dir) : std::nullopt, program_dir());
}

std::vector<std::string> embedding_server_args(const fs::path& model, uint16_t port, int threads) {
  // Listens on loopback only and keeps the work on the CPU. A single slot gives the whole context
  // of 2048 tokens to one request.
  std::vector<std::string> args = {"--model", model.native(), "--port", std::to_string(port), "--host", "127.0.0.1",
                                   "--embedding", "--ctx-size", "2048", "--device", "none", "--fit", "off",
                                   "--n-gpu-layers", "0", "--parallel", "1"};
  // A count of zero or less leaves the choice of threads to the server.
  if (threads > 0) {
    std::string n = std::to_string(threads);
    args.insert(args.end(), {"--threads", n, "--threads-batch", n});
  }
  return args;
}

Result<ChildProcess> embedding_server_spawn(const fs::path& model, uint16_t port) {
  auto bin = find_server_binary();
  if (!bin) return fail(AppError::embedding("llama-server binary not found"));
  const auto& key = sidecar_key();
  if (!key) return fail(AppError::kitchen(kNoSidecarKeyText));
  // An explicit environment: the server reads LLAMA_ARG_* and similar variables as options.
  std::vector<std::string> env = server_base_env();
  // The key travels in the environment because command-line arguments show up in process listings.
  env.push_back("LLAMA_API_KEY=" + *key);
  auto args = embedding_server_args(model, port, server_threads_for(physical_cores()).embed);
  auto child = spawn_logged_server({.program = bin->native(),
                                    .args = std::move(args),
                                    .env = std::move(env),
                                    .cpus = server_cpus_for(this_machine_cores()).embed},
                                   "embedding-server");
  if (!child) return fail(AppError::embedding("embedding-server spawn failed: " + child.error()));
  return std::move(*child);
}

// ---- batch overflow

std::optional<BatchOverflow> embedding_batch_error_parse(std::string_view body) {
  // Reads the token count and batch size out of the server's error text. For "input (700 tokens)
  // is too large to process ... current batch size: 512" it returns 700 and 512; without a
  // readable token count it returns nullopt.
  static constexpr std::string_view kTooLarge = "is too large to process";
  static constexpr std::string_view kInput = "input (";
  static constexpr std::string_view kBatch = "current batch size: ";
  size_t at = body.find(kTooLarge);
  if (at == std::string_view::npos) return std::nullopt;
  // Searches backwards for the "input (" nearest the phrase, since the body may hold the same
  // words earlier.
  size_t in = body.substr(0, at).rfind(kInput);
  if (in == std::string_view::npos) return std::nullopt;
  std::string_view between = body.substr(in + kInput.size(), at - in - kInput.size());
  // The first non-empty piece between Unicode white space.
  std::string piece;
  size_t i = 0;
  while (i < between.size()) {
    size_t start = i;
    // utf8_next moves i past the character, so start to i is its byte span.
    char32_t c = utf8_next(between, i);
    if (is_unicode_space(c)) {
      if (!piece.empty()) break;
      continue;
    }
    piece.append(between.substr(start, i - start));
  }
  if (piece.empty()) return std::nullopt;
  auto tokens = plain_decimal(piece);
  if (!tokens) return std::nullopt;
  // Stays in force when the message names no batch size, or one that is zero or too large for 64
  // bits.
  uint64_t batch = 512;
  std::string_view rest = body.substr(at);
  size_t b = rest.find(kBatch);
  if (b != std::string_view::npos) {
    std::string_view digits = rest.substr(b + kBatch.size());
    size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
    uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + n, v);
    if (n > 0 && r.ec == std::errc() && v != 0) batch = v;
  }
  return BatchOverflow{*tokens, batch};
}

// Shortens text in proportion to the overflow, counting characters so that no UTF-8 sequence is
// split. With 1000 characters, 700 tokens and a batch of 512, 512 / 700 * 0.9 * 1000 gives 658
// characters to keep.
std::string embedding_cut_input(std::string_view text, uint64_t input_tokens, uint64_t batch_size) {
  // Character offsets in bytes, one per Unicode scalar value, plus the end.
  std::vector<size_t> starts;
  std::vector<char32_t> chars;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    chars.push_back(utf8_next(text, i));
  }
  uint64_t count = chars.size();
  // Fewer than two characters cannot be shortened; the caller takes the empty result as a sign to
  // give up.
  if (count < 2) return {};
  double tokens = static_cast<double>(input_tokens == 0 ? 1 : input_tokens);
  // The factor 0.9 leaves a margin, since tokens are not spread evenly over the characters.
  double product = std::floor(static_cast<double>(batch_size) / tokens * 0.9 * static_cast<double>(count));
  uint64_t wanted;
  // Written as a negation so that NaN lands here too.
  if (!(product > 0)) {
    wanted = 0;
  } else if (product >= 18446744073709551616.0) {
    // Converting a double of 2^64 or more to uint64_t is undefined, so such values are capped
    // first.
    wanted = std::numeric_limits<uint64_t>::max();
  } else {
    wanted = static_cast<uint64_t>(product);
  }
  // At most about three quarters survive, so each cut makes real progress even if the reported
  // numbers ask for none. Halving and quartering separately cannot overflow.
  uint64_t cap = count / 2 + count / 4;
  uint64_t keep = wanted == 0 ? 1 : std::min(wanted, cap);
  size_t cut = keep < count ? starts[keep] : text.size();
  // A space is used only within the last tenth of the cut. For a cut at byte 658 it must start
  // after byte 593, otherwise the text is cut inside a word.
  size_t floor_at = cut - cut / 10;
  for (size_t k = keep; k-- > 0;) {
    if (is_unicode_space(chars[k])) {
      if (starts[k] > floor_at) return std::string(text.substr(0, starts[k]));
      break;
    }
  }
  return std::string(text.substr(0, cut));
}

// ---- replies

Result<Bytes> embedding_blob_from_reply(std::string_view body) {
  auto bad = [](const std::string& why) {
    return fail(AppError::embedding("could not parse embedding response: " + why));
  };
  std::string err;
  auto j = json_parse(body, &err);
  if (!j) return bad(err);
  if (!j->is_object()) return bad(json_unexpected(*j, "struct EmbeddingResponse"));
  auto data = j->find("data");
  if (data == j->end()) return bad("missing field `data` in struct EmbeddingResponse");
  if (!data->is_array()) return bad(json_unexpected(*data, "a sequence"));
  std::vector<float> first;
  for (size_t n = 0; n < data->size(); ++n) {
    const Json& item = (*data)[n];
    if (!item.is_object()) return bad(json_unexpected(item, "struct EmbeddingData"));
    auto emb = item.find("embedding");
    if (emb == item.end()) return bad("missing field `embedding` in struct EmbeddingData");
    if (!emb->is_array()) return bad(json_unexpected(*emb, "a sequence"));
    for (const Json& v : *emb) {
      if (!v.is_number()) return bad(json_unexpected(v, "f32"));
      // One text was sent, so only the first vector is kept; later items are still checked for
      // shape.
      if (n == 0) first.push_back(v.get<float>());
    }
  }
  if (data->empty()) return fail(AppError::embedding("embedding-server returned no embeddings"));
  Bytes blob(first.size() * 4);
  for (size_t i = 0; i < first.size(); ++i) {
    uint32_t bits;
    // Copying the bytes is the defined way to read a float's bit pattern.
    std::memcpy(&bits, &first[i], 4);
    // Writes the lowest byte first whatever the host's byte order: 1.0, with bits 3F800000,
    // becomes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return blob;
}

// ---- hooks

EmbedHooks default_embed_hooks() {
  EmbedHooks h;
  h.health = [](uint16_t port) {
    // The two nulls mean that a readiness check carries neither a body nor the key.
    return loopback_exchange(port, "/health", nullptr, nullptr, std::chrono::milliseconds(2000));
  };
  h.post_embeddings = [](uint16_t port, pid_t server, const std::string& body, const std::string& key) {
    return loopback_exchange(port, "/v1/embeddings", &body, &key, std::chrono::milliseconds(30000), server);
  };
  h.model_path = [] { return embedding_model_path(); };
  h.spawn = [](const fs::path& model, uint16_t port) { return embedding_server_spawn(model, port); };
  h.port_owned_by = port_listener_owned_by;
  h.key = [] { return sidecar_key(); };
  return h;
}

// Hands back the previous hooks so that the caller can restore them. Operations already running
// keep the copy they took.
EmbedHooks set_embed_hooks(EmbedHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  EmbedHooks old = std::move(hooks_cell());
  hooks_cell() = std::move(hooks);
  return old;
}

// ---- the operations

Result<uint16_t> embedding_sidecar_ensure() {
  Kitchen& k = embed_kitchen();
  EmbedHooks h = current_hooks();
  auto run = kitchen_try_wait(k);
  if (run.running) {
    // A child found alive while another caller still holds the start lock may
    // not answer yet: such callers queue on the lock until its wait has ended.
    std::unique_lock idle(k.start_lock, std::try_to_lock);
    if (idle.owns_lock()) {
      kitchen_touch(k);
      return run.port;
    }
  }
  std::lock_guard start(k.start_lock);
  // Looks again because another caller may have started the child while this one waited for the
  // lock.
  run = kitchen_try_wait(k);
  if (run.running) {
    kitchen_touch(k);
    return run.port;
  }
  auto model = h.model_path();
  if (!model)
    return fail(AppError::embedding(std::string("embedding model file not found on disk: ") + kEmbedModelFile));
  // The fixed port, unless another program would take the connections there
  // (another account on this computer runs its own copy, say): then a free
  // one, so memory keeps working.
  const uint16_t port = server_port_to_use(kEmbedPort);
  auto child = h.spawn(*model, port);
  if (!child) return fail(child.error());
  // Registered before the wait, so the checks below and stop_embedding_server can see the child
  // while it is still loading.
  kitchen_set_child(k, std::move(*child), port);

  auto deadline = std::chrono::steady_clock::now() + h.ready_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A 2xx counts only from our own live child listening on the port: a
    // process squatting the port must never see the key or the texts.
    if (!kitchen_try_wait(k).running) {
      // Gone before it answered: most often another program holds the port.
      auto listeners = loopback_listeners(port);
      // If the listeners cannot be read, the port counts as not held and the general message is
      // used.
      bool held = listeners && !listeners->empty();
      kitchen_stop(k);
      return fail(AppError::embedding(
          held ? std::string("the embedding server could not start: another program took its connection as it "
                             "started. Only a readiness check reached it, with neither the key nor any text; try again")
               : std::string("the embedding server stopped before it was ready (its log is embedding-server.log)")));
    }
    auto reply = h.health(port);
    if (auto e = client_failure(reply)) {
      kitchen_stop(k);
      return fail(*e);
    }
    // Any other status, such as the 503 llama-server gives while it loads its model, just leads to
    // another round.
    if (reply && reply->status >= 200 && reply->status <= 299 && our_server(h)) {
      kitchen_touch(k);
      return port;
    }
    std::this_thread::sleep_for(h.ready_poll);
  }
  // Stopping the slow child lets the next call begin with a fresh start.
  kitchen_stop(k);
  return fail(AppError::embedding("embedding sidecar not ready within 30s (still loading weights)"));
}

Result<Bytes> embedding_sidecar_embed(const std::string& text, const std::string& /*task: same request either way*/,
                                      uint16_t port) {
  EmbedHooks h = current_hooks();
  std::string current = text;
  int cuts = 0;
  while (true) {
    // The key and the port's owner are checked again before each post, because the child may have
    // gone or been replaced between two cuts.
    auto key = h.key();
    if (!key) return fail(AppError::kitchen(kNoSidecarKeyText));
    auto server = our_server(h);
    if (!server) return fail(AppError::embedding("embedding request failed: " + server.error()));
    // The caller's port dates from embedding_sidecar_ensure, and a restart since then may have
    // picked another one.
    if (server->port != port)
      return fail(AppError::embedding("embedding request failed: the embedding server now listens elsewhere"));
    Json req = Json::object();
    req["input"] = current;
    auto reply = h.post_embeddings(port, server->pid, json_dump(req), *key);
    if (auto e = client_failure(reply)) return fail(*e);
    if (!reply) {
      // Our own live server gave no answer (hung, or its connection broke).
      // Nothing else ever stops it, so it goes now and the next call starts a
      // fresh one rather than waiting on it again.
      kitchen_stop_child(embed_kitchen(), server->pid);
      return fail(AppError::embedding("embedding request failed: " + reply.error()));
    }
    if (reply->status >= 200 && reply->status <= 299) {
      auto blob = embedding_blob_from_reply(reply->body);
      if (blob) kitchen_touch(embed_kitchen());
      return blob;
    }
    // Three cuts allow four posts at most. As each keeps no more than three quarters, the last one
    // carries at most 27/64 of the characters.
    if (cuts < 3) {
      if (auto over = embedding_batch_error_parse(reply->body)) {
        std::string prefix = embedding_cut_input(current, over->input_tokens, over->batch_size);
        // Only a strictly shorter, non-empty text is sent again; otherwise the server's own error
        // is returned below.
        if (!prefix.empty() && prefix.size() < current.size()) {
          current = std::move(prefix);
          ++cuts;
          continue;
        }
      }
    }
    std::string status = std::to_string(reply->status);
    if (!reply->reason.empty()) status += " " + reply->reason;
    return fail(AppError::embedding("embedding-server returned " + status + ": " + reply->body));
  }
}

void to_json(Json& j, const EmbeddingStatus& s) {
  j = Json::object();
  j["running"] = s.running;
  j["port"] = s.port;
  // Writes an explicit null when no model is active, so the key is present in either case.
  j["active_model_file"] = s.active_model_file ? Json(*s.active_model_file) : Json(nullptr);
}

EmbeddingStatus embedding_status() {
  auto run = kitchen_try_wait(embed_kitchen());
  EmbeddingStatus s;
  s.running = run.running;
  // Without a live child this reports the usual port, while a running one may be on a different
  // port.
  s.port = run.running ? run.port : kEmbedPort;
  if (run.running) s.active_model_file = kEmbedModelFile;
  return s;
}

EmbeddingStatus stop_embedding_server() {
  kitchen_stop(embed_kitchen());
  return embedding_status();
}

void embed_set_document_keeper(DocumentVectorKeeper keep) {
  // Replaces the earlier keeper; an empty one turns the hand-over off.
  std::lock_guard lk(g_keeper_mu);
  keeper_cell() = std::move(keep);
}

Result<Bytes> embed_text(const std::string& text, const std::optional<std::string>& task,
                         const std::optional<bool>& save) {
  auto port = embedding_sidecar_ensure();
  if (!port) return fail(port.error());
  // A missing task counts as "query", so such a call never reaches the keeper even with save set.
  std::string t = task.value_or("query");
  auto blob = embedding_sidecar_embed(text, t, *port);
  if (!blob) return blob;
  if (save.value_or(false) && t == "document") {
    DocumentVectorKeeper keep;
    {
      std::lock_guard lk(g_keeper_mu);
      // The copy lets the keeper run without the mutex, so a slow one blocks nobody and it may
      // itself install another.
      keep = keeper_cell();
    }
    // Runs only after a successful embedding, with the caller's full text and the finished bytes.
    if (keep) keep(text, *blob);
  }
  return blob;
}

}  // namespace korvane
