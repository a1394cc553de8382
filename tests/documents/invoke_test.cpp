// The documents commands through the real start-up and router.
#include "documents/documents_fixture.h"
#include "support/invoke.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class DocumentsInvoke : public test::DocumentsHome {};

TEST_F(DocumentsInvoke, CommandsAnswerThroughTheRouter) {
  struct Case {
    const char* name;
    std::string args;
    std::string want;  // the printed reply
  };
  // Order matters, because the rows share one data home: list_mods expects the rule.json written
  // by the row before it. A plain string is expected for errors, while successful replies are
  // JSON, hence the quotes around the saved path.
  const Case cases[] = {
      {"export_save_markdown", R"({"fileName":"Q3/Q4?.md","content":"# hi"})", "\"" + (downloads_ / "Q4-.md").string() + "\""},
      {"export_save_markdown", R"({"fileName":1,"content":""})",
       "invalid args `fileName` for command `export_save_markdown`: invalid type: integer `1`, expected a string"},
      {"export_save_markdown", R"({"fileName":"x"})",
       "invalid args `content` for command `export_save_markdown`: command export_save_markdown missing required key content"},
      {"write_mod", R"({"fileName":"rule.json","contents":"{\"id\":\"rule\"}"})", "null"},
      {"list_mods", "{}", R"([{"name":"rule","contents":"{\"id\":\"rule\"}"}])"},
      {"write_mod", R"({"fileName":"../rule.json","contents":"{}"})", "mod: unsafe mod file name: ../rule.json"},
      {"invoice_show_pdf", R"({"path":"/tmp/x.pdf"})", "export: invoice pdf: that file was not saved by this app"},
      {"invoice_save_pdf", R"({"fileName":"Invoice 1"})",
       "export: invoice pdf: the page could not be reached: no window shows the app's page"},
      {"pp_ocr_boxes", R"({"png":[]})", "ocr: empty image bytes"},
  };
  // Replaces the data folder chosen by SetUp, while HOME and the configuration stay, so exports
  // still land in downloads_. TearDown restores the variable, as SetUp saved its value earlier.
  test::TempDataHome home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  for (const auto& c : cases) {
    auto r = test::invoke(home.path(), c.name, c.args);
    auto lines = test::lines_of(r.out);
    // Checked before back() is used, which is undefined on an empty vector. The error output is
    // added to explain a run that printed nothing.
    ASSERT_FALSE(lines.empty()) << c.name << r.err;
    // Only the last line is compared, so output printed ahead of the reply does not matter.
    EXPECT_EQ(lines.back(), c.want) << c.name << " " << c.args;
  }
  // The failed invoice save left nothing behind.
  EXPECT_FALSE(fs::exists(downloads_ / "Invoice 1.pdf"));
}

}  // namespace
}  // namespace korvane
