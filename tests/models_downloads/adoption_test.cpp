// Adoption of a model file the operator already has: the comparison with the
// catalog row, the digest before and after the copy, the probe of the usual
// places, and the removal of leftover copies from the staging folder only.
#include <gtest/gtest.h>

#include "models/model_adoption.h"
#include "models_downloads/fixture.h"

namespace korvane::test {
namespace {

// The catalog row, the destination and many of the picked files share this name, so a case that
// uses it for the picked file can't be refused because of its name.
constexpr const char* kChatFile = "gemma-4-E2B_q4_0-it.gguf";

// The key is the family's leading word plus the next hyphen-separated part of the file name,
// lower-cased: GEMMA-3n-e2b.gguf gives gemma-3n. A name without that hyphen or with nothing after
// it has no key, and neither does a family with no hyphen or with nothing before it.
TEST(Adoption, FamilyKeys) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"gemma-4-E2B", "gemma-4-E2B_q4_0-it.gguf", "gemma-4"},
      {"gemma-4-E2B", "gemma-4-E4B-it.gguf", "gemma-4"},
      {"gemma-4-E2B", "GEMMA-3n-e2b.gguf", "gemma-3n"},
      {"gemma-4-E2B", "gemma4.gguf", std::nullopt},
      {"gemma-4-E2B", "gemma-.gguf", std::nullopt},
      {"gemma-4-E2B", "gemma", std::nullopt},
      {"gemma-4-E2B", "other-4.gguf", std::nullopt},
      {"nohyphen", "nohyphen-1.gguf", std::nullopt},
      {"-lead", "-lead.gguf", std::nullopt},
  };
  for (const auto& [family, name, key] : cases) EXPECT_EQ(family_key(family, name), key) << family << " " << name;
  // The extension starts after the last dot, is lower-cased and leaves the dot out. A name without
  // a dot gives an empty string, not an error.
  EXPECT_EQ(lower_extension("a.b.GGUF"), "gguf");
  EXPECT_EQ(lower_extension("noext"), "");
}

// A row with a family is judged by family key and size, a row without one by size and its own file
// name. Emptiness, extension and header come first: failing one of them gives Unrelated even when
// name and size fit.
TEST(Adoption, CandidateClasses) {
  using C = CandidateClass;
  const std::optional<std::string> chat = "gemma-4-E2B";
  const std::optional<std::string> none;
  // Each size is read against a pinned size of 100, so 100 is a fit and 99 a near miss. The header
  // flag is handed in ready-made, which lets the cases run without touching the disk.
  struct Case {
    const char* name;
    std::optional<std::string> family;
    std::string file;
    uint64_t size;
    bool header;
    C::Kind kind;
    std::string reason;
  };
  const std::string emb = "nomic-embed-text-v1.5.Q4_K_M.gguf";
  // The variant outweighs the size: gemma-3-12b.gguf has the pinned 100 bytes and is still
  // Related, because its key is gemma-3 and not gemma-4. A name with no key falls back on size
  // alone, so model.gguf is a Match at 100 and Unrelated at 99. The embedding's own name is
  // compared without regard to case.
  const std::vector<Case> cases = {
      {"empty", chat, kChatFile, 0, true, C::Unrelated, ""},
      {"other extension", chat, "gemma-4-E2B_q4_0-it.bin", 100, true, C::Unrelated, ""},
      {"bad header", chat, kChatFile, 100, false, C::Unrelated, ""},
      {"chat pinned size", chat, kChatFile, 100, true, C::Match, ""},
      {"chat other build of gemma-4", chat, "gemma-4-E4B-it.gguf", 99, true, C::Related, "different-size"},
      {"chat gemma-4 at pinned size", chat, "gemma-4-E4B-it.gguf", 100, true, C::Match, ""},
      {"chat gemma-3", chat, "gemma-3-12b.gguf", 100, true, C::Related, "other-variant"},
      {"chat no family key, pinned size", chat, "model.gguf", 100, true, C::Match, ""},
      {"chat no family key, other size", chat, "model.gguf", 99, true, C::Unrelated, ""},
      {"embedding any name at its size", none, "whatever.gguf", 100, true, C::Match, ""},
      {"embedding own name other size", none, "NOMIC-embed-text-v1.5.Q4_K_M.gguf", 99, true, C::Related,
       "different-size"},
      {"embedding other name other size", none, "x.gguf", 99, true, C::Unrelated, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The family also picks the row's file name, so a case without a family is tested as the
    // embedding row.
    auto got = classify_candidate(c.family ? kChatFile : emb, c.family, 100, c.file, c.size, c.header);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.reason, c.reason);
  }
}

// The four magic bytes must be followed by a version from 1 to 8; 0 and 9 mark the two edges just
// outside.
TEST(Adoption, GgufHeaderCheck) {
  PrivateHome home;
  auto header = [](uint32_t version) {
    std::string s = "GGUF";
    // The version is written low byte first, so header(8) puts 08 00 00 00 after the magic.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(version >> (8 * i)));
    return s + "rest";
  };
  // The short entry stops after five bytes, before the version is complete. The magic entry keeps
  // a valid version 3 and the trailing bytes, so the wrong fourth letter is its sole defect.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"v0", header(0), false}, {"v1", header(1), true}, {"v8", header(8), true},
      {"v9", header(9), false}, {"short", "GGUF\x03", false}, {"magic", "GGUX" + header(3).substr(4), false},
  };
  for (const auto& [name, bytes, ok] : cases) {
    write_file(home.root() / name, bytes);
    EXPECT_EQ(has_gguf_header(home.root() / name, "gguf"), ok) << name;
  }
  // The same truncated file passes as a bin, since the header rule applies to the gguf extension.
  // A file that can't be opened fails the check instead of raising an error.
  EXPECT_TRUE(has_gguf_header(home.root() / "short", "bin"));
  EXPECT_FALSE(has_gguf_header(home.root() / "absent", "gguf"));
}

// GoogleTest builds a new fixture for each test, so a test may change row or fill the folders
// without affecting the next. Members initialise in declaration order: pinned must stay above row,
// whose initialiser reads it.
class AdoptTest : public ::testing::Test {
 protected:
  PrivateHome home;
  RecordingApp app;
  std::string pinned = test_bytes(3 * 1048576 + 17, 11);  // more than one copy chunk
  ModelAsset row = test_row("gemma-4-e2b", kChatFile, pinned, {}, "gemma-4-E2B");
  fs::path dest() const { return home.models() / kChatFile; }
  // Must follow the temporary name adopt_model_file uses. The tests check that this path is
  // absent, and a stale name here would make those checks pass without proving anything.
  fs::path temp() const { return home.models() / "gemma-4-E2B_q4_0-it.adopt-part"; }
  // Repeats in a row collapse into one entry, so the expected list doesn't depend on how many
  // progress messages a phase sends. A phase that came back after another one would still show up
  // twice.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& m : app.messages()) {
      std::string p = m["phase"];
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
};

// The successful path: the result is the destination as a string, the operator's own file stays
// where it was, and the temporary copy is gone by the end.
TEST_F(AdoptTest, TheFileWithThePinnedDigestIsCopiedVerifiedAndRenamed) {
  fs::path chosen = home.home() / "Downloads" / "gemma-4-E2B_q4_0-it.gguf";
  write_file(chosen, pinned);
  auto r = adopt_model_file(row, chosen, dest(), app.channel());
  ASSERT_TRUE(r) << app_error_text(r.error());
  EXPECT_EQ(*r, dest().string());
  EXPECT_EQ(read_file_bytes(dest()), pinned);
  EXPECT_TRUE(fs::exists(chosen));
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "copying", "confirming", "done"}));
  const uint64_t n = pinned.size();
  auto last = app.messages().back();
  // The expected text is parsed and dumped again, so both sides get the same formatting and just
  // the content and key order count.
  EXPECT_EQ(json_dump(last), json_dump(Json::parse(R"({"phase":"done","done_bytes":)" + std::to_string(n) +
                                                   R"(,"total_bytes":)" + std::to_string(n) +
                                                   R"(,"verdict":"exact","reason":"","family":""})")));
}

// done_bytes shows how far each refusal got. Different content at the pinned size is found by
// reading the whole file, so it equals the total; a wrong size, variant or header is refused at 0.
// Family verdicts give an integrity error, an unusable or empty file a download error.
TEST_F(AdoptTest, RefusalsLeaveTheDestinationUntouched) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string error;         // the whole error text
    std::string last_message;  // the last progress message, empty when none is sent
  };
  const std::string n = std::to_string(pinned.size());
  // The expected messages are compared as raw text, so key order and spacing must match json_dump
  // exactly. The file without a GGUF header still reports family gemma-4, because that comes from
  // its name, while its verdict is unrelated.
  const std::vector<Case> cases = {
      {"same family and size, other content", kChatFile, test_bytes(pinned.size(), 12),
       "integrity: that file is a model of the same family but not the verified build this app runs. Nothing was "
       "copied",
       R"({"phase":"refused","done_bytes":)" + n + R"(,"total_bytes":)" + n +
           R"(,"verdict":"family","reason":"different-content","family":"gemma-4"})"},
      {"another gemma-4 build", "gemma-4-E4B-it.gguf", test_bytes(1000, 13),
       "integrity: that file is not the verified build this app runs (different-size). Nothing was copied",
       R"({"phase":"refused","done_bytes":0,"total_bytes":1000,"verdict":"family","reason":"different-size","family":"gemma-4"})"},
      {"a gemma-3 file", "gemma-3-4b.gguf", test_bytes(1000, 14),
       "integrity: that file is not the verified build this app runs (other-variant). Nothing was copied",
       R"({"phase":"refused","done_bytes":0,"total_bytes":1000,"verdict":"family","reason":"other-variant","family":"gemma-3"})"},
      {"not a GGUF file", kChatFile, test_bytes(pinned.size(), 15, false),
       "download: that file is not one this app can use. Nothing was copied",
       R"({"phase":"refused","done_bytes":0,"total_bytes":)" + n +
           R"(,"verdict":"unrelated","reason":"not-usable","family":"gemma-4"})"},
      {"empty file", kChatFile, "", "download: that file is empty. There is nothing in it to use", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder per case keeps one case's messages out of the next; with the fixture's app, the
    // empty-file case would see the earlier refusals.
    RecordingApp rec;
    fs::path chosen = home.root() / "picked" / c.file;
    write_file(chosen, c.bytes);
    auto r = adopt_model_file(row, chosen, dest(), rec.channel());
    ASSERT_FALSE(r);
    EXPECT_EQ(app_error_text(r.error()), c.error);
    auto msgs = rec.messages();
    if (c.last_message.empty()) {
      EXPECT_TRUE(msgs.empty());
    } else {
      // Stops here on an empty list, since calling back() on an empty vector is undefined.
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(json_dump(msgs.back()), c.last_message);
    }
    // Checked in each round, so a file left behind is reported under the case that left it.
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(temp()));
    fs::remove_all(home.root() / "picked");
  }
}

// With source and destination the same path, the digest is still checked but the copying and
// confirming phases drop out.
TEST_F(AdoptTest, AFileAlreadyInPlaceIsCheckedNotCopied) {
  write_file(dest(), pinned);
  ASSERT_TRUE(adopt_model_file(row, dest(), dest(), app.channel()));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "done"}));
  EXPECT_FALSE(fs::exists(temp()));
}

// The chosen file holds the very bytes the row was built from, so its content can't be the cause
// of the refusal. The empty message list shows that the refusal comes before the checking phase is
// announced.
TEST_F(AdoptTest, ARowWithoutAPinnedDigestRefusesBeforeReadingTheFile) {
  row.sha256 = "";
  fs::path chosen = home.root() / kChatFile;
  write_file(chosen, pinned);
  auto r = adopt_model_file(row, chosen, dest(), app.channel());
  ASSERT_FALSE(r);
  EXPECT_EQ(app_error_text(r.error()),
            "download: adoption refused for gemma-4-e2b: no integrity fingerprint is pinned for this file yet. Fail "
            "closed (nothing was copied)");
  EXPECT_TRUE(app.messages().empty());
}

// This row has no family, so 4096 bytes are enough to make anything.gguf a candidate. The digest
// then has to tell the two contents apart, which is why checking is reported before refused.
TEST_F(AdoptTest, AnEmbeddingSizedFileOfOtherContentIsRefusedAfterItsDigest) {
  std::string emb = test_bytes(4096, 21);
  ModelAsset e = test_row("nomic-embed", "nomic-embed-text-v1.5.Q4_K_M.gguf", emb);
  fs::path chosen = home.root() / "anything.gguf";
  write_file(chosen, test_bytes(4096, 22));
  auto r = adopt_model_file(e, chosen, home.models() / e.file, app.channel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Integrity);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "refused"}));
}

// adopt_model_for finds the row by id and works out the destination itself, so the last check also
// pins where the file lands.
TEST_F(AdoptTest, TheCommandChecksTheIdAndThePath) {
  std::vector<ModelAsset> cat = {row};
  fs::path chosen = home.root() / kChatFile;
  write_file(chosen, pinned);
  // The id is matched with case, and the path is good here, so the capital G alone causes the
  // error.
  auto wrong_case = adopt_model_for(cat, chosen.string(), "Gemma-4-e2b", app.channel());
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(app_error_text(wrong_case.error()), "download: unknown asset id: Gemma-4-e2b");

  // Both names end in .gguf and the link leads to a file with the right bytes, so what is refused
  // is the kind of entry. A folder, a link and a missing file share one error text.
  fs::create_directories(home.root() / "folder.gguf");
  fs::create_symlink(chosen, home.root() / "link.gguf");
  for (const char* p : {"folder.gguf", "link.gguf", "absent.gguf"}) {
    auto r = adopt_model_for(cat, (home.root() / p).string(), "gemma-4-e2b", app.channel());
    ASSERT_FALSE(r);
    EXPECT_EQ(app_error_text(r.error()), "download: that file is not on this computer any more") << p;
  }

  // The trailing space is trimmed before the path is looked up.
  auto ok = adopt_model_for(cat, chosen.string() + " ", "gemma-4-e2b", app.channel());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dest().string());
}

// Cleanup looks at the id and the path, so the row's one-byte content plays no part. The helper
// defaults to a known id, leaving the path as the thing under test.
class CleanupTest : public ::testing::Test {
 protected:
  PrivateHome home;
  std::vector<ModelAsset> cat = {test_row("gemma-4-e2b", kChatFile, "x", {}, "gemma-4-E2B")};
  Result<uint64_t> cleanup(const std::string& path, const std::string& id = "gemma-4-e2b") {
    return cleanup_stale_model_for(cat, path, id);
  }
};

// The result is the number of bytes freed, here 5 and then 3. Subfolders of staging count as
// inside, the extension may be in capitals, and white space around the path is trimmed.
TEST_F(CleanupTest, RemovesOnlyGgufCopiesInsideTheStagingFolder) {
  write_file(home.staging() / "old.gguf", "12345");
  write_file(home.staging() / "sub" / "older.GGUF", "123");
  auto a = cleanup((home.staging() / "old.gguf").string());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 5u);
  EXPECT_FALSE(fs::exists(home.staging() / "old.gguf"));
  auto b = cleanup("  " + (home.staging() / "sub" / "older.GGUF").string() + "\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 3u);

  // x.gguf doesn't exist, yet the error names the id, so the id is checked before the file. With a
  // known id, a missing file inside staging gets a read error and not the refusal text.
  auto unknown = cleanup((home.staging() / "x.gguf").string(), "nomic");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(app_error_text(unknown.error()), "download: unknown asset id: nomic");
  auto missing = cleanup((home.staging() / "gone.gguf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(app_error_text(missing.error()), "download: could not read that file: No such file or directory");
}

// One refusal text covers each path here. The files are created first and looked at again at the
// end, so a deletion can't hide behind a correct error.
TEST_F(CleanupTest, RefusesEverythingElse) {
  const std::string refused = "download: that file is not a leftover copy this app may remove. Nothing was deleted";
  fs::path outside = home.root() / "precious.gguf";
  write_file(outside, "keep");
  write_file(home.home() / "Downloads" / "d.gguf", "keep");
  write_file(home.staging() / "copy.gguf.part", "keep");
  write_file(home.models() / kChatFile, "keep");
  write_file(home.root() / "elsewhere" / "z.gguf", "keep");
  fs::create_directories(home.staging());
  // Both links sit inside staging and lead out of it. Comparing the path's text with the staging
  // folder would accept them, so these cases need the links themselves to be noticed.
  fs::create_symlink(outside, home.staging() / "link.gguf");
  fs::create_directory_symlink(home.root() / "elsewhere", home.staging() / "dirlink");

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"downloads folder", (home.home() / "Downloads" / "d.gguf").string()},
      {"a partial file", (home.staging() / "copy.gguf.part").string()},
      {"the asset's own path", (home.models() / kChatFile).string()},
      {"dot-dot out of staging", (home.staging() / ".." / ".." / ".." / ".." / "precious.gguf").string()},
      {"dot-dot staying inside", (home.staging() / "sub" / ".." / "link.gguf").string()},
      {"a link to a file outside", (home.staging() / "link.gguf").string()},
      {"through a linked folder", (home.staging() / "dirlink" / "z.gguf").string()},
      {"a relative path", "models-staging/x.gguf"},
      {"the staging folder itself", home.staging().string()},
  };
  for (const auto& [name, path] : cases) {
    auto r = cleanup(path);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(app_error_text(r.error()), refused) << name;
  }
  // Runs after the whole loop, so it also catches a case that deletes a file belonging to another.
  for (const auto& kept : {outside, home.home() / "Downloads" / "d.gguf", home.staging() / "copy.gguf.part",
                           home.models() / kChatFile, home.root() / "elsewhere" / "z.gguf"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  // is_symlink looks at the link without following it, so this proves the link survived and not
  // merely its target.
  EXPECT_TRUE(fs::is_symlink(home.staging() / "link.gguf"));
}

// The probe joins classification, duplicate removal and ordering. Sizes are chosen to separate the
// rows: 3000 bytes fit the chat row, 2000 the embedding row and 5000 neither.
TEST(AdoptionProbe, ListsCandidatesOnceInOrder) {
  PrivateHome home;
  // Tells the probe where the downloads folder is; the $HOME in the value has to be expanded to
  // reach the files written below.
  write_file(home.root() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  std::string chat = test_bytes(3000, 31), emb = test_bytes(2000, 32);
  std::vector<ModelAsset> cat = {test_row("gemma-4-e2b", kChatFile, chat, {}, "gemma-4-E2B"),
                                 test_row("nomic-embed", "nomic-embed-text-v1.5.Q4_K_M.gguf", emb)};
  write_file(home.models() / kChatFile, chat);                               // chat in place: listed
  write_file(home.models() / "nomic-embed-text-v1.5.Q4_K_M.gguf", emb);      // embedding in place: dropped
  write_file(home.staging() / "gemma-4-E4B.gguf", test_bytes(2000, 33));     // family for chat, unchecked for embedding
  write_file(home.home() / "Downloads" / "gemma-3-1b.gguf", test_bytes(5000, 34));  // other variant
  write_file(home.home() / "Downloads" / "notes.txt", "not a model");
  // Has the chat row's pinned size but no valid header, so it must not be listed.
  write_file(home.home() / "Downloads" / "broken.gguf", test_bytes(3000, 35, false));

  auto r = model_adoption_probe_for(cat);
  ASSERT_TRUE(r);
  std::vector<std::string> lines;
  for (const auto& rec : *r) lines.push_back(json_dump(Json(rec)));
  // unchecked means the size fits but no digest has been confirmed. The 2000-byte staging file
  // fits both rows and appears once, under the embedding, because unchecked beats family. The
  // 5000-byte file comes last despite its size, since verdict is sorted before size.
  const std::vector<std::string> want = {
      R"({"path":")" + (home.models() / kChatFile).string() +
          R"(","bytes":3000,"source":"installed","asset_id":"gemma-4-e2b","verdict":"unchecked","family":"gemma-4","reason":"","in_place":true})",
      R"({"path":")" + (home.staging() / "gemma-4-E4B.gguf").string() +
          R"(","bytes":2000,"source":"staging","asset_id":"nomic-embed","verdict":"unchecked","family":"","reason":"","in_place":false})",
      R"({"path":")" + (home.home() / "Downloads" / "gemma-3-1b.gguf").string() +
          R"(","bytes":5000,"source":"downloads","asset_id":"gemma-4-e2b","verdict":"family","family":"gemma-3","reason":"other-variant","in_place":false})",
  };
  EXPECT_EQ(lines, want);
}

// Covers the two list steps without files. /e is dropped as an embedding already in place, though
// it is the largest; /c is in place too but belongs to the chat row and stays.
TEST(AdoptionProbe, FilterAndOrder) {
  auto rec = [](std::string path, uint64_t bytes, std::string id, std::string verdict, bool in_place) {
    return AdoptionRecord{std::move(path), bytes, "installed", std::move(id), std::move(verdict), "", "", in_place};
  };
  auto out = finish_probe_list({rec("/b", 10, "gemma-4-e2b", "family", false),
                                rec("/e", 99, "nomic-embed", "unchecked", true),
                                rec("/a", 10, "gemma-4-e2b", "family", false),
                                rec("/c", 5, "gemma-4-e2b", "unchecked", true),
                                rec("/d", 7, "nomic-embed", "unchecked", false)});
  std::vector<std::string> paths;
  for (const auto& r : out) paths.push_back(r.path);
  // Unchecked comes before family, then larger before smaller, so /d with 7 bytes precedes /c with
  // 5. /a and /b tie at 10 bytes and fall back on path order, the reverse of how they were passed
  // in.
  EXPECT_EQ(paths, (std::vector<std::string>{"/d", "/c", "/a", "/b"}));

  // The same file twice: the better verdict wins at the first one's place.
  auto d = dedupe_candidates({rec("/x", 1, "gemma-4-e2b", "family", false), rec("/y", 1, "a", "family", false),
                              rec("/X", 1, "nomic-embed", "unchecked", false)});
  // /x and /X count as the same path despite the case. The later record replaces the earlier one
  // whole, path included, but keeps its slot ahead of /y. The count is asserted first because the
  // indexing below relies on it.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].path, "/X");
  EXPECT_EQ(d[1].path, "/y");
}

}  // namespace
}  // namespace korvane::test
