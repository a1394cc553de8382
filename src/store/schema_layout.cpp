#include "store/schema_layout.h"

#include <algorithm>

#include "store/schema.h"

namespace korvane {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool plain_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), word_char);
}

// Reads a quoted run starting at sql[i] (the opening quote) up to its closing
// quote, a doubled closing quote standing for itself. Returns the content.
std::string quoted_run(std::string_view sql, size_t& i, char close) {
  std::string content;
  ++i;
  while (i < sql.size()) {
    char c = sql[i++];
    if (c == close) {
      if (close != ']' && i < sql.size() && sql[i] == close) {
        content += c;
        ++i;
        continue;
      }
      return content;
    }
    content += c;
  }
  return content;
}

// Tokens joined for reading: a blank between tokens, none inside brackets,
// before a comma or around a dot.
std::string tokens_text(const std::vector<std::string>& t, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    const std::string& tok = t[i];
    bool tight = out.empty() || out.back() == '(' || out.back() == '.' || tok == ")" || tok == "," || tok == ".";
    if (!tight) out += ' ';
    out += tok;
  }
  return out;
}

bool starts_constraint(const std::string& tok) {
  return tok == "constraint" || tok == "primary" || tok == "unique" || tok == "check" || tok == "foreign";
}

// A table's facts: one per column ("column " + its definition), one per
// table constraint, and the options after the column list.
std::vector<std::string> table_facts(const std::vector<std::string>& t) {
  auto open = std::find(t.begin(), t.end(), "(");
  if (open == t.end()) return {"sql " + tokens_text(t, 0, t.size())};  // CREATE TABLE … AS SELECT
  std::vector<std::string> facts;
  size_t i = static_cast<size_t>(open - t.begin()) + 1;
  size_t start = i;
  int depth = 1;
  auto item = [&](size_t from, size_t to) {
    if (from >= to) return;
    facts.push_back((starts_constraint(t[from]) ? "constraint " : "column ") + tokens_text(t, from, to));
  };
  for (; i < t.size(); ++i) {
    if (t[i] == "(") {
      ++depth;
    } else if (t[i] == ")") {
      if (--depth == 0) break;
    } else if (t[i] == "," && depth == 1) {
      item(start, i);
      start = i + 1;
    }
  }
  item(start, std::min(i, t.size()));
  if (i + 1 < t.size()) facts.push_back("options " + tokens_text(t, i + 1, t.size()));
  std::sort(facts.begin(), facts.end());
  return facts;
}

// The column a fact names ("column key text …" → "key"), or "" for other facts.
std::string column_of(const std::string& fact) {
  if (fact.rfind("column ", 0) != 0) return {};
  size_t end = fact.find(' ', 7);
  return fact.substr(7, end == std::string::npos ? std::string::npos : end - 7);
}

std::string what(const SchemaObject& o) {
  // A table or a view is its own tbl_name; an index or a trigger belongs to one.
  bool own = o.type == "table" || o.type == "view" || o.table.empty();
  return o.type + " " + o.name + (own ? "" : " on " + o.table);
}

// The first fact of `have` that `want` lacks, in words; empty when none.
std::string fact_difference(const SchemaObject& have, const SchemaObject& want,
                            const std::set<std::string>* tolerated) {
  std::map<std::string, std::string> want_columns;
  for (const auto& f : want.facts) {
    if (auto c = column_of(f); !c.empty()) want_columns[c] = f;
  }
  std::vector<std::string> extra, missing;
  std::set_difference(have.facts.begin(), have.facts.end(), want.facts.begin(), want.facts.end(),
                      std::back_inserter(extra));
  std::set_difference(want.facts.begin(), want.facts.end(), have.facts.begin(), have.facts.end(),
                      std::back_inserter(missing));
  const std::string head = what(have) + ": ";
  for (const auto& f : extra) {
    if (tolerated && tolerated->count(f)) continue;
    std::string col = column_of(f);
    if (auto w = want_columns.find(col); !col.empty() && w != want_columns.end()) {
      return head + "column " + col + " is `" + f.substr(7) + "` where this version has `" + w->second.substr(7) + "`";
    }
    return head + "unexpected " + f;
  }
  for (const auto& f : missing) return head + "missing " + f;
  return {};
}

SchemaObject described(std::string type, std::string name, std::string table, std::string_view sql) {
  SchemaObject o{std::move(type), std::move(name), std::move(table), {}};
  auto t = sql_tokens(sql);
  if (o.type == "table") {
    o.facts = table_facts(t);
  } else {
    o.facts = {"sql " + tokens_text(t, 0, t.size())};
  }
  return o;
}

}  // namespace

std::vector<std::string> sql_tokens(std::string_view sql) {
  std::vector<std::string> out;
  size_t i = 0;
  auto name = [&](std::string content) {
    out.push_back(plain_name(content) ? lower_ascii(content) : "\"" + lower_ascii(content) + "\"");
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'') {
      size_t from = i;
      (void)quoted_run(sql, i, '\'');
      out.emplace_back(sql.substr(from, i - from));
    } else if (c == '"' || c == '`') {
      name(quoted_run(sql, i, c));
    } else if (c == '[') {
      name(quoted_run(sql, i, ']'));
    } else if (word_char(c)) {
      size_t from = i;
      while (i < sql.size() && word_char(sql[i])) ++i;
      out.push_back(lower_ascii(sql.substr(from, i - from)));
    } else {
      static constexpr std::string_view kPairs[] = {"<>", "!=", "<=", ">=", "==", "||", "<<", ">>", "->"};
      std::string_view two = sql.substr(i, 2);
      bool pair = std::find(std::begin(kPairs), std::end(kPairs), two) != std::end(kPairs);
      out.emplace_back(sql.substr(i, pair ? 2 : 1));
      i += pair ? 2 : 1;
    }
  }
  return out;
}

std::optional<SchemaLayout> schema_layout_read(Sqlite& db) {
  auto st = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master");
  if (!st) return std::nullopt;
  SchemaLayout out;
  for (;;) {
    auto r = st->step();
    if (!r) return std::nullopt;
    if (!*r) break;
    // Every object counts, whatever its name: SQLite's own (the indexes a
    // PRIMARY KEY or UNIQUE makes, sqlite_sequence) are made by the schema
    // steps too, so the expected layout holds them as well.
    SchemaObject o = described(st->text(0), st->text(1), st->text(2), st->is_null(3) ? "" : st->text(3));
    const std::string key = o.type + " " + lower_ascii(o.name);
    // A name listed twice is nothing the steps make; it must not hide behind
    // its first listing.
    if (auto seen = out.find(key); seen != out.end()) {
      auto& facts = seen->second.facts;
      facts.push_back("listed twice");
      std::sort(facts.begin(), facts.end());
      continue;
    }
    out[key] = std::move(o);
  }
  return out;
}

std::optional<SchemaLayout> schema_layout_at_version(int64_t version) {
  std::string err;
  auto db = Sqlite::open(":memory:", &err);
  if (!db) return std::nullopt;
  const auto& steps = schema_steps();
  for (int64_t n = 1; n <= version && n <= static_cast<int64_t>(steps.size()); ++n) {
    for (std::string_view sql : steps[static_cast<size_t>(n - 1)]) {
      if (!db->exec(sql)) return std::nullopt;
    }
  }
  return schema_layout_read(*db);
}

std::map<std::string, std::set<std::string>> schema_later_columns(int64_t version) {
  std::map<std::string, std::set<std::string>> out;
  const auto& steps = schema_steps();
  for (int64_t n = std::max<int64_t>(version + 1, 1); n <= static_cast<int64_t>(steps.size()); ++n) {
    for (std::string_view sql : steps[static_cast<size_t>(n - 1)]) {
      auto t = sql_tokens(sql);
      // ALTER TABLE t ADD [COLUMN] definition
      if (t.size() < 5 || t[0] != "alter" || t[1] != "table" || t[3] != "add") continue;
      size_t from = t[4] == "column" ? 5 : 4;
      out[t[2]].insert("column " + tokens_text(t, from, t.size()));
    }
  }
  return out;
}

std::string schema_layout_difference(const SchemaLayout& have, const SchemaLayout& want,
                                     const std::map<std::string, std::set<std::string>>& tolerated) {
  for (const auto& [key, o] : have) {
    if (!want.count(key)) return "unexpected " + what(o);
  }
  for (const auto& [key, o] : have) {
    auto t = tolerated.find(lower_ascii(o.name));
    if (auto d = fact_difference(o, want.at(key), t == tolerated.end() ? nullptr : &t->second); !d.empty()) {
      return d;
    }
  }
  for (const auto& [key, o] : want) {
    if (!have.count(key)) return "missing " + what(o);
  }
  return {};
}

}  // namespace korvane
