// Memory and retrieval: rows of the command table.
#include "kernel/command.h"
#include "memory/assistant_turns.h"
#include "memory/corrections.h"
#include "memory/file_chunks.h"
#include "memory/foreign_memory.h"
#include "memory/hard_facts.h"
#include "memory/import_v1.h"
#include "memory/long_term.h"
#include "memory/playbook.h"
#include "memory/records.h"
#include "memory/reembed_sweep.h"
#include "memory/tool_vectors.h"
#include "store/db_state.h"

namespace korvane {

// Each row ties a command name to the function that serves it, followed by descriptors for the
// function's parameters in their declared order. Position alone links the two: for
// db_search_corrections the names queryEmbedding, topK, minScore and lane feed query, top_k,
// min_score and lane. Two neighbouring text arguments put in the wrong order would still compile,
// so check the order whenever a signature changes. Opt goes with a std::optional parameter, and
// the default for a missing value is chosen in the function: topK falls back to 3 for turns but to
// 8 for file chunks.
std::vector<CommandEntry> memory_commands() {
  using Text = std::string;
  // One descriptor for the database state, named in each row whose function takes a DbState as its
  // first parameter. Rows that work without the database, such as the foreign memory calls,
  // v1_import_probe and the tool-vector pair, leave it out.
  State<DbState> db{"state"};
  // TextKind::Long marks arguments that carry whole bodies, such as a turn's text or a record's
  // content; ids, keys and titles go without it. The correction arrives as a single object, so its
  // long fields are marked in its read_record instead. Two rows need a lambda: one packs flat
  // arguments into a struct, the other wraps the looked-up vectors as RawBytes.
  return {
      // long-term facts
      sync_cmd("db_save_long_term_fact", db_save_long_term_fact, db, Arg<LongTermFactInput>{"fact"}),
      sync_cmd("db_list_long_term_facts", db_list_long_term_facts, db, Opt<int64_t>{"limit"}),
      sync_cmd("db_delete_long_term_fact", db_delete_long_term_fact, db, Arg<Text>{"id"}),
      sync_cmd("db_search_long_term_facts", db_search_long_term_facts, db, Arg<Bytes>{"queryEmbedding"},
               Opt<uint32_t>{"topK"}, Opt<float>{"minScore"}, Opt<Text>{"kind"}),
      sync_cmd("db_run_memory_retention", db_run_memory_retention, db),
      async_cmd("db_reembed_stale", db_reembed_stale, db),
      // hard facts
      sync_cmd("db_set_hard_fact", db_set_hard_fact, db, Arg<Text>{"key"}, Arg<Text>{"value", TextKind::Long}, Opt<Text>{"source"}),
      sync_cmd("db_list_hard_facts", db_list_hard_facts, db),
      sync_cmd("db_delete_hard_fact", db_delete_hard_fact, db, Arg<Text>{"key"}),
      // playbook
      sync_cmd("db_save_playbook_entry", db_save_playbook_entry, db, Arg<Text>{"theme"}, Arg<Text>{"answer", TextKind::Long},
               Arg<int64_t>{"ts"}),
      sync_cmd("db_list_playbook", db_list_playbook, db, Arg<int64_t>{"limit"}),
      sync_cmd("db_search_playbook", db_search_playbook, db, Arg<Bytes>{"queryEmbedding"}, Arg<uint32_t>{"topK"},
               Arg<float>{"minScore"}),
      sync_cmd("db_delete_playbook_entry", db_delete_playbook_entry, db, Arg<int64_t>{"id"}),
      // corrections
      sync_cmd("db_record_correction", db_record_correction, db, Arg<CorrectionInput>{"correction"}),
      sync_cmd("db_list_corrections", db_list_corrections, db, Arg<int64_t>{"limit"}),
      sync_cmd("db_search_corrections", db_search_corrections, db, Arg<Bytes>{"queryEmbedding"},
               Arg<uint32_t>{"topK"}, Arg<float>{"minScore"}, Opt<Text>{"lane"}),
      // assistant threads, turns and their vectors
      sync_cmd(
          "db_append_assistant_turn",
          [](DbState& s, Text thread_id, Text title, Text id, Text role, Text text, Text route,
             std::optional<Text> frames, bool refused, bool error, bool held, bool reg, int64_t ts) {
            // Callers send the turn as twelve separate values while the function takes one struct,
            // so this adapter joins them. The order must follow the fields of TurnAppend exactly:
            // six strings, the optional frames, four flags, then the time. The strings are taken
            // by value and moved on, which spares a second copy of a long text. The argument
            // called register becomes reg because register is a reserved word in C++.
            return db_append_assistant_turn(s, TurnAppend{std::move(thread_id), std::move(title), std::move(id),
                                                          std::move(role), std::move(text), std::move(route),
                                                          std::move(frames), refused, error, held, reg, ts});
          },
          db, Arg<Text>{"threadId"}, Arg<Text>{"title"}, Arg<Text>{"id"}, Arg<Text>{"role"}, Arg<Text>{"text", TextKind::Long},
          Arg<Text>{"route"}, Opt<Text>{"framesJson", TextKind::Long}, Arg<bool>{"refused"}, Arg<bool>{"error"}, Arg<bool>{"held"},
          Arg<bool>{"register"}, Arg<int64_t>{"ts"}),
      sync_cmd("db_list_assistant_threads", db_list_assistant_threads, db, Opt<uint32_t>{"limit"}),
      sync_cmd("db_list_assistant_turns", db_list_assistant_turns, db, Arg<Text>{"threadId"}, Opt<uint32_t>{"limit"}),
      sync_cmd("db_rename_assistant_thread", db_rename_assistant_thread, db, Arg<Text>{"threadId"},
               Arg<Text>{"title"}),
      sync_cmd("db_delete_assistant_thread", db_delete_assistant_thread, db, Arg<Text>{"threadId"}),
      sync_cmd("db_save_turn_vector", db_save_turn_vector, db, Arg<Text>{"turnId"}, Arg<Bytes>{"embedding"}),
      sync_cmd("db_search_assistant_turns", db_search_assistant_turns, db, Arg<Bytes>{"queryEmbedding"},
               Opt<uint32_t>{"topK"}, Opt<float>{"minScore"}),
      // other agents' memory files
      sync_cmd("foreign_memory_probe", foreign_memory_probe),
      sync_cmd("foreign_memory_read", foreign_memory_read, Arg<Text>{"source"}),
      // the previous generation's memory file
      sync_cmd("v1_import_probe", v1_import_probe),
      sync_cmd("v1_import_run", v1_import_run, db),
      // records and file chunks
      async_cmd("db_append_record", db_append_record, db, Arg<Text>{"recordId"}, Arg<Text>{"content", TextKind::Long},
                Opt<Text>{"fileName"}),
      sync_cmd("db_list_record_entries", db_list_record_entries, db, Opt<uint32_t>{"limit"}),
      sync_cmd("db_get_record_content", db_get_record_content, db, Arg<Text>{"recordRef"}),
      sync_cmd("db_clear_record", db_clear_record, db, Arg<Text>{"recordId"}),
      sync_cmd("db_search_file_chunks", db_search_file_chunks, db, Arg<Bytes>{"queryEmbedding"},
               Opt<uint32_t>{"topK"}, Opt<float>{"minScore"}),
      // the tool-vector cache
      async_cmd(
          "tool_vectors_lookup",
          [](const std::vector<Text>& texts) { return RawBytes{tool_vectors_lookup_bytes(texts)}; },
          Arg<std::vector<Text>>{"texts", TextKind::Long}),
      async_cmd("tool_vectors_flush", tool_vectors_flush),
  };
}

}  // namespace korvane
