#include "desktop/invoice_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/utf8.h"
#include "desktop/export_files.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

constexpr size_t kRemembered = 512;

AppError pdf_error(std::string m) { return AppError::of(ErrorKind::Export, "invoice pdf: " + std::move(m)); }

struct Hooks {
  std::mutex mu;
  PagePrinter printer;
  std::chrono::milliseconds wait{60'000};
  FileShower shower;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

struct Saved {
  std::mutex mu;
  std::deque<std::string> paths;
  std::multiset<std::string> in_flight;  // files reserved by saves still running
};
Saved& saved() {
  static Saved s;
  return s;
}

std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) out.emplace_back("/");
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") out.push_back(cur);
    cur.clear();
  };
  for (char c : p) {
    if (c == '/' || c == '\\') flush();
    else cur.push_back(c);
  }
  flush();
  return out;
}

// The outcome slot: the print's completion path holds the sending end; the
// saving task waits on the receiving end. The first delivery counts; when
// every holder is gone without one, the waiting side sees the channel closed.
//
// A print that finishes after the save gave up would leave its file behind
// in Downloads; that late completion removes it, unless a newer save has
// reserved the same name meanwhile.
struct OutcomeSlot {
  std::mutex mu;
  std::optional<std::promise<PagePrintOutcome>> tx;
  bool abandoned = false;
  std::string path;
  void deliver(PagePrintOutcome o) {
    std::unique_lock lk(mu);
    if (abandoned) {
      abandoned = false;
      lk.unlock();
      std::lock_guard slk(saved().mu);
      if (!saved().in_flight.contains(path)) ::unlink(path.c_str());
      return;
    }
    if (!tx) return;
    tx->set_value(std::move(o));
    tx.reset();
  }
  // False when an outcome was delivered meanwhile.
  bool abandon() {
    std::lock_guard lk(mu);
    if (!tx) return false;
    tx.reset();
    abandoned = true;
    return true;
  }
};

// Marks a reserved file as belonging to a running save for the save's life.
struct InFlight {
  std::string path;
  explicit InFlight(std::string p) : path(std::move(p)) {
    std::lock_guard lk(saved().mu);
    saved().in_flight.insert(path);
  }
  ~InFlight() {
    std::lock_guard lk(saved().mu);
    saved().in_flight.erase(saved().in_flight.find(path));
  }
};

// Reads the first five bytes; the failure text, or empty when it is a PDF.
std::optional<AppError> check_pdf(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pdf_error("the printed file did not open: " + std::string(std::strerror(errno)));
  char head[5];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t r = ::read(fd, head + got, sizeof head - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got < sizeof head) return pdf_error("the printed file is empty");
  if (std::memcmp(head, "%PDF-", 5) != 0) return pdf_error("the printed file is not a PDF");
  return std::nullopt;
}

}  // namespace

void invoice_pdf_set_printer_for_tests(PagePrinter printer, std::chrono::milliseconds wait) {
  std::lock_guard lk(hooks().mu);
  hooks().printer = std::move(printer);
  hooks().wait = wait;
}

void invoice_pdf_set_shower_for_tests(FileShower shower) {
  std::lock_guard lk(hooks().mu);
  hooks().shower = std::move(shower);
}

bool same_path_components(const std::string& a, const std::string& b) { return components(a) == components(b); }

void invoice_pdf_remember(const std::string& path) {
  std::lock_guard lk(saved().mu);
  if (saved().paths.size() >= kRemembered) saved().paths.pop_front();
  saved().paths.push_back(path);
}

Result<std::string> invoice_save_pdf(const std::string& file_name) {
  auto dir = export_downloads_dir();
  if (!dir) return fail(dir.error());
  auto name = export_sanitize_file_name(file_name, "pdf");
  if (!name) return fail(name.error());
  auto file = export_create_new_file(*dir, *name, "pdf");
  if (!file) return fail(file.error());
  ::close(file->fd);  // the empty file holds the name while the page prints into it
  const fs::path path = file->path;
  InFlight running(path.string());
  auto failed = [&](AppError e) {
    ::unlink(path.c_str());
    return fail(std::move(e));
  };

  PagePrinter printer;
  std::chrono::milliseconds wait;
  {
    std::lock_guard lk(hooks().mu);
    printer = hooks().printer;
    wait = hooks().wait;
  }
  if (!printer) printer = print_app_page_to_pdf;
  auto slot = std::make_shared<OutcomeSlot>();
  slot->tx.emplace();
  slot->path = path.string();
  std::future<PagePrintOutcome> rx = slot->tx->get_future();
  // The slot travels only with the print; this task keeps the receiving end
  // and a weak handle, so a print dropped unrun still closes the channel.
  std::weak_ptr<OutcomeSlot> handle = slot;
  printer(path.string(), PdfPageSetup{}, [slot](PagePrintOutcome o) { slot->deliver(std::move(o)); });
  slot.reset();

  if (rx.wait_for(wait) != std::future_status::ready) {
    auto s = handle.lock();
    if (!s || s->abandon()) return failed(pdf_error("the print did not finish in time"));
  }
  PagePrintOutcome outcome;
  try {
    outcome = rx.get();
  } catch (const std::future_error&) {
    return failed(pdf_error("the print ended without an answer"));
  }
  switch (outcome.kind) {
    case PagePrintOutcome::Done:
      break;
    case PagePrintOutcome::Unreachable:
      return failed(pdf_error("the page could not be reached: " + outcome.text));
    case PagePrintOutcome::NotStarted:
      return failed(pdf_error("the print did not start: " + outcome.text));
    case PagePrintOutcome::Failed:
      return failed(pdf_error("the print failed: " + outcome.text));
  }
  if (auto bad = check_pdf(path)) return failed(std::move(*bad));
  invoice_pdf_remember(path.string());
  return utf8_repair(path.string());
}

Status invoice_show_pdf(const std::string& path) {
  std::optional<std::string> found;
  {
    std::lock_guard lk(saved().mu);
    for (const auto& p : saved().paths)
      if (same_path_components(p, path)) found = p;
  }
  if (!found) return fail(pdf_error("that file was not saved by this app"));
  std::error_code ec;
  if (!fs::is_regular_file(*found, ec)) return fail(pdf_error("the file is no longer in Downloads"));
  FileShower shower;
  {
    std::lock_guard lk(hooks().mu);
    shower = hooks().shower;
  }
  auto r = shower ? shower(*found) : show_file_in_folder(*found);
  if (!r) return fail(pdf_error("the folder did not open: " + r.error()));
  return {};
}

}  // namespace korvane
