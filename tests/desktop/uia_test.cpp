// Reading and filling other programs' fields: the scan report, the identity
// match, the fill's gates in their order, and a real GTK form read and
// filled through the accessibility bus.
#include <gtest/gtest.h>

#include "cards_messages/store_fixture.h"
#include "desktop/uia.h"
#include "desktop/uia_fill.h"
#include "platform/atspi_tree.h"
#include "platform/x11_windows.h"
#include "desktop_session.h"

using namespace korvane;
using namespace korvane::test;

namespace {

// With the defaults an element has no value pattern and is read-only. A field that a fill may
// write needs value_pattern true and read_only false, both given explicitly.
UiaWalkElement el(int32_t type, std::string name, std::string value = "", bool value_pattern = false,
                  bool read_only = true, std::string id = "") {
  UiaWalkElement e;
  e.control_type = type;
  e.name = std::move(name);
  e.value = std::move(value);
  e.has_value_pattern = value_pattern;
  e.read_only = read_only;
  e.automation_id = std::move(id);
  return e;
}

// Control type numbers as the report receives them; it prints 50004 as Edit and 50033 as Pane, for
// example.
constexpr int32_t kButton = 50000, kEdit = 50004, kText = 50020, kGroup = 50026, kPane = 50033;

// Names and value patterns are both handed out from the front, so the two groups overlap: many(10,
// 3, 1) names elements 0 to 2 and gives a value pattern to element 0 alone.
std::vector<UiaWalkElement> many(size_t n, size_t named, size_t with_value, int32_t type = kEdit) {
  std::vector<UiaWalkElement> out;
  for (size_t i = 0; i < n; ++i) out.push_back(el(type, i < named ? "n" + std::to_string(i) : "", "", i < with_value, false));
  return out;
}

// The cases sit close to the borders between verdicts. 3 named of 10 with one value pattern is
// rich, while 29 named of 100 is partial however many value patterns there are. 7 perfect elements
// are still too few for rich, and 8 without a value pattern fall short as well.
TEST(ScanReport, Verdicts) {
  struct Case {
    const char* name;
    std::vector<UiaWalkElement> els;
    const char* verdict;
  } cases[] = {
      {"10 elements, 3 named, one value pattern", many(10, 3, 1), "rich"},
      {"7 elements, all named, all value patterns", many(7, 7, 7), "partial"},
      {"8 elements, all named, no value pattern", many(8, 8, 0), "partial"},
      {"100 elements, 29 named", many(100, 29, 100), "partial"},
      {"3 elements, all named", many(3, 3, 3), "opaque"},
      {"empty walk", {}, "opaque"},
  };
  for (const auto& c : cases) EXPECT_EQ(uia_scan_report(c.els)["verdict"], c.verdict) << c.name;
}

TEST(ScanReport, LinesCountsAndHistogram) {
  // 20 unnamed panes: no lines, all opaque.
  Json panes = uia_scan_report(many(20, 0, 0, kPane));
  // An element with neither name nor value gets no line here, yet it still counts in the totals
  // and in the histogram.
  EXPECT_EQ(panes["ascii"], "");
  EXPECT_EQ(panes["opaque_elements"], 20);
  EXPECT_EQ(panes["control_type_histogram"], Json::array({"Pane:20"}));

  // Each element brings its own edge case: a blank name on a button, an empty pane, a group with
  // just a value, a name with leading spaces and a blank value, a read-only field, and two types
  // without a known name.
  std::vector<UiaWalkElement> els = {
      el(kEdit, "First name", "Ann", true, false), el(kButton, " "), el(kPane, ""), el(kGroup, "", "42"),
      el(kPane, "Sidebar"), el(kText, "  OK", "  "), el(kEdit, "Ref", "R-1", true, true), el(0, "x"),
      el(50040, "y")};
  Json r = uia_scan_report(els);
  // The blank button keeps a bare line while the empty pane gets none. "  OK" is trimmed, its
  // blank value is dropped, and the types 0 and 50040 are printed by number.
  EXPECT_EQ(r["ascii"],
            "<Edit> \"First name\" = Ann\n<Button>\n<Group> = 42\n<Pane> \"Sidebar\"\n<Text> \"OK\"\n<Edit> \"Ref\" = "
            "R-1\n<Type0> \"x\"\n<Type50040> \"y\"");
  EXPECT_EQ(r["total_elements"], 9);
  // Named are First name, Sidebar, OK, Ref, x and y. The button's single space does not count as a
  // name.
  EXPECT_EQ(r["named_elements"], 6);
  EXPECT_EQ(r["value_pattern_elements"], 2);
  // Two elements have a value pattern, but Ref is read-only, which leaves First name as the one
  // settable field.
  EXPECT_EQ(r["settable_elements"], 1);
  // These are the button and the empty pane. The unnamed group is not opaque because it carries
  // the value 42.
  EXPECT_EQ(r["opaque_elements"], 2);
  // Higher counts come first and equal counts are ordered by name, so Edit:2 stands before Pane:2
  // although both occur twice.
  EXPECT_EQ(r["control_type_histogram"],
            Json::array({"Edit:2", "Pane:2", "Button:1", "Group:1", "Text:1", "Type0:1", "Type50040:1"}));
  // The order of the keys is part of what is checked: moving a key in the report fails here even
  // when its value stays the same.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ascii", "total_elements", "named_elements", "value_pattern_elements",
                                            "settable_elements", "opaque_elements", "control_type_histogram",
                                            "verdict"}));

  // 14 distinct types: 12 entries, equal counts by name.
  std::vector<UiaWalkElement> types;
  // Every type occurs once, so the counts are all equal and the limit of 12 entries drops two of
  // the 14.
  for (int32_t t = 50000; t < 50014; ++t) types.push_back(el(t, "n"));
  Json h = uia_scan_report(types)["control_type_histogram"];
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h[0], "Button:1");
}

// The index counts the fields that are kept, not the positions in the walk: "b" stands at position
// 1 and gets index 0, "d" stands at position 3 and gets index 1. Read-only fields stay in the list
// and are marked as such.
TEST(ProbeJson, OnlyValuePatternsNumberedInWalkOrder) {
  std::vector<UiaWalkElement> els = {el(kPane, "a"), el(kEdit, "b", "1", true, false), el(kText, "c"),
                                     el(kEdit, "d", "2", true, true), el(kButton, "e")};
  Json p = uia_probe_json(els);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (Json{{"index", 0}, {"name", "b"}, {"automation_id", ""}, {"control_type", kEdit},
                        {"read_only", false}, {"value", "1"}}));
  EXPECT_EQ(p[1]["index"], 1);
  EXPECT_EQ(p[1]["read_only"], true);
}

// A match answers with the position in the walked list, which differs from the probe's index:
// "Both" is at position 5 here, while a probe of the same list would number it 4, since Zip has no
// value pattern. City and Zip get the same refusal as an unknown name, because a field that cannot
// be written is no candidate.
TEST(MatchIdentity, Table) {
  const std::string none =
      "no writable field carries this exact frozen identity (name/automationId equality, the act path never fuzzes, "
      "never indexes)";
  std::vector<UiaWalkElement> els = {
      el(kEdit, "Name", "", true, false),         // 0
      el(kEdit, "City", "", true, true),          // 1 read-only
      el(kEdit, "Phone", "", true, false),        // 2
      el(kEdit, "Mobile", "", true, false, "Phone"),  // 3 id matches Phone too
      el(kText, "Zip"),                           // 4 no value pattern
      el(kEdit, "Both", "", true, false, "Both"),  // 5 name and id: counts once
      el(kEdit, "", "", true, false, ""),         // 6 empty id never matches
  };
  // Phone is ambiguous because it is the name of element 2 and the automation id of element 3.
  // Both matches itself twice but is one field, so it is accepted. Blank labels have a refusal of
  // their own and never reach the empty element 6.
  struct Case {
    const char* label;
    std::string want;  // position as text, or the refusal
  } cases[] = {
      {"Name", "0"},
      {"name", none},
      {" Name", none},
      {"City", none},
      {"Zip", none},
      {"Phone", "2 writable fields carry this exact identity. Ambiguous, refused (never a guess)"},
      {"Both", "5"},
      {"  ", "blank frozen identity. Never act-targetable (gated at the canon; belt here)"},
      {"", "blank frozen identity. Never act-targetable (gated at the canon; belt here)"},
  };
  // Position and refusal are folded into one string, so a single column of the table covers both
  // outcomes.
  for (const auto& c : cases) {
    auto m = uia_match_identity(els, c.label);
    EXPECT_EQ(m ? std::to_string(*m) : m.error(), c.want) << "'" << c.label << "'";
  }
}

// The check runs on the window found at fire time. Its program must be the approved one, and a
// window of another program is refused even though the lookup returned it. Being minimized is no
// reason to refuse, as the last case shows.
TEST(FillTargetCheck, NoneOrAnotherAppRefused) {
  EXPECT_EQ(app_error_text(uia_fill_target_check(std::nullopt, "Ledger").error()),
            "uia: uia-fill refused: target window not found at fire time (app-gated re-resolve returned none, "
            "refuse, never heal onto another window)");
  EXPECT_EQ(app_error_text(uia_fill_target_check(WindowMatch{7, "T", "Other", false}, "Ledger").error()),
            "uia: uia-fill refused: resolved window belongs to a different app. Wrong-target writes are the defect "
            "class this lane removes");
  EXPECT_EQ(uia_fill_target_check(WindowMatch{7, "T", "Ledger", true}, "Ledger")->id, 7u);
}

// ---- the fill's steps with a stand-in window and fields

class FillGates : public StoreTest {
 protected:
  // Makes an approval token for the request as it stands: window id, card and canon all go into
  // the mint, so the request has to be complete first. A clear's canon is built from labels alone,
  // without values. The source "mail:m-1" comes back later as the first part of the log row.
  // EXPECT is used because ASSERT cannot return from a function with a result.
  std::string mint(const FillRequest& r) {
    std::vector<std::string> labels;
    for (const auto& f : r.fields) labels.push_back(f.label);
    auto canon = r.clear ? uia_fill_clear_canon(r.app_name, r.title, labels) : uia_fill_canon(r.app_name, r.title, r.fields);
    EXPECT_TRUE(canon.has_value());
    auto t = action_token_mint(tokens, r.window_id, r.card_id, kLaneUiaFill, canon ? *canon : "", "mail:m-1");
    EXPECT_TRUE(t.has_value());
    return t ? *t : "";
  }
  // The token is left empty for mint to supply, and the window id is 0, so the id seen in the
  // calls has to come from the lookup.
  FillRequest request(std::vector<FillField> fields, bool clear = false) {
    return FillRequest{clear, "Ledger", "Invoice 12", std::move(fields), "card-1", "", 0};
  }
  // A window found at fire time and fields that write as `writes` says.
  FillDeps deps(std::optional<WindowMatch> win = WindowMatch{4242, "Invoice 12", "Ledger", false}) {
    FillDeps d;
    // The lookup ignores the program and title it is asked for and returns the window given to
    // deps; std::nullopt plays a window that is gone.
    d.find = [win](const std::string&, const std::string&) -> Result<std::optional<WindowMatch>> { return win; };
    // Each call is recorded first, then the hook runs, then the label picks the outcome. "Missing"
    // is never attempted, "Date" is written but reads back in another form, and other labels
    // verify. The hook can therefore change state while a field is being written.
    d.field = [this](uint32_t id, const std::string& label, const std::string& value) {
      calls.push_back(std::to_string(id) + ":" + label + "=" + value);
      if (on_field) on_field(label);
      if (label == "Missing") return UiaFieldResult{label, false, false, false, "", "no writable field"};
      if (label == "Date") return UiaFieldResult{label, true, true, false, "01.02.2025", "mismatch"};
      return UiaFieldResult{label, true, true, true, value, ""};
    };
    // The member is read when the run asks, so a test may set it before or after it calls deps().
    d.ambiguity = [this](uint32_t) { return ambiguous; };
    return d;
  }
  int64_t log_rows() { return count("SELECT COUNT(*) FROM action_log"); }
  // Returns the newest row as one string. IFNULL is needed because joining a NULL in SQL makes the
  // whole text NULL. A failed query gives an empty string.
  std::string last_log() {
    auto st = db.conn->prepare("SELECT watcher_id || '|' || classification || '|' || action_text || '|' || card_id || '|' "
                               "|| IFNULL(took_ms, 'null') FROM action_log ORDER BY id DESC LIMIT 1");
    std::string out;
    if (st && st->step()) out = st->text(0);
    return out;
  }
  KillSwitchState ks;
  ActionTokenStore tokens;
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_field;
  std::optional<std::string> ambiguous;
};

// The request is wrong in two ways, paused and without fields, so the answer shows which gate
// comes first. Once the pause is lifted, the same request reaches the canon error, and it does so
// without a token, so the canon is checked before the token too.
TEST_F(FillGates, PanicStopComesBeforeTheCanon) {
  ks.paused = true;
  auto r = uia_fill_run(ks, db, tokens, request({}), deps());
  EXPECT_EQ(app_error_text(r.error()), "uia: paused (panic-stop). Uia fill refused; nothing was written");
  ks.paused = false;
  r = uia_fill_run(ks, db, tokens, request({}), deps());
  EXPECT_EQ(app_error_text(r.error()), "uia: uia-fill canon refused: empty field set (nothing to fill)");
}

// The token is used up before the window is looked up, and a failed lookup does not give it back.
// The second run has a good window and is still denied, so a retry needs a new approval.
TEST_F(FillGates, TokenIsSpentByARefusedLookup) {
  auto req = request({{"Name", "Ann"}});
  req.token = mint(req);
  auto r = uia_fill_run(ks, db, tokens, req, deps(std::nullopt));
  EXPECT_EQ(app_error_text(r.error()),
            "uia: uia-fill refused: target window not found at fire time (app-gated re-resolve returned none, "
            "refuse, never heal onto another window)");
  r = uia_fill_run(ks, db, tokens, req, deps());
  EXPECT_EQ(app_error_text(r.error()),
            "action-token: native-action denied: missing or already-used approval token");
  // Neither run got as far as a field, and a refused run leaves no row in the log.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(log_rows(), 0);
}

// Fill and clear are both stopped by the same gate. The message says uia-fill in both cases and
// differs just in its last word.
TEST_F(FillGates, AWindowThatCannotBeToldApartIsRefusedBeforeAnyWrite) {
  ambiguous = "the program shows 2 windows titled \"Invoice 12\" and 2 of them are at this window's place";
  for (bool clear : {false, true}) {
    auto req = request({{"Name", clear ? "" : "Ann"}}, clear);
    req.token = mint(req);
    auto r = uia_fill_run(ks, db, tokens, req, deps());
    EXPECT_EQ(app_error_text(r.error()),
              std::string("uia: uia-fill refused: the target window cannot be told apart from another window of the "
                          "same program with the same title (the program shows 2 windows titled \"Invoice 12\" and 2 "
                          "of them are at this window's place). Refuse, never guess: nothing was ") +
                  (clear ? "cleared" : "written"));
  }
  // No field was called in either round, so the check comes ahead of the first write and not
  // between fields.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(log_rows(), 0);
}

// One run with all three outcomes: Name verifies, Date is written but reads back differently, and
// Missing is never attempted.
TEST_F(FillGates, WritesIntoTheWindowFoundAndLogsOneRow) {
  auto req = request({{"Name", "Ann"}, {"Date", "1/2/2025"}, {"Missing", "x"}});
  req.token = mint(req);
  auto r = uia_fill_run(ks, db, tokens, req, deps(WindowMatch{4242, "Invoice 12", "Ledger", true}));
  ASSERT_TRUE(r.has_value()) << app_error_text(r.error());
  // Fields are written in the order of the request, into window 4242 that the lookup found,
  // although the request itself carries window id 0.
  EXPECT_EQ(calls, (std::vector<std::string>{"4242:Name=Ann", "4242:Date=1/2/2025", "4242:Missing=x"}));
  // Total counts the request's fields, dispatched the writes that went out, and verified the ones
  // that read back as written: 3, 2 and 1.
  EXPECT_EQ((*r)["total"], 3);
  EXPECT_EQ((*r)["dispatched"], 2);
  EXPECT_EQ((*r)["verified"], 1);
  EXPECT_EQ((*r)["minimized"], true);
  EXPECT_EQ((*r)["target_window_id"], 4242);
  EXPECT_EQ((*r)["fields"][1]["read_back"], "01.02.2025");
  // One row stands for the whole run, not one per field. The note about a minimized window appears
  // because the match given to deps says so.
  EXPECT_EQ(last_log(),
            "mail:m-1|act_fired_uia-fill|fill 1/3 fields verified into Ledger window (2 dispatched; uia set-value, "
            "focus-free; minimized, invisible act)|card-1|null");
  // The same token again.
  auto again = uia_fill_run(ks, db, tokens, req, deps());
  // A successful run uses up the token just as a refused one does.
  EXPECT_EQ(app_error_text(again.error()),
            "action-token: native-action denied: missing or already-used approval token");
}

// A clear goes through the same field call with empty values, and a field counts as verified when
// it reads back empty. The log row has its own classification, so an undo can be told from a fill.
TEST_F(FillGates, ClearWritesEmptyValuesAndLogsItsOwnRow) {
  auto req = request({{"Name", ""}, {"City", ""}}, true);
  req.token = mint(req);
  auto r = uia_fill_run(ks, db, tokens, req, deps());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"4242:Name=", "4242:City="}));
  EXPECT_EQ(last_log(),
            "mail:m-1|act_cleared_uia-fill|clear 2/2 fields verified empty in Ledger window (undo; 2 dispatched; uia "
            "set-value, focus-free)|card-1|null");
}

TEST_F(FillGates, PanicStopBetweenFields) {
  // Paused before the first field: nothing written.
  auto req = request({{"Name", "Ann"}, {"City", "Oslo"}});
  req.token = mint(req);
  FillDeps d = deps();
  auto find = d.find;
  // The lookup runs after the first pause check and before any field, so pausing inside it reaches
  // the second check. The wrapper calls the original lookup it replaced.
  d.find = [&](const std::string& a, const std::string& t) {
    ks.paused = true;
    return find(a, t);
  };
  auto r = uia_fill_run(ks, db, tokens, req, d);
  EXPECT_EQ(app_error_text(r.error()),
            "uia: uia-fill refused: paused (panic-stop) before the first SetValue. Nothing was written");
  auto clear = request({{"Name", ""}}, true);
  clear.token = mint(clear);
  // The run above left the switch on. It has to be off again or the clear would stop at the first
  // check; the wrapped lookup then turns it on once more.
  ks.paused = false;
  r = uia_fill_run(ks, db, tokens, clear, d);
  EXPECT_EQ(app_error_text(r.error()),
            "uia: uia-fill-clear refused: paused (panic-stop) before the first SetValue. Nothing was cleared");
  EXPECT_EQ(log_rows(), 0);

  // Paused once the first field is written: the rest are passed over.
  ks.paused = false;
  auto three = request({{"Name", "Ann"}, {"City", "Oslo"}, {"Zip", "0150"}});
  three.token = mint(three);
  // The hook runs inside the call for Name, so that write still completes and counts. City and Zip
  // then find the switch on.
  on_field = [&](const std::string& label) {
    if (label == "Name") ks.paused = true;
  };
  FillDeps d2 = deps();
  r = uia_fill_run(ks, db, tokens, three, d2);
  ASSERT_TRUE(r.has_value());
  // A pause part way through is not an error: the run succeeds with one write and gives the reason
  // on each field it passed over.
  EXPECT_EQ((*r)["dispatched"], 1);
  EXPECT_EQ((*r)["fields"][1]["why"], "paused (panic-stop). This field was not attempted");
  EXPECT_EQ((*r)["fields"][2]["attempted"], false);
  // Something was written, so the row is kept, with 1 of 3 as the honest count.
  EXPECT_EQ(last_log(),
            "mail:m-1|act_fired_uia-fill|fill 1/3 fields verified into Ledger window (1 dispatched; uia set-value, "
            "focus-free)|card-1|null");
}

TEST_F(FillGates, NothingDispatchedAndFailedProvenance) {
  // Both fields fail to match, so nothing is dispatched. The run then ends as an error and not as
  // a success with zero fields.
  auto req = request({{"Missing", "x"}, {"Missing", "y"}});
  req.token = mint(req);
  auto r = uia_fill_run(ks, db, tokens, req, deps());
  EXPECT_EQ(app_error_text(r.error()),
            "uia: uia-fill refused: no SetValue was dispatched (0 of 2 frozen fields act-targetable at fire time). The "
            "field set drifted; re-propose");
  EXPECT_EQ(log_rows(), 0);

  // A program that does not answer is named as such, not as drifted fields.
  for (bool clear : {false, true}) {
    auto stuck = request({{"Name", ""}, {"City", ""}}, clear);
    stuck.token = mint(stuck);
    FillDeps d = deps();
    // Replaces the usual outcome with the text a program gives when it does not answer; the run
    // recognises that text inside the field's reason.
    d.field = [this](uint32_t, const std::string& label, const std::string&) {
      calls.push_back(label);
      return UiaFieldResult{label, false, false, false, "", "uia: ElementFromHandle(7): " + a11y_no_answer_text()};
    };
    // Earlier runs in this test have added to the list, and the check below compares it as a
    // whole.
    calls.clear();
    r = uia_fill_run(ks, db, tokens, stuck, d);
    EXPECT_EQ(app_error_text(r.error()),
              std::string(clear ? "uia: uia-fill-clear" : "uia: uia-fill") +
                  " refused: the program did not answer within 3000 ms (it may be busy or frozen). No SetValue was "
                  "dispatched; nothing was " +
                  (clear ? "cleared" : "written"));
    // City is not tried after Name got no answer. Otherwise a frozen program would cost the full
    // wait of 3000 ms for each field.
    EXPECT_EQ(calls, (std::vector<std::string>{"Name"}));
  }
  EXPECT_EQ(log_rows(), 0);

  // A worker that fails counts as attempted.
  auto thrown = request({{"Name", "Ann"}});
  thrown.token = mint(thrown);
  FillDeps d = deps();
  // When the call throws, nobody knows whether the write went through. The run treats it as
  // possibly written and goes on to the log instead of claiming that nothing happened.
  d.field = [](uint32_t, const std::string&, const std::string&) -> UiaFieldResult {
    throw std::runtime_error("worker lost");
  };
  // This state has no open connection, so writing the log row fails after the fields were handled.
  // The error must then say that fields may have changed, since no row records it.
  DbState closed;
  r = uia_fill_run(ks, closed, tokens, thrown, d);
  EXPECT_EQ(app_error_text(r.error()),
            "uia: fill dispatched but the provenance write FAILED. Fields may be written without their audit row; "
            "review the window by hand: db: db not initialized");
  // The clear uses the ordinary outcomes, so its field does verify; the missing log row alone
  // turns the run into an error, with wording of its own.
  auto clear = request({{"Name", ""}}, true);
  clear.token = mint(clear);
  r = uia_fill_run(ks, closed, tokens, clear, deps());
  EXPECT_EQ(app_error_text(r.error()),
            "uia: clear dispatched but the provenance write FAILED. The undo ran without its audit row; review the "
            "window by hand: db: db not initialized");
}

// ---- a real GTK form on the accessibility bus

class LiveForm : public StoreTest {
 protected:
  // The display and the window manager are checked before the store is set up, because both macros
  // return from this function when they fail.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run under scripts/test-env.sh";
    ASSERT_TRUE(DesktopSession::get().ready());
    StoreTest::SetUp();
  }
  // Starts the form and waits until the accessibility tree shows the fields
  // of its window (of each, with --twice).
  // `twice` is the fixture's option for a second window ("--twice", "--twice-renamed").
  std::vector<uint32_t> start_all(Child& form, const std::string& title, const std::string& cls,
                                  const std::string& twice = "") {
    std::vector<std::string> argv = {KORVANE_FIXTURE_FORM, title, cls};
    if (!twice.empty()) argv.push_back(twice);
    form.start(argv, true, true);
    std::vector<uint32_t> ids;
    // The form prints one id per window, so two lines are read when a second window was asked for.
    // An empty read returns no ids, which the callers check.
    for (size_t n = twice.empty() ? 1 : 2; n > 0; --n) {
      std::string line = form.read_line();
      if (line.empty()) return {};
      ids.push_back(static_cast<uint32_t>(std::stoul(line)));
    }
    // Being managed comes first, then the fields, since the accessibility tree can fill in after
    // the window is up. The results of the waits are not used: after a timeout the ids are still
    // returned and the test's own checks fail.
    for (uint32_t id : ids) {
      wait_until([&] { return DesktopSession::get().managed(id); });
      wait_until([&] {
        auto p = uia_probe(id);
        return p && p->size() >= kFormFields;
      });
    }
    return ids;
  }
  // Returns 0 when the form did not start, so callers check for a nonzero id before using it.
  uint32_t start(Child& form, const std::string& title, const std::string& cls) {
    auto ids = start_all(form, title, cls);
    return ids.empty() ? 0 : ids[0];
  }
  // The window's field of that name as the probe reads it now.
  static std::string value_in(uint32_t id, const std::string& name) {
    // A failed probe or a missing field comes back as text in angle brackets. It cannot be
    // mistaken for an empty field, and a failed comparison prints the reason.
    auto p = uia_probe(id);
    if (!p) return "<" + app_error_text(p.error()) + ">";
    const Json* e = named(*p, name);
    return e ? (*e)["value"].get<std::string>() : "<no field " + name + ">";
  }
  // Two windows titled "Order form" of one program, side by side (the
  // fixture's `option` says how the second names itself).
  std::vector<uint32_t> start_twins(Child& form, const std::string& option) {
    auto ids = start_all(form, "Order form", "Formfix", option);
    if (ids.size() != 2) return {};
    // The windows are kept 600 pixels apart because program and title are the same for both, so
    // their place is what tells them apart.
    xdotool_out({"windowmove", "--sync", std::to_string(ids[0]), "100", "100"});
    xdotool_out({"windowmove", "--sync", std::to_string(ids[1]), "700", "100"});
    return ids;
  }
  // A fill of City (or its clear) in the program's "Order form" window, approved just before.
  Result<Json> fill_city(const std::string& city, bool clear = false) {
    FillRequest req{clear, "Formfix", "Order form", {{"City", clear ? "" : city}}, "card-city", "", 0};
    // Fill and clear have different canons, so each needs its token made over its own.
    auto canon = clear ? uia_fill_clear_canon(req.app_name, req.title, {"City"})
                       : uia_fill_canon(req.app_name, req.title, req.fields);
    // Every call makes a fresh token. This lets a test repeat the call after a refusal that may
    // have used up the earlier one.
    req.token = *action_token_mint(tokens_, 0, "card-city", kLaneUiaFill, *canon, "mail:m-2");
    // Without the last argument the run uses the real window lookup and the real field writes.
    return uia_fill_run(ks_, db, tokens_, req);
  }
  KillSwitchState ks_;
  ActionTokenStore tokens_;
  // Ten fields with distinct names plus two that are both called Note. start_all waits for this
  // number, so it has to change together with the form.
  static constexpr size_t kFormFields = 12;
  // Returns the first entry of that name, or null. The pointer leads into the probe, which must
  // stay alive while it is used.
  static const Json* named(const Json& probe, const std::string& name) {
    for (const auto& e : probe)
      if (e["name"] == name) return &e;
    return nullptr;
  }
};

TEST_F(LiveForm, ProbeAndTreeShowTheFields) {
  Child form;
  uint32_t id = start(form, "Order form", "Formfix");
  ASSERT_NE(id, 0u);
  TempDataHome home;
  auto r = invoke(home.path(), "uia_probe", R"({"windowId":)" + std::to_string(id) + "}");
  auto probe = json_parse(r.out);
  ASSERT_TRUE(probe && probe->is_array()) << r.out;
  // Named by the labels beside them (Account's not tied to it), and Email by
  // its placeholder.
  ASSERT_EQ(probe->size(), kFormFields) << r.out;
  for (const char* f : {"Name", "City", "Date", "Reference", "Secret", "Phone", "Mobile", "Email", "Closer", "Account"}) {
    // A missing field ends the test here, because the next line dereferences the pointer.
    ASSERT_NE(named(*probe, f), nullptr) << f << " in " << r.out;
    EXPECT_EQ((*named(*probe, f))["control_type"], 50004) << f;
  }
  EXPECT_EQ((*named(*probe, "Name"))["read_only"], false);
  EXPECT_EQ((*named(*probe, "Reference"))["read_only"], true);
  EXPECT_EQ((*named(*probe, "Reference"))["value"], "R-1");
  EXPECT_EQ((*named(*probe, "Secret"))["value"], "");  // never read
  // Mobile carries the automation id "Phone" next to the field named Phone. That makes the label
  // "Phone" ambiguous for a fill, which the next test relies on.
  EXPECT_EQ((*named(*probe, "Mobile"))["automation_id"], "Phone");
  for (size_t i = 0; i < probe->size(); ++i) EXPECT_EQ((*probe)[i]["index"], i);

  auto tree = invoke(home.path(), "uia_read_tree", R"({"windowId":)" + std::to_string(id) + "}");
  auto report = json_parse(tree.out);
  ASSERT_TRUE(report && report->is_object()) << tree.out;
  // The live form reaches the best verdict, and the two lines below show that the report covers a
  // button as well as the fields.
  EXPECT_EQ((*report)["verdict"], "rich");
  EXPECT_NE((*report)["ascii"].get<std::string>().find("<Edit> \"Reference\" = R-1"), std::string::npos);
  EXPECT_NE((*report)["ascii"].get<std::string>().find("<Button> \"OK\""), std::string::npos);

  // An id that is no top-level window gives an error naming that id, not an empty list.
  auto gone = invoke(home.path(), "uia_probe", R"({"windowId":1})");
  EXPECT_EQ(lines_of(gone.out).at(0), "uia: ElementFromHandle(1): no such top-level window");
}

TEST_F(LiveForm, ApprovedCardFillsAndReadsBack) {
  Child form;
  uint32_t id = start(form, "Order form", "Formfix");
  ASSERT_NE(id, 0u);
  // Through the real router: a card approved for a fill of Name and City.
  TempDataHome home;
  // The card's payload holds the same program, title and fields as the fill below. The approval is
  // given for the card, so the two have to agree.
  Json card = {{"id", "card-f"},
               {"kind", "reply"},
               {"title", "Fill the order"},
               {"source_kind", "mail"},
               {"source_ref", "m-7"},
               {"status", "pending"},
               {"hash", "h-f"},
               {"ts", 7},
               {"payload_json", json_dump(Json{{"handler", "form-fill"},
                                               {"handlerPayload",
                                                {{"appName", "Formfix"},
                                                 {"title", "Order form"},
                                                 {"fields", {{{"label", "Name"}, {"value", "Ann Berg"}},
                                                             {{"label", "City"}, {"value", "Oslo"}}}}}}})}};
  // "$prev" takes the token that act_approve returned just before, so the fill must directly
  // follow it in the batch. Window id 0 leaves finding the window to the lookup.
  Json fill = {{"appName", "Formfix"}, {"title", "Order form"},
               {"fields", {{{"label", "Name"}, {"value", "Ann Berg"}}, {{"label", "City"}, {"value", "Oslo"}}}},
               {"cardId", "card-f"}, {"token", "$prev"}, {"windowId", 0}};
  auto r = invoke_batch(home.path(), {"db_save_card " + json_dump(Json{{"card", card}}),
                                      R"(card_approve {"cardId":"card-f"})",
                                      R"(act_approve {"cardId":"card-f","windowId":0,"intent":"fill"})",
                                      "uia_fill_apply " + json_dump(fill), "db_list_action_log {\"limit\":5}"});
  auto lines = lines_of(r.out);
  // Five commands give five lines: index 3 is the fill's answer and index 4 the log. The prefix
  // "ok " is cut off before the JSON is parsed.
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  ASSERT_EQ(lines[3].rfind("ok ", 0), 0u) << r.out;
  auto report = json_parse(lines[3].substr(3));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["verified"], 2);
  // The request named window 0, so this id can only come from finding the form by program and
  // title.
  EXPECT_EQ((*report)["target_window_id"], id);
  EXPECT_EQ((*report)["fields"][0],
            (Json{{"label", "Name"}, {"attempted", true}, {"ok", true}, {"verified", true}, {"read_back", "Ann Berg"},
                  {"why", ""}}));
  EXPECT_NE(lines[4].find("fill 2/2 fields verified into Formfix window (2 dispatched; uia set-value, focus-free)"),
            std::string::npos)
      << lines[4];
  // The row's source is built from the card's source_kind "mail" and source_ref "m-7".
  EXPECT_NE(lines[4].find("\"watcher_id\":\"mail:m-7\""), std::string::npos) << lines[4];

  // In process: the other cases against the same window, and the token again.
  auto req = FillRequest{false, "Formfix", "Order form",
                         {{"Date", "1/2/2025"}, {"Reference", "R-9"}, {"Note", "x"}, {"Phone", "1"}, {"City", "Bergen"}},
                         "card-g", "", 0};
  std::vector<std::string> labels;
  auto canon = uia_fill_canon(req.app_name, req.title, req.fields);
  ASSERT_TRUE(canon.has_value());
  // This part works with its own switch and token store, apart from the ones the commands above
  // used.
  KillSwitchState ks;
  ActionTokenStore tokens;
  req.token = *action_token_mint(tokens, 0, "card-g", kLaneUiaFill, *canon, "mail:m-8");
  auto out = uia_fill_run(ks, db, tokens, req);
  ASSERT_TRUE(out.has_value()) << app_error_text(out.error());
  // Five fields, one for each way a live field can turn out. A refusal of one does not stop the
  // others, so City, the last, is still written.
  const Json& f = (*out)["fields"];
  // The form rewrites 1/2/2025 as 01.02.2025. The write did go out, so the field counts as
  // dispatched but not as verified.
  EXPECT_EQ(f[0]["read_back"], "01.02.2025");
  EXPECT_EQ(f[0]["verified"], false);
  EXPECT_EQ(f[0]["why"], "read-back mismatch (the app reformatted or rejected the value). Review");
  EXPECT_EQ(f[1]["attempted"], false);  // read-only: refused, not "filled"
  EXPECT_EQ(f[1]["why"],
            "no writable field carries this exact frozen identity (name/automationId equality, the act path never "
            "fuzzes, never indexes)");
  EXPECT_EQ(f[2]["why"], "2 writable fields carry this exact identity. Ambiguous, refused (never a guess)");
  // Note is refused because two fields have that name. Phone is refused because Mobile's
  // automation id matches it as well.
  EXPECT_EQ(f[3]["why"], "2 writable fields carry this exact identity. Ambiguous, refused (never a guess)");
  EXPECT_EQ(f[4]["verified"], true);
  // Date and City were written; Reference, Note and Phone never were.
  EXPECT_EQ((*out)["dispatched"], 2);
  // A fresh probe asks the form itself and does not rely on the fill's report: the read-only field
  // still has its first value.
  auto probe = uia_probe(id);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ((*named(*probe, "Reference"))["value"], "R-1");
  EXPECT_EQ((*named(*probe, "City"))["value"], "Bergen");
  auto again = uia_fill_run(ks, db, tokens, req);
  EXPECT_EQ(app_error_text(again.error()),
            "action-token: native-action denied: missing or already-used approval token");

  // The clear empties what the fill wrote.
  auto clear = FillRequest{true, "Formfix", "Order form", {{"City", ""}}, "card-g", "", 0};
  // The undo needs a token of its own, made over the clear's canon, although it belongs to the
  // same card.
  auto ccanon = uia_fill_clear_canon(clear.app_name, clear.title, {"City"});
  clear.token = *action_token_mint(tokens, 0, "card-g", kLaneUiaFill, *ccanon, "mail:m-8");
  auto cleared = uia_fill_run(ks, db, tokens, clear);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ((*cleared)["verified"], 1);
  // The probe is a temporary that lives until the end of this statement, so the pointer from named
  // must not be kept beyond it.
  EXPECT_EQ((*named(*uia_probe(id), "City"))["value"], "");
}

TEST_F(LiveForm, SameTitleInAnotherAppIsNeverTheTarget) {
  Child mine, theirs;
  // The other program's window is opened first, so both are present when the lookup runs and the
  // title alone cannot decide.
  uint32_t other = start(theirs, "Order form", "Otherapp");
  uint32_t id = start(mine, "Order form", "Formfix");
  ASSERT_NE(id, 0u);
  ASSERT_NE(other, 0u);
  auto found = window_find("Formfix", "Order form");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, id);
  auto none = window_find("Nobody", "Order form");
  // Finding nothing is not an error: the result has a value, and that value is an empty optional.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Where the windows are, for a failure message.
std::string places() {
  std::string out;
  auto wins = x11_list_windows();
  // If the windows cannot be listed, the reason becomes the text, so the failure message still
  // says something useful.
  if (!wins) return wins.error();
  for (const auto& w : *wins) {
    out += "\n" + std::to_string(w.id) + " " + w.title + " " + std::to_string(w.x) + "," + std::to_string(w.y) + " " +
           std::to_string(w.width) + "x" + std::to_string(w.height) + (w.is_minimized ? " minimized" : "");
  }
  return out;
}

TEST_F(LiveForm, TwoWindowsOfOneProgramWithOneTitle) {
  Child form;
  auto ids = start_twins(form, "--twice");
  ASSERT_EQ(ids.size(), 2u);
  const uint32_t first = ids[0], second = ids[1];
  auto fill = [&](const std::string& city) { return fill_city(city); };

  // The first one minimized: the second is the one found, and the one written.
  xdotool_out({"windowminimize", "--sync", std::to_string(first)});
  // With the first window minimized, the lookup settles on the second. Reading City from both
  // windows afterwards shows that the value went into that one alone.
  auto r = fill("Oslo");
  ASSERT_TRUE(r.has_value()) << app_error_text(r.error());
  EXPECT_EQ((*r)["target_window_id"], second);
  EXPECT_EQ((*r)["verified"], 1);
  EXPECT_EQ(value_in(second, "City"), "Oslo");
  // The program learns where its windows are a moment after the window
  // manager moved them; until then the probe refuses rather than guess.
  EXPECT_TRUE(wait_until([&] { return value_in(first, "City") == ""; })) << value_in(first, "City") << places();

  // Both shown, one exactly over the other: nothing tells them apart.
  xdotool_out({"windowactivate", "--sync", std::to_string(first)});
  xdotool_out({"windowmove", "--sync", std::to_string(second), "100", "100"});
  // Gives "?" for a window that is minimized or not listed. The wait below therefore rules out "?"
  // first, or two unknown places would count as the same place.
  auto place_of = [](uint32_t id) {
    auto wins = x11_list_windows();
    for (const auto& w : wins ? *wins : std::vector<X11Window>{})
      if (w.id == id && !w.is_minimized) return std::to_string(w.x) + "," + std::to_string(w.y);
    return std::string("?");
  };
  ASSERT_TRUE(wait_until([&] { return place_of(first) != "?" && place_of(first) == place_of(second); })) << places();
  // Both windows now share program, title and place, so the fill must refuse instead of picking
  // one.
  r = fill("Bergen");
  ASSERT_FALSE(r.has_value()) << json_dump(*r) << places();
  EXPECT_NE(app_error_text(r.error()).find("uia-fill refused: the target window cannot be told apart from another "
                                           "window of the same program with the same title"),
            std::string::npos)
      << app_error_text(r.error());
  // Reading is held to the same rule as writing: the probe refuses too, since a value could come
  // from the wrong window.
  auto probe = uia_probe(first);
  ASSERT_FALSE(probe.has_value());
  EXPECT_NE(app_error_text(probe.error()).find("2 windows titled \"Order form\""), std::string::npos)
      << app_error_text(probe.error());
  // Apart again, each is read on its own: neither took Bergen.
  xdotool_out({"windowmove", "--sync", std::to_string(second), "700", "100"});
  // The windows can be read again once their places differ. The values are those from before the
  // refused fill, which shows that it wrote nothing.
  ASSERT_TRUE(wait_until([&] { return !uia_window_ambiguity(first).has_value(); }));
  EXPECT_EQ(value_in(first, "City"), "");
  EXPECT_EQ(value_in(second, "City"), "Oslo");
}

TEST_F(LiveForm, OnlyOneOfTwinWindowsNamedByItsTitle) {
  // The second window gives the accessibility tree another name: the title
  // then matches one accessible window, which may be the other one.
  Child form;
  auto ids = start_twins(form, "--twice-renamed");
  ASSERT_EQ(ids.size(), 2u);
  const uint32_t first = ids[0], second = ids[1];

  // The first minimized: the second is the target, and the one accessible
  // window of the title is the first, elsewhere. Neither fill nor clear
  // writes through it.
  xdotool_out({"windowminimize", "--sync", std::to_string(first)});
  // The wait is needed because the accessibility tree can lag behind the window manager, and the
  // exact refusal below depends on its final state.
  ASSERT_TRUE(wait_until([&] { return uia_window_ambiguity(second).has_value(); })) << places();
  for (bool clear : {false, true}) {
    auto r = fill_city("Oslo", clear);
    ASSERT_FALSE(r.has_value()) << json_dump(*r) << places();
    // This refusal has another reason than two windows in one place: a single accessible window
    // matches the title, but its place is not the target's. A match on the title alone would have
    // written into the wrong window.
    EXPECT_EQ(app_error_text(r.error()),
              std::string("uia: uia-fill refused: the target window cannot be told apart from another window of the "
                          "same program with the same title (the program's one accessible window titled \"Order "
                          "form\" is not at this window's place). Refuse, never guess: nothing was ") +
                  (clear ? "cleared" : "written"));
  }
  // The first window is where a wrong write would have landed, so it is the one to check.
  EXPECT_EQ(value_in(first, "City"), "");

  // The second minimized instead: the first is the target, at its own place.
  xdotool_out({"windowactivate", "--sync", std::to_string(first)});
  xdotool_out({"windowminimize", "--sync", std::to_string(second)});
  // The first window is now both the target and the one accessible window with the title, so its
  // place agrees and the ambiguity goes away.
  ASSERT_TRUE(wait_until([&] { return !uia_window_ambiguity(first).has_value(); })) << places();
  // The accessible window's place can trail the X server's for a moment after
  // the move; until it catches up the fill refuses and writes nothing.
  auto r = fill_city("Bergen");
  // Each try is a complete fill with a new token. If the first call already succeeded, this one
  // writes the same value again and changes nothing.
  wait_until([&] { return (r = fill_city("Bergen")).has_value(); });
  ASSERT_TRUE(r.has_value()) << app_error_text(r.error()) << places();
  EXPECT_EQ((*r)["target_window_id"], first);
  EXPECT_EQ((*r)["verified"], 1);
  EXPECT_EQ(value_in(first, "City"), "Bergen");
}

TEST_F(LiveForm, AWindowClosedBeforeTheReadBackIsNotAMismatch) {
  Child form;
  uint32_t id = start(form, "Closing form", "Formfix");
  ASSERT_NE(id, 0u);
  // Writing Closer makes the program close the window at once.
  UiaFieldResult r = uia_fill_field(id, "Closer", "x");
  // The write went out and was accepted, so attempted and ok stay true even though nothing could
  // be read back. The reason names the closed window, which keeps this apart from a program that
  // changed the value.
  EXPECT_TRUE(r.attempted);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.verified);
  EXPECT_EQ(r.read_back, "");
  EXPECT_EQ(r.why, "read-back failed (write dispatched, unverified): the field is gone: its window was closed");
}

TEST_F(LiveForm, AFrozenProgramDoesNotHoldUpTheOthers) {
  Child frozen, other;
  uint32_t stuck = start(frozen, "Stuck form", "Stuckfix");
  uint32_t fine = start(other, "Fine form", "Formfix");
  ASSERT_NE(stuck, 0u);
  ASSERT_NE(fine, 0u);
  // The freeze has to outlast the probe and the fill below, which each give up after 3000 ms;
  // otherwise the program could wake up and answer.
  ASSERT_TRUE(frozen.write_line("freeze 60000"));
  // The frozen program's probe ends with its own error instead of waiting
  // for the program; the other program is read as before.
  auto p = uia_probe(stuck);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(app_error_text(p.error()), "uia: ElementFromHandle(" + std::to_string(stuck) +
                                           "): the program did not answer within 3000 ms (it may be busy or frozen)");
  // Read straight after the failed probe, this shows that one program that does not answer leaves
  // the reading of another intact.
  EXPECT_EQ(value_in(fine, "Reference"), "R-1");
  // Its fill says it is not answering.
  KillSwitchState ks;
  ActionTokenStore tokens;
  FillRequest req{false, "Stuckfix", "Stuck form", {{"City", "Oslo"}}, "card-stuck", "", 0};
  req.token = *action_token_mint(tokens, 0, "card-stuck", kLaneUiaFill, *uia_fill_canon(req.app_name, req.title, req.fields),
                                 "mail:m-4");
  // The run gets past the lookup, so finding the window does not depend on the program answering.
  // It then fails on the field, with the same wording that the test with made-up fields expects.
  auto fill = uia_fill_run(ks, db, tokens, req);
  ASSERT_FALSE(fill.has_value());
  EXPECT_EQ(app_error_text(fill.error()), "uia: uia-fill refused: the program did not answer within 3000 ms (it may be "
                                          "busy or frozen). No SetValue was dispatched; nothing was written");
}

}  // namespace
