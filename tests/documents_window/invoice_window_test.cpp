// The invoice PDF printed by the real window: the app's page goes through the
// web view's print operation into a new file in Downloads.
#include <regex>

#include "documents/documents_fixture.h"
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
