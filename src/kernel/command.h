// One row of the command table: a name, sync or async, the handler's
// parameters in order (JSON arguments by key and type, application-wide
// states, the application handle) and the handler. Argument decoding and its
// refusals live here and nowhere else.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "kernel/app_handle.h"
#include "kernel/app_states.h"
#include "kernel/text_limits.h"

namespace korvane {

using Bytes = std::vector<uint8_t>;

// The single reply of a call: the value's JSON, or the rejection's JSON string.
// A command whose answer is a binary body replies with raw bytes instead (json
// is then empty); the page receives them as a Uint8Array.
struct Reply {
  bool ok = false;
  std::string json;
  std::optional<Bytes> bytes;
  static Reply value(const Json& v) { return {true, json_dump(v), std::nullopt}; }
  // Rejections are cut to kReplyErrorMaxChars characters, whatever input a
  // handler repeated in them.
  static Reply reject(const std::string& text);
  static Reply error(AppError e);
  static Reply binary(Bytes b) { return {true, std::string(), std::move(b)}; }
  // The rejection's text (for rejected replies).
  std::string text() const;
};

inline constexpr size_t kReplyErrorMaxChars = 4096;

struct CallContext {
  std::string command;
  AppStates* states = nullptr;
  AppHandle* app = nullptr;
};

// A per-call channel to the page (progress, streamed tokens, frames).
struct Channel {
  uint64_t id = 0;
  AppHandle* app = nullptr;
  void send(const Json& message) const {
    if (app) app->channel_send(id, message);
  }
};

// A handler's binary body: replied as raw bytes, not as a JSON array of numbers
// (a plain Bytes value still replies as that array).
struct RawBytes {
  Bytes bytes;
};

// Parameter descriptors, in the handler's order. `kind` matters only for
// texts (and lists of texts).
template <class T>
struct Arg {  // required JSON argument
  const char* key;
  TextKind kind = TextKind::Line;
};
template <class T>
struct Opt {  // optional JSON argument: absent or null reads as absent
  const char* key;
  TextKind kind = TextKind::Line;
};
template <class S>
struct State {  // an application-wide state, by type
  const char* name;
};
struct App {};  // the application handle

// ---- value decoders: true on success, else err holds the decoder's message.
bool decode_value(const Json& v, std::string& out, std::string& err, const CallContext&);
bool decode_value(const Json& v, int64_t& out, std::string& err, const CallContext&);
bool decode_value(const Json& v, uint32_t& out, std::string& err, const CallContext&);
bool decode_value(const Json& v, uint8_t& out, std::string& err, const CallContext&);
bool decode_value(const Json& v, float& out, std::string& err, const CallContext&);
bool decode_value(const Json& v, bool& out, std::string& err, const CallContext&);
bool decode_value(const Json& v, Channel& out, std::string& err, const CallContext&);
bool decode_value(const Json& v, Json& out, std::string& err, const CallContext&);
// Bytes: an array of numbers 0 to 255, or the same bytes as base64 text (the
// page sends large ones, a window picture for instance, that way: an array
// of numbers costs several characters and one parsed value per byte).
bool decode_value(const Json& v, Bytes& out, std::string& err, const CallContext&);
// Standard base64 (padding optional, nothing else allowed); false with the
// position of the first bad character in err.
bool base64_decode(std::string_view text, Bytes& out, std::string& err);

// Records: a type with `bool read_record(const Json&, T&, std::string& err)` found by lookup.
template <class T>
  requires requires(const Json& j, T& t, std::string& e) { read_record(j, t, e); }
bool decode_value(const Json& v, T& out, std::string& err, const CallContext&) {
  return read_record(v, out, err);
}

template <class T>
bool decode_value(const Json& v, std::vector<T>& out, std::string& err, const CallContext& c) {
  if (!v.is_array()) {
    err = json_unexpected(v, "a sequence");
    return false;
  }
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (!decode_value(e, item, err, c)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& cause);
std::string missing_key_text(const std::string& key, const std::string& command);
std::string state_not_managed_text(const std::string& key, const std::string& command);

// ---- parameter traits
template <class T>
bool within_limit(std::string_view key, TextKind kind, const T& v, std::string& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    return text_within_limit(key, kind, v, err);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    for (const auto& e : v)
      if (!text_within_limit(key, kind, e, err)) return false;
    return true;
  } else {
    return true;
  }
}

template <class P>
struct Param;

template <class T>
struct Param<Arg<T>> {
  using Held = T;
  static bool get(const Arg<T>& p, const Json& args, const CallContext& c, Held& out, std::string& rej) {
    auto it = args.is_object() ? args.find(p.key) : args.end();
    if (!args.is_object() || it == args.end()) {
      rej = invalid_args_text(p.key, c.command, missing_key_text(p.key, c.command));
      return false;
    }
    std::string err;
    if (!decode_value(*it, out, err, c) || !within_limit(p.key, p.kind, out, err)) {
      rej = invalid_args_text(p.key, c.command, err);
      return false;
    }
    return true;
  }
  static T&& pass(Held& h) { return std::move(h); }
};

template <class T>
struct Param<Opt<T>> {
  using Held = std::optional<T>;
  static bool get(const Opt<T>& p, const Json& args, const CallContext& c, Held& out, std::string& rej) {
    if (!args.is_object()) return true;
    auto it = args.find(p.key);
    if (it == args.end() || it->is_null()) return true;
    T v{};
    std::string err;
    if (!decode_value(*it, v, err, c) || !within_limit(p.key, p.kind, v, err)) {
      rej = invalid_args_text(p.key, c.command, err);
      return false;
    }
    out = std::move(v);
    return true;
  }
  static Held&& pass(Held& h) { return std::move(h); }
};

template <class S>
struct Param<State<S>> {
  using Held = S*;
  static bool get(const State<S>& p, const Json&, const CallContext& c, Held& out, std::string& rej) {
    out = c.states ? c.states->get<S>() : nullptr;
    if (!out) {
      rej = state_not_managed_text(p.name, c.command);
      return false;
    }
    return true;
  }
  static S& pass(Held& h) { return *h; }
};

template <>
struct Param<App> {
  using Held = AppHandle*;
  static bool get(const App&, const Json&, const CallContext& c, Held& out, std::string& rej) {
    out = c.app;
    if (!out) {
      rej = state_not_managed_text("app", c.command);
      return false;
    }
    return true;
  }
  static AppHandle& pass(Held& h) { return *h; }
};

// ---- success values to JSON
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, AppError>> : std::true_type {};

template <class T>
Json reply_json(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    return json_f32(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? reply_json(*v) : Json(nullptr);
  } else if constexpr (is_vector<T>::value && !std::is_same_v<T, Bytes>) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(reply_json(e));
    return a;
  } else {
    return Json(v);
  }
}

template <class T>
Reply reply_of(T&& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, RawBytes>) {
    return Reply::binary(Bytes(std::forward<T>(v).bytes));
  } else {
    return Reply::value(reply_json(v));
  }
}

template <class R>
Reply make_reply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (is_result<T>::value) {
    if (!r) return Reply::error(std::move(r.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Reply::value(Json(nullptr));
    } else {
      return reply_of(*std::forward<R>(r));
    }
  } else {
    return reply_of(std::forward<R>(r));
  }
}

struct CommandEntry {
  std::string name;
  bool async = false;
  std::function<Reply(const Json& args, const CallContext& c)> run;
  // The owning subsystem's error kind: a handler that throws is answered as
  // an internal error of this kind.
  ErrorKind kind = ErrorKind::Db;
};

namespace detail {
template <class F, class Tuple, class Held, size_t... I>
Reply run_entry(const F& fn, const Tuple& params, const Json& args, const CallContext& c,
                std::index_sequence<I...>) {
  Held held{};
  std::string rej;
  bool ok = (Param<std::tuple_element_t<I, Tuple>>::get(std::get<I>(params), args, c, std::get<I>(held), rej) && ...);
  if (!ok) return Reply::reject(rej);
  using R = decltype(fn(Param<std::tuple_element_t<I, Tuple>>::pass(std::get<I>(held))...));
  if constexpr (std::is_void_v<R>) {
    fn(Param<std::tuple_element_t<I, Tuple>>::pass(std::get<I>(held))...);
    return Reply::value(Json(nullptr));
  } else {
    return make_reply(fn(Param<std::tuple_element_t<I, Tuple>>::pass(std::get<I>(held))...));
  }
}

template <class F, class... Ps>
CommandEntry make_entry(const char* name, bool async, F fn, Ps... ps) {
  std::tuple<Ps...> params{ps...};
  return CommandEntry{name, async, [fn, params](const Json& args, const CallContext& c) -> Reply {
                        using Held = std::tuple<typename Param<Ps>::Held...>;
                        return run_entry<F, std::tuple<Ps...>, Held>(fn, params, args, c,
                                                                      std::index_sequence_for<Ps...>{});
                      }};
}
}  // namespace detail

// A command answered in arrival order on the core's serial lane (off the
// thread that paints the window).
template <class F, class... Ps>
CommandEntry sync_cmd(const char* name, F fn, Ps... ps) {
  return detail::make_entry(name, false, std::move(fn), ps...);
}
// A command run as a task on the runtime; its reply comes from the task.
template <class F, class... Ps>
CommandEntry async_cmd(const char* name, F fn, Ps... ps) {
  return detail::make_entry(name, true, std::move(fn), ps...);
}

}  // namespace korvane
