/*
 * Prepares and starts the external tool for one task and reads its output. It builds the argument
 * list, the settings, a filtered environment and a private folder of task files, then spawns the
 * tool with piped output. Read-only tasks run in plan mode, confined by the settings; write tasks
 * send their permission prompts to the local MCP server, whose URL carries the task's token.
 * ProviderTaskFiles deletes its folder and PipedChild ends its process when destroyed, so both
 * must be kept for as long as the task runs.
 */
#include "agent/provider_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "common/json.h"

extern char** environ;

namespace korvane {

namespace {

// Each is passed to the child as "=1". Neither name is among the kept ones, so the child never
// sees a second, inherited value.
const char* const kSetVars[] = {"DISABLE_AUTOUPDATER", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"};
// What passes from this program's environment; the tool needs no more to
// find the operator's sign-in, programs and language.
const char* const kKeptVars[] = {"HOME",     "USER",   "LOGNAME",         "PATH",          "SHELL",
                                 "LANG",     "LANGUAGE", "TZ",            "TMPDIR",        "TERM",
                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                 "XDG_RUNTIME_DIR"};

// How the operator's computer reaches the internet: the standard proxy
// variables (both spellings) and the certificate authorities of a proxy that
// inspects secure connections. Without them a task behind such a proxy
// cannot reach its service at all.
const char* const kNetworkVars[] = {"HTTP_PROXY",  "http_proxy",    "HTTPS_PROXY",         "https_proxy",
                                    "NO_PROXY",    "no_proxy",      "ALL_PROXY",           "all_proxy",
                                    "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "NODE_USE_ENV_PROXY",
                                    "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"};

// Names must match whole and in the same case, which is why the proxy variables are listed in both
// spellings. Only the locale variables go by prefix, so LC_ALL passes.
bool kept(const std::string& name) {
  if (name.starts_with("LC_")) return true;
  for (const char* v : kKeptVars)
    if (name == v) return true;
  for (const char* v : kNetworkVars)
    if (name == v) return true;
  return false;
}

// Every git the tool starts answers that there is no repository here, so
// nothing of a repository around the workspace (or one a planted ".git"
// file points to) reaches the model.
constexpr const char* kNoRepositoryGit =
    "#!/bin/sh\n"
    "echo 'fatal: not a git repository (or any of the parent directories): .git' >&2\n"
    "exit 128\n";

std::vector<std::string> disallowed(bool write) {
  std::vector<std::string> all = {"Bash",         "Write",         "Edit",         "NotebookEdit",   "WebFetch",
                                  "WebSearch",    "Task",          "Skill",        "Workflow",       "SendMessage",
                                  "CronCreate",   "CronDelete",    "CronList",     "TaskCreate",     "TaskGet",
                                  "TaskList",     "TaskOutput",    "TaskStop",     "TaskUpdate",     "ScheduleWakeup",
                                  "EnterWorktree", "ExitWorktree", "ToolSearch",   "ReportFindings", "LSP"};
  // A write task is allowed Write, so it must not be denied here as well. Edit, Bash and the rest
  // stay denied for both kinds of task.
  if (write) std::erase(all, std::string("Write"));
  return all;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Both lists are built once and live until the program ends, so the returned reference stays
// valid.
const std::vector<std::string>& provider_allowed_tools(bool write) {
  static const std::vector<std::string> ro = {"Glob", "Grep", "Read"};
  static const std::vector<std::string> rw = {"Glob", "Grep", "Read", "Write"};
  return write ? rw : ro;
}

const std::vector<std::string>& provider_disallowed_tools(bool write) {
  static const std::vector<std::string> ro = disallowed(false);
  static const std::vector<std::string> rw = disallowed(true);
  return write ? rw : ro;
}

std::string provider_task_settings(const std::vector<std::filesystem::path>& unreadable) {
  Json deny = Json::array();
  for (const auto& p : unreadable) {
    // The tool reads rules as glob patterns: every character that could act
    // as one (or end the rule) matches any one character instead, so the
    // rule still covers the file, if more besides.
    std::string pattern = p.string();
    for (char& c : pattern)
      if (std::string_view("*?[]{}()!#\\ ").find(c) != std::string_view::npos) c = '?';
    // An absolute path brings its own slash, so the rule starts with two, which the tool reads as
    // a path from the file system's root.
    deny.push_back("Read(/" + pattern + ")");
  }
  Json permissions = Json::object();
  permissions["blockReadsOutsideWorkingDirectories"] = true;
  if (!deny.empty()) permissions["deny"] = std::move(deny);
  Json root = Json::object();
  root["includeGitInstructions"] = false;
  root["permissions"] = std::move(permissions);
  return json_dump(root);
}

// Lists the regular files below the workspace that have more than one name. The other name may lie
// outside the workspace, which a check of paths alone cannot tell.
std::vector<std::filesystem::path> provider_hard_linked_files(const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // lstat judges a symbolic link itself, not its target. Directories are left out because their
    // link count can exceed 1 without any second name of this kind.
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) found.push_back(it->path());
  }
  return found;
}

std::vector<std::string> provider_args_read_only(const std::string& settings) {
  // Plan mode lets Read, Grep and Glob look anywhere without asking, and a
  // read-only task has no approval tool that could stop it: the settings
  // confine them to the workspace (links resolved).
  std::vector<std::string> a = {"-p",                                  "--output-format",      "stream-json",
                                "--verbose",    "--include-partial-messages",        "--permission-mode",
                                "plan",         "--safe-mode", "--strict-mcp-config", "--setting-sources",
                                "",             "--settings", settings,
                                "--max-turns",  "12",        "--tools"};
  // The fixed list ends in "--tools" because the names appended here are its values; the next flag
  // ends them. Anything added between the two would be read as a tool name.
  append(a, provider_allowed_tools(false));
  a.push_back("--disallowedTools");
  append(a, provider_disallowed_tools(false));
  return a;
}

// The server listens for this computer only, and the last part of the path is the token that tells
// which registration a request belongs to.
std::string provider_mcp_config(uint16_t port, const std::string& token) {
  Json server = Json::object();
  server["type"] = "http";
  server["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp/" + token;
  Json servers = Json::object();
  // This key is also the middle part of "mcp__dirurar__approve" in provider_args_write; the two
  // must change together or the tool will not find its approval tool.
  servers["dirurar"] = std::move(server);
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  return json_dump(root);
}

// Unlike plan mode, the default mode asks before a gated step, and --permission-prompt-tool sends
// that question to the card bridge. --strict-mcp-config keeps the tool to the servers named in
// mcp_config.
std::vector<std::string> provider_args_write(const std::string& mcp_config, const std::string& settings) {
  std::vector<std::string> a = {"-p",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--permission-mode",
                                "default",
                                "--setting-sources",
                                "",
                                "--settings",
                                settings,
                                "--strict-mcp-config",
                                "--max-turns",
                                "12",
                                "--mcp-config",
                                mcp_config,
                                "--permission-prompt-tool",
                                "mcp__dirurar__approve",
                                "--tools"};
  append(a, provider_allowed_tools(true));
  a.push_back("--disallowedTools");
  append(a, provider_disallowed_tools(true));
  return a;
}

namespace {

std::expected<void, std::string> write_private(const std::filesystem::path& p, const std::string& text,
                                               mode_t mode = 0600) {
  // O_EXCL fails on a name that already exists instead of reusing it. The mode is given at
  // creation, so the file is at no moment open to other users, and O_CLOEXEC keeps the descriptor
  // out of spawned programs.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int err = write_all_fd(fd, text);
  // close can be the first call to report a failed write, so its error counts, but it does not
  // replace an earlier one.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

}  // namespace

std::expected<ProviderTaskFiles, std::string> ProviderTaskFiles::create(const std::string& settings,
                                                                        const std::optional<std::string>& mcp_config,
                                                                        const std::string& prompt) {
  // The user's runtime folder is private to them; /tmp is the fallback, and
  // the folder made there is private (0700) too.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty, relative or unwritable XDG_RUNTIME_DIR leads to the fallback.
  std::string base = runtime && runtime[0] == '/' && access(runtime, W_OK | X_OK) == 0 ? runtime : "/tmp";
  std::string tmpl = base + "/korvane-task-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) return std::unexpected(std::string(std::strerror(errno)));
  ProviderTaskFiles files;
  // From here the object owns the folder: each early return below destroys it and so removes
  // whatever was already written.
  files.folder_ = tmpl;
  if (auto w = write_private(files.settings(), settings); !w) return std::unexpected(w.error());
  if (mcp_config) {
    if (auto w = write_private(files.mcp_config(), *mcp_config); !w) return std::unexpected(w.error());
  }
  if (auto w = write_private(files.prompt(), prompt); !w) return std::unexpected(w.error());
  if (mkdir(files.bin().c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // The folder must exist before this file is written, and the mode must include execute
  // permission or the shell could not run it as git.
  if (auto w = write_private(files.folder_ / "bin" / "git", kNoRepositoryGit, 0700); !w) return std::unexpected(w.error());
  return files;
}

// Empties the source's path, so that its destructor does not delete the folder the new object now
// owns.
ProviderTaskFiles::ProviderTaskFiles(ProviderTaskFiles&& o) noexcept : folder_(std::exchange(o.folder_, {})) {}

ProviderTaskFiles::~ProviderTaskFiles() {
  if (folder_.empty()) return;
  // The overload with an error code does not throw for file system errors, which would end the
  // program if it left a destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::vector<std::string> provider_child_env(char** base) {
  std::vector<std::string> env;
  for (char** e = base; e && *e; ++e) {
    std::string entry = *e;
    // The name is the part before the first "=", so "LANG=C" is tested as "LANG". What is on
    // neither list is dropped, including secrets held in other variables.
    if (kept(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const char* v : kSetVars) env.push_back(std::string(v) + "=1");
  return env;
}

std::vector<std::string> provider_child_env() { return provider_child_env(environ); }

SpawnSpec provider_command_env(const std::filesystem::path& tool, std::vector<std::string> args,
                               const std::filesystem::path& workspace, const std::string& task_bin) {
  SpawnSpec spec;
  spec.program = tool.string();
  spec.args = std::move(args);
  spec.env = provider_child_env();
  bool has_path = false;
  for (auto& e : spec.env) {
    if (!e.starts_with("PATH=")) continue;
    // Position 5 is just after "PATH=". With task_bin "/t/bin", "PATH=/usr/bin" becomes
    // "PATH=/t/bin:/usr/bin", so a git in the task's folder is found before the system's.
    e = "PATH=" + task_bin + ":" + e.substr(5);
    has_path = true;
  }
  if (!has_path) spec.env.push_back("PATH=" + task_bin + ":/usr/bin:/bin");
  // The settings block reads outside the working directory, so this line also decides what the
  // tool may read.
  spec.cwd = workspace.string();
  return spec;
}

PipedChild::PipedChild(PipedChild&& o) noexcept
    : child(std::move(o.child)), out(std::exchange(o.out, -1)), err(std::exchange(o.err, -1)) {}

PipedChild::~PipedChild() {
  close_out();
  close_err();
  // A child still running when its owner lets go is ended.
  if (child.valid()) end();
}

// Resetting to -1 makes a second call do nothing. Otherwise the destructor could close an
// unrelated descriptor that had since been given the same number.
void PipedChild::close_out() {
  if (out >= 0) close(out);
  out = -1;
}

void PipedChild::close_err() {
  if (err >= 0) close(err);
  err = -1;
}

void PipedChild::end() {
  if (!child.valid()) return;
  // Waits only after the signal went out, as waiting for a child that was not told to stop could
  // block. The wait also collects its exit status, so no zombie remains.
  if (child.kill_group()) (void)child.wait();
}

// On each failure the descriptors opened so far are closed; on success the caller owns the two
// read ends through PipedChild. With an empty stdin_file no descriptor 0 is set in the spec.
std::expected<PipedChild, std::string> provider_spawn_piped(SpawnSpec spec, const std::string& stdin_file) {
  int in = -1;
  if (!stdin_file.empty()) {
    in = open(stdin_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return std::unexpected(std::string(std::strerror(errno)));
  }
  int o[2], e[2];
  if (pipe2(o, O_CLOEXEC) != 0) {
    // Saved first, because the close calls below may overwrite errno.
    int err = errno;
    if (in >= 0) close(in);
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (pipe2(e, O_CLOEXEC) != 0) {
    int err = errno;
    close(o[0]);
    close(o[1]);
    if (in >= 0) close(in);
    return std::unexpected(std::string(std::strerror(err)));
  }
  spec.fds = {{1, o[1]}, {2, e[1]}};
  if (in >= 0) spec.fds.push_back({0, in});
  auto child = process_spawn(spec);
  // The parent must drop its copies of the write ends. While it held one, a read would not report
  // the end of the output even after the child had exited.
  close(o[1]);
  close(e[1]);
  if (in >= 0) close(in);
  if (!child) {
    close(o[0]);
    close(e[0]);
    return std::unexpected(child.error());
  }
  // Only the parent's read ends become non-blocking. The write ends are separate, so the child's
  // own writes still block normally when a pipe is full.
  fcntl(o[0], F_SETFL, fcntl(o[0], F_GETFL) | O_NONBLOCK);
  fcntl(e[0], F_SETFL, fcntl(e[0], F_GETFL) | O_NONBLOCK);
  PipedChild pc;
  pc.child = std::move(*child);
  pc.out = o[0];
  pc.err = e[0];
  return pc;
}

// Does a single read of at most 64 KiB, so a caller that wants everything available repeats it
// until the result is no longer Data.
PipeRead pipe_read_some(int fd, std::string& into, size_t keep_tail) {
  char buf[65536];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return PipeRead::End;
  // Empty means that nothing is there yet but a writer still holds the pipe; End, above, means
  // that the last writer has closed it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? PipeRead::Empty : PipeRead::Error;
  into.append(buf, static_cast<size_t>(n));
  // Cutting only beyond twice the limit avoids moving the text on every read. With keep_tail 1000,
  // 2000 bytes stay as they are and 2001 are cut to the last 1000; 0 keeps everything.
  if (keep_tail && into.size() > 2 * keep_tail) into.erase(0, into.size() - keep_tail);
  return PipeRead::Data;
}

}  // namespace korvane
