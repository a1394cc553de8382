// The workspace fence against a real folder tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/workspace_fence.h"
#include "agent_fixture.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

TEST_F(AgentTest, FenceTable) {
  const fs::path ws = root / "mods";
  const fs::path sibling = root / "mods-other";
  write_file(ws / "a.json", "{}", false);
  write_file(ws / "sub" / "b.json", "{}", false);
  write_file(ws / "linked.json", "{}", false);
  ASSERT_EQ(link((ws / "linked.json").c_str(), (root / "second-name").c_str()), 0);
  write_file(sibling / "x.json", "{}", false);
  write_file(root / "outside" / "secret.txt", "s", false);
  fs::create_directory_symlink(root / "outside", ws / "door");
  fs::create_symlink(root / "outside" / "not-yet.json", ws / "dangling.json");
  fs::create_directories(ws / ".claude");
  fs::create_directory_symlink(ws / ".claude", ws / "settings-door");
  const std::string W = ws.string();

  struct Case {
    const char* name;
    std::string target;
    bool path_key;
    bool accepted;
    bool mod;
  };
  std::vector<Case> cases = {
      {"new file in a new subfolder", "new/deeper/c.json", true, true, false},
      {"existing mod file", "a.json", true, true, true},
      {"capital extension directly in the folder", "NEW.JSON", true, true, true},
      {"further extension after json", "a.json.bak", true, true, false},
      {"json one folder lower", "sub/b.json", true, true, false},
      {"dot-only name is no extension", ".json", true, true, false},
      {"the folder itself", "", true, true, false},
      {"absolute path inside", W + "/sub/new.json", true, true, false},
      {"inner current-folder steps are harmless", "sub/./b.json", true, true, false},
      {"parent step anywhere", "sub/../a.json", true, false, false},
      {"current-folder step after the join is harmless", "./a.json", true, true, true},
      {"sibling whose name begins with the folder's", (root / "mods-other" / "x.json").string(), true, false, false},
      {"absolute path outside", (root / "outside" / "secret.txt").string(), false, false, false},
      {"through a folder link that points outside", "door/secret.txt", true, false, false},
      {"dangling link would be followed on write", "dangling.json", true, false, false},
      {"second hard link", "linked.json", true, false, false},
      {"device name", "CON", true, false, false},
      {"device name with extension", "nul.json", true, false, false},
      {"device name mixed case", "com1", true, false, false},
      {"device name with blank and extension", "aux .txt", true, false, false},
      {"superscript device name", "LPT\xC2\xB9.json", true, false, false},
      {"name ending in a dot", "a.", true, false, false},
      {"name ending in a blank", "a ", true, false, false},
      {"name with a colon", "a:b.json", true, false, false},
      {"invalid UTF-8 name", "a\xff.json", false, false, false},
      {"backslash in a name", "sub\\x.json", false, false, false},
      {"device name as a pattern passes the name rules", "CON", false, true, false},
      {"colon as a pattern", "a:b", false, true, false},
      {"glob of json files directly in the folder", "*.json", false, true, true},
      {"glob one folder lower", "sub/*.json", false, true, false},
      {"the tool's settings", ".claude/settings.json", true, false, false},
      {"the tool's local settings deeper down", "sub/.claude/settings.local.json", true, false, false},
      {"the tool's folder itself", ".claude", true, false, false},
      {"the tool's folder in another case", ".Claude/settings.json", true, false, false},
      {"the tool's instructions", "CLAUDE.md", true, false, false},
      {"the tool's local instructions", "sub/claude.local.md", true, false, false},
      {"the tool's server list", ".mcp.json", true, false, false},
      {"the tool's settings through a link", "settings-door/settings.json", true, false, false},
      {"the tool's settings as an absolute path", W + "/.claude/settings.json", true, false, false},
      {"a name that only resembles them", "claude.json", true, true, true},
      {"the tool's folder as a search", ".claude/*.json", false, true, false},
      // A ".git" written by a task could point the tool at any repository on the computer.
      {"a .git file", ".git", true, false, false},
      {"a .git folder's config", ".git/config", true, false, false},
      {"a .git deeper down, in capitals", "sub/.GIT/HEAD", true, false, false},
      {"a name that only resembles .git", ".gitignore", true, true, false},
      // Names that show the operator something other than what is written.
      {"a line feed in a name", "a\nb.json", true, false, false},
      {"a carriage return in a name", "report\r.json", true, false, false},
      {"a tab in a name", "a\tb.json", true, false, false},
      {"right-to-left override", "invoice\xE2\x80\xAEnosj.exe", true, false, false},
      {"right-to-left isolate in a folder name", "a\xE2\x81\xA7" "b/c.json", true, false, false},
      {"right-to-left mark", "a\xE2\x80\x8F.json", true, false, false},
      {"a C1 control", "a\xC2\x85.json", true, false, false},
      {"a line separator", "a\xE2\x80\xA8" "b.json", true, false, false},
      {"a paragraph separator", "a\xE2\x80\xA9" "b.json", true, false, false},
      {"a zero-width space", "a\xE2\x80\x8B" "b.json", true, false, false},
      {"a zero-width joiner in a folder name", "a\xE2\x80\x8D" "b/c.json", true, false, false},
      {"a byte-order mark", "\xEF\xBB\xBF" "a.json", true, false, false},
      {"a soft hyphen", "in\xC2\xAD" "voice.json", true, false, false},
      {"a word joiner", "a\xE2\x81\xA0" "b.json", true, false, false},
      {"a zero-width space in a search", "*\xE2\x80\x8B.json", false, false, false},
      {"a line feed in a search", "*\n.json", false, false, false},
      {"right-to-left override in a search", "*\xE2\x80\xAE.json", false, false, false},
      {"letters of other scripts pass", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.json", true, true, true},
      {"accented letters and a no-break space pass", "caf\xC3\xA9\xC2\xA0menu.json", true, true, true},
  };
  for (const auto& c : cases) {
    auto v = card_bridge_path_inside(W, c.target, c.path_key);
    EXPECT_EQ(v.has_value(), c.accepted) << c.name;
    if (!v) continue;
    EXPECT_EQ(v->loads_as_mod, c.mod) << c.name;
    EXPECT_EQ(v->joined, c.target.starts_with("/") ? c.target : W + "/" + c.target) << c.name;
  }

  // A folder given relatively starts with a current-folder step.
  EXPECT_FALSE(card_bridge_path_inside("./mods", "a.json", true));
  // Once the second link is gone the file is accepted.
  fs::remove(root / "second-name");
  EXPECT_TRUE(card_bridge_path_inside(W, "linked.json", true));
  // Without its folder, nothing is inside.
  fs::remove_all(ws);
  EXPECT_FALSE(card_bridge_path_inside(W, "a.json", true));
  EXPECT_FALSE(card_bridge_path_inside(W, "", true));
}

// The name rules judge only what lies below the workspace: the operator may
// keep it anywhere, even under a folder whose name they would refuse.
TEST_F(AgentTest, FenceNameRulesSpareTheWorkspacesOwnPath) {
  struct Case {
    const char* name;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"under a device name", root / "con" / "mods"},
      {"under a name with a colon", root / "a:b" / "mods"},
      {"under a name ending in a dot", root / "data." / "mods"},
      {"under the tool's own folder", root / ".claude" / "mods"},
      {"under a name that is not UTF-8", root / "caf\xe9" / "mods"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.folder);
    const std::string W = c.folder.string();
    auto relative = card_bridge_path_inside(W, "a.json", true);
    ASSERT_TRUE(relative) << c.name;
    EXPECT_TRUE(relative->loads_as_mod) << c.name;
    EXPECT_TRUE(card_bridge_path_inside(W, W + "/sub/b.json", true)) << c.name;
    // What the task names is still judged.
    EXPECT_FALSE(card_bridge_path_inside(W, "nul.json", true)) << c.name;
    EXPECT_FALSE(card_bridge_path_inside(W, W + "/.claude/settings.json", true)) << c.name;
  }
}

}  // namespace
}  // namespace korvane::test
