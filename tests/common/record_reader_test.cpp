/*
 * Runs one RecordReader chain over literal JSON and checks the fields it filled or the exact
 * refusal text. The read() helper parses the text, fills a new Rec and gives back a single string,
 * so a case needs only its JSON, a style and the expected words. The style decides how repeated
 * keys are treated, how a refusal is worded and whether an array is accepted.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "kernel/record_reader.h"

using namespace korvane;

namespace {

struct Rec {
  std::string name;
  int64_t n = 0;
  std::optional<std::string> note;
  uint32_t small = 0;
  float ratio = 0;
  std::optional<bool> seen;
  // Starts as true while the chain's default is false, so a false after reading shows that the
  // default was really written.
  bool on = true;
};

// The refusal text, or "ok".
std::string read(const char* text, RecordStyle style, Rec* out = nullptr) {
  auto j = json_parse(text);
  if (!j) return "unparsable";
  Rec r;
  std::string err;
  // The order of these calls matters twice. An array is read by position, so the third element
  // goes to note and the fourth to small. The first refusal is also the one reported: {"n":1}
  // lacks small and ratio as well, yet the message names name.
  bool ok = RecordReader(*j, "struct Rec", err, style)
                .text("name", r.name)
                .i64("n", r.n)
                .opt_text("note", r.note)
                .u32("small", r.small)
                .f32("ratio", r.ratio)
                .opt_flag("seen", r.seen)
                .flag_or("on", r.on, false)
                .ok();
  // Every field is overwritten from the new Rec, so nothing from an earlier read into the same
  // variable survives.
  if (out) *out = r;
  return ok ? "ok" : err;
}

constexpr RecordStyle kPlain{};
constexpr RecordStyle kIfRead{.repeats = RecordStyle::Repeats::RefusedIfRead};
constexpr RecordStyle kLastWins{.repeats = RecordStyle::Repeats::LastWins};
// Must equal the number of fields in the chain in read().
constexpr RecordStyle kArray{.positional = 7};

}  // namespace

TEST(RecordReader, ReadsFieldsAndIgnoresUnknownKeys) {
  Rec r;
  ASSERT_EQ(read(R"({"x":[1],"name":"a","n":-3,"note":null,"small":7,"ratio":0.5})", kPlain, &r), "ok");
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.n, -3);
  EXPECT_FALSE(r.note);
  EXPECT_EQ(r.small, 7u);
  EXPECT_FLOAT_EQ(r.ratio, 0.5f);
  EXPECT_FALSE(r.seen);
  EXPECT_FALSE(r.on);  // absent: the default
  ASSERT_EQ(read(R"(["a",1,"t",2,1.5,true,true])", kArray, &r), "ok");
  EXPECT_EQ(r.note, "t");
  EXPECT_EQ(r.seen, true);
}

TEST(RecordReader, RefusalsInEachWording) {
  // The rows with a repeated key lack n as well, yet expect the duplicate to be reported, so
  // repeats come before that missing field. Null is fine for an optional field, but not for name,
  // nor for on, whose default covers only an absent key.
  const struct {
    const char* json;
    RecordStyle style;
    const char* want;
  } cases[] = {
      {R"({"n":1})", kPlain, "missing field `name`"},
      {R"({"n":1})", kNamedRefusals, "missing field `name` of struct Rec"},
      {R"({"name":"a","n":1.5})", kPlain, "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"a","n":"1"})", kNamedRefusals,
       "invalid type: string \"1\", expected i64 for field `n` of struct Rec"},
      {R"({"name":"a","n":1,"note":3})", kPlain, "invalid type: integer `3`, expected a string"},
      {R"({"name":"a","n":1,"note":3})", kNamedRefusals,
       "invalid type: integer `3`, expected a string or null for field `note` of struct Rec"},
      {R"({"name":null,"n":1})", kPlain, "invalid type: null, expected a string"},
      {R"({"name":"a","n":1,"small":1,"ratio":1,"on":null})", kPlain, "invalid type: null, expected a boolean"},
      {R"({"x":1,"x":2,"name":"a"})", kPlain, "duplicate field `x`"},
      {R"({"x":1,"x":2,"name":"a"})", kNamedRefusals, "duplicate field `x` in struct Rec"},
      {R"({"name":"a","name":"b"})", kIfRead, "duplicate field `name`"},
      {R"([1])", kPlain, "invalid type: sequence, expected struct Rec"},
      {R"(["a",1])", kArray, "invalid length 2, expected struct Rec with 7 elements"},
      {R"(["a",null,null,1,1,null,true])", kArray, "invalid type: null, expected i64"},
      {R"("s")", kArray, "invalid type: string \"s\", expected struct Rec"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json, c.style), c.want) << c.json;
  // A whole number written as a float is still a float (the library words the number).
  EXPECT_EQ(read(R"({"name":"a","n":1e3})", kPlain).rfind("invalid type: floating point", 0), 0u);
}

TEST(RecordReader, RepeatsAcceptedWhereTheRecordAllowsThem) {
  // The chain does not read x, so RefusedIfRead lets its repeat pass; kPlain refuses the same
  // repeat.
  const char* unknown_twice = R"({"x":1,"x":2,"name":"a","n":1,"small":1,"ratio":1})";
  EXPECT_EQ(read(unknown_twice, kIfRead), "ok");
  EXPECT_EQ(read(R"({"name":"a","name":"b","n":1,"small":1,"ratio":1})", kLastWins), "ok");
}
