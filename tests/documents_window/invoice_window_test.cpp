// The invoice PDF printed by the real window: the app's page goes through the
// web view's print operation into a new file in Downloads.
#include <fstream>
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

// The text of a PDF, through poppler's pdftotext.
std::string pdf_text(const fs::path& pdf) {
  auto r = test::run_process({"/usr/bin/pdftotext", "-layout", pdf.string(), "-"}, {});
  return r.exit_code == 0 ? r.out : "<pdftotext failed: " + r.err + ">";
}

// From the interface, on a home with no user-dirs configuration: the Hourly
// job template made into a sheet, saved, opened as an invoice page and saved
// as a PDF that shows each line's amount and the total.
TEST_F(InvoiceWindow, TheInvoiceOfASheetShowsItsAmountsAndTotal) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  fs::remove(root_ / "config" / "user-dirs.dirs");
  const fs::path downloads = root_ / "home" / "Downloads";
  test::InProcessShell sh(/*with_store=*/true);
  ASSERT_TRUE(sh.shell) << "no display";
  sh.shell->present();
  ASSERT_TRUE(sh.wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) << "no interface";
  // The business named under Settings heads the invoice.
  ASSERT_EQ(sh.call("db_set_setting", Json{{"key", "business_name_v1"}, {"valueJson", json_dump(Json("Ravi's Repairs"))}})["ok"], true);
  sh.click(".rail-item[data-view=\"calc\"]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-use-template=\"starter-hourly\"]')"));
  sh.click("[data-use-template=\"starter-hourly\"]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('input[name=param-hours]')"));
  sh.set("input[name=param-hours]", "5");
  sh.eval("document.querySelector('input[name=param-hours]').closest('form').requestSubmit(); return true");
  ASSERT_TRUE(sh.wait_for("document.querySelector('textarea[name=body]')"));
  sh.eval("document.querySelector('textarea[name=body]').closest('form').requestSubmit(); return true");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-open]')")) << sh.eval("return document.body.innerText");
  sh.click("[data-invoice-open]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-total]')"));
  // Each line with what it comes to, as the sheet shows it, and the total once, in its own row.
  EXPECT_EQ(sh.eval("return [...document.querySelectorAll('[data-invoice-line]')].map(r => r.innerText.replace(/\\s+/g, ' ').trim())"),
            json_dump(Json::array({"price = 40 40", "hours = 5 5", "price * hours 200", "+ materials 0 200"})));
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-from]')?.innerText === \"Ravi's Repairs\""))
      << sh.eval("return document.querySelector('.invoice-page')?.innerText");
  EXPECT_EQ(sh.eval("return document.querySelector('[data-invoice-total]').innerText.replace(/\\s+/g, ' ').trim()"),
            json_dump(Json("Total 200")));
  sh.screenshot("documents-invoice-sheet.png");
  sh.click("[data-invoice-save]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-show]')", std::chrono::seconds(60)))
      << sh.eval("return document.body.innerText");
  const fs::path pdf = downloads / "Hourly job.pdf";
  EXPECT_TRUE(read(pdf).starts_with("%PDF-"));
  EXPECT_EQ(count_pages(read(pdf)), 1);
  fs::copy_file(pdf, fs::path(KORVANE_BUILD_DIR) / "documents-invoice.pdf", fs::copy_options::overwrite_existing);
  std::string text = pdf_text(pdf);
  EXPECT_NE(text.find("price * hours"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(price \* hours\s+200)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Total\s+200)"))) << text;

  // A save that fails says why on the invoice page itself.
  fs::remove_all(downloads);
  std::ofstream(downloads) << "a file where the folder would be";
  sh.click("[data-invoice-save]");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-invoice-problem]')", std::chrono::seconds(60)));
  EXPECT_EQ(sh.eval("return document.querySelector('[data-invoice-problem]').innerText"),
            json_dump(Json("The file could not be saved: export: no platform downloads directory: " + downloads.string() +
                           " is not a folder")));
  sh.screenshot("documents-invoice-save-refused.png");
}

}  // namespace
}  // namespace korvane
