/*
 * Checks how exported text gets its file name and where it lands on disk. Name cleaning is tested
 * as a table of inputs and outcomes, without touching the disk. Saving runs against the temporary
 * home of DocumentsHome, and the returned path, the file's bytes or the folder's contents are then
 * inspected. Error texts are compared in full, so rewording a message breaks these tests. Tables
 * that change the home rebuild the fixture before each row, and the last test lowers the process's
 * file size limit to make a write fail part-way.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "desktop/export_files.h"
#include "documents/documents_fixture.h"
#include "kernel/app_error.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::DocumentsHome;

struct NameCase {
  const char* label;
  std::string requested;
  const char* ext;
  std::string want;  // safe name, or the refusal text
};

TEST(ExportSanitize, NamesAsSaved) {
  const std::string empty = "export: export refused: file name is empty after sanitization";
  const std::string reserved = "export: export refused: file name collides with a reserved device name";
  // The rows also fix the order of the steps. For "Q3/Q4?.md" the part up to the last slash goes
  // first, then the question mark becomes a hyphen, giving "Q4-.md". For "report. . .md" the
  // suffix comes off, the dots and blanks left at the end are dropped, and the suffix returns.
  // Device names are matched on the part before the first dot, whatever the letter case, so
  // "con.backup.md" is refused while "console.md" passes.
  const NameCase cases[] = {
      {"last slash wins, question mark to hyphen", "Q3/Q4?.md", "md", "Q4-.md"},
      {"backslash counts as a separator", "a\\b\\notes", "md", "notes.md"},
      {"suffix added", "notes", "md", "notes.md"},
      {"suffix case mended", "notes.MD", "md", "notes.md"},
      {"other extension kept", "notes.txt", "md", "notes.txt.md"},
      {"dots and blanks before the suffix", "report. . .md", "md", "report.md"},
      {"leading tab becomes a hyphen", "\tnotes", "md", "-notes.md"},
      {"every forbidden character", "a\"b*c:d<e>f?g|h", "md", "a-b-c-d-e-f-g-h.md"},
      {"letters outside ASCII stay", "Rechnung für Müller", "pdf", "Rechnung für Müller.pdf"},
      {"invoice name after the last slash", "INV/2024/7", "pdf", "7.pdf"},
      {"blank name", "   ", "md", empty},
      {"only the suffix", ".md", "md", empty},
      {"ends in a slash", "folder/", "md", empty},
      {"empty", "", "md", empty},
      {"con.md", "con.md", "md", reserved},
      {"Con", "Con", "md", reserved},
      {"aux and a blank", "aux ", "md", reserved},
      {"device name before the first dot", "con.backup.md", "md", reserved},
      {"nul.txt.md", "nul.txt.md", "md", reserved},
      {"superscript port", "com\xC2\xB2.md", "md", reserved},
      {"console is no device", "console.md", "md", "console.md"},
      {"COM0 is no device", "com0.md", "md", "com0.md"},
      {"LPT10 is no device", "lpt10.md", "md", "lpt10.md"},
  };
  for (const auto& c : cases) {
    auto r = export_sanitize_file_name(c.requested, c.ext);
    // Success and refusal are folded into one string, so a single column of the table can state
    // either.
    std::string got = r ? *r : app_error_text(r.error());
    EXPECT_EQ(got, c.want) << c.label;
  }
}

class ExportSave : public DocumentsHome {};

TEST_F(ExportSave, NumbersFreeNamesAndNeverOverwrites) {
  write(downloads_ / "notes.md", "keep me");
  auto second = export_save_markdown("notes", "two");
  ASSERT_TRUE(second) << app_error_text(second.error());
  EXPECT_EQ(*second, (downloads_ / "notes (2).md").string());
  auto third = export_save_markdown("notes", "three");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (downloads_ / "notes (3).md").string());
  // Opens a gap below the highest number: with "(3)" still present the next save must take "(2)",
  // which shows that the lowest free number is used and not the last one plus one.
  fs::remove(downloads_ / "notes (2).md");
  auto reused = export_save_markdown("notes.md", "again");
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, (downloads_ / "notes (2).md").string());
  EXPECT_EQ(read(downloads_ / "notes.md"), "keep me");
  EXPECT_EQ(read(downloads_ / "notes (3).md"), "three");
}

TEST_F(ExportSave, ContentIsWrittenExactly) {
  // Mixed line endings and a byte order mark in the middle would expose any newline translation or
  // mark stripping. The last hex escape ends at the "n" of "not", since that is no hex digit.
  const std::string content = "# Title\r\nline two\n\xEF\xBB\xBFnot a BOM at the start\n";
  auto r = export_save_markdown("memory", content);
  ASSERT_TRUE(r);
  EXPECT_EQ(read(*r), content);
  auto empty = export_save_markdown("empty", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fs::is_regular_file(*empty));
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(ExportSave, AllNumberedNamesTakenIsRefused) {
  write(downloads_ / "notes.md", "");
  // Together with the plain name this occupies 999 names, the last being "notes (999).md".
  for (int n = 2; n <= 999; ++n) write(downloads_ / ("notes (" + std::to_string(n) + ").md"), "");
  // Counted before the refused save, so that a stray file left by it would show as a difference.
  auto before = std::distance(fs::directory_iterator(downloads_), fs::directory_iterator());
  auto r = export_save_markdown("notes", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "export: export refused: too many name collisions");
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads_), fs::directory_iterator()), before);
}

TEST_F(ExportSave, PlantedLinkIsATakenNameNotAWayOut) {
  fs::path outside = root_ / "outside.md";
  write(outside, "secret");
  fs::create_symlink(outside, downloads_ / "notes.md");
  // A dangling link is the harder case: an existence check that follows links reports the name as
  // free, and opening it for writing would create the target outside Downloads. Both links must
  // count as taken, which leaves "(3)".
  fs::create_symlink(root_ / "missing-target.md", downloads_ / "notes (2).md");
  auto r = export_save_markdown("notes", "new");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (downloads_ / "notes (3).md").string());
  EXPECT_EQ(read(outside), "secret");
  EXPECT_FALSE(fs::exists(root_ / "missing-target.md"));
}

// Where a save lands when the configuration names no usable folder: the
// folder desktops use, made on the first save.
TEST_F(ExportSave, FallsBackToTheHomeDownloadsFolder) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    bool configured;  // lands in the configured folder, else in ~/Downloads
  };
  const Case cases[] = {
      {"no user-dirs file", [&] { fs::remove(root_ / "config" / "user-dirs.dirs"); }, false},
      {"no Downloads line", [&] { write(root_ / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"); },
       false},
      {"Downloads set to the home itself",
       [&] { write(root_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"); }, false},
      {"configured folder missing on disk", [&] { fs::remove_all(downloads_); }, true},
  };
  for (const auto& c : cases) {
    // Each row needs an untouched home, so the fixture is torn down and built anew. That changes
    // root_ and downloads_, but the lambdas reach them through the test object and so see the new
    // paths when called.
    TearDown();
    SetUp();
    c.arrange();
    // Worked out after SetUp, because the root folder differs from row to row.
    const fs::path dir = c.configured ? downloads_ : root_ / "home" / "Downloads";
    auto r = export_save_markdown("notes", "x");
    ASSERT_TRUE(r) << c.label << ": " << app_error_text(r.error());
    EXPECT_EQ(*r, (dir / "notes.md").string()) << c.label;
    EXPECT_EQ(read(dir / "notes.md"), "x") << c.label;
  }
}

TEST_F(ExportSave, FolderAndNameFailures) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string name;
    std::function<std::string()> want;  // after the arrangement: the home folder differs per case
  };
  const Case cases[] = {
      {"no home", [] { setenv("HOME", "relative/home", 1); }, "notes",
       [] { return "export: no platform downloads directory: the home folder is unknown (HOME is not an absolute path)"; }},
      {"Downloads is a file",
       [&] {
         // Without the configured folder the save falls back to Downloads in the home, where the
         // next line puts a plain file in the way.
         fs::remove(root_ / "config" / "user-dirs.dirs");
         write(root_ / "home" / "Downloads", "");
       },
       "notes",
       [&] { return "export: no platform downloads directory: " + (root_ / "home" / "Downloads").string() + " is not a folder"; }},
      {"home missing: no folders are made in it", [&] { setenv("HOME", (root_ / "gone").c_str(), 1); }, "notes",
       [&] {
         // The configuration still names "$HOME/Saved Files", so with HOME moved to the absent
         // "gone" folder the path becomes "gone/Saved Files". The failure shows that a missing
         // home is not created along the way.
         return "export: no platform downloads directory: " + (root_ / "gone" / "Saved Files").string() +
                " could not be made: No such file or directory";
       }},
      {"reserved name", [] {}, "prn.md",
       [] { return "export: export refused: file name collides with a reserved device name"; }},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    c.arrange();
    auto r = export_save_markdown(c.name, "x");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(app_error_text(r.error()), c.want()) << c.label;
  }
}

// The sanitizer mends "notes.MD" to "notes.md", but this lower-level call takes the name as given
// and compares the suffix with its letter case.
TEST(ExportCreate, NameWithoutTheSuffixIsRefused) {
  auto r = export_create_new_file("/tmp", "notes.MD", "md");
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "export: export refused: the file name does not end in .md");
}

}  // namespace
}  // namespace korvane


namespace korvane {
namespace {

// Files may grow to a few bytes only, so writes fail part-way as on a full disk.
struct SmallFileLimit {
  rlimit saved{};
  explicit SmallFileLimit(rlim_t bytes) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with "File too large", which the test expects to see.
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit keeps its value, because an unprivileged
    // process could not raise it again in the destructor.
    rlimit small{bytes, saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~SmallFileLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

class FailedWrites : public test::DocumentsHome {};

TEST_F(FailedWrites, ExportRemovesTheHalfWrittenFile) {
  // Set up inside the test body, after SetUp has written its configuration file, which is itself
  // longer than 4 bytes. The 100-byte save then can't be completed.
  SmallFileLimit limit(4);
  auto r = export_save_markdown("notes", std::string(100, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()), "export: export write failed: File too large");
  EXPECT_TRUE(fs::is_empty(downloads_));
}

}  // namespace
}  // namespace korvane
