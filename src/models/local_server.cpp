/*
 * Finds the chat model and the llama-server program on disk, starts the server as a child process,
 * and reports on, probes or stops it. A start runs from local_server_start through
 * local_server_auto_start, which picks a model file, compares its memory need with what is free,
 * and hands over to spawn_chat_server; that gathers the machine's figures, has
 * build_chat_server_launch turn them into arguments and environment, and spawns. The child and its
 * port then live in chat_kitchen(), where status, stop and port lookups find them, while
 * LocalServerState keeps just the model id under its own mutex. GPU choice, key and core layout
 * are worked out once per process and reused by later starts.
 */
#include "models/local_server.h"
#include "models/model_health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/digest.h"
#include "common/plain_text.h"
#include "common/utf8.h"
#include "kernel/helpers.h"
#include "models/gguf.h"
#include "models/kitchen.h"
#include "models/prompt_text.h"
#include "models/server_port.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

// Changes just the bytes a to z, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A Linux path may hold any bytes; logs and JSON need valid UTF-8. The result is for display and
// may no longer name the file.
std::string lossy(const fs::path& p) { return utf8_repair(p.native()); }

// The product folder, "<XDG data>/Korvane AI", beside the data folder.
std::optional<fs::path> product_dir() {
  auto data = data_dir_path();
  if (!data) return std::nullopt;
  return data->parent_path();
}

// A regular file that is not a link and not empty, as a folder listing shows it.
bool listed_regular_nonempty(const fs::directory_entry& e) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a regular file shows as a link here and is
  // refused.
  if (e.symlink_status(ec).type() != fs::file_type::regular || ec) return false;
  auto size = e.file_size(ec);
  return !ec && size != 0;
}

// One kept line of a device listing.
struct DeviceLine {
  std::string name, description;
  uint64_t free_mib = 0;
};

// Reads "<name>: <description> (<figures>)". For "Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB,
// 11000 MiB free)" the name is "Vulkan0", the description "NVIDIA GeForce RTX 4070" and free_mib
// 11000. Lines without a colon or a description, and the CPU's own line, give nothing.
std::optional<DeviceLine> parse_device_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view line = trim_unicode_space(raw);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DeviceLine d;
  d.name = std::string(trim_unicode_space(line.substr(0, colon)));
  if (ascii_lower(d.name) == "cpu") return std::nullopt;
  std::string_view after = trim_unicode_space(line.substr(colon + 1));
  auto paren = after.find('(');
  if (paren == std::string_view::npos) {
    // A heading such as "Available devices:" has a colon but nothing after it, and is dropped
    // here.
    if (after.empty()) return std::nullopt;
    d.description = std::string(after);
    return d;
  }
  d.description = std::string(trim_unicode_space(after.substr(0, paren)));
  if (d.description.empty()) return std::nullopt;
  std::string_view inner = after.substr(paren + 1);
  if (!inner.empty()) {  // less its last character, the closing parenthesis
    // Steps back over UTF-8 continuation bytes (10xxxxxx), so a whole character is removed and
    // never half of one.
    size_t cut = inner.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(inner[cut]) & 0xC0) == 0x80) --cut;
    inner = inner.substr(0, cut);
  }
  // Walks the comma-separated figures until one reads "<number> MiB free". A piece that ends that
  // way but has no plain number is passed over, and if none fits free_mib stays 0.
  while (true) {
    auto comma = inner.find(',');
    // With no comma left, comma is npos and substr takes the whole rest, so the last piece is
    // still looked at before the loop ends.
    std::string_view piece = trim_unicode_space(inner.substr(0, comma));
    constexpr std::string_view kFree = "MiB free";
    if (piece.ends_with(kFree)) {
      if (auto v = plain_decimal(trim_unicode_space(piece.substr(0, piece.size() - kFree.size())))) {
        d.free_mib = *v;
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    inner = inner.substr(comma + 1);
  }
  return d;
}

// Judges by words in the upper-cased description. "AMD Radeon Graphics" has RADEON and GRAPHICS
// without RX or PRO, so it counts as integrated; "AMD Radeon RX 7800 XT" counts as discrete. A
// name that matches neither list is not discrete, which leaves such a device unused.
bool is_discrete(std::string_view description) {
  std::string u = upper_ascii(description);
  auto has = [&](const char* s) { return u.find(s) != std::string::npos; };
  bool integrated = has("UHD GRAPHICS") || has("IRIS XE") || has("VEGA") ||
                    (has("RADEON") && has("GRAPHICS") && !has("RADEON RX") && !has("RADEON PRO"));
  // The integrated test comes first, so a name that matches both lists counts as integrated.
  if (integrated) return false;
  return has("NVIDIA") || has("RTX") || has("GEFORCE") || has("RADEON RX") || has("RADEON PRO") || has("INTEL ARC");
}

// The key must include its colon, as in "MemTotal:", because >> reads up to the next space and
// takes the colon along.
std::optional<uint64_t> meminfo_kb(const char* key) {
  std::ifstream f("/proc/meminfo");
  std::string k;
  uint64_t v = 0;
  std::string unit;
  while (f >> k >> v) {
    // Drops the rest of the line, normally " kB", so that the next round starts at a key. Lines
    // without a unit work too.
    std::getline(f, unit);
    if (k == key) return v;
  }
  return std::nullopt;
}

void log_line(const std::string& s) { std::fprintf(stderr, "[korvane-harness] %s\n", s.c_str()); }

}  // namespace

// ---- folders and files

Result<fs::path> local_models_dir() {
  auto base = product_dir();
  if (!base) return fail(AppError::local_model("no platform data dir"));
  fs::path dir = *base / "models";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An error from the creation counts only when the folder is still not there afterwards.
  if (ec && !fs::is_directory(dir)) return fail(AppError::local_model("create models dir failed: " + ec.message()));
  return dir;
}

int open_sidecar_log(const std::string& name) {
  auto base = product_dir();
  if (!base) return -1;
  fs::path dir = *base / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // O_TRUNC makes each log cover one start of the server. O_CLOEXEC keeps the descriptor from
  // leaking into programs that are started without being given it. A failed folder creation above
  // needs no check, as the open then fails and gives -1.
  return ::open((dir / (name + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::optional<fs::path> program_dir() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running executable, so the answer depends neither
  // on the working directory nor on how the program was called.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// Drops the last extension: "my.model.gguf" becomes "my.model". A name without a dot, or with its
// only dot in front, is kept whole. The catalog's file maps to its catalog id, as does a name that
// is empty or not valid UTF-8.
std::string model_id_for_file(const fs::path& p) {
  std::string name = p.filename().native();
  if (name.empty() || !utf8_valid(name) || name == kDefaultChatModelFile) return kDefaultChatModelId;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::pair<fs::path, std::string>> find_variant_file(const fs::path& folder, std::string_view prefix,
                                                                   std::string_view ext) {
  std::string pre = ascii_lower(prefix);
  std::string lext = ascii_lower(ext);
  std::string suffix = "." + lext;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<fs::path, std::string>> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    if (!listed_regular_nonempty(e)) continue;
    std::string name = e.path().filename().native();
    // The lowered, repaired copy serves the comparison alone; the result keeps the name's own
    // bytes, so the file can still be opened.
    std::string low = ascii_lower(utf8_repair(name));
    if (!low.starts_with(pre) || !low.ends_with(suffix)) continue;
    // Comes after the cheap name tests because it opens the file and logs a refusal; files of
    // other names are neither read nor logged.
    if (lext == "gguf" && !is_chat_model_file(e.path())) continue;
    // A directory listing has no fixed order. Keeping the smallest name by byte order makes the
    // choice the same on each run.
    if (!best || name < best->second) best = {e.path(), name};
  }
  return best;
}

// Decides from the file's GGUF contents, not its name: a file that cannot be identified, or that
// is a projector, is refused and the reason logged.
bool is_chat_model_file(const fs::path& p) {
  auto info = gguf_read_info(p);
  if (!info) {
    log_line("not an identifiable GGUF, skipped: " + lossy(p));
    return false;
  }
  if (is_projector(*info)) {
    log_line("not a model, skipped: " + lossy(p) + " — " + describe_gguf(*info));
    return false;
  }
  return true;
}

namespace {
std::optional<fs::path> pinned_chat_file_in(const std::optional<fs::path>& models_dir,
                                            const std::optional<fs::path>& program) {
  std::error_code ec;
  auto default_in = [&](const fs::path& dir) -> std::optional<fs::path> {
    fs::path p = dir / kDefaultChatModelFile;
    // Tests existence alone, not contents. It follows links, so the catalog's name may be a link,
    // which the variant search would refuse.
    if (fs::exists(p, ec)) return p;
    return std::nullopt;
  };
  std::optional<fs::path> candidate;
  if (models_dir) candidate = default_in(*models_dir);
  if (!candidate && program) candidate = default_in(*program / "models");
  return candidate;
}
}  // namespace

std::optional<fs::path> find_pinned_chat_file() {
  auto models = local_models_dir();
  return pinned_chat_file_in(models ? std::optional<fs::path>(*models) : std::nullopt, program_dir());
}

std::optional<fs::path> find_chat_model_file_in(const std::optional<fs::path>& models_dir,
                                                const std::optional<fs::path>& program) {
  // The pinned file is the first one found under that name. If it is unusable, a good copy in the
  // program's own models folder is not lost: its name begins with the family prefix, so the search
  // below can still reach it.
  auto candidate = pinned_chat_file_in(models_dir, program);
  if (candidate && is_chat_model_file(*candidate)) return candidate;
  // Variant search: only the program's own folders, never the folders above them.
  for (const auto& dir : {models_dir, program ? std::optional<fs::path>(*program / "models") : std::nullopt}) {
    if (!dir) continue;
    // The first folder with a match wins, so a variant in the models folder is preferred to one
    // beside the program whatever their names.
    if (auto hit = find_variant_file(*dir, kChatModelFamily, "gguf")) return hit->first;
  }
  return std::nullopt;
}

std::optional<fs::path> find_chat_model_file() {
  auto models = local_models_dir();
  return find_chat_model_file_in(models ? std::optional<fs::path>(*models) : std::nullopt, program_dir());
}

// Returns a projector from the model's own folder whose architecture fits the model, or nothing
// when the model cannot be read or is itself a projector. The contents decide; the name only has
// to end in .gguf.
std::optional<fs::path> find_projector(const fs::path& model) {
  fs::path folder = model.parent_path();
  if (folder.empty()) return std::nullopt;
  auto info = gguf_read_info(model);
  if (!info || is_projector(*info)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::path, GgufInfo>> taken;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    if (e.path() == model || !listed_regular_nonempty(e)) continue;
    std::string low = ascii_lower(utf8_repair(e.path().filename().native()));
    if (low.size() <= 4 || !low.ends_with(".gguf")) continue;
    auto p = gguf_read_info(e.path());
    if (!p || !is_projector(*p) || !projector_matches_architecture(*p, info->architecture)) continue;
    taken.emplace_back(e.path(), *p);
  }
  if (taken.empty()) return std::nullopt;
  // Sorted by path so that, with several fitting projectors, the same one is taken regardless of
  // listing order. model_ram_need_mb and spawn_chat_server each search anew and rely on getting
  // the same answer.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  log_line("projector: " + lossy(taken.front().first) + " — " + describe_gguf(taken.front().second));
  return taken.front().first;
}

// Each size is cut to whole MiB before adding. 5,000,000,000 bytes give 4768 and a projector of
// 1,000,000,000 gives 953, together 5721. A model of 3,000,000,000 bytes alone gives 2861, which
// is raised to the floor of 4096.
uint64_t ram_need_from_sizes(uint64_t model_bytes, std::optional<uint64_t> projector_bytes) {
  uint64_t need = model_bytes / 1048576 + (projector_bytes ? *projector_bytes / 1048576 : 0);
  return std::max(need, kMinRamNeedMb);
}

uint64_t model_ram_need_mb(const fs::path& model) {
  std::error_code ec;
  uint64_t size = fs::file_size(model, ec);
  // On error file_size returns the largest possible value, which would look like an enormous need.
  // Zero lets the floor in ram_need_from_sizes apply instead.
  if (ec) size = 0;
  std::optional<uint64_t> proj;
  if (auto p = find_projector(model)) {
    uint64_t ps = fs::file_size(*p, ec);
    proj = ec ? 0 : ps;
  }
  return ram_need_from_sizes(size, proj);
}

std::optional<fs::path> find_server_binary_in(const fs::path& program) {
  std::error_code ec;
  for (const fs::path& p : {program / kServerProgram, program / "binaries" / kServerProgram,
                            program / "resources" / "binaries" / kServerProgram}) {
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_server_binary() {
  auto dir = program_dir();
  if (!dir) return std::nullopt;
  return find_server_binary_in(*dir);
}

// ---- memory

std::optional<uint64_t> available_ram_mb() {
  auto kb = meminfo_kb("MemAvailable:");
  // /proc/meminfo counts in units of 1024 bytes, so dividing by 1024 gives MiB; total_ram_bytes
  // multiplies by 1024 to get bytes.
  if (!kb) return std::nullopt;
  return *kb / 1024;
}

std::optional<uint64_t> total_ram_bytes() {
  auto kb = meminfo_kb("MemTotal:");
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

// Eight cores give chat_batch 6, which matches the six cores server_cpus_for hands the chat
// server; change the two together. Two cores give 1, and one core, or a count of 0, still gives 1.
ServerThreads server_threads_for(int physical_cores) {
  int cores = std::max(physical_cores, 1);
  // One core free and one for embeddings from three cores on; below that the
  // chat server reads prompts on whatever is left, at least one.
  int spare = cores >= 3 ? 2 : 1;
  return {.chat = 1, .chat_batch = std::max(cores - spare, 1), .embed = 1};
}

ServerCpus server_cpus_for(const std::vector<std::vector<int>>& cores) {
  ServerCpus c;
  // Appends all processors of cores [from, to); the end is not included.
  auto take = [&](std::vector<int>& into, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) into.insert(into.end(), cores[i].begin(), cores[i].end());
  };
  size_t n = cores.size();
  if (n == 0) return c;
  if (n == 1) {
    take(c.chat, 0, 1);
    take(c.embed, 0, 1);
  } else if (n == 2) {
    take(c.chat, 0, 1);
    take(c.embed, 1, 2);
  } else {
    // With eight cores the chat server gets cores 1 to 6 and the embedding server core 7, leaving
    // core 0 free. With three, the chat server gets core 1 alone.
    take(c.chat, 1, n - 1);
    take(c.embed, n - 1, n);
  }
  return c;
}

std::vector<std::vector<int>> processor_cores(const fs::path& cpu_root, const std::vector<int>& cpus) {
  // keys[i] names the core whose processors are in cores[i]. Both lists must grow together, which
  // is why a processor with no readable core id adds an empty key too. Processors 0 to 3 in one
  // package with core ids 0, 1, 0, 1 give {0, 2} and {1, 3}.
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::vector<int>> cores;
  for (int cpu : cpus) {
    fs::path topo = cpu_root / ("cpu" + std::to_string(cpu)) / "topology";
    std::string package, core;
    std::ifstream(topo / "physical_package_id") >> package;
    std::ifstream(topo / "core_id") >> core;
    if (core.empty()) {
      cores.push_back({cpu});
      keys.emplace_back();  // never matched: an empty core id is not read as a key
      continue;
    }
    // Core ids repeat from one package to the next, so the package has to be part of the key.
    std::pair<std::string, std::string> key{package, core};
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.push_back(std::move(key));
      cores.push_back({cpu});
    } else {
      cores[static_cast<size_t>(at - keys.begin())].push_back(cpu);
    }
  }
  return cores;
}

int count_physical_cores(const fs::path& cpu_root, const std::vector<int>& cpus) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (int cpu : cpus) {
    fs::path topo = cpu_root / ("cpu" + std::to_string(cpu)) / "topology";
    std::string package, core;
    std::ifstream(topo / "physical_package_id") >> package;
    std::ifstream(topo / "core_id") >> core;
    // Unlike processor_cores, this leaves an unreadable processor out of the count, so a total of
    // 0 tells physical_cores to fall back.
    if (core.empty()) continue;
    std::pair<std::string, std::string> key{package, core};
    if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(std::move(key));
  }
  return static_cast<int>(seen.size());
}

namespace {

// Asks for the calling thread's affinity mask, so processors withheld from it are not listed. The
// list is empty when the call fails.
std::vector<int> allowed_processors() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

}  // namespace

const std::vector<std::vector<int>>& this_machine_cores() {
  // Filled at the first call, with initialisation that C++ makes thread-safe. A later change of
  // the process's affinity is not noticed.
  static const std::vector<std::vector<int>> cores = processor_cores("/sys/devices/system/cpu", allowed_processors());
  return cores;
}

int physical_cores() {
  static const int count = [] {
    std::vector<int> cpus = allowed_processors();
    int n = count_physical_cores("/sys/devices/system/cpu", cpus);
    if (n > 0) return n;
    if (!cpus.empty()) return static_cast<int>(cpus.size());
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of one.
    return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
  }();
  return count;
}

// The bounds are 12000 and 24000 MiB in bytes, and the result is a --cache-ram value in MiB. 16
// GiB, 17179869184 bytes, gives "1024". A total of 0, which spawn_chat_server passes when the
// memory cannot be read, gives the smallest cache.
std::string cache_ram_for_total(uint64_t total) {
  if (total < 12582912000ull) return "512";
  if (total < 25165824000ull) return "1024";
  return "2048";
}

// ---- devices

std::vector<GpuDevice> parse_device_list(std::string_view listing) {
  std::vector<GpuDevice> out;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    // After a last line without a newline the listing becomes empty, which ends the loop.
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    auto d = parse_device_line(line);
    if (d && is_discrete(d->description)) out.push_back({d->name, d->description, d->free_mib});
  }
  return out;
}

std::optional<GpuDevice> pick_gpu(std::string_view listing) {
  std::optional<GpuDevice> best;
  for (auto& d : parse_device_list(listing)) {
    // The strict comparison keeps the earlier device on a tie. A device listed without a free
    // figure counts as 0 and loses to any that reports more.
    if (!best || d.free_mib > best->free_mib) best = d;
  }
  return best;
}

// Asks the server program itself, so the name returned is one it accepts as --device. Nothing
// comes back when the program is missing, cannot be run or lists no discrete device.
std::optional<std::string> gpu_probe() {
  auto bin = find_server_binary();
  if (!bin) return std::nullopt;
  auto run = process_run_capture({.program = bin->native(), .args = {"--list-devices"}, .env = server_base_env()});
  if (!run) return std::nullopt;
  auto pick = pick_gpu(utf8_repair(run->out));
  if (!pick) return std::nullopt;
  log_line("gpu pick: " + pick->name + " (" + pick->description + ", " + std::to_string(pick->free_mib) +
           " MiB free)");
  return pick->name;
}

bool cpu_only_requested(const char* value) { return value && std::string_view(value) == "1"; }

// The first call may run the server program to list devices and waits for it. The answer is kept
// even when it is absent, so a failed probe means the CPU until the program restarts.
const std::optional<std::string>& gpu_choice() {
  static const std::optional<std::string> choice = []() -> std::optional<std::string> {
    if (cpu_only_requested(std::getenv("KORVANE_AI_CPU_ONLY"))) {
      log_line("KORVANE_AI_CPU_ONLY=1 → forcing CPU");
      return std::nullopt;
    }
    return gpu_probe();
  }();
  return choice;
}

// Read at each start, ahead of gpu_choice. Setting it moves the next start to the CPU and leaves a
// running server as it is.
std::atomic<bool>& force_cpu() {
  static std::atomic<bool> flag{false};
  return flag;
}

const std::optional<std::string>& sidecar_key() {
  static const std::optional<std::string> key = []() -> std::optional<std::string> {
    unsigned char b[32];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 32 are there. Any other failure gives no key, and that result is kept too.
    while (got < sizeof b) {
      ssize_t n = getrandom(b + got, sizeof b - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    return lower_hex(b, sizeof b);
  }();
  return key;
}

// ---- the launch

std::vector<std::string> server_base_env() {
  // Only what a program needs to run at all. Nothing that configures the
  // server: it reads LLAMA_ARG_* and similar variables as options.
  return env_pick({"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"});
}

// A log that cannot be opened does not stop the launch; the child then starts without the
// redirection.
std::expected<ChildProcess, std::string> spawn_logged_server(SpawnSpec spec, const std::string& log_name) {
  int log = open_sidecar_log(log_name);
  if (log >= 0) spec.fds = {{1, log}, {2, log}};
  auto child = process_spawn(spec);
  // Must come after the spawn, which hands the descriptor to the child. Closing it whether or not
  // the spawn worked keeps each start from leaking one.
  if (log >= 0) ::close(log);
  if (child) job_assign_handle(*child);
  return child;
}

// Works from `in` alone, apart from checking that a template file exists. Fails without a key, or
// when a template is named that is no regular file.
Result<ChatServerLaunch> build_chat_server_launch(const ChatServerLaunchInputs& in) {
  ChatServerLaunch l;
  // Bound to the loopback address, the server cannot be reached from other computers.
  l.args = {"--model", in.model.native(), "--port", std::to_string(in.port), "--host", "127.0.0.1"};
  if (!in.key) return fail(AppError::kitchen(kNoSidecarKeyText));
  l.env = in.base_env;
  // The key goes through the environment because a process's arguments can normally be read by
  // other accounts on the machine, while its environment cannot.
  l.env.push_back("LLAMA_API_KEY=" + *in.key);
  // The context is shared out among the parallel slots, so a single slot gets all 8192 tokens.
  // Raising --parallel alone would shrink each conversation's share.
  l.args.insert(l.args.end(), {"--ctx-size", "8192", "--parallel", "1", "--sleep-idle-seconds", "90"});
  l.args.insert(l.args.end(), {"--cache-ram", cache_ram_for_total(in.total_ram_bytes)});
  if (in.projector) l.args.insert(l.args.end(), {"--mmproj", in.projector->native()});
  if (!in.device) {
    l.args.insert(l.args.end(), {"--device", "none", "--fit", "off", "--n-gpu-layers", "0"});
  } else {
    const std::string& name = *in.device;
    if (name.size() >= 6 && name.starts_with("Vulkan")) {
      // Once just one Vulkan device is visible, the server numbers it from zero. "Vulkan2"
      // therefore becomes GGML_VK_VISIBLE_DEVICES=2 together with --device Vulkan0; passing
      // Vulkan2 on would name a device that is no longer there.
      l.env.push_back("GGML_VK_VISIBLE_DEVICES=" + name.substr(6));
      l.args.insert(l.args.end(), {"--device", "Vulkan0"});
    } else {
      l.args.insert(l.args.end(), {"--device", name});
    }
    // A number above the model's layer count puts all its layers on the GPU.
    l.args.insert(l.args.end(), {"--n-gpu-layers", "999"});
  }
  l.args.insert(l.args.end(), {"--jinja", "--reasoning", "off"});
  // With threads at 0 both options are left out, even if threads_batch is set. One thread with a
  // batch figure of 6 gives "--threads 1 --threads-batch 6".
  if (in.threads > 0) {
    std::string batch = std::to_string(in.threads_batch > 0 ? in.threads_batch : in.threads);
    l.args.insert(l.args.end(), {"--threads", std::to_string(in.threads), "--threads-batch", batch});
  }
  // A value that is blank or not valid UTF-8 is treated as unset. A path that is set but wrong
  // fails the start, so the server does not quietly run with another template.
  if (in.template_env && utf8_valid(*in.template_env)) {
    std::string path(trim_unicode_space(*in.template_env));
    if (!path.empty()) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) {
        return fail(AppError::local_model("KORVANE_CHAT_TEMPLATE_FILE is set but not a readable file: " + path));
      }
      log_line("chat-template override: " + path);
      l.args.insert(l.args.end(), {"--chat-template-file", path});
    }
  }
  return l;
}

namespace {

// Runs under the start lock that local_server_auto_start holds. Success means the process was
// created, not that the model is loaded or the port open; health_probe and chat_server_port tell
// that.
Status spawn_chat_server(LocalServerState& state, const fs::path& model) {
  auto bin = find_server_binary();
  if (!bin) return fail(AppError::local_model("llama-server binary not found"));
  ChatServerLaunchInputs in;
  in.model = model;
  in.key = sidecar_key();
  in.total_ram_bytes = total_ram_bytes().value_or(0);
  in.projector = find_projector(model);
  // With force_cpu set, gpu_choice is not called at all, so a first start on the CPU does not run
  // the device probe.
  if (!force_cpu().load()) in.device = gpu_choice();
  if (const char* t = std::getenv("KORVANE_CHAT_TEMPLATE_FILE")) in.template_env = t;
  in.threads_batch = server_threads_for(physical_cores()).chat_batch;
  in.base_env = server_base_env();
  in.threads = server_threads_for(physical_cores()).chat;
  // The fixed port, unless another program would take the connections there
  // (another account running its own copy, say): then a free one.
  in.port = server_port_to_use(kChatPort);
  auto launch = build_chat_server_launch(in);
  if (!launch) return fail(launch.error());

  // What this model's server reads as its own tokens, broken in every prompt.
  prompt_set_model_tokens(gguf_read_special_tokens(model).value_or(std::vector<std::string>{}));

  auto child = spawn_logged_server({.program = bin->native(),
                                    .args = launch->args,
                                    .env = launch->env,
                                    .cpus = server_cpus_for(this_machine_cores()).chat},
                                   "llama-server");
  if (!child) return fail(AppError::local_model("llama-server spawn failed: " + child.error()));
  // Stores the port really used along with the child, since it may differ from kChatPort. The
  // model id is set after this, so a failed start leaves the earlier id alone.
  kitchen_set_child(chat_kitchen(), std::move(*child), in.port);

  std::string id = model_id_for_file(model);
  {
    std::lock_guard lk(state.mu);
    state.active_model_id = id;
  }
  log_line("auto-started local model: " + id);
  return {};
}

}  // namespace

AutoStartOutcome local_server_auto_start(LocalServerState& state) {
  // One start at a time, process-wide: the check below and the store of the
  // new child are separate steps, and the watchdog and the command may race.
  std::lock_guard start(chat_kitchen().start_lock);
  // A server that already runs is a success, and the model search and memory check are skipped.
  if (kitchen_try_wait(chat_kitchen()).running) return {AutoStartOutcome::Running};
  auto model = find_chat_model_file();
  if (!model) {
    log_line("auto-start: no installed model file found");
    return {AutoStartOutcome::NoModel};
  }
  std::string name = model->filename().native();
  if (utf8_valid(name) && name != kDefaultChatModelFile) {
    log_line("using on-disk variant '" + name + "' (catalog recommends '" + kDefaultChatModelFile + "')");
  }
  // Free memory that cannot be read counts as 0. As the need is at least 4096, the start is then
  // deferred.
  uint64_t have = available_ram_mb().value_or(0);
  uint64_t need = model_ram_need_mb(*model);
  if (have < need) {
    log_line("auto-start deferred: need ~" + std::to_string(need) + "MB, only " + std::to_string(have) + "MB free");
    return {AutoStartOutcome::Deferred, need, have};
  }
  auto started = spawn_chat_server(state, *model);
  if (!started) {
    std::string text = app_error_text(started.error());
    log_line("auto-start failed: " + text);
    return {AutoStartOutcome::Failed, 0, 0, text};
  }
  return {AutoStartOutcome::Running};
}

// Gives a port only when the listener on it belongs to the program's own child, so a request and
// its key do not go to another program. The rest of the method finds out which refusal to report.
Result<OwnedPort> chat_server_port() {
  auto owned = kitchen_owned_port(chat_kitchen(), port_listener_owned_by);
  if (owned) return *owned;
  if (owned.error() == PortRefusal::NotRunning) return fail(AppError::local_model("local model server is not running"));
  uint16_t port;
  {
    // The lock covers just the copy of the port and is released before the listeners are looked
    // up.
    std::lock_guard lk(chat_kitchen().mu);
    port = chat_kitchen().port;
  }
  // Just started, the server may not listen yet: that is no other program.
  auto listeners = loopback_listeners(port);
  if (listeners && listeners->empty())
    return fail(AppError::local_model("request to local server failed: the server does not listen yet"));
  return fail(AppError::local_model("port " + std::to_string(port) +
                                    " is held by a process other than the chat server"));
}

void chat_server_port_doubt(const OwnedPort& p) { kitchen_port_doubt(chat_kitchen(), p.pid); }

// ---- health

HealthVerdict health_verdict_of(std::string_view reply) {
  if (reply.empty()) return HealthVerdict::Unreachable;
  std::string text = utf8_repair(reply);
  std::string_view first(text);
  first = first.substr(0, first.find('\n'));
  return first.find(" 200") != std::string_view::npos ? HealthVerdict::Healthy : HealthVerdict::Unhealthy;
}

// Sends one request and judges the first bytes that come back. Any failure before a byte arrives
// is Unreachable; Unhealthy means that something did answer. It blocks the caller for up to some
// seconds, as each wait has its own limit.
HealthVerdict health_probe(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return HealthVerdict::Unreachable;
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket starts out non-blocking so that poll can limit the wait to two seconds; a blocking
  // connect would follow the system's much longer limit.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return HealthVerdict::Unreachable;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) return HealthVerdict::Unreachable;
    int err = 0;
    socklen_t len = sizeof err;
    // Poll reports the socket writable when the attempt has ended, refused or not; SO_ERROR tells
    // which.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return HealthVerdict::Unreachable;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Back to blocking mode, or recv would return at once with nothing to read and the two timeouts
  // below would have no effect.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval rto{3, 0}, wto{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rto, sizeof rto);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wto, sizeof wto);
  static constexpr std::string_view kRequest = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  size_t off = 0;
  while (off < kRequest.size()) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
    // SIGPIPE could end the whole program. A partial send goes on from off.
    ssize_t n = ::send(fd, kRequest.data() + off, kRequest.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HealthVerdict::Unreachable;
    off += static_cast<size_t>(n);
  }
  char buf[256];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // 0 means the server closed without replying. A receive timeout shows up as a negative result
  // and is not retried.
  if (n <= 0) return HealthVerdict::Unreachable;
  return health_verdict_of(std::string_view(buf, static_cast<size_t>(n)));
}

// ---- the commands

void to_json(Json& j, const LocalServerStatus& s) {
  j = Json::object();
  j["running"] = s.running;
  j["port"] = s.port;
  j["active_model_id"] = s.active_model_id ? Json(*s.active_model_id) : Json(nullptr);
  j["models_dir"] = s.models_dir;
}

Result<LocalServerStatus> local_server_status(LocalServerState& state) {
  LocalServerStatus s;
  auto run = kitchen_try_wait(chat_kitchen());
  s.running = run.running;
  // Without a running server the usual port is shown; with one, the port it was started on, which
  // may be another.
  s.port = run.running ? run.port : kChatPort;
  {
    std::lock_guard lk(state.mu);
    // The id names the model last started and does not prove that it still runs; `running` answers
    // that.
    s.active_model_id = state.active_model_id;
  }
  auto dir = local_models_dir();
  s.models_dir = dir ? lossy(*dir) : std::string();
  return s;
}

Result<LocalServerStatus> local_server_stop(LocalServerState& state) {
  // The server is stopped before the id is cleared, and the status returned is read afresh after
  // both.
  kitchen_stop(chat_kitchen());
  {
    std::lock_guard lk(state.mu);
    state.active_model_id.reset();
  }
  return local_server_status(state);
}

// Turns the outcome of an automatic start into a status or an error text for the caller. A server
// that was already running gives its status, so calling this twice does no harm.
Result<LocalServerStatus> local_server_start(LocalServerState& state) {
  auto out = local_server_auto_start(state);
  switch (out.kind) {
    case AutoStartOutcome::Running:
      return local_server_status(state);
    case AutoStartOutcome::Deferred:
      return fail(AppError::local_model("not enough free RAM to load the model (need ~" + std::to_string(out.need_mb) +
                                        "MB, have " + std::to_string(out.have_mb) + "MB)"));
    case AutoStartOutcome::NoModel: {
      // A file under the model's name that is no usable model is reported as
      // the health check reports it, not as a missing file.
      auto health = model_file_health();
      if (health && health->verdict == "damaged") {
        return fail(AppError::local_model(std::string("the model file ") + kDefaultChatModelFile + " is damaged (" +
                                          health->reason + "). Set it aside, then download it again."));
      }
      return fail(AppError::local_model(std::string("model file not found on disk: ") + kDefaultChatModelFile +
                                        ". Download it first."));
    }
    case AutoStartOutcome::Failed:
      break;
  }
  // Reached for Failed, since the other cases return inside the switch; text holds the error from
  // the spawn.
  return fail(AppError::local_model(out.text));
}

}  // namespace korvane
