// The two local model servers sharing the machine: embedding calls made while
// the chat server writes a 256-token answer, with the servers left to choose
// their own thread counts (each takes every core) and with the threads and
// processors the program gives them, on the machine as it is and with a busy
// thread on every processor. Each server is started from the program's own
// argument list, on free loopback ports (not the program's fixed ones). The
// load average is printed with each half: the machine may be shared.
//
//   bench_server_share [rounds=10] [tiny-chat.gguf] [tiny-embed.gguf]
//
// Goals with the program's choice: embed p95 at most 20 ms and the answer at
// least 0.9 times as fast as the answer alone; with a busy thread on every
// processor, the answer at least 0.5 times its speed on the machine as it is
// and embed p95 at most 50 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_store.h"
#include "common/json.h"
#include "models/embedding_kitchen.h"
#include "models/local_server.h"
#include "platform/process.h"

using namespace korvane;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

namespace {

const std::string kKey = "bench-key";

uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

int connect_to(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool send_request(int s, const std::string& method, const std::string& path, const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kKey +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One request on its own connection, answered whole; the body, or "" on failure.
std::string http(uint16_t port, const std::string& method, const std::string& path, const std::string& body) {
  int s = connect_to(port);
  if (s < 0) return "";
  std::string reply;
  if (send_request(s, method, path, body)) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  auto head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return "";
  return reply.substr(head_end + 4);
}

bool wait_healthy(uint16_t port) {
  auto until = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < until) {
    if (!http(port, "GET", "/health", "").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Servers {
  ChildProcess chat, embed;
  uint16_t chat_port = 0, embed_port = 0;
};

struct Choice {
  ServerThreads threads;
  ServerCpus cpus;
};

// Threads 0 and no processors: the servers' own choice.
Servers start(const fs::path& bin, const fs::path& chat_model, const fs::path& embed_model, const Choice& c) {
  const ServerThreads& t = c.threads;
  Servers s;
  s.chat_port = free_port();
  s.embed_port = free_port();
  std::vector<std::string> env = server_base_env();
  env.push_back("LLAMA_API_KEY=" + kKey);
  auto launch = build_chat_server_launch(
      {.model = chat_model, .key = kKey, .base_env = env, .threads_batch = t.chat_batch, .threads = t.chat});
  if (!launch) std::exit(1);
  for (size_t i = 0; i + 1 < launch->args.size(); ++i)
    if (launch->args[i] == "--port") launch->args[i + 1] = std::to_string(s.chat_port);
  auto chat = process_spawn({.program = bin.native(), .args = launch->args, .env = launch->env, .cpus = c.cpus.chat});
  auto embed = process_spawn({.program = bin.native(),
                              .args = embedding_server_args(embed_model, s.embed_port, t.embed),
                              .env = env,
                              .cpus = c.cpus.embed});
  if (!chat || !embed || !wait_healthy(s.chat_port) || !wait_healthy(s.embed_port)) {
    std::fprintf(stderr, "the servers did not start\n");
    std::exit(1);
  }
  s.chat = std::move(*chat);
  s.embed = std::move(*embed);
  return s;
}

void stop(Servers& s) {
  (void)s.chat.kill_group();
  (void)s.embed.kill_group();
  (void)s.chat.wait();
  (void)s.embed.wait();
}

// Tokens a second of one 256-token answer, as the server times its own
// writing (its last streamed event); a server starved of cores is left after
// 10 s and timed from what it streamed by then, so that a starved half ends.
double answer(uint16_t port) {
  Json body = {{"prompt", "Write a long note to a customer about the shop's opening hours."},
               {"n_predict", 256},
               {"ignore_eos", true},
               {"temperature", 0.7},
               {"cache_prompt", false},
               {"stream", true}};
  int s = connect_to(port);
  if (s < 0 || !send_request(s, "POST", "/completion", body.dump())) {
    std::fprintf(stderr, "the answer failed\n");
    std::exit(1);
  }
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto until = Clock::now() + std::chrono::seconds(10);
  std::string seen;
  int events = 0;
  double server_tps = 0;
  Clock::time_point first{}, last{};
  char buf[65536];
  while (server_tps == 0 && Clock::now() < until) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) continue;  // the 1 s receive limit: look at the clock again
    seen.append(buf, static_cast<size_t>(n));
    for (size_t at; (at = seen.find("data: ")) != std::string::npos;) {
      size_t end = seen.find('\n', at);
      if (end == std::string::npos) break;
      if (events++ == 0) first = Clock::now();
      last = Clock::now();
      auto event = json_parse(seen.substr(at + 6, end - at - 6));
      if (event && event->contains("timings")) server_tps = (*event)["timings"].value("predicted_per_second", 0.0);
      seen.erase(0, end + 1);
    }
  }
  ::close(s);
  if (server_tps > 0) return server_tps;
  if (events < 2) return 0;
  return (events - 1) / std::chrono::duration<double>(last - first).count();
}

double embed_once(uint16_t port, int i) {
  Json body = {{"input", "search_query: when do you close on day " + std::to_string(i) + "?"}};
  auto t0 = Clock::now();
  if (http(port, "POST", "/v1/embeddings", body.dump()).empty()) {
    std::fprintf(stderr, "an embed call failed\n");
    std::exit(1);
  }
  return ms_since(t0);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double alone_tps = 0, shared_tps = 0;
  std::vector<double> embed_alone, embed_shared;
};

Figures measure(Servers& s, int rounds) {
  Figures f;
  std::vector<double> alone, shared;
  // Forty calls, or as many as 15 s allow where the server is starved.
  auto until = Clock::now() + std::chrono::seconds(15);
  for (int i = 0; i < 40 && Clock::now() < until; ++i) f.embed_alone.push_back(embed_once(s.embed_port, i));
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(answer(s.chat_port));
    std::atomic<bool> writing{true};
    double tps = 0;
    std::thread writer([&] {
      tps = answer(s.chat_port);
      writing = false;
    });
    // A call every 2 ms, as a sweep would make them back to back.
    for (int i = 0; writing; ++i) {
      f.embed_shared.push_back(embed_once(s.embed_port, i));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.join();
    shared.push_back(tps);
  }
  f.alone_tps = median(alone);
  f.shared_tps = median(shared);
  return f;
}

std::string loadavg() {
  char buf[128] = {0};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string list(const std::vector<int>& v) {
  std::string s;
  for (int c : v) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s.empty() ? "any" : s;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = bench::arg_or(argc, argv, 1, 10);
  fs::path dir = program_dir().value_or(".") / "test-models";
  fs::path chat_model = argc > 2 ? fs::path(argv[2]) : dir / "tiny-chat.gguf";
  fs::path embed_model = argc > 3 ? fs::path(argv[3]) : dir / "tiny-embed.gguf";
  auto bin = find_server_binary();
  if (!bin || !fs::exists(chat_model) || !fs::exists(embed_model)) {
    std::fprintf(stderr, "need llama-server beside this program and the two models\n");
    return 1;
  }
  int cores = physical_cores();
  Choice chosen{server_threads_for(cores), server_cpus_for(this_machine_cores())};
  unsigned procs = std::max(1u, std::thread::hardware_concurrency());
  std::printf(
      "%d physical cores, %u processors; chosen: chat %d threads writing, %d reading, on processors %s; "
      "embed %d threads on processors %s; %d rounds\n\n",
      cores, procs, chosen.threads.chat, chosen.threads.chat_batch, list(chosen.cpus.chat).c_str(),
      chosen.threads.embed, list(chosen.cpus.embed).c_str(), rounds);
  std::printf("%-7s %-8s | %12s %12s | %12s %12s | %10s %10s %6s\n", "load", "threads", "embed p50", "embed p95",
              "shared p50", "shared p95", "alone t/s", "shared t/s", "ratio");

  for (bool loaded : {false, true}) {
    std::atomic<bool> spin{loaded};
    std::vector<std::thread> burners;
    if (loaded)
      for (unsigned i = 0; i < procs; ++i)
        burners.emplace_back([&] {
          volatile uint64_t x = 0;
          while (spin.load(std::memory_order_relaxed)) x = x + 1;
        });
    std::printf("%s half; load average at its start: %s\n", loaded ? "busy" : "as-is", loadavg().c_str());
    for (bool own : {false, true}) {
      Servers s = start(*bin, chat_model, embed_model, own ? chosen : Choice{{0, 0, 0}, {}});
      Figures f = measure(s, rounds);
      stop(s);
      std::printf("%-7s %-8s | %9.2f ms %9.2f ms | %9.2f ms %9.2f ms | %10.1f %10.1f %6.2f\n",
                  loaded ? "busy" : "as-is", own ? "chosen" : "default", pct(f.embed_alone, 0.5),
                  pct(f.embed_alone, 0.95), pct(f.embed_shared, 0.5), pct(f.embed_shared, 0.95), f.alone_tps,
                  f.shared_tps, f.alone_tps > 0 ? f.shared_tps / f.alone_tps : 0.0);
      std::fflush(stdout);
    }
    spin = false;
    for (auto& t : burners) t.join();
  }
  std::printf("load average at the end: %s\n", loadavg().c_str());
  return 0;
}
