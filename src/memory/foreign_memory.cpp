/*
 * Finds and reads the markdown memory files that other agents keep in a folder under the user's
 * home, and returns them as JSON without storing anything. Probe and read share one listing
 * function, so both see files by the same rules and in the same order; probe adds up sizes while
 * read loads the texts. A problem with a single file becomes a refusal on its entry, whereas a
 * missing home, an unknown source or a missing folder fails the whole read.
 */
#include "memory/foreign_memory.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/utf8.h"
#include "common/plain_file.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {
struct Agent {
  const char* source;
  const char* folder;
};
// Both commands walk this table, but the error text in foreign_memory_read names the sources by
// hand and must be kept in step.
constexpr Agent kAgents[] = {{"openclaw", ".openclaw"}, {"hermes", ".hermes"}};

bool ends_md(const std::string& name) {
  if (name.size() < 3) return false;
  std::string tail = name.substr(name.size() - 3);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".md";
}

// One of the two is set: the text, or the reason there is none.
struct ReadOutcome {
  std::optional<std::string> text;
  std::optional<std::string> refusal;
};

std::string size_refusal(uint64_t size) {
  return "file is " + std::to_string(size) + " bytes. Over the " + std::to_string(kForeignFileCap) +
         "-byte per-file cap; skipped whole (never truncated)";
}

// Reads the whole file, never more than the cap: a file that grew past it
// since it was listed is refused whole like any other, and one that is not a
// plain file (a FIFO behind MEMORY.md) is refused instead of blocking.
ReadOutcome read_capped(const fs::path& path, bool follow_links) {
  auto data = read_plain_file(path, follow_links, kForeignFileCap);
  if (!data) return {std::nullopt, "couldn't read the file: " + data.error()};
  if (data->size() > kForeignFileCap) {
    // The refusal should give the file's present size, but stat can fail or the file may have
    // shrunk since. Taking the larger of that and the bytes read keeps the reported number above
    // the cap.
    struct stat now {};
    uint64_t size = ::stat(path.c_str(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : data->size();
    return {std::nullopt, size_refusal(std::max<uint64_t>(size, data->size()))};
  }
  return {utf8_repair(*data), std::nullopt};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
}  // namespace

std::vector<ListedMemoryFile> foreign_memory_list_files(const fs::path& dir) {
  std::vector<ListedMemoryFile> out;
  std::error_code ec;
  fs::path top = dir / "MEMORY.md";
  // status follows links, so MEMORY.md may itself be a link. Entries of the memory folder are
  // checked with symlink_status below, and links there are skipped.
  auto st = fs::status(top, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    std::error_code sec;
    uint64_t size = fs::file_size(top, sec);
    out.push_back({"MEMORY.md", top, sec ? 0 : size});
  }
  std::vector<ListedMemoryFile> listed;
  fs::directory_iterator it(dir / "memory", ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // A failure partway ends the walk but keeps the files found so far.
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code tec;
    auto ls = e.symlink_status(tec);
    if (tec || fs::is_directory(ls) || fs::is_symlink(ls)) continue;
    std::string name = e.path().filename().string();
    if (!utf8_valid(name) || !ends_md(name)) continue;
    std::error_code sec;
    // Something that isn't a regular file, such as a FIFO, is listed with size 0, so that the read
    // can give a refusal for it.
    uint64_t size = fs::is_regular_file(ls) ? e.file_size(sec) : 0;
    listed.push_back({"memory/" + name, e.path(), sec ? 0 : size});
  }
  // Directory order is unspecified, so the nested files are sorted by name; MEMORY.md is already
  // in out and stays first.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ListedMemoryFile& a, const ListedMemoryFile& b) { return a.name < b.name; });
  for (auto& l : listed) out.push_back(std::move(l));
  return out;
}

Result<Json> foreign_memory_probe() {
  auto home = user_home_dir();
  if (!home) return fail(AppError::import_("no home directory"));
  Json out = Json::array();
  for (const auto& a : kAgents) {
    fs::path dir = *home / a.folder;
    if (!is_dir(dir)) continue;
    auto files = foreign_memory_list_files(dir);
    if (files.empty()) continue;
    uint64_t bytes = 0;
    for (auto& f : files) bytes += f.bytes;
    out.push_back(Json{{"source", a.source}, {"dir", utf8_repair(dir.string())}, {"files", files.size()}, {"bytes", bytes}});
  }
  return out;
}

Result<Json> foreign_memory_read(const std::string& source) {
  auto home = user_home_dir();
  if (!home) return fail(AppError::import_("no home directory"));
  const Agent* agent = nullptr;
  for (const auto& a : kAgents)
    if (source == a.source) agent = &a;
  if (!agent) return fail(AppError::import_("unknown foreign memory source: " + source + " (recognized: openclaw, hermes)"));
  fs::path dir = *home / agent->folder;
  if (!is_dir(dir)) return fail(AppError::import_("no " + source + " directory exists at " + dir.string()));
  Json out = Json::array();
  for (const auto& f : foreign_memory_list_files(dir)) {
    ReadOutcome r;
    // A file listed as too large is refused without being opened. Links are followed only for the
    // top file: one inside the folder is named memory/MEMORY.md and doesn't match.
    if (f.bytes > kForeignFileCap)
      r.refusal = size_refusal(f.bytes);
    else
      r = read_capped(f.path, f.name == "MEMORY.md");
    out.push_back(Json{{"name", f.name}, {"bytes", f.bytes}, {"text", json_or_null(r.text)}, {"refusal", json_or_null(r.refusal)}});
  }
  return out;
}

}  // namespace korvane
