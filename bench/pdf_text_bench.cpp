// Text extraction of a text PDF by the document viewer in the real window
// (Compare Docs, reading in the viewer's worker) against poppler's pdftotext
// on the same file, in one run. The page times, from the moment the file is
// handed to the page: its first page drawn, and its whole text read. The
// first round also loads the viewer; the medians are over the later rounds.
//
//   bench_pdf_text [pages=100] [rounds=5]   (needs a display and /usr/bin/pdftotext)
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/base64url.h"
#include "support/tiny_pdf.h"
#include "window_bench.h"

extern char** environ;

using namespace korvane;
using namespace korvane::bench;
namespace fs = std::filesystem;

namespace {

// Wall-clock milliseconds of one pdftotext run, or a negative number when it failed.
double pdftotext_ms(const std::string& pdf, const std::string& out) {
  const char* argv[] = {"/usr/bin/pdftotext", pdf.c_str(), out.c_str(), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double took = ms_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// The page's answer to one round: [first page ms, whole text ms, lines read].
constexpr const char* kRound = R"JS(
const clear = document.querySelector('[data-compare-clear="before"]');
if (clear) clear.click();
const changed = (cond) => new Promise((resolve) => {
  if (cond()) return resolve();
  const o = new MutationObserver(() => { if (cond()) { o.disconnect(); resolve(); } });
  o.observe(document.body, { subtree: true, childList: true, attributes: true });
});
await changed(() => !document.querySelector('[data-compare-side="before"]'));
const dt = new DataTransfer();
dt.items.add(new File([window.__benchPdf], 'bench.pdf', { type: 'application/pdf' }));
const input = document.querySelector('[data-compare-file="before"]');
const t0 = performance.now();
input.files = dt.files;
input.dispatchEvent(new Event('change', { bubbles: true }));
let first = 0;
let all = 0;
await changed(() => {
  if (!first && document.querySelector('[data-compare-page="before"][data-drawn-page="1"]')) first = performance.now() - t0;
  if (!all && document.querySelector('[data-compare-side="before"][data-compare-read]')) all = performance.now() - t0;
  return first && all;
});
return [first, all, Number(document.querySelector('[data-compare-side="before"]').dataset.compareRead)];
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int pages = arg_or(argc, argv, 1, 100);
  const int rounds = std::max(2, arg_or(argc, argv, 2, 5));
  const std::string tmpl = temp_root();
  if (tmpl.empty()) return 1;
  setenv("XDG_DATA_HOME", tmpl.c_str(), 1);

  // Pages of running text, thirty-five lines each, in a font the file does not embed.
  std::vector<std::vector<test::Line>> doc;
  for (int p = 1; p <= pages; ++p) {
    std::vector<test::Line> lines;
    for (int l = 1; l <= 35; ++l)
      lines.push_back({"Page " + std::to_string(p) + ", line " + std::to_string(l) +
                           ": the supplier delivers the goods within ten working days of the order.",
                       {}});
    doc.push_back(std::move(lines));
  }
  const std::string pdf = test::tiny_pdf(doc);
  const std::string pdf_path = tmpl + "/bench.pdf";
  std::ofstream(pdf_path, std::ios::binary) << pdf;

  Window w;
  if (!w.open(tmpl + "/webview")) return 1;
  if (!w.page_ready()) {
    std::fprintf(stderr, "the page did not load (is the interface built into this binary?)\n");
    return 1;
  }
  auto eval = [&](const std::string& script) {
    std::promise<std::string> answered;
    w.shell->post_main([&] { w.shell->evaluate(script, [&](std::string r) { answered.set_value(r); }); });
    return answered.get_future().get();
  };
  const std::string b64 = base64url_nopad(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
  int status = 0;
  w.run_while([&] {
    eval("const b = atob(" + json_dump(Json(b64)) + ".replace(/-/g, '+').replace(/_/g, '/'));"
         "window.__benchPdf = Uint8Array.from(b, c => c.charCodeAt(0));"
         "document.querySelector('.rail-item[data-view=\"compare\"]').click(); return true");
    std::string shown = eval(
        "for (let i = 0; i < 600 && !document.querySelector('[data-compare-file=\"before\"]'); i++)"
        "  await new Promise(r => setTimeout(r, 50));"
        "return !!document.querySelector('[data-compare-file=\"before\"]')");
    if (shown != "true") {
      std::fprintf(stderr, "Compare Docs did not show\n");
      status = 1;
      return;
    }
    std::printf("%d pages, %zu bytes; %d rounds (the first loads the viewer)\n", pages, pdf.size(), rounds);
    std::printf("%-6s %16s %16s %12s %16s\n", "round", "first page ms", "viewer text ms", "lines", "pdftotext ms");
    std::vector<double> firsts, viewer, poppler;
    for (int r = 0; r < rounds; ++r) {
      auto got = json_parse(eval(kRound));
      double pt = pdftotext_ms(pdf_path, tmpl + "/bench.txt");
      if (!got || !got->is_array() || got->size() != 3 || pt < 0) {
        std::fprintf(stderr, "round %d failed: %s\n", r, got ? got->dump().c_str() : "no answer");
        status = 1;
        return;
      }
      double first = (*got)[0].get<double>(), all = (*got)[1].get<double>();
      std::printf("%-6d %16.1f %16.1f %12d %16.1f\n", r + 1, first, all, (*got)[2].get<int>(), pt);
      if (r == 0) continue;
      firsts.push_back(first);
      viewer.push_back(all);
      poppler.push_back(pt);
    }
    const double ratio = median(viewer) / median(poppler);
    std::printf("median: first page %.1f ms, viewer text %.1f ms, pdftotext %.1f ms\n", median(firsts), median(viewer),
                median(poppler));
    std::printf("ratio viewer / pdftotext: %.2f (goal at most 3); first page within 1 s: %s\n", ratio,
                median(firsts) <= 1000 ? "yes" : "no");
  });
  std::fflush(stdout);
  fs::remove_all(tmpl);
  std::_Exit(status);
}
