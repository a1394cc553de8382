/*
 * Checks the rules for holding a send in the database before it goes out: how long a new hold must
 * be, what a re-save of an existing row may change, when an exec-start marker may replace the
 * stored payload, and how rows are listed, deleted and pruned. The store takes its clock as an
 * argument, so limits are tested to the millisecond without waiting. Re-save tests first store a
 * valid row and then save again under the same id, because new and existing rows follow different
 * rules. The unwrap and record tests work on text and JSON alone.
 */
#include "cards/held_sends.h"

#include <gtest/gtest.h>

#include "cards_messages/store_fixture.h"

using namespace korvane;
using korvane::test::StoreTest;
using korvane::test::text_of;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;
const char* kPayload = R"({"to":"ana@example.com","body":"Hello"})";

// Refusals are compared as whole texts, including the db: prefix, so a change of wording in the
// store has to be repeated here.
const char* kTooShort =
    "db: pending-send save refused: the hold window is too short (arm_at must be at least 1500ms from now, the "
    "cancel window is load-bearing; nothing was saved)";
const char* kPreFlushed =
    "db: pending-send save refused: a NEW hold cannot arrive pre-flushed. The flush marker is set by re-saving an "
    "EXISTING row (nothing was saved)";
const char* kWrongMarker =
    "db: pending-send save refused: the exec-start marker must wrap the STORED payload. A marker carrying a "
    "different payload would swap the held send behind the crash fence (nothing was saved)";

// Builds the row under the fixed id s1, so two saves in one test meet the same record. The 0 is
// created_ms, which the store replaces with its own clock on a first save.
PendingSendRow row(int64_t arm_at, std::optional<int64_t> flushed_at = std::nullopt, std::string payload = kPayload) {
  return PendingSendRow{"s1", "Mail to Ana", "mail-send", std::move(payload), 0, arm_at, flushed_at};
}

// Dumping the inner text as a JSON string escapes it, so payloadJson holds text and not a nested
// object. The start time is pasted in raw, which lets a case pass 1.5 or a quoted string. For
// example, marker("[1]") gives {"execStartedAt":1700000001000,"payloadJson":"[1]"}.
std::string marker(const std::string& inner, const std::string& at = "1700000001000") {
  return R"({"execStartedAt":)" + at + R"(,"payloadJson":)" + json_dump(Json(inner)) + "}";
}

class HeldSends : public StoreTest {
 protected:
  // Uses EXPECT because ASSERT does not compile in a function that returns a value. If the read
  // fails or finds no row, an empty record comes back, so the caller's comparisons still run and
  // report instead of dereferencing nothing.
  PendingSendRow stored(const std::string& id = "s1") {
    auto r = db_get_pending_send(db, id);
    EXPECT_TRUE(r);
    EXPECT_TRUE(r && *r) << "no row " << id;
    return r && *r ? **r : PendingSendRow{};
  }
  // Rows s0 … s<n-1>, row i created at kNow + i.
  void save_numbered(int n, int64_t arm_at) {
    // Distinct creation times give the rows a definite age order, which the list and prune tests
    // depend on. A failed ASSERT leaves only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    for (int i = 0; i < n; ++i) {
      PendingSendRow r = row(arm_at);
      r.id = "s" + std::to_string(i);
      ASSERT_TRUE(db_save_pending_send(db, r, kNow + i));
    }
  }
};

TEST_F(HeldSends, NewRowRules) {
  struct Case {
    const char* name;
    int64_t arm_at;
    std::optional<int64_t> flushed_at;
    const char* refusal;  // null: stored
  };
  // The hold is measured from the clock kNow, and exactly 1500 ms is enough. flushed_at is judged
  // by presence and not by value, so 0 is refused like any other time. The last case breaks both
  // rules at once, and the text it gets shows which check runs first.
  const Case cases[] = {
      {"hold of exactly 1500 ms is stored", kNow + 1500, {}, nullptr},
      {"hold of 1499 ms is refused", kNow + 1499, {}, kTooShort},
      {"arm time in the past is refused", kNow - 1, {}, kTooShort},
      {"flushed with a far arm time is refused", kNow + 3'600'000, kNow, kPreFlushed},
      {"a flush time of 0 counts as set", kNow + 3'600'000, 0, kPreFlushed},
      {"pre-flushed is checked before the hold", kNow, 5, kPreFlushed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case saves s1, so a row left by an earlier case would turn this save into a re-save,
    // to which other rules apply.
    ASSERT_TRUE(db.conn->exec("DELETE FROM pending_sends"));
    auto r = db_save_pending_send(db, row(c.arm_at, c.flushed_at), kNow);
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(stored().arm_at, c.arm_at);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.refusal);
      EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sends"), 0);
    }
  }
}

TEST_F(HeldSends, NewRowTakesTheStoreClockAsCreationTime) {
  PendingSendRow r = row(kNow + 2000);
  r.created_ms = 0;
  // The third argument is the store's clock, and it replaces the 0 in the record.
  ASSERT_TRUE(db_save_pending_send(db, r, kNow));
  PendingSendRow s = stored();
  EXPECT_EQ(s.created_ms, kNow);
  EXPECT_EQ(s.payload_json, kPayload);
  EXPECT_EQ(s.label, "Mail to Ana");
  EXPECT_EQ(s.kind, "mail-send");
  EXPECT_FALSE(s.flushed_at);
}

// In these cases the save succeeds even when part of it is not applied: a field that may not
// change is dropped without an error, and the rest still takes effect. Callers therefore cannot
// tell from the result alone what was stored.
TEST_F(HeldSends, ResaveRules) {
  const int64_t arm = kNow + 5000;
  const int64_t later = kNow + 100;
  struct Case {
    const char* name;
    PendingSendRow resave;
    std::string payload;  // expected afterwards
    int64_t arm_at;
    std::optional<int64_t> flushed_at;
    // At this default the stored arm time is still 4900 ms ahead, so the minimum hold plays no
    // part. The two cases that test the minimum set their own clock.
    int64_t clock = kNow + 100;  // the store's clock at the re-save
  };
  PendingSendRow relabelled = row(arm);
  relabelled.label = "Other";
  relabelled.kind = "web-send";
  relabelled.created_ms = 1;
  // The arm time moves only if the new one is later and at least 1500 ms ahead of the clock. For
  // arm + 400, a clock of arm - 1099 leaves 1499 ms and the old time stays, while arm - 1100
  // leaves 1500 ms and the new time applies. The marker with a string start time wraps {} and not
  // the stored payload, so it would be refused if it counted as a marker; its success shows that
  // it does not.
  const Case cases[] = {
      {"another plain payload is ignored, flush and a later arm still apply",
       row(arm + 1000, later, R"({"to":"eve@example.com"})"), kPayload, arm + 1000, later},
      {"an earlier arm time is kept back", row(arm - 1000), kPayload, arm, {}},
      {"a later arm time under 1500 ms ahead is kept back", row(arm + 400), kPayload, arm, {}, arm - 1099},
      {"a later arm time exactly 1500 ms ahead applies", row(arm + 400), kPayload, arm + 400, {}, arm - 1100},
      {"text that is not JSON is ignored", row(arm, {}, "not json"), kPayload, arm, {}},
      {"a marker wrapping the stored payload is stored as sent",
       row(arm, {}, marker(kPayload)),
       marker(kPayload),
       arm,
       {}},
      {"a marker with a fractional start time counts",
       row(arm, {}, marker(kPayload, "1.5")),
       marker(kPayload, "1.5"),
       arm,
       {}},
      {"a marker whose start time is a string is a plain payload",
       row(arm, {}, marker("{}", "\"1700000001000\"")),
       kPayload,
       arm,
       {}},
      {"label, kind and creation time never change", relabelled, kPayload, arm, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.conn->exec("DELETE FROM pending_sends"));
    ASSERT_TRUE(db_save_pending_send(db, row(arm), kNow));
    auto r = db_save_pending_send(db, c.resave, c.clock);
    ASSERT_TRUE(r) << r.error().message;
    PendingSendRow s = stored();
    EXPECT_EQ(s.payload_json, c.payload);
    EXPECT_EQ(s.arm_at, c.arm_at);
    EXPECT_EQ(s.flushed_at, c.flushed_at);
    EXPECT_EQ(s.label, "Mail to Ana");
    EXPECT_EQ(s.kind, "mail-send");
    EXPECT_EQ(s.created_ms, kNow);
  }
}

TEST_F(HeldSends, MarkerMustWrapTheStoredPayloadByteForByte) {
  const int64_t arm = kNow + 5000;
  ASSERT_TRUE(db_save_pending_send(db, row(arm), kNow));
  // The same JSON with other spacing is another text: refused.
  const std::string respaced = R"({"to": "ana@example.com", "body": "Hello"})";
  // Each attempt also brings a flush time and a later arm time that a plain re-save would apply,
  // so the checks below prove that the refusal covers the whole save. The row needs no reset
  // between attempts for the same reason.
  for (const std::string& inner :
       {respaced, std::string(R"({"to":"eve@example.com","body":"Hello"})"), std::string("")}) {
    SCOPED_TRACE(inner);
    auto r = db_save_pending_send(db, row(arm + 9000, kNow, marker(inner)), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), kWrongMarker);
    PendingSendRow s = stored();  // nothing changed, not even flush or arm
    EXPECT_EQ(s.payload_json, kPayload);
    EXPECT_EQ(s.arm_at, arm);
    EXPECT_FALSE(s.flushed_at);
  }
}

// Follows one row through its steps. Once stored, the marker is itself the stored payload, so
// sending the same marker again is accepted as identical, and the bare payload is ignored so that
// the start record is not lost.
TEST_F(HeldSends, MarkerStaysOnceStamped) {
  const int64_t arm = kNow + 5000;
  ASSERT_TRUE(db_save_pending_send(db, row(arm), kNow));
  const std::string m = marker(kPayload);
  ASSERT_TRUE(db_save_pending_send(db, row(arm, kNow, m), kNow));
  EXPECT_EQ(stored().payload_json, m);
  ASSERT_TRUE(db_save_pending_send(db, row(arm, kNow, m), kNow));  // the same marker again
  EXPECT_EQ(stored().payload_json, m);
  ASSERT_TRUE(db_save_pending_send(db, row(arm, kNow), kNow));  // the unwrapped payload
  EXPECT_EQ(stored().payload_json, m);
  // A marker around the original payload no longer wraps what is stored.
  auto r = db_save_pending_send(db, row(arm, kNow, marker(kPayload, "5")), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), kWrongMarker);
}

TEST_F(HeldSends, ResaveWithoutFlushClearsIt) {
  ASSERT_TRUE(db_save_pending_send(db, row(kNow + 5000), kNow));
  ASSERT_TRUE(db_save_pending_send(db, row(kNow + 5000, kNow + 10), kNow));
  EXPECT_EQ(stored().flushed_at, kNow + 10);
  // Unlike the payload and the arm time, flushed_at is taken from the re-save as it stands. A
  // caller that leaves it out wipes the earlier flush and must pass it again to keep it.
  ASSERT_TRUE(db_save_pending_send(db, row(kNow + 5000), kNow));
  EXPECT_FALSE(stored().flushed_at);
}

TEST_F(HeldSends, ListDeleteAndGet) {
  ASSERT_NO_FATAL_FAILURE(save_numbered(3, kNow + 10'000));
  auto list = db_list_pending_sends(db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The newest row comes first: s2 was created at kNow + 2 and s0 at kNow.
  EXPECT_EQ((*list)[0].id, "s2");
  EXPECT_EQ((*list)[2].id, "s0");

  EXPECT_TRUE(db_delete_pending_send(db, "s1"));
  // Deleting an unknown id succeeds and removes nothing, so a delete can be repeated.
  EXPECT_TRUE(db_delete_pending_send(db, "no-such-row"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sends"), 2);

  // The outer result says that the query worked, and the inner optional is empty because no row
  // has this id. A missing row is not an error.
  auto missing = db_get_pending_send(db, "s1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(HeldSends, ListShowsTheNewest500) {
  ASSERT_NO_FATAL_FAILURE(save_numbered(502, kNow + 1'000'000));
  auto list = db_list_pending_sends(db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 500u);
  // Of rows s0 to s501, a cap of 500 leaves out the two oldest, s0 and s1.
  EXPECT_EQ(list->front().id, "s501");
  EXPECT_EQ(list->back().id, "s2");
}

// Pruning first removes rows created strictly before stale_before, then cuts the rest to the
// newest keep_max, and returns the sum. In the first case the age step takes s0, the count step
// cuts the remaining four to two, and 1 + 2 gives 3. The strict comparison shows in the third
// case, where a limit of kNow + 2 takes s0 and s1 but leaves s2.
TEST_F(HeldSends, Prune) {
  struct Case {
    const char* name;
    int64_t keep_max;
    int64_t stale_before;
    int64_t deleted;
    int64_t left;
  };
  // Five rows created at kNow+0 … kNow+4.
  const Case cases[] = {
      {"age step then count step, summed", 2, kNow + 1, 3, 2},
      {"keep 0 deletes everything the age step left", 0, kNow + 1, 5, 0},
      {"a negative keep deletes nothing by count", -1, kNow + 2, 2, 3},
      {"nothing stale and room for all", 10, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.conn->exec("DELETE FROM pending_sends"));
    ASSERT_NO_FATAL_FAILURE(save_numbered(5, kNow + 10'000));
    auto n = db_prune_pending_sends(db, c.keep_max, c.stale_before);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, c.deleted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_sends"), c.left);
  }
  // The newest rows are the ones kept.
  ASSERT_TRUE(db_prune_pending_sends(db, 1, 0));
  // This relies on the last case above deleting nothing: all five rows are still there, and
  // keeping one must leave s4, the last created.
  EXPECT_TRUE(*db_get_pending_send(db, "s4"));
}

TEST(HeldSendsUnwrap, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // the yielded value as compact JSON; null: absent
  };
  // Absent stands both for text that is not JSON and for a marker whose inner text is not JSON. If
  // the start time is not a number, the object is no marker and comes back whole.
  const Case cases[] = {
      {"plain object", kPayload, std::string(kPayload)},
      {"valid marker yields its inner value", marker(kPayload), std::string(kPayload)},
      {"marker around text that is not JSON", marker("{oops"), std::nullopt},
      {"not JSON", "{oops", std::nullopt},
      {"trailing text after the value", std::string(kPayload) + " x", std::nullopt},
      {"white space around the value", std::string(" ") + kPayload + "\n", std::string(kPayload)},
      {"marker with a string start time is the value itself", marker("[1]", "\"7\""),
       R"({"execStartedAt":"7","payloadJson":"[1]"})"},
      {"any other JSON value", "[1,2]", std::string("[1,2]")},
      {"a bare string", "\"hi\"", std::string("\"hi\"")},
      {"only one level is unwrapped", marker(marker("[1]")), marker("[1]")},
      {"lone surrogate escape is not JSON", R"({"a":"\ud800"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = pending_send_unwrap_payload(c.text);
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      EXPECT_EQ(json_dump(*v), *c.want);
    }
  }
}

TEST(HeldSendsRecord, ReadAndWrite) {
  std::string err;
  PendingSendRow r;
  // A null flush time reads as not flushed, and the unknown field is ignored.
  ASSERT_TRUE(read_record(Json::parse(R"({"id":"a","label":"l","kind":"web-send","payload_json":"{}",
      "created_ms":1,"arm_at":2,"flushed_at":null,"extra":true})"),
                          r, err))
      << err;
  EXPECT_FALSE(r.flushed_at);
  Json j = r;
  // An absent flush time is written as null and its key is kept. The comparison is on text, so the
  // order of the keys matters too.
  EXPECT_EQ(
      json_dump(j),
      R"({"id":"a","label":"l","kind":"web-send","payload_json":"{}","created_ms":1,"arm_at":2,"flushed_at":null})");

  struct Bad {
    const char* json;
    const char* err;
  };
  // Numbers are not rounded to fit: 2.5 is refused for an integer field. Null is refused for a
  // string field, although flushed_at accepts it.
  const Bad bad[] = {
      {R"("row")", "invalid type: string \"row\", expected struct PendingSendRow"},
      {R"({"id":"a","label":"l","kind":"k","payload_json":"{}","created_ms":1})", "missing field `arm_at`"},
      {R"({"id":"a","label":"l","kind":"k","payload_json":"{}","created_ms":1,"arm_at":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"id":"a","label":null,"kind":"k","payload_json":"{}","created_ms":1,"arm_at":2})",
       "invalid type: null, expected a string"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    EXPECT_FALSE(read_record(Json::parse(b.json), r, err));
    EXPECT_EQ(err, b.err);
  }
}

TEST(HeldSendsClosedStore, EveryOperationSaysNotInitialized) {
  // This state never had a connection opened. Each call has to return an error for that, since
  // error() is read here without first checking the result.
  DbState closed;
  EXPECT_EQ(text_of(db_save_pending_send(closed, row(kNow + 5000), kNow).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_list_pending_sends(closed).error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_get_pending_send(closed, "s1").error()), "db: db not initialized");
  EXPECT_EQ(text_of(db_prune_pending_sends(closed, 1, 1).error()), "db: db not initialized");
}

}  // namespace
