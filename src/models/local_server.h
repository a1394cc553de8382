// The local chat model server: where model files and the server program are
// found, the RAM gate, the device probe, the exact launch of the llama-server
// child, its health probe, and the three server commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "models/kitchen.h"
#include "platform/process.h"

namespace korvane {

inline constexpr const char* kDefaultChatModelFile = "gemma-4-E2B_q4_0-it.gguf";
inline constexpr const char* kDefaultChatModelId = "gemma-4-e2b-it-qat-q4_0";
inline constexpr const char* kChatModelFamily = "gemma-4-E2B";
inline constexpr const char* kServerProgram = "llama-server";
inline constexpr uint64_t kMinRamNeedMb = 4096;

// Application-wide state: the id of the model the last successful start loaded.
struct LocalServerState {
  std::mutex mu;
  std::optional<std::string> active_model_id;
};

struct LocalServerStatus {
  bool running = false;
  uint16_t port = 0;
  std::optional<std::string> active_model_id;
  std::string models_dir;
};
void to_json(Json& j, const LocalServerStatus& s);

struct AutoStartOutcome {
  enum Kind { Running, Deferred, NoModel, Failed } kind = Running;
  uint64_t need_mb = 0, have_mb = 0;  // Deferred
  std::string text{};                 // Failed: the error's full text
};

enum class HealthVerdict { Healthy, Unhealthy, Unreachable };

// ---- folders and files
// "<XDG data>/Korvane AI/models", created with its parents (kind local-model on failure).
Result<std::filesystem::path> local_models_dir();
// "<XDG data>/Korvane AI/logs/<name>.log", created or emptied; -1 when it cannot be opened.
int open_sidecar_log(const std::string& name);
// The folder of the running program.
std::optional<std::filesystem::path> program_dir();

std::string model_id_for_file(const std::filesystem::path& p);
// Smallest-named regular, non-empty file "<prefix>*.<ext>" (ASCII case ignored); .gguf files must be chat models.
std::optional<std::pair<std::filesystem::path, std::string>> find_variant_file(const std::filesystem::path& folder,
                                                                                std::string_view prefix,
                                                                                std::string_view ext = "gguf");
bool is_chat_model_file(const std::filesystem::path& p);
// Looks only in the program's own folders: the models folder, then <program folder>/models.
std::optional<std::filesystem::path> find_chat_model_file();
std::optional<std::filesystem::path> find_chat_model_file_in(const std::optional<std::filesystem::path>& models_dir,
                                                             const std::optional<std::filesystem::path>& program);
// The file under the catalog's chat model name in those folders, usable or not
// (the health check judges a file the server passes over).
std::optional<std::filesystem::path> find_pinned_chat_file();
std::optional<std::filesystem::path> find_projector(const std::filesystem::path& model);
uint64_t ram_need_from_sizes(uint64_t model_bytes, std::optional<uint64_t> projector_bytes);
uint64_t model_ram_need_mb(const std::filesystem::path& model);
// Beside the program, then binaries/, then resources/binaries/ (the program's own folder only).
std::optional<std::filesystem::path> find_server_binary();
std::optional<std::filesystem::path> find_server_binary_in(const std::filesystem::path& program);

// ---- memory
std::optional<uint64_t> available_ram_mb();
std::optional<uint64_t> total_ram_bytes();
std::string cache_ram_for_total(uint64_t total_bytes);

// ---- processor threads
// Left to itself each server takes every core. A server's threads meet at a
// barrier after every step, so one thread that another program keeps off its
// core stalls the rest: with a busy program on every processor the answer
// fell to a twentieth of its speed. So the chat server writes with one thread
// (measured: about 0.6-0.75 of its speed alone under that load, where two
// threads kept less than a tenth) and reads a prompt with one per core of
// its own; the embedding server has a core of its own; and one core is left
// to the rest of the computer.
struct ServerThreads {
  int chat = 1;        // writing an answer
  int chat_batch = 1;  // reading the prompt
  int embed = 1;
};
ServerThreads server_threads_for(int physical_cores);
// The processors each server may run on, whole physical cores each: the
// first core stays free, the last goes to the embedding server and the chat
// server has those between. With fewer cores, the two servers still keep
// apart where they can. Empty when there is nothing to choose.
struct ServerCpus {
  std::vector<int> chat{};
  std::vector<int> embed{};
};
ServerCpus server_cpus_for(const std::vector<std::vector<int>>& cores);
// The processors among `cpus` grouped by physical core ((package, core) read
// from <cpu_root>/cpuN/topology), in the order first seen; a processor
// whose topology cannot be read is a core of its own.
std::vector<std::vector<int>> processor_cores(const std::filesystem::path& cpu_root, const std::vector<int>& cpus);
// Distinct (package, core) pairs among the processors this process may run on,
// read from <cpu_root>/cpuN/topology; 0 when nothing can be read.
int count_physical_cores(const std::filesystem::path& cpu_root, const std::vector<int>& cpus);
// This machine's cores among the processors this process may run on (computed once).
const std::vector<std::vector<int>>& this_machine_cores();
// This machine's figure (computed once), falling back to the processor count.
int physical_cores();

// ---- devices
struct GpuDevice {
  std::string name;
  std::string description;
  uint64_t free_mib = 0;
};
// The discrete devices of a --list-devices listing, in listed order.
std::vector<GpuDevice> parse_device_list(std::string_view listing);
// The one to use: most free memory, the first listed on a tie.
std::optional<GpuDevice> pick_gpu(std::string_view listing);
std::optional<std::string> gpu_probe();
// KORVANE_AI_CPU_ONLY forces the CPU only when it is exactly "1".
bool cpu_only_requested(const char* value);
// Computed once per process: absent (CPU) under KORVANE_AI_CPU_ONLY=1, else gpu_probe().
const std::optional<std::string>& gpu_choice();
// Set for the rest of the run by the watchdog at the second crash in a row.
std::atomic<bool>& force_cpu();
// 64 lowercase hex digits from 32 random bytes, minted once; absent when randomness fails.
const std::optional<std::string>& sidecar_key();
// The refusal of every start or request that needs the key when there is none.
inline constexpr const char* kNoSidecarKeyText = "could not mint a sidecar key (system randomness unavailable)";

// ---- the launch
struct ChatServerLaunchInputs {
  std::filesystem::path model{};
  std::optional<std::string> key{};
  uint64_t total_ram_bytes = 0;
  std::optional<std::filesystem::path> projector{};
  std::optional<std::string> device{};        // absent: the CPU
  std::optional<std::string> template_env{};  // KORVANE_CHAT_TEMPLATE_FILE as read (absent: unset)
  std::vector<std::string> base_env{};        // passed through to the child
  int threads_batch = 0;                      // 0: as many as `threads`
  int threads = 0;                            // 0: the server's own choice
  uint16_t port = kChatPort;
};
struct ChatServerLaunch {
  std::vector<std::string> args;
  std::vector<std::string> env;
};
// The exact argument list and the whole environment of the chat server child.
Result<ChatServerLaunch> build_chat_server_launch(const ChatServerLaunchInputs& in);
// The variables of this process a server child may see: nothing that configures it.
std::vector<std::string> server_base_env();
// Starts a server child with its output in the sidecar log <log_name> and ties it to the program's job.
std::expected<ChildProcess, std::string> spawn_logged_server(SpawnSpec spec, const std::string& log_name);

AutoStartOutcome local_server_auto_start(LocalServerState& state);

// The chat server's port for a request: the program's own live child's, once
// that child holds it. Fails "local model server is not running", or "port …
// is held by a process other than the chat server" when another program
// listens where the connections arrive.
Result<OwnedPort> chat_server_port();
// A request failed: the port is looked at again before the next one.
void chat_server_port_doubt(const OwnedPort& p);
HealthVerdict health_probe(uint16_t port);
// The health verdict of the first bytes of a reply.
HealthVerdict health_verdict_of(std::string_view reply);

Result<LocalServerStatus> local_server_status(LocalServerState& state);
Result<LocalServerStatus> local_server_stop(LocalServerState& state);
Result<LocalServerStatus> local_server_start(LocalServerState& state);

}  // namespace korvane
