/*
 * Finds the coding-agent tool on disk, runs it briefly under a time limit, and reduces what it
 * prints to a version, a sign-in state and one status record. provider_claude_status drives the
 * path: locate, check the pause switch, ask for the version, and only with a supported version ask
 * about the sign-in. A step that fails ends the path and leaves the later fields absent. Both
 * questions go through provider_probe_cli, which gathers the two pipes and the exit code. Nothing
 * is cached here, so each status call searches and probes afresh.
 */
#include "agent/provider_detect.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/provider_command.h"
#include "cards/kill_switch.h"
#include "common/utf8.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The file the name leads to, links resolved; nothing unless it is a regular file.
std::optional<CliLocation> look_at(const fs::path& candidate) {
  std::error_code ec;
  // With ec passed in, a dangling link or a missing file is an ordinary miss instead of an
  // exception. The checks below use the resolved path, so they judge the very file that is
  // returned.
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  struct stat st{};
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return CliLocation{real, access(real.c_str(), X_OK) == 0};
}

}  // namespace

std::optional<CliLocation> provider_locate_cli(const char* home, const char* path_var) {
  if (home && *home) {
    // Only a runnable file is taken from here; otherwise the PATH search decides.
    if (auto at = look_at(fs::path(home) / ".local" / "bin" / "claude"); at && at->runnable) return at;
  }
  std::optional<CliLocation> fallback;
  std::string_view rest = path_var ? path_var : "";
  // An unset PATH skips the loop; a set one, even empty, ends at the piece without a colon. Empty
  // and relative pieces are passed over, since they would tie the result to the current folder: of
  // "/a::b:/c" only /a and /c are searched.
  while (path_var) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      if (auto at = look_at(fs::path(dir) / "claude")) {
        if (at->runnable) return at;
        if (!fallback) fallback = at;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fallback;
}

std::optional<CliLocation> provider_locate_cli() { return provider_locate_cli(std::getenv("HOME"), std::getenv("PATH")); }

std::optional<ProbeOutput> provider_probe_cli(const fs::path& tool, const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) {
  SpawnSpec spec;
  spec.program = tool.string();
  spec.args = args;
  spec.env = provider_child_env();
  auto started = provider_spawn_piped(std::move(spec));
  if (!started) {
    std::fprintf(stderr, "[providers] probe spawn failed (%s): %s\n", tool.c_str(), started.error().c_str());
    return std::nullopt;
  }
  PipedChild& pc = *started;
  job_assign_handle(pc.child);
  ProbeOutput po;
  // One deadline covers both the reading and the wait for the exit, so a child that closes its
  // pipes but keeps running is still caught.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto timed_out = [&] {
    std::fprintf(stderr, "[providers] probe timed out after %lldms (%s)\n", static_cast<long long>(limit.count()),
                 tool.c_str());
    pc.end();
    return std::nullopt;
  };
  // Both pipes are drained together: a child blocked on a full error pipe would never finish its
  // output. poll ignores the negative descriptor of a closed pipe.
  while (pc.out >= 0 || pc.err >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return timed_out();
    pollfd p[2] = {{pc.out, POLLIN, 0}, {pc.err, POLLIN, 0}};
    // The cast above cuts fractions off, so 7.6 ms left counts as 7; the extra millisecond keeps
    // poll from waking just short of the deadline.
    int r = poll(p, 2, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "[providers] probe wait failed (%s): %s\n", tool.c_str(), std::strerror(errno));
      pc.end();
      return std::nullopt;
    }
    auto ended = [](PipeRead r) { return r == PipeRead::End || r == PipeRead::Error; };
    if (pc.out >= 0 && p[0].revents && ended(pipe_read_some(pc.out, po.out))) pc.close_out();
    if (pc.err >= 0 && p[1].revents && ended(pipe_read_some(pc.err, po.err))) pc.close_err();
  }
  // The end of both pipes does not prove that the child has exited, so its state is asked for
  // every 5 ms. A child ended by a signal still yields its output, with code absent.
  for (;;) {
    auto st = pc.child.try_wait();
    if (!st) {
      std::fprintf(stderr, "[providers] probe wait failed (%s): %s\n", tool.c_str(), st.error().c_str());
      pc.end();
      return std::nullopt;
    }
    if (*st) {
      if (!(*st)->signaled) po.code = (*st)->code;
      return po;
    }
    if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    usleep(5000);
  }
}

// Returns the first word made only of digits and dots that contains a dot but neither starts nor
// ends with one. "tool 2.1.3" gives "2.1.3", while "v2.1.3" and "2" are passed over.
std::optional<std::string> provider_extract_version(std::string_view output) {
  std::string text = utf8_repair(output);
  std::string_view rest = text;
  size_t i = 0;
  while (i < rest.size()) {
    size_t start = i;
    char32_t c = 0;
    size_t j = i;
    // Split on Unicode white space.
    while (j < rest.size()) {
      // k runs ahead by one character and j follows only when that character is no space, so the
      // word stops before the space.
      size_t k = j;
      c = utf8_next(rest, k);
      if (is_unicode_space(c)) break;
      j = k;
    }
    std::string_view word = rest.substr(start, j - start);
    if (!word.empty() && word.find('.') != std::string_view::npos && word.front() != '.' && word.back() != '.' &&
        word.find_first_not_of("0123456789.") == std::string_view::npos)
      return std::string(word);
    i = j;
    // Steps over the space that ended the word; without this the scan would stay on it forever.
    if (i < rest.size()) utf8_next(rest, i);
  }
  return std::nullopt;
}

std::optional<std::string> provider_probe_version(const fs::path& tool, std::chrono::milliseconds limit) {
  auto v = provider_probe_cli(tool, {"--version"}, limit);
  if (!v || v->code != 0) return std::nullopt;
  return provider_extract_version(v->out);
}

bool provider_version_supported(const std::optional<std::string>& version) {
  if (!version) return false;
  std::string major = version->substr(0, version->find('.'));
  // At most ten digits reach strtoull, so it cannot overflow; the next test then limits the number
  // to 32 bits. "2.0.1" passes with 2, "1.9" fails with 1.
  if (major.empty() || major.size() > 10 || major.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::strtoull(major.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  return v >= 2;
}

ProviderAuthStatus provider_parse_auth_status(std::string_view text) {
  ProviderAuthStatus st;
  const std::string_view trimmed = trim_unicode_space(text);
  if (json_too_deep(trimmed)) return st;
  auto root = Json::parse(trimmed, nullptr, false);
  if (root.is_discarded()) return st;
  const Json* first = &root;
  if (root.is_object()) {
    if (auto it = root.find("account"); it != root.end()) first = &*it;
  }
  // The account object is asked before the root. Without one both entries point at the root, and
  // the second look merely repeats the first.
  const Json* objs[2] = {first, &root};
  auto text_of = [](const Json* o, const char* key) -> std::optional<std::string> {
    if (!o->is_object()) return std::nullopt;
    auto it = o->find(key);
    if (it == o->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const Json* o : objs) {
    if (!o->is_object()) continue;
    if (auto it = o->find("loggedIn"); it != o->end() && it->is_boolean()) {
      st.logged_in = it->get<bool>();
      break;
    }
  }
  for (const Json* o : objs) {
    // A provider other than firstParty ends the reading here: the sign-in state found so far is
    // kept, email and plan stay absent.
    if (auto p = text_of(o, "apiProvider"); p && *p != "firstParty") return st;
  }
  for (const Json* o : objs) {
    if ((st.email = text_of(o, "email"))) break;
  }
  for (const Json* o : objs) {
    // The object outranks the key: a "plan" in the account is taken before a "subscriptionType" in
    // the root.
    for (const char* key : {"subscriptionType", "subscription", "planType", "plan"}) {
      if ((st.plan = text_of(o, key))) return st;
    }
  }
  return st;
}

Json provider_status_json(const ProviderStatus& s) {
  Json j = Json::object();
  j["installed"] = s.installed;
  j["runnable"] = s.runnable;
  j["path"] = json_or_null(s.path);
  j["version"] = json_or_null(s.version);
  j["signedIn"] = json_or_null(s.signed_in);
  j["email"] = json_or_null(s.email);
  j["plan"] = json_or_null(s.plan);
  return j;
}

ProviderStatus provider_claude_status(const KillSwitchState& ks, std::chrono::milliseconds probe_limit) {
  ProviderStatus s;
  auto at = provider_locate_cli();
  if (!at) return s;
  s.installed = true;
  s.runnable = at->runnable;
  s.path = at->path.string();
  // A pause still lets the path be reported, but no process is started.
  if (!at->runnable || kill_switch_is_paused(ks)) return s;
  s.version = provider_probe_version(at->path, probe_limit);
  if (!provider_version_supported(s.version)) return s;
  auto auth = provider_probe_cli(at->path, {"auth", "status", "--json"}, probe_limit);
  if (!auth) return s;
  // Exit code 1 is read as signed out without looking at the output. Other non-zero codes and
  // signals leave signed_in absent, meaning unknown.
  if (auth->code == 1) {
    s.signed_in = false;
  } else if (auth->code != 0) {
    std::string code = auth->code ? "Some(" + std::to_string(*auth->code) + ")" : "None";
    std::fprintf(stderr, "[providers] auth status exited %s: %s\n", code.c_str(),
                 std::string(trim_unicode_space(utf8_repair(auth->err))).c_str());
  } else {
    ProviderAuthStatus a = provider_parse_auth_status(auth->out);
    // An absent value does not equal false, so exit code 0 with unreadable output, or with no
    // loggedIn, counts as signed in.
    if (a.logged_in == false) {
      s.signed_in = false;
    } else {
      s.signed_in = true;
      s.email = a.email;
      s.plan = a.plan;
    }
  }
  return s;
}

}  // namespace korvane
