// JSON in and out of the core: one ordered JSON type, a call parser that
// mends what the page or the store can hand us, and a writer that never throws.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Records keep the key order in which they are built.
using Json = nlohmann::ordered_json;

// Key that the parser adds to an object in which a key occurred twice; its
// value is the repeated key. Strict record readers refuse such objects.
inline constexpr const char* kDuplicateKeyMark = "\x01duplicate";

// Deepest nesting of arrays and objects any parse accepts. Copying and
// comparing a parsed value recurses once per level, so a hostile document
// nested 100,000 deep would overflow a worker's stack; nothing real nests
// anywhere near this.
inline constexpr int kJsonMaxDepth = 512;

// True when arrays and objects in JSON text nest deeper than max_depth
// (brackets inside strings do not count). A linear scan, nothing is built.
bool json_too_deep(std::string_view text, int max_depth = kJsonMaxDepth);

// Parses JSON text. Lone UTF-16 surrogate escapes become U+FFFD and invalid
// UTF-8 is replaced, so a text cut badly by the page never fails the call.
// Returns nothing (and sets *error) on a syntax error or nesting deeper than
// kJsonMaxDepth.
std::optional<Json> json_parse(std::string_view text, std::string* error = nullptr);

// Writes compact JSON; invalid UTF-8 in strings is replaced, never thrown.
std::string json_dump(const Json& j);

// A 32-bit float as the JSON number of its shortest form (0.4f → 0.4).
Json json_f32(float f);

// An optional value as JSON: the value itself, or null when absent.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The repeated key if the parser marked this object, else nothing.
std::optional<std::string> json_duplicate_key(const Json& obj);

// The JSON decoder's wording for a value of the wrong shape, e.g.
// "invalid type: string \"x\", expected i64".
std::string json_unexpected(const Json& got, std::string_view expected);

// Replaces every lone surrogate escape (\uD800-\uDFFF not in a valid pair)
// inside string literals of JSON text with \uFFFD.
std::string json_mend_surrogates(std::string_view text);

}  // namespace korvane
