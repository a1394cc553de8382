// The assistant's recall step against the embed call it starts with, at
// 10,000 long-term facts of 768 floats (the real embedding model's length):
// the request embedded through the real embedding server (llama-server with
// the tiny embedding model, started with the program's own arguments and
// thread count), then the long-term, playbook, correction, past-turn and
// record searches and the fixed facts, each through its command row with its
// JSON arguments and reply, as the interface calls them. The tiny model's
// vectors are shorter than the real model's, so each one is lengthened to 768
// floats before it is stored or searched with: the searches then cost what
// they would with the real model. One run prints the embed call alone, the
// searches alone and recall as a whole. Goal: recall within 1.2 times the
// embed call alone.
//
//   bench_memory_recall [facts=10000] [rounds=31] [tiny-embed.gguf]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/subsystem_commands.h"
#include "bench_store.h"
#include "kernel/app_states.h"
#include "memory/cosine.h"
#include "models/embedding_kitchen.h"
#include "models/local_server.h"
#include "store/db_state.h"
#include "store/schema.h"

using namespace korvane;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;
using bench::random_blob;

namespace {

struct Rows {
  std::vector<CommandEntry> all;
  CallContext ctx;
  Json call(const std::string& name, const Json& args) {
    for (auto& e : all) {
      if (e.name != name) continue;
      ctx.command = name;
      Reply r = e.run(args, ctx);
      if (!r.ok) {
        std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.text().c_str());
        std::exit(1);
      }
      auto j = json_parse(r.json);  // the interface reads every reply
      return j ? *j : Json();
    }
    std::fprintf(stderr, "no row %s\n", name.c_str());
    std::exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int facts = bench::arg_or(argc, argv, 1, 10000);
  int rounds = bench::arg_or(argc, argv, 2, 31);
  fs::path model = argc > 3 ? fs::path(argv[3]) : program_dir().value_or(".") / "test-models" / "tiny-embed.gguf";
  std::string root = bench::temp_root();
  if (root.empty() || !fs::exists(model)) {
    std::fprintf(stderr, "no temporary folder, or no model at %s\n", model.c_str());
    return 1;
  }
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  fs::path models = fs::path(root) / "Korvane AI" / "models";
  fs::create_directories(models);
  fs::copy_file(model, models / kEmbedModelFile);

  auto state = std::make_shared<DbState>();
  std::string err;
  state->conn = Sqlite::open(root + "/store.db", &err);
  if (!state->conn || !state->conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") ||
      !db_migrate(*state->conn)) {
    std::fprintf(stderr, "cannot open the store: %s\n", err.c_str());
    return 1;
  }
  AppStates states;
  states.manage(state, "DbState");
  Rows rows;
  rows.all = memory_commands();
  for (auto& e : models_embedding_commands()) rows.all.push_back(std::move(e));
  rows.ctx.states = &states;

  // The server's own vectors for a few texts; random ones of the same length for the rest.
  auto embed = [&](const std::string& text) {
    Blob b;
    for (auto& x : rows.call("embed_text", Json{{"text", text}, {"task", "document"}})) b.push_back(x.get<uint8_t>());
    return b;
  };
  const size_t dim = 768;
  std::mt19937 rng(7);
  // The server's vector, lengthened to the real model's length.
  auto lengthen = [&](Blob b) {
    Blob rest = random_blob(rng, dim);
    if (b.size() < rest.size()) b.insert(b.end(), rest.begin() + static_cast<long>(b.size()), rest.end());
    b.resize(dim * 4);
    return b;
  };
  std::printf("model vectors of %zu floats, lengthened to %zu\n", embed("We close at 6 pm").size() / 4, dim);
  std::printf("filling %d facts and the other memories (%zu floats a vector)...\n", facts, dim);
  {
    Sqlite& db = *state->conn;
    auto txn = Txn::begin(db);
    auto put = [&](const std::string& sql, auto&& bind) {
      auto st = db.prepare(sql);
      bind(*st);
      if (!st->run()) std::exit(1);
    };
    const char* sources[] = {"chat", "card_approved", "user_saved", "episode"};
    for (int i = 0; i < facts; ++i) {
      Blob b = i < 50 ? lengthen(embed("fact number " + std::to_string(i) + " about opening hours and prices"))
                      : random_blob(rng, dim);
      put("INSERT INTO long_term_facts (id, content, embedding, kind, source, created_ms, embed_version, tier) VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, 'nomic1.5-raw2', ?7)",
          [&](Stmt& st) {
            st.bind(1, "f" + std::to_string(i)).bind(2, "fact " + std::to_string(i) + std::string(120, 'x'));
            st.bind_blob(3, b.data(), b.size()).bind(4, i % 5 ? "fact" : "episode").bind(5, sources[i % 4]);
            st.bind(6, int64_t{i}).bind(7, int64_t{i % 3 + 1});
          });
    }
    for (int i = 0; i < 200; ++i) {
      Blob b = random_blob(rng, dim);
      put("INSERT INTO playbook (theme, answer, created_ms, embedding, embed_version) VALUES (?1, ?2, ?3, ?4, "
          "'nomic1.5-raw2')",
          [&](Stmt& st) {
            st.bind(1, "theme " + std::to_string(i)).bind(2, "answer").bind(3, int64_t{i}).bind_blob(4, b.data(), b.size());
          });
    }
    for (int i = 0; i < 500; ++i) {
      Blob b = random_blob(rng, dim);
      put("INSERT INTO corrections (lane, capability, draft_text, final_text, created_ms, embedding, embed_version) "
          "VALUES (?1, 'web-send', 'draft', 'final', ?2, ?3, 'nomic1.5-raw2')",
          [&](Stmt& st) { st.bind(1, i % 2 ? "send" : "fill").bind(2, int64_t{i}).bind_blob(3, b.data(), b.size()); });
    }
    for (int i = 0; i < 2000; ++i) {
      Blob b = random_blob(rng, dim);
      put("INSERT INTO assistant_turns (id, thread_id, role, text, route, ts, embedding, embed_version) VALUES (?1, "
          "'th', 'user', 'a turn of an earlier chat', 'local', ?2, ?3, 'nomic1.5-raw2')",
          [&](Stmt& st) { st.bind(1, "t" + std::to_string(i)).bind(2, int64_t{i}).bind_blob(3, b.data(), b.size()); });
    }
    for (int i = 0; i < 2000; ++i) {
      Blob b = random_blob(rng, dim);
      put("INSERT INTO file_chunks (id, file_path, file_name, chunk_index, content, scraped_ms, embedding, "
          "embed_version) VALUES (?1, ?2, 'a record', 0, ?3, 1, ?4, 'nomic1.5-raw2')",
          [&](Stmt& st) {
            st.bind(1, "c" + std::to_string(i)).bind(2, "record://r" + std::to_string(i));
            st.bind(3, std::string(900, 'y')).bind_blob(4, b.data(), b.size());
          });
    }
    for (int i = 0; i < 30; ++i)
      put("INSERT INTO hard_facts (key, value, source, updated_ms) VALUES (?1, 'a value', 'user_command', 1)",
          [&](Stmt& st) { st.bind(1, "key " + std::to_string(i)); });
    if (!txn->commit()) return 1;
  }

  auto embed_query = [&](const std::string& q) {
    Blob b;
    for (auto& x : rows.call("embed_text", Json{{"text", q}, {"task", "query"}})) b.push_back(x.get<uint8_t>());
    return Json(lengthen(std::move(b)));
  };
  auto searches = [&](const Json& v) {
    rows.call("db_list_hard_facts", Json::object());
    rows.call("db_search_long_term_facts", Json{{"queryEmbedding", v}, {"topK", 3}, {"minScore", 0.3}});
    rows.call("db_search_playbook", Json{{"queryEmbedding", v}, {"topK", 2}, {"minScore", 0.55}});
    rows.call("db_search_corrections", Json{{"queryEmbedding", v}, {"topK", 2}, {"minScore", 0.55}, {"lane", "send"}});
    rows.call("db_search_assistant_turns", Json{{"queryEmbedding", v}, {"topK", 4}, {"minScore", 0.45}});
    rows.call("db_search_file_chunks", Json{{"queryEmbedding", v}, {"topK", 12}, {"minScore", 0.45}});
  };
  searches(embed_query("warm up: the copies of every table are read once"));

  // Each round times the three on their own: an embed call, the searches with
  // a vector embedded before, and recall as the interface runs it.
  std::vector<double> embed_ms, searches_ms, recall_ms;
  for (int i = 0; i < rounds; ++i) {
    std::string q = "When do you close on day " + std::to_string(i) + "?";
    auto t0 = Clock::now();
    Json v = embed_query(q);
    embed_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    searches(v);
    searches_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    searches(embed_query(q + " again"));
    recall_ms.push_back(ms_since(t0));
  }
  stop_embedding_server();
  state->conn.reset();
  fs::remove_all(root);

  double embed_med = median(embed_ms), recall_med = median(recall_ms);
  double ratio = embed_med > 0 ? recall_med / embed_med : 0;
  std::printf("\n%d facts of %zu floats, %d rounds, embedding server threads %d (median ms)\n", facts, dim, rounds,
              server_threads_for(physical_cores()).embed);
  std::printf("%-34s %10.2f\n", "embed call alone", embed_med);
  std::printf("%-34s %10.2f\n", "searches and facts alone", median(searches_ms));
  std::printf("%-34s %10.2f\n", "recall (embed, 5 searches, facts)", recall_med);
  std::printf("recall / embed: %.2f (goal at most 1.20) %s\n", ratio, ratio <= 1.2 ? "met" : "NOT MET");
  return 0;
}
