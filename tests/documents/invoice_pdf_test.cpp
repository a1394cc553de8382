#include <thread>

#include "desktop/invoice_pdf.h"
#include "documents/documents_fixture.h"
#include "kernel/app_error.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-in printers for the page: each writes what a print would leave
// behind and answers as the window's print would.
PagePrinter writes(std::string bytes, PagePrintOutcome outcome = {}) {
  // The bytes and the outcome are captured by copy, since the printer runs after writes() has
  // returned. It answers before returning, so these saves never have to wait.
  return [bytes, outcome](const std::string& path, const PdfPageSetup&, std::function<void(PagePrintOutcome)> done) {
    std::ofstream(path, std::ios::binary) << bytes;
    done(outcome);
  };
}

class InvoicePdf : public test::DocumentsHome {
 protected:
  void TearDown() override {
    invoice_pdf_set_printer_for_tests({}, 60s);
    invoice_pdf_set_shower_for_tests({});
    DocumentsHome::TearDown();
  }
  size_t files_in_downloads() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(downloads_), fs::directory_iterator()));
  }
};

TEST_F(InvoicePdf, SavesUnderTheExportNameRules) {
  invoice_pdf_set_printer_for_tests(writes("%PDF-1.5 page"), 5s);
  auto first = invoice_save_pdf("Invoice 42");
  ASSERT_TRUE(first) << app_error_text(first.error());
  EXPECT_EQ(*first, (downloads_ / "Invoice 42.pdf").string());
  auto second = invoice_save_pdf("Invoice 42");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (downloads_ / "Invoice 42 (2).pdf").string());
  // The slashes act as separators here too, so only the "7" after the last one names the file.
  auto slash = invoice_save_pdf("INV/2024/7");
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, (downloads_ / "7.pdf").string());
  EXPECT_EQ(read(*first), "%PDF-1.5 page");
}

TEST_F(InvoicePdf, FailedPrintsLeaveNothingInDownloads) {
  struct Case {
    const char* label;
    PagePrinter printer;
    std::string want;
  };
  // Declared outside the table so that the row's lambda can start it and the test can join it
  // after the loop. A thread still joinable when destroyed would end the program.
  std::thread late;
  // The three bytes "%PD" are reported as an empty file, while the six of "<html>" are long enough
  // to be judged as not a PDF. A callback destroyed uncalled has its own message, distinct from
  // running out of time.
  const Case cases[] = {
      {"too short", writes("%PD"), "export: invoice pdf: the printed file is empty"},
      {"not a PDF", writes("<html>"), "export: invoice pdf: the printed file is not a PDF"},
      {"window gone", writes("", {PagePrintOutcome::Unreachable, "no window"}),
       "export: invoice pdf: the page could not be reached: no window"},
      {"print refused", writes("", {PagePrintOutcome::NotStarted, "bad path"}),
       "export: invoice pdf: the print did not start: bad path"},
      {"print failed", writes("%PDF-", {PagePrintOutcome::Failed, "disk full"}),
       "export: invoice pdf: the print failed: disk full"},
      {"dropped without an answer", [](const std::string&, const PdfPageSetup&, std::function<void(PagePrintOutcome)>) {},
       "export: invoice pdf: the print ended without an answer"},
      {"no answer in time",
       [&late](const std::string& path, const PdfPageSetup&, std::function<void(PagePrintOutcome)> done) {
         // The thread holds a copy of done, so the callback is not dropped when the printer
         // returns. Its 300 ms sleep outlasts the 100 ms allowed, which makes this row a timeout.
         late = std::thread([path, done] {
           std::this_thread::sleep_for(300ms);
           std::ofstream(path) << "%PDF-1.4 late";  // the print writes its file after the save gave up
           done({});
         });
       },
       "export: invoice pdf: the print did not finish in time"},
  };
  for (const auto& c : cases) {
    invoice_pdf_set_printer_for_tests(c.printer, 100ms);
    auto r = invoice_save_pdf("Invoice 7");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(app_error_text(r.error()), c.want) << c.label;
    EXPECT_EQ(files_in_downloads(), 0u) << c.label;
  }
  // Only after the join has the late print surely written its file and answered, so the folder is
  // counted once more.
  late.join();
  EXPECT_EQ(files_in_downloads(), 0u);
}

TEST_F(InvoicePdf, ALatePrintNeverRemovesANewerSavesFile) {
  // The first save gives up on its print; the second takes the same name,
  // and only then does the first print finish.
  std::function<void(PagePrintOutcome)> first_done;
  // Storing done keeps it alive without calling it, so the first save ends by running out of its
  // 50 ms.
  invoice_pdf_set_printer_for_tests(
      [&](const std::string&, const PdfPageSetup&, std::function<void(PagePrintOutcome)> done) { first_done = done; },
      50ms);
  auto first = invoice_save_pdf("Invoice 8");
  ASSERT_FALSE(first);
  invoice_pdf_set_printer_for_tests(
      [&](const std::string& path, const PdfPageSetup&, std::function<void(PagePrintOutcome)> done) {
        std::ofstream(path) << "%PDF-1.4 second";
        // Called once the second file is written: cleanup for the first save that went by name
        // alone would delete that file here.
        first_done({});  // the first print's late answer arrives while this save runs
        done({});
      },
      5s);
  auto second = invoice_save_pdf("Invoice 8");
  ASSERT_TRUE(second) << app_error_text(second.error());
  EXPECT_EQ(*second, (downloads_ / "Invoice 8.pdf").string());
  EXPECT_EQ(read(*second), "%PDF-1.4 second");
}

TEST_F(InvoicePdf, PrintGetsTheA4Setup) {
  PdfPageSetup seen;
  invoice_pdf_set_printer_for_tests(
      [&seen](const std::string& path, const PdfPageSetup& s, std::function<void(PagePrintOutcome)> done) {
        seen = s;
        std::ofstream(path) << "%PDF-";
        done({});
      },
      5s);
  ASSERT_TRUE(invoice_save_pdf("a"));
  // Exact comparison of doubles works because the values are only copied, never computed. 8.27 by
  // 11.69 inches is 210 by 297 mm, rounded.
  EXPECT_EQ(seen.width_in, 8.27);
  EXPECT_EQ(seen.height_in, 11.69);
  EXPECT_EQ(seen.margin_top_in, 0.55);
  EXPECT_EQ(seen.margin_bottom_in, 0.55);
  EXPECT_EQ(seen.margin_left_in, 0.6);
  EXPECT_EQ(seen.margin_right_in, 0.6);
  EXPECT_TRUE(seen.print_backgrounds);
}

TEST_F(InvoicePdf, ShowOnlyFilesSavedThisRun) {
  invoice_pdf_set_printer_for_tests(writes("%PDF-"), 5s);
  auto saved = invoice_save_pdf("Invoice 9");
  ASSERT_TRUE(saved);
  const std::string not_saved = "export: invoice pdf: that file was not saved by this app";
  struct Case {
    const char* label;
    std::string path;
    std::string want;  // empty: accepted (the file manager or folder opener starts)
  };
  std::string upper = *saved;
  // Searching from the end changes the file name and not a folder earlier in the path.
  upper.replace(upper.rfind("Invoice"), 7, "INVOICE");
  std::string back = *saved;
  for (char& c : back)
    if (c == '/') c = '\\';
  const Case cases[] = {
      {"other file", (downloads_ / "other.pdf").string(), not_saved},
      {"different letter case", upper, not_saved},
      {"backslashes", back, ""},
      {"dot component and trailing slash", (downloads_ / "." / "Invoice 9.pdf").string() + "/", ""},
  };
  std::vector<std::string> shown;
  invoice_pdf_set_shower_for_tests([&shown](const std::string& p) -> std::expected<void, std::string> {
    shown.push_back(p);
    return {};
  });
  for (const auto& c : cases) {
    shown.clear();
    auto r = invoice_show_pdf(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.label;
      EXPECT_EQ(shown, std::vector<std::string>{*saved}) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(app_error_text(r.error()), c.want) << c.label;
    }
  }
  invoice_pdf_set_shower_for_tests([](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  });
  auto no_opener = invoice_show_pdf(*saved);
  EXPECT_EQ(app_error_text(no_opener.error()), "export: invoice pdf: the folder did not open: No such file or directory");
  fs::remove(*saved);
  shown.clear();
  auto gone = invoice_show_pdf(*saved);
  ASSERT_FALSE(gone);
  EXPECT_EQ(app_error_text(gone.error()), "export: invoice pdf: the file is no longer in Downloads");
}

// None of these paths exist on disk, so "no longer in Downloads" means the path is still
// remembered, and "not saved by this app" means it was forgotten. The first path plus n0 to n510
// make 512, and one more pushes the first out. Asking about it in between does not renew its
// place.
TEST(InvoicePdfMemory, OldestPathIsForgottenAfter512) {
  invoice_pdf_remember("/saved/first.pdf");
  for (int i = 0; i < 511; ++i) invoice_pdf_remember("/saved/n" + std::to_string(i) + ".pdf");
  auto still = invoice_show_pdf("/saved/first.pdf");
  EXPECT_EQ(app_error_text(still.error()), "export: invoice pdf: the file is no longer in Downloads");
  invoice_pdf_remember("/saved/one-more.pdf");
  auto forgotten = invoice_show_pdf("/saved/first.pdf");
  EXPECT_EQ(app_error_text(forgotten.error()), "export: invoice pdf: that file was not saved by this app");
}

}  // namespace
}  // namespace korvane
