// Compare Docs in the real window: two PDFs the test writes are opened from
// the page's file inputs, drawn side by side by the document viewer's worker,
// and the change list names what changed, under the page's own security policy.
#include <string>
#include <vector>

#include <zlib.h>

#include "app/ui_assets.h"
#include "common/base64url.h"
#include "support/tiny_pdf.h"
#include "documents/documents_fixture.h"
#include "support/shell_driver.h"

namespace korvane {
namespace {

using test::Extras;
using test::Line;
using test::tiny_pdf;

class CompareWindow : public test::DocumentsHome {
 protected:
  // Shows Compare Docs in the window, keeping a record of every breach of
  // the page's security policy from then on.
  void show_compare(test::InProcessShell& sh) {
    ASSERT_TRUE(sh.shell) << "no display";
    sh.shell->present();
    ASSERT_TRUE(sh.wait_for("window.__korvaneTest && document.querySelector('.rail-item')")) << "no interface";
    sh.eval("window.__violations = []; document.addEventListener('securitypolicyviolation',"
            " e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI)); return true");
    sh.click(".rail-item[data-view=\"compare\"]");
    ASSERT_TRUE(sh.wait_for("document.querySelector('[data-compare-file=\"before\"]')")) << "no Compare Docs page";
  }
  // Hands a file to one side's file input, as choosing it in the file dialog does.
  void choose(test::InProcessShell& sh, const std::string& side, const std::string& name, const std::string& bytes) {
    const std::string b64 = base64url_nopad(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    sh.eval("const input = document.querySelector('[data-compare-file=\"" + side + "\"]');"
            "const dt = new DataTransfer();"
            "const b = atob(" + json_dump(Json(b64)) + ".replace(/-/g, '+').replace(/_/g, '/'));"
            "dt.items.add(new File([Uint8Array.from(b, c => c.charCodeAt(0))], " +
            json_dump(Json(name)) + ", { type: 'application/pdf' }));"
            "input.files = dt.files; input.dispatchEvent(new Event('change', { bubbles: true })); return true");
  }
  // The text of a side's PDF has been read in full.
  static std::string read_in_full(const std::string& side) {
    return "document.querySelector('[data-compare-side=\"" + side + "\"]')?.dataset.compareRead !== undefined";
  }
  // The page of a side is drawn, and drawn with ink on it (the text's glyphs).
  static std::string drawn(const std::string& side, int page) {
    return "(() => { const c = document.querySelector('[data-compare-page=\"" + side + "\"][data-drawn-page=\"" +
           std::to_string(page) +
           "\"]'); if (!c) return false;"
           "const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
           "for (let i = 0; i < px.length; i += 4) if (px[i] < 128 && px[i + 3] > 0) return true; return false; })()";
  }
  static constexpr const char* kChanges =
      "return [...document.querySelectorAll('[data-change]')].map(c => [c.dataset.changeKind,"
      " c.querySelector('[data-change-before]')?.innerText ?? null,"
      " c.querySelector('[data-change-after]')?.innerText ?? null])";
};

TEST_F(CompareWindow, TwoPdfsSideBySideWithTheirChangesUnderThePagePolicy) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  test::InProcessShell sh(/*with_store=*/true);
  show_compare(sh);
  if (HasFatalFailure()) return;

  const std::vector<Line> terms = {{"Service agreement", {}}, {"Delivery within 5 days.", {}}, {"Payment on receipt.", {}}};
  const std::vector<Line> closing = {{"Signed by both parties.", {}}};
  std::vector<Line> terms_after = terms;
  terms_after[1].latin = "Delivery within 10 working days.";
  std::vector<Line> closing_after = closing;
  closing_after.push_back({"Either party may end this agreement", {}});
  closing_after.push_back({"with thirty days notice in writing.", {}});
  choose(sh, "before", "agreement-v1.pdf", tiny_pdf({terms, closing}));
  choose(sh, "after", "agreement-v2.pdf", tiny_pdf({terms_after, closing_after}));

  ASSERT_TRUE(sh.wait_for(drawn("before", 1), std::chrono::seconds(60))) << sh.eval("return document.body.innerText");
  ASSERT_TRUE(sh.wait_for(drawn("after", 1), std::chrono::seconds(60))) << sh.eval("return document.body.innerText");
  ASSERT_TRUE(sh.wait_for(read_in_full("before") + " && " + read_in_full("after"), std::chrono::seconds(60)));
  EXPECT_EQ(sh.eval(kChanges),
            json_dump(Json::array({
                Json::array({"changed", "Delivery within 5 days.", "Delivery within 10 working days."}),
                Json::array({"added", nullptr, "Either party may end this agreement\nwith thirty days notice in writing."}),
            })));
  // The files embed no font: the faces the viewer loaded are its standard fonts, served from the interface.
  EXPECT_EQ(sh.eval("const f = [...document.fonts].filter(f => /^g_d\\d+_f\\d+$/.test(f.family));"
                    "return f.length > 0 && f.every(f => f.status === 'loaded')"),
            "true");
  sh.screenshot("documents-compare-pdfs.png");

  // Stepping to the added paragraph turns the after side to the page that holds it.
  sh.click("[data-change-next]");
  ASSERT_TRUE(sh.wait_for(drawn("after", 2), std::chrono::seconds(60)));
  EXPECT_EQ(sh.eval("return document.querySelector('[data-compare-pageof=\"after\"]').innerText"), json_dump(Json("Page 2 of 2")));
  EXPECT_EQ(sh.eval("return document.querySelector('[data-change-position]').innerText"), json_dump(Json("Change 2 of 2")));

  // Chinese text in a font the file does not embed: drawn, and compared by its characters.
  // The pages hold nothing else, so the ink on them is the Chinese glyphs.
  choose(sh, "before", "quote-v1.pdf", tiny_pdf({{{"", u"报价单"}, {"", u"交货期十天"}}}));
  choose(sh, "after", "quote-v2.pdf", tiny_pdf({{{"", u"报价单"}, {"", u"交货期五天"}}}));
  ASSERT_TRUE(sh.wait_for(drawn("before", 1) + " && " + drawn("after", 1) +
                              " && document.querySelector('[data-compare-pageof=\"after\"]').innerText === 'Page 1 of 1'",
                          std::chrono::seconds(60)));
  ASSERT_TRUE(sh.wait_for(read_in_full("before") + " && " + read_in_full("after") +
                          " && document.querySelectorAll('[data-change]').length === 1"));
  EXPECT_EQ(sh.eval(kChanges),
            json_dump(Json::array({Json::array({"changed", "交货期十天", "交货期五天"})})));
  sh.screenshot("documents-compare-cjk.png");

  // The viewer's worker did the reading: its script never ran in the page itself.
  EXPECT_EQ(sh.eval("return typeof globalThis.pdfjsWorker"), json_dump(Json("undefined")));
  EXPECT_EQ(sh.eval("return window.__violations"), "[]");
  // The page went out under the same policy: no evaluation, workers only from the interface's files.
  auto page = ui_asset_serve("/");
  ASSERT_TRUE(page && page->csp);
  EXPECT_EQ(page->csp->find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(page->csp->find("worker-src"), std::string::npos);
  EXPECT_NE(page->csp->find("; font-src 'self' data:; img-src 'self' data: blob:; connect-src 'self'; "), std::string::npos);
}


// A long document whose one change is deep inside: the comparison opens both
// sides at the page that holds it, not at page 1.
TEST_F(CompareWindow, ALongComparisonOpensAtItsFirstChange) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  test::InProcessShell sh(/*with_store=*/true);
  show_compare(sh);
  if (HasFatalFailure()) return;
  std::vector<std::vector<Line>> v1, v2;
  for (int i = 1; i <= 200; ++i) {
    v1.push_back({{"Clause " + std::to_string(i) + " stays as agreed.", {}}});
    v2.push_back({{"Clause " + std::to_string(i) + (i == 150 ? " is changed." : " stays as agreed."), {}}});
  }
  choose(sh, "before", "contract-v1.pdf", tiny_pdf(v1));
  choose(sh, "after", "contract-v2.pdf", tiny_pdf(v2));
  ASSERT_TRUE(sh.wait_for(read_in_full("before") + " && " + read_in_full("after") + " && document.querySelectorAll('[data-change]').length === 1",
                          std::chrono::seconds(120)))
      << sh.eval("return document.body.innerText");
  ASSERT_TRUE(sh.wait_for(drawn("before", 150) + " && " + drawn("after", 150), std::chrono::seconds(60)))
      << sh.eval("return document.body.innerText");
  EXPECT_EQ(sh.eval("return document.querySelector('[data-compare-pageof=\"before\"]').innerText"), json_dump(Json("Page 150 of 200")));
  EXPECT_EQ(sh.eval("return document.querySelector('[data-compare-pageof=\"after\"]').innerText"), json_dump(Json("Page 150 of 200")));
}

// Each bad document gives its sentence on its own side, and reading a long
// one runs in the viewer's worker while the page goes on answering.
TEST_F(CompareWindow, BadDocumentsGiveASentenceAndTheWindowStaysResponsive) {
  if (!ui_asset_get("/index.html")) GTEST_SKIP() << "the interface was not built into this binary";
  test::InProcessShell sh(/*with_store=*/true);
  show_compare(sh);
  if (HasFatalFailure()) return;

  const std::string good = tiny_pdf({{{"one", {}}}, {{"two", {}}}, {{"three", {}}}});
  const std::string hex32(64, 'A');
  struct Row {
    const char* name;
    std::string bytes;
    const char* sentence;
  };
  const Row rows[] = {
      {"picture.pdf", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\xff", 17), "This file is neither a PDF nor plain text."},
      {"cut.pdf", good.substr(0, good.size() / 2), "This PDF is damaged or incomplete and could not be read."},
      {"locked.pdf",
       tiny_pdf({{{"secret", {}}}},
                Extras{.objects = {"<< /Filter /Standard /V 1 /R 2 /O <" + hex32 + "> /U <" + hex32 + "> /P -44 >>"},
                       .trailer = "/Encrypt 7 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>] "}),
       "This PDF is protected by a password. Open a copy saved without the password."},
  };
  for (const auto& r : rows) {
    choose(sh, "before", r.name, r.bytes);
    ASSERT_TRUE(sh.wait_for("document.querySelector('[data-compare-problem=\"before\"]')?.innerText.trim() === " +
                            json_dump(Json(r.sentence)), std::chrono::seconds(60)))
        << r.name << ": " << sh.eval("return document.body.innerText");
  }

  // Scripts in the document are named and not run.
  choose(sh, "before", "form.pdf",
         tiny_pdf({{{"form", {}}}}, Extras{.objects = {"<< /S /JavaScript /JS (app.launchURL\\('http://192.0.2.1/'\\)) >>"},
                                           .catalog = "/OpenAction 7 0 R /Names << /JavaScript << /Names [(open) 7 0 R] >> >> "}));
  ASSERT_TRUE(sh.wait_for(drawn("before", 1), std::chrono::seconds(60))) << sh.eval("return document.body.innerText");
  EXPECT_EQ(sh.eval("return document.querySelector('[data-compare-scripts=\"before\"]').innerText.trim()"),
            json_dump(Json("This PDF contains scripts. They were not run.")));

  // A page holding a 30,000 by 30,000 picture is drawn without it, within the canvas bounds.
  const int side = 30000;
  std::string raw(static_cast<size_t>(side / 8) * side, '\0');
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 9),
            Z_OK);
  packed.resize(packed_size);
  choose(sh, "after", "poster.pdf",
         tiny_pdf({{{"under the picture", {}}}},
                  Extras{.objects = {"<< /Type /XObject /Subtype /Image /Width 30000 /Height 30000 /ColorSpace /DeviceGray "
                                     "/BitsPerComponent 1 /Filter /FlateDecode /Length " +
                                     std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream"},
                         .image = 7}));
  ASSERT_TRUE(sh.wait_for(drawn("after", 1), std::chrono::seconds(60))) << sh.eval("return document.body.innerText");
  EXPECT_EQ(sh.eval("return document.querySelector('[data-compare-page=\"after\"]').width <= 8192"), "true");

  // A thousand pages: the page tells how far the reading got and answers meanwhile.
  std::vector<std::vector<Line>> many;
  for (int i = 1; i <= 1000; ++i) many.push_back({{"page " + std::to_string(i), {}}});
  choose(sh, "after", "long.pdf", tiny_pdf(many));
  ASSERT_TRUE(sh.wait_for("/^Reading page \\d+ of 1,000/.test(document.querySelector('[data-compare-reading=\"after\"]')?.innerText ?? '')",
                          std::chrono::seconds(60)))
      << sh.eval("return document.body.innerText");
  EXPECT_EQ(sh.eval("return 6 * 7"), "42");
  ASSERT_TRUE(sh.wait_for(drawn("after", 1) + " && document.querySelector('[data-compare-pageof=\"after\"]').innerText === 'Page 1 of 1,000'"))
      << sh.eval("return document.body.innerText");
  ASSERT_TRUE(sh.wait_for("document.querySelector('[data-compare-side=\"after\"]')?.dataset.compareRead === '1000'",
                          std::chrono::seconds(300)))
      << sh.eval("return document.body.innerText");
  EXPECT_EQ(sh.eval("return window.__violations"), "[]");
  sh.screenshot("documents-compare-bad-input.png");
}

}  // namespace
}  // namespace korvane
