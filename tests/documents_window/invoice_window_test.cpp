// The invoice PDF printed by the real window: the app's page goes through the
// web view's print operation into a new file in Downloads.
#include <regex>

#include "documents/documents_fixture.h"
#include "app/ui_assets.h"
#include "support/shell_driver.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class InvoiceWindow : public test::DocumentsHome {};

int count_pages(const std::string& pdf) {
  int n = 0;
  for (size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1)) {
    if (pdf.compare(at, 12, "/Type /Pages") != 0) ++n;
  }
  return n;
}

TEST_F(InvoiceWindow, SavesTheAppPageAsOneA4Page) {
  test::InProcessShell sh;
  ASSERT_TRUE(sh.shell) << "no display";
  ASSERT_TRUE(sh.page_ready());
  Json first = sh.call("invoice_save_pdf", Json{{"fileName", "Invoice 42"}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["value"], (downloads_ / "Invoice 42.pdf").string());
  std::string pdf = read(downloads_ / "Invoice 42.pdf");
  ASSERT_TRUE(pdf.starts_with("%PDF-")) << pdf.substr(0, 20);
  EXPECT_EQ(count_pages(pdf), 1);
  // A4 in points: 8.27 by 11.69 inches.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pdf, m, std::regex(R"(/MediaBox \[\s*0 0 ([0-9.]+) ([0-9.]+)\s*\])"))) << "no page size";
  EXPECT_NEAR(std::stod(m[1]), 595.4, 1.0);
  EXPECT_NEAR(std::stod(m[2]), 841.7, 1.0);

  Json second = sh.call("invoice_save_pdf", Json{{"fileName", "Invoice 42"}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["value"], (downloads_ / "Invoice 42 (2).pdf").string());
  EXPECT_TRUE(read(downloads_ / "Invoice 42 (2).pdf").starts_with("%PDF-"));

  Json unknown = sh.call("invoice_show_pdf", Json{{"path", (downloads_ / "other.pdf").string()}});
  EXPECT_EQ(unknown["error"], "export: invoice pdf: that file was not saved by this app");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// From the interface: a calculation sheet opened as an invoice page and saved.
TEST_F(InvoiceWindow, TheInvoicePageOfASheetIsSavedFromTheInterface) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  test::InProcessShell sh(/*with_store=*/true);
  ASSERT_TRUE(sh.shell) << "no display";
  sh.shell->present();
  ASSERT_TRUE(sh.wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) << "no interface";
  Json sheet = {{"id", "calc-tan"}, {"name", "Invoice Tan 7"}, {"body", "3 x 40\n+ delivery 15\n= 135"},
                {"folder", nullptr}, {"tags", nullptr}, {"pinned", false}, {"source_template_id", nullptr},
                {"created_ms", 1}, {"updated_ms", 1}};
  ASSERT_EQ(sh.call("db_save_calc", Json{{"calc", sheet}})["ok"], true);
  sh.click(".rail-item[data-view=\"calc\"]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-calc=\"calc-tan\"]')"));
  sh.click("[data-calc=\"calc-tan\"]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-open]')"));
  sh.click("[data-invoice-open]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-save]')"));
  sh.screenshot("documents-invoice-sheet.png");
  sh.click("[data-invoice-save]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-show]')", std::chrono::seconds(60)))
      << "the save did not finish";
  std::string pdf = read(downloads_ / "Invoice Tan 7.pdf");
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_EQ(count_pages(pdf), 1);
}

}  // namespace
}  // namespace korvane
