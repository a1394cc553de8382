/*
 * Reads completion requests from JSON and turns the answers of Anthropic and OpenAI-compatible
 * services into common structs, which the *_json functions write out again. The read_record
 * overloads take a record as an object or as an array in field order, and report through err. The
 * answer parsers look fields up through member and follow one policy: a missing essential part
 * fails the whole answer, while an optional field of the wrong type is treated as absent.
 */
#include "cloud/cloud_answers.h"

#include <limits>

#include "cloud/cloud_keys.h"
#include "cloud/strict_fields.h"
#include "kernel/command.h"

namespace korvane {

namespace {

// Returns null for a non-object as well as for a missing name, so callers need no type check
// first. A member holding JSON null still gives a valid pointer.
const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

bool nonempty_string(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

bool read_text(const Json& v, std::string& out, std::string& err) { return strict_text(v, out, err); }

// The second test serves non-negative values stored as signed. It also sees unsigned values too
// big for the first: 4294967296 is over the limit here too, and 18446744073709551615 converts to
// -1, so both are refused. A float such as 5.0 is refused as well.
bool read_u32(const Json& v, uint32_t& out, std::string& err) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = static_cast<uint32_t>(v.get<int64_t>());
    return true;
  }
  err = json_unexpected(v, "u32");
  return false;
}

// Lists of records read as a command argument's list is.
template <class T>
bool read_list(const Json& v, std::vector<T>& out, std::string& err) {
  return decode_value(v, out, err, CallContext{});
}

// Checks the length before elements are indexed; lo and hi are inclusive. One element for a
// CloudCompleteRequest gives "invalid length 1, expected struct CloudCompleteRequest with 2 to 4
// elements".
bool positional(const Json& v, size_t lo, size_t hi, const char* type, std::string& err) {
  if (v.size() < lo || v.size() > hi) {
    err = "invalid length " + std::to_string(v.size()) + ", expected struct " + type + " with " +
          (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) + " elements";
    return false;
  }
  return true;
}

// The upper bound matters for unsigned values: 9223372036854775808 would turn negative when read
// as int64_t.
bool fits_i64(const Json& v) { return v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= INT64_MAX); }

}  // namespace

bool read_record(const Json& v, CloudChatMessage& out, std::string& err) {
  if (v.is_array()) {
    // Stops at the first failure, so out may be partly filled when this returns false.
    return positional(v, 2, 2, "CloudChatMessage", err) && read_text(v[0], out.role, err) &&
           read_text(v[1], out.content, err);
  }
  StrictFields f(v, "CloudChatMessage", err);
  // A null pointer is not answered at once; the final f.ok() decides whether the record as a whole
  // was acceptable.
  const Json* role = f.get("role", true);
  if (role && !read_text(*role, out.role, err)) return false;
  const Json* content = f.get("content", true);
  if (content && !read_text(*content, out.content, err)) return false;
  return f.ok();
}

bool read_record(const Json& v, CloudToolDef& out, std::string& err) {
  if (v.is_array()) {
    if (!positional(v, 3, 3, "CloudToolDef", err) || !read_text(v[0], out.name, err) ||
        !read_text(v[1], out.description, err)) {
      return false;
    }
    out.input_schema = v[2];
    return true;
  }
  StrictFields f(v, "CloudToolDef", err);
  const Json* name = f.get("name", true);
  if (name && !read_text(*name, out.name, err)) return false;
  const Json* desc = f.get("description", true);
  if (desc && !read_text(*desc, out.description, err)) return false;
  // Any JSON value, null included, but the member must be there.
  const Json* schema = f.get("input_schema", true);
  if (schema) out.input_schema = *schema;
  return f.ok();
}

// In the three helpers null counts as success and leaves the field as it was. Other values are
// decoded into a local first, so a failed read does not change the optional field.
bool read_record(const Json& v, CloudCompleteRequest& out, std::string& err) {
  auto opt_text = [&](const Json& j, std::optional<std::string>& o) {
    if (j.is_null()) return true;
    std::string s;
    if (!read_text(j, s, err)) return false;
    o = std::move(s);
    return true;
  };
  auto opt_u32 = [&](const Json& j) {
    if (j.is_null()) return true;
    uint32_t n = 0;
    if (!read_u32(j, n, err)) return false;
    out.max_tokens = n;
    return true;
  };
  auto opt_tools = [&](const Json& j) {
    if (j.is_null()) return true;
    std::vector<CloudToolDef> t;
    if (!read_list(j, t, err)) return false;
    out.tools = std::move(t);
    return true;
  };
  if (v.is_array()) {
    if (!positional(v, 2, 4, "CloudCompleteRequest", err)) return false;
    // The order is system, messages, max_tokens, tools. The last two may be left off, but giving
    // tools without max_tokens needs a null in its place: [null, [...], null, [...]].
    return opt_text(v[0], out.system) && read_list(v[1], out.messages, err) && (v.size() < 3 || opt_u32(v[2])) &&
           (v.size() < 4 || opt_tools(v[3]));
  }
  StrictFields f(v, "CloudCompleteRequest", err);
  if (const Json* s = f.get("system", false); s && !opt_text(*s, out.system)) return false;
  if (const Json* m = f.get("messages", true); m && !read_list(*m, out.messages, err)) return false;
  if (const Json* n = f.get("max_tokens", false); n && !opt_u32(*n)) return false;
  if (const Json* t = f.get("tools", false); t && !opt_tools(*t)) return false;
  return f.ok();
}

// Absent stop_reason is left out rather than written as null, while tool_calls is written even
// when empty. input_json goes out as a string holding JSON text, not as a nested object.
Json cloud_completion_json(const CloudCompletion& c) {
  Json j = Json::object();
  j["text"] = c.text;
  if (c.stop_reason) j["stop_reason"] = *c.stop_reason;
  Json calls = Json::array();
  for (const auto& t : c.tool_calls) {
    Json e = Json::object();
    e["id"] = t.id;
    e["name"] = t.name;
    e["input_json"] = t.input_json;
    calls.push_back(std::move(e));
  }
  j["tool_calls"] = std::move(calls);
  return j;
}

Json cloud_model_entry_json(const CloudModelEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  if (e.display_name) j["display_name"] = *e.display_name;
  if (e.max_input_tokens) j["max_input_tokens"] = *e.max_input_tokens;
  if (e.max_tokens) j["max_tokens"] = *e.max_tokens;
  return j;
}

// One row without a usable id fails the whole list. An empty data array is accepted here;
// cloud_models_nonempty is the check that refuses it.
Result<std::vector<CloudModelEntry>> openai_models_parse(const Json& v) {
  const Json* data = member(v, "data");
  if (!data || !data->is_array()) return fail(cloud_error("models-list parse failed: no data array (openai-compatible)"));
  std::vector<CloudModelEntry> out;
  for (const auto& row : *data) {
    const Json* id = member(row, "id");
    if (!nonempty_string(id)) {
      return fail(cloud_error("models-list parse failed: a row carries no model id (openai-compatible)"));
    }
    out.push_back(CloudModelEntry{id->get<std::string>(), {}, {}, {}});
  }
  return out;
}

Result<CloudModelsPage> anthropic_models_page_parse(const Json& v) {
  const Json* data = member(v, "data");
  if (!data || !data->is_array()) return fail(cloud_error("models-list parse failed: no data array (anthropic)"));
  CloudModelsPage page;
  for (const auto& row : *data) {
    const Json* id = member(row, "id");
    if (!nonempty_string(id)) return fail(cloud_error("models-list parse failed: a row carries no model id (anthropic)"));
    CloudModelEntry e{id->get<std::string>(), {}, {}, {}};
    // These three fields are optional: a wrong type or a number outside int64_t leaves the field
    // unset and keeps the row.
    if (const Json* d = member(row, "display_name"); d && d->is_string()) e.display_name = d->get<std::string>();
    if (const Json* n = member(row, "max_input_tokens"); n && fits_i64(*n)) e.max_input_tokens = n->get<int64_t>();
    if (const Json* n = member(row, "max_tokens"); n && fits_i64(*n)) e.max_tokens = n->get<int64_t>();
    page.entries.push_back(std::move(e));
  }
  const Json* more = member(v, "has_more");
  // The cursor is set only when has_more is true, and last_id is preferred. With rows "a" and "b"
  // and no last_id it becomes "b". With no rows either there is no way to ask for the next page,
  // so this is an error rather than a list cut short.
  if (more && more->is_boolean() && more->get<bool>()) {
    const Json* last = member(v, "last_id");
    if (last && last->is_string()) {
      page.cursor = last->get<std::string>();
    } else if (!page.entries.empty()) {
      page.cursor = page.entries.back().id;
    } else {
      return fail(cloud_error("models-list parse failed: has_more with no paging cursor (anthropic)"));
    }
  }
  return page;
}

Result<std::vector<CloudModelEntry>> cloud_models_nonempty(std::vector<CloudModelEntry> rows) {
  if (rows.empty()) {
    return fail(cloud_error(
        "models-list probe failed: the provider returned an empty model list. The provider row stays invalid (fail "
        "closed)"));
  }
  return rows;
}

// Keeps the order of the blocks and skips those of another type or without string text. Anything
// but an array gives an empty list.
std::vector<std::string> anthropic_text_blocks(const Json& blocks) {
  std::vector<std::string> out;
  if (!blocks.is_array()) return out;
  for (const auto& b : blocks) {
    const Json* type = member(b, "type");
    const Json* text = member(b, "text");
    if (type && type->is_string() && type->get_ref<const std::string&>() == "text" && text && text->is_string()) {
      out.push_back(text->get<std::string>());
    }
  }
  return out;
}

// The value with object members in ascending byte order of their names
// (nlohmann::json keeps members in a std::map).
nlohmann::json cloud_plain_json(const Json& v) {
  if (v.is_object()) {
    nlohmann::json o = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The duplicate-key mark is a member added for bookkeeping, so it is dropped and does not
      // reach the output.
      if (it.key() != kDuplicateKeyMark) o[it.key()] = cloud_plain_json(it.value());
    }
    return o;
  }
  if (v.is_array()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(cloud_plain_json(e));
    return a;
  }
  // Scalars cross between the two JSON types as text: written by json_dump, then parsed again.
  return nlohmann::json::parse(json_dump(v));
}

// Gives one spelling for equal input whatever the member order: {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}. The replace handler substitutes invalid UTF-8, where the default one
// throws.
static std::string compact_sorted(const Json& v) {
  return cloud_plain_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<CloudCompletion> anthropic_completion_parse(const Json& v) {
  const Json* content = member(v, "content");
  if (!content || !content->is_array()) return fail(cloud_error("completion parse failed: no content array (anthropic)"));
  CloudCompletion c;
  // Joined without a separator: blocks "Hel" and "lo" give "Hello".
  for (const auto& t : anthropic_text_blocks(*content)) c.text += t;
  for (const auto& b : *content) {
    const Json* type = member(b, "type");
    // Blocks of other types are passed over, but a tool_use block without id or name fails the
    // whole reply, so a call is not silently lost.
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "tool_use") continue;
    const Json* id = member(b, "id");
    const Json* name = member(b, "name");
    if (!nonempty_string(id) || !nonempty_string(name)) {
      return fail(cloud_error("completion parse failed: a tool_use block carries no id/name (anthropic). Fail closed"));
    }
    const Json* input = member(b, "input");
    // A missing input becomes "{}", an empty argument object; an explicit null stays "null".
    std::string input_json = input ? compact_sorted(*input) : "{}";
    c.tool_calls.push_back(CloudToolCall{id->get<std::string>(), name->get<std::string>(), std::move(input_json)});
  }
  // Empty text is fine as long as there is a tool call.
  if (c.text.empty() && c.tool_calls.empty()) {
    return fail(cloud_error("completion parse failed: the reply carries no text block (anthropic)"));
  }
  if (const Json* s = member(v, "stop_reason"); s && s->is_string()) c.stop_reason = s->get<std::string>();
  return c;
}

Result<CloudCompletion> openai_completion_parse(const Json& v) {
  const Json* choices = member(v, "choices");
  if (!choices || !choices->is_array() || choices->empty()) {
    return fail(cloud_error("completion parse failed: no choices (openai-compatible)"));
  }
  // Only the first choice is read; the emptiness test above makes this index valid.
  const Json& first = (*choices)[0];
  const Json* msg = member(first, "message");
  const char* no_content = "completion parse failed: the reply carries no message content (openai-compatible)";
  if (!msg) return fail(cloud_error(no_content));
  CloudCompletion c;
  // Content that is null or not a string leaves the text empty, which is accepted when tool calls
  // follow.
  if (const Json* t = member(*msg, "content"); t && t->is_string()) c.text = t->get<std::string>();
  if (const Json* calls = member(*msg, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      const Json* id = member(call, "id");
      const Json* fn = member(call, "function");
      const Json* name = fn ? member(*fn, "name") : nullptr;
      const Json* args = fn ? member(*fn, "arguments") : nullptr;
      if (!nonempty_string(name) || !args || !args->is_string()) {
        return fail(cloud_error(
            "completion parse failed: a tool_call carries no function name/arguments (openai-compatible). Fail closed"));
      }
      // Unlike the Anthropic parser, a missing id is tolerated and becomes an empty string. The
      // arguments already arrive as a string and are passed on unchanged, neither parsed nor
      // sorted.
      c.tool_calls.push_back(CloudToolCall{id && id->is_string() ? id->get<std::string>() : std::string(),
                                           name->get<std::string>(), args->get<std::string>()});
    }
  }
  if (c.text.empty() && c.tool_calls.empty()) return fail(cloud_error(no_content));
  if (const Json* s = member(first, "finish_reason"); s && s->is_string()) c.stop_reason = s->get<std::string>();
  return c;
}

}  // namespace korvane
