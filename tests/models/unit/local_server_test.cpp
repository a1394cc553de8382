// The chat server's pure parts: model and variant search, projector pick,
// RAM need, cache size, the device listing, the exact launch, the health
// verdict; and the server commands without a model.
#include "models/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "models/embedding_kitchen.h"
#include "models/loopback_util.h"
#include "models/unit/gguf_writer.h"
#include "support/invoke.h"

using namespace korvane;
using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

// A folder of its own for each test or row, removed with everything in it at the end of the scope.
// Most rows need an empty folder to start with, since the searches under test look at every file
// they find there.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X's in place, so it needs a string that can be
    // changed, not a temporary path.
    std::string t = (fs::temp_directory_path() / "korvane-models-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error code remove_all reports a failure here and does not throw; an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void put(const fs::path& p, const GgufBytes& g) {
  fs::create_directories(p.parent_path());
  g.write(p);
}

// A GGUF file whose size on disk is `mib` MiB (sparse).
void put_sized(const fs::path& p, const GgufBytes& g, uint64_t mib) {
  put(p, g);
  // Growing the file leaves the header at its start untouched, so it is still recognised as a
  // model or projector, and files of several GiB take up hardly any disk space. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(mib * 1048576)), 0);
}

std::string name_of(const std::optional<fs::path>& p) { return p ? p->filename().string() : "(none)"; }

}  // namespace

TEST(ModelSearch, VariantSearchOrder) {
  struct File {
    std::string name;
    // Model is the default, so a row that gives only a name gets a valid model file. The other
    // kinds each spoil one thing about a file whose name would match.
    enum { Model, Projector, NotGguf, Empty, Folder, Link } kind = Model;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    // Names are matched without regard to case but ordered by their bytes. So "gemma-4-E2B-b"
    // comes before "gemma-4-e2b-a", as E (0x45) is smaller than e (0x65), and "a.gguf" comes
    // before "a1.gguf", as the dot (0x2E) is smaller than 1 (0x31).
    std::string want;
  } cases[] = {
      {"one variant", {{"gemma-4-E2B-Q8_0.gguf"}}, "gemma-4-E2B-Q8_0.gguf"},
      {"case ignored in prefix and extension", {{"GEMMA-4-e2b-x.GGUF"}}, "GEMMA-4-e2b-x.GGUF"},
      {"smallest name wins", {{"gemma-4-E2B-b.gguf"}, {"gemma-4-E2B-a.gguf"}}, "gemma-4-E2B-a.gguf"},
      {"byte order, not case-folded", {{"gemma-4-E2B-b.gguf"}, {"gemma-4-e2b-a.gguf"}}, "gemma-4-E2B-b.gguf"},
      {"a name that prefixes another sorts first", {{"gemma-4-E2B-a1.gguf"}, {"gemma-4-E2B-a.gguf"}},
       "gemma-4-E2B-a.gguf"},
      {"empty file ignored", {{"gemma-4-E2B-a.gguf", File::Empty}, {"gemma-4-E2B-b.gguf"}}, "gemma-4-E2B-b.gguf"},
      {"folder ignored", {{"gemma-4-E2B-a.gguf", File::Folder}, {"gemma-4-E2B-b.gguf"}}, "gemma-4-E2B-b.gguf"},
      {"link ignored", {{"gemma-4-E2B-a.gguf", File::Link}, {"gemma-4-E2B-b.gguf"}}, "gemma-4-E2B-b.gguf"},
      {"projector skipped", {{"gemma-4-E2B-a.gguf", File::Projector}, {"gemma-4-E2B-b.gguf"}},
       "gemma-4-E2B-b.gguf"},
      {"not a GGUF skipped", {{"gemma-4-E2B-a.gguf", File::NotGguf}, {"gemma-4-E2B-b.gguf"}}, "gemma-4-E2B-b.gguf"},
      {"other family", {{"gemma-3-x.gguf"}, {"llama.gguf"}}, "(none)"},
      {"other extension", {{"gemma-4-E2B-a.bin"}, {"gemma-4-E2B-a.gguf.part"}}, "(none)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& f : c.files) {
      fs::path p = d.path() / f.name;
      switch (f.kind) {
        case File::Model: put(p, gguf_model("gemma4")); break;
        case File::Projector: put(p, gguf_projector("gemma4")); break;
        case File::NotGguf: std::ofstream(p) << "not a model"; break;
        case File::Empty: std::ofstream(p).flush(); break;
        case File::Folder: fs::create_directories(p); break;
        case File::Link:
          // The target is a valid model in the same folder, but its .bin ending keeps it from
          // being found itself. If the link were followed, the row would return the link's name,
          // which sorts first.
          put(d.path() / "elsewhere.bin", gguf_model("gemma4"));
          fs::create_symlink(d.path() / "elsewhere.bin", p);
          break;
      }
    }
    auto hit = find_variant_file(d.path(), "gemma-4-E2B");
    // The second part of the result is the file name, compared as it is spelled on disk.
    EXPECT_EQ(hit ? hit->second : "(none)", c.want) << c.name;
  }
  EXPECT_FALSE(find_variant_file("/nonexistent/folder", "gemma-4-E2B")) << "an unreadable folder gives none";
}

TEST(ModelSearch, ChatModelLookupOrderStaysInTheProgramsOwnFolders) {
  const std::string def = kDefaultChatModelFile;
  // Root layout: models/ is the models folder, bin/ the program's folder.
  struct Case {
    const char* name;
    // The default file name is looked for in both folders before any variant is. A file of that
    // name that turns out to be a projector ends this first round: the search goes on with the
    // variants and does not try the default in the program's folder, although a good one lies
    // there in that row.
    std::vector<std::pair<std::string, bool>> files;  // path under the root, is a projector
    std::string want;                                 // path under the root
  } cases[] = {
      {"default in the models folder", {{"models/" + def, false}, {"models/gemma-4-E2B-a.gguf", false}},
       "models/" + def},
      {"default in the program's models folder", {{"bin/models/" + def, false}}, "bin/models/" + def},
      {"models folder before the program's", {{"models/" + def, false}, {"bin/models/" + def, false}},
       "models/" + def},
      {"default is a projector: variants next, the program's default not tried",
       {{"models/" + def, true}, {"bin/models/" + def, false}, {"bin/models/gemma-4-E2B-z.gguf", false}},
       "bin/models/gemma-4-E2B-z.gguf"},
      {"variant in the models folder before the program's",
       {{"models/gemma-4-E2B-z.gguf", false}, {"bin/models/gemma-4-E2B-a.gguf", false}},
       "models/gemma-4-E2B-z.gguf"},
      {"variant in the program's models folder", {{"bin/models/gemma-4-E2B-a.gguf", false}},
       "bin/models/gemma-4-E2B-a.gguf"},
      {"the folder above the program is never searched", {{"models/../x/" + def, false}}, "(none)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::create_directories(d.path() / "models");
    fs::create_directories(d.path() / "bin" / "models");
    for (const auto& [rel, proj] : c.files) put(d.path() / rel, proj ? gguf_projector("gemma4") : gguf_model("gemma4"));
    // The first argument is the models folder itself, the second the program's folder, to which
    // the search adds "models" on its own.
    auto got = find_chat_model_file_in(d.path() / "models", d.path() / "bin");
    EXPECT_EQ(got ? fs::relative(*got, d.path()).string() : "(none)", c.want) << c.name;
  }
  // A default file in the program's parent's models folder is never found.
  TempDir d;
  put(d.path() / "models" / def, gguf_model("gemma4"));
  fs::create_directories(d.path() / "bin");
  // The first row finds this same file because its folder is passed in as the models folder. Here
  // none is passed, so only bin/models is left to search.
  EXPECT_FALSE(find_chat_model_file_in(std::nullopt, d.path() / "bin"));
}

TEST(ModelSearch, ModelIdForFile) {
  struct Case {
    fs::path p;
    // The default file has a fixed id of its own; other files use their name without the last
    // extension, so "a.b.gguf" gives "a.b". A name that starts with its only dot has no extension
    // and stays whole. A path without a file name, or a name that is not valid UTF-8, falls back
    // to the default id.
    std::string want;
  } cases[] = {
      {"/m/gemma-4-E2B_q4_0-it.gguf", "gemma-4-e2b-it-qat-q4_0"},
      {"/m/gemma-4-E2B-Q8_0.gguf", "gemma-4-E2B-Q8_0"},
      {"/m/a.b.gguf", "a.b"},
      {"/m/noext", "noext"},
      {"/m/.hidden", ".hidden"},
      {"/m/", "gemma-4-e2b-it-qat-q4_0"},
      {"/m/bad\xff.gguf", "gemma-4-e2b-it-qat-q4_0"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_id_for_file(c.p), c.want) << c.p;
}

TEST(ModelSearch, ProjectorPick) {
  struct Case {
    const char* name;
    // Written into the folder of the gemma4 model. The architectures gemma4, gemma4v and gemma4a
    // all fit that model and gemma3 does not, whatever the file is called. Among several that fit,
    // the smallest path is taken.
    std::vector<std::pair<std::string, GgufBytes>> others;
    std::string want;
  } cases[] = {
      {"matching projector", {{"mmproj.gguf", gguf_projector("gemma4v")}}, "mmproj.gguf"},
      {"sorted by path", {{"p-b.gguf", gguf_projector("gemma4")}, {"p-a.gguf", gguf_projector("gemma4a")}},
       "p-a.gguf"},
      {"other architecture", {{"p.gguf", gguf_projector("gemma3")}}, "(none)"},
      {"a model is no projector", {{"other.gguf", gguf_model("gemma4")}}, "(none)"},
      {"upper-case extension", {{"P.GGUF", gguf_projector("gemma4")}}, "P.GGUF"},
      {"name too short", {{"gguf", gguf_projector("gemma4")}}, "(none)"},
      {"other extension", {{"p.bin", gguf_projector("gemma4")}}, "(none)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path model = d.path() / "gemma-4-E2B-a.gguf";
    put(model, gguf_model("gemma4"));
    for (const auto& [n, g] : c.others) put(d.path() / n, g);
    EXPECT_EQ(name_of(find_projector(model)), c.want) << c.name;
  }
  TempDir d;
  // Both files are projectors for the same architecture, so p.gguf would be a match if the first
  // file's own kind were not looked at.
  put(d.path() / "self.gguf", gguf_projector("gemma4"));
  put(d.path() / "p.gguf", gguf_projector("gemma4"));
  EXPECT_FALSE(find_projector(d.path() / "self.gguf")) << "a projector has no projector";
  EXPECT_FALSE(find_projector(d.path() / "missing.gguf"));
}

TEST(RamNeed, FloorAndProjector) {
  struct Case {
    uint64_t model_mib;
    std::optional<uint64_t> projector_mib;
    // The need is the sum of both sizes in MiB, but at least 4096. 3000 + 600 = 3600 is raised to
    // 4096, while 4000 + 600 = 4600 stands. The floor is a minimum and is not added on top.
    uint64_t want;
  } cases[] = {{3000, 600, 4096}, {4500, std::nullopt, 4500}, {4000, 600, 4600}, {0, std::nullopt, 4096},
               {4096, std::nullopt, 4096}, {4097, 0, 4097}};
  for (const auto& c : cases) {
    // One byte short of the next MiB, so each size has to be rounded down by itself before adding.
    // If the bytes were added first, the 4000 and 600 row would give 4601.
    auto bytes = [](uint64_t mib) { return mib * 1048576 + 1048575; };  // whole MiB, rounded down
    EXPECT_EQ(ram_need_from_sizes(bytes(c.model_mib),
                                  c.projector_mib ? std::optional<uint64_t>(bytes(*c.projector_mib)) : std::nullopt),
              c.want);
    TempDir d;
    // A model size of 0 becomes 1 MiB on disk, because cutting the file to nothing would take its
    // header away too. The projector below gets one MiB more than its row says for the same
    // reason.
    put_sized(d.path() / "gemma-4-E2B-a.gguf", gguf_model("gemma4"), c.model_mib ? c.model_mib : 1);
    if (c.projector_mib) put_sized(d.path() / "mmproj.gguf", gguf_projector("gemma4"), *c.projector_mib + 1);
    uint64_t want = ram_need_from_sizes((c.model_mib ? c.model_mib : 1) * 1048576,
                                        c.projector_mib ? std::optional<uint64_t>((*c.projector_mib + 1) * 1048576)
                                                        : std::nullopt);
    // Checks that the sizes really come from the disk and that the projector beside the model is
    // found and added. The sum itself was checked above, so the expected value may come from the
    // same function.
    EXPECT_EQ(model_ram_need_mb(d.path() / "gemma-4-E2B-a.gguf"), want);
  }
  // A file that cannot be read still gives the floor, so a caller does not see a need of zero.
  EXPECT_EQ(model_ram_need_mb("/nonexistent.gguf"), 4096u);
}

TEST(CacheRam, Thresholds) {
  const uint64_t GiB = 1ull << 30;
  struct Case {
    uint64_t total;
    // The steps lie at 12000 and 24000 MiB (12000 x 1048576 = 12582912000), slightly below 12 and
    // 24 GiB, and the step itself already belongs to the higher value. A total of 0 gets the
    // smallest cache. The result is text because it goes straight into the argument list.
    const char* want;
  } cases[] = {{12582912000ull - 1, "512"}, {12582912000ull, "1024"}, {16 * GiB, "1024"},
               {25165824000ull - 1, "1024"}, {25165824000ull, "2048"}, {32 * GiB, "2048"}, {0, "512"}};
  for (const auto& c : cases) EXPECT_EQ(cache_ram_for_total(c.total), c.want) << c.total;
}

// The chat server writes with one thread and reads prompts with one per core
// of its own; the embedding server has a core of its own; from three cores on
// one core is left to the rest of the computer.
TEST(Threads, EachServerStartsWithItsShareOfTheMachine) {
  auto ids = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  struct Case {
    int cores;
    // From three cores on this is the number of cores less two, one for the embedding server and
    // one left free: 8 cores give 6. Below three it stays at 1.
    int chat_batch;
    std::vector<int> chat_cpus, embed_cpus;
  } cases[] = {
      {1, 1, {0}, {0}},                   // nothing to keep apart
      {2, 1, {0}, {1}},                   // apart, nothing left free
      {3, 1, {1}, {2}},                   // core 0 free
      {4, 2, {1, 2}, {3}},
      {8, 6, ids(1, 6), {7}},
      {16, 14, ids(1, 14), {15}},
  };
  for (const auto& c : cases) {
    ServerThreads t = server_threads_for(c.cores);
    EXPECT_EQ(t.chat, 1) << c.cores << " cores";
    EXPECT_EQ(t.chat_batch, c.chat_batch) << c.cores << " cores";
    EXPECT_EQ(t.embed, 1) << c.cores << " cores";

    std::vector<std::vector<int>> cores;
    // Each inner list holds the processors of one core; a single entry stands for a core without a
    // second thread.
    for (int i = 0; i < c.cores; ++i) cores.push_back({i});
    ServerCpus cpus = server_cpus_for(cores);
    EXPECT_EQ(cpus.chat, c.chat_cpus) << c.cores << " cores";
    EXPECT_EQ(cpus.embed, c.embed_cpus) << c.cores << " cores";
    EXPECT_EQ(static_cast<int>(cpus.chat.size()), c.cores >= 3 ? t.chat_batch : 1)
        << "one prompt-reading thread per chat core, " << c.cores << " cores";

    auto chat =
        build_chat_server_launch({.model = "/m/g.gguf", .key = "k", .threads_batch = t.chat_batch, .threads = t.chat});
    ASSERT_TRUE(chat) << c.cores;
    // Reads the last four arguments, so this check relies on the thread settings being written at
    // the very end of the list.
    std::vector<std::string> tail(chat->args.end() - 4, chat->args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--threads", "1", "--threads-batch", std::to_string(c.chat_batch)}))
        << c.cores << " cores";

    auto embed = embedding_server_args("/m/e.gguf", 49328, t.embed);
    std::vector<std::string> etail(embed.end() - 4, embed.end());
    EXPECT_EQ(etail, (std::vector<std::string>{"--threads", "1", "--threads-batch", "1"})) << c.cores << " cores";
  }
  // Without any known cores both lists stay empty; no processor number is made up.
  EXPECT_TRUE(server_cpus_for({}).chat.empty());
  EXPECT_TRUE(server_cpus_for({}).embed.empty());

  // Hyper-threaded: a server gets both threads of each of its cores.
  ServerCpus smt = server_cpus_for({{0, 4}, {1, 5}, {2, 6}, {3, 7}});
  // Four cores are shared out as in the row for 4: core 0 stays free, the chat server gets the
  // second and third, the embedding server the last. The numbers follow core by core, so both
  // threads of {1, 5} come before those of {2, 6}.
  EXPECT_EQ(smt.chat, (std::vector<int>{1, 5, 2, 6}));
  EXPECT_EQ(smt.embed, (std::vector<int>{3, 7}));
  // Without a batch count the chat server reads as many as it writes with.
  auto same = build_chat_server_launch({.model = "/m/g.gguf", .key = "k", .threads = 3});
  ASSERT_TRUE(same);
  EXPECT_EQ(std::vector<std::string>(same->args.end() - 4, same->args.end()),
            (std::vector<std::string>{"--threads", "3", "--threads-batch", "3"}));
}

// Hyper-threaded siblings share a core; processors outside the affinity set do not count.
TEST(Threads, PhysicalCoresFromTheTopology) {
  TempDir d;
  // Builds the same folder layout that Linux shows under /sys/devices/system/cpu, so that the
  // functions can be pointed at a made-up machine.
  auto cpu = [&](int n, const char* package, const char* core) {
    fs::path t = d.path() / ("cpu" + std::to_string(n)) / "topology";
    fs::create_directories(t);
    std::ofstream(t / "physical_package_id") << package << "\n";
    std::ofstream(t / "core_id") << core << "\n";
  };
  // Two packages of two cores with two threads each.
  cpu(0, "0", "0"), cpu(1, "0", "1"), cpu(2, "1", "0"), cpu(3, "1", "1");
  // Processors 4 to 7 repeat the package and core numbers of 0 to 3, which makes them their second
  // threads: 0 and 4 are one core. Processors 0 and 2 share core number 0 but sit in different
  // packages, so only the pair of both numbers tells cores apart.
  cpu(4, "0", "0"), cpu(5, "0", "1"), cpu(6, "1", "0"), cpu(7, "1", "1");
  struct Case {
    const char* name;
    std::vector<int> cpus;
    int want;
  } cases[] = {
      {"every processor", {0, 1, 2, 3, 4, 5, 6, 7}, 4},
      {"one thread of each core", {0, 1, 2, 3}, 4},
      {"both threads of one core", {0, 4}, 1},
      {"same core id on two packages", {0, 2}, 2},
      {"no topology to read", {9}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_physical_cores(d.path(), c.cpus), c.want) << c.name;
  EXPECT_GE(physical_cores(), 1);

  struct Group {
    const char* name;
    std::vector<int> cpus;
    // A processor without a topology is treated differently here than by the count above:
    // count_physical_cores leaves it out and gives 0, while processor_cores gives it a core of its
    // own, so that no usable processor is lost from the list.
    std::vector<std::vector<int>> want;
  } groups[] = {
      {"siblings together, in the order first seen", {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 4}, {1, 5}, {2, 6}, {3, 7}}},
      {"one thread of each core", {2, 3}, {{2}, {3}}},
      {"no topology: a core each", {9, 10}, {{9}, {10}}},
  };
  for (const auto& g : groups) EXPECT_EQ(processor_cores(d.path(), g.cpus), g.want) << g.name;
  EXPECT_FALSE(this_machine_cores().empty());
}

TEST(Devices, ListingParser) {
  struct Case {
    const char* name;
    std::string listing;
    // Integrated graphics and unknown makers are passed over, and among the rest the most free
    // memory wins. "AMD Radeon(TM) Graphics" is skipped while "AMD Radeon Pro W6800 Graphics" is
    // kept, so the word Graphics alone does not decide. The heading "Available devices:" has a
    // colon too, but nothing after it, and is dropped for its empty description.
    std::string pick;  // name, or "(cpu)"
    // An amount that cannot be read does not rule a device out; it only counts as 0 free. In "12x
    // MiB free, 7 MiB free" the first part is no number and the second gives 7, and a number too
    // large for 64 bits ends as 0.
    uint64_t free = 0;
  } cases[] = {
      {"integrated Radeon skipped, RX kept",
       "Available devices:\n  Vulkan0: AMD Radeon RX 7600 (8176 MiB, 7900 MiB free)\n"
       "  Vulkan1: AMD Radeon(TM) Graphics (4096 MiB, 4000 MiB free)\n",
       "Vulkan0", 7900},
      {"NVIDIA", "  CUDA0: NVIDIA GeForce RTX 4060 (8188 MiB, 7000 MiB free)\n", "CUDA0", 7000},
      {"most free wins", "A: NVIDIA x (1 MiB, 100 MiB free)\nB: NVIDIA y (1 MiB, 200 MiB free)\n", "B", 200},
      {"tie: first listed", "A: NVIDIA x (100 MiB free)\nB: RTX y (100 MiB free)\n", "A", 100},
      {"only CPU and integrated", "CPU: AMD EPYC (1000 MiB free)\nVulkan0: Intel(R) UHD Graphics 770 (1 MiB free)\n"
                                  "Vulkan1: Intel(R) Iris Xe Graphics\nVulkan2: AMD Radeon Vega 8\n",
       "(cpu)"},
      {"empty listing", "Available devices:\n  (none)\n", "(cpu)"},
      {"cpu name in any case", "cPu: NVIDIA pretend (5 MiB free)\n", "(cpu)"},
      {"CRLF and blanks", "  Vulkan3 :  Intel Arc A770  ( 16 GiB ,  +512 MiB free )\r\n", "Vulkan3", 512},
      {"no parenthesis: free 0", "X: NVIDIA Tesla\n", "X", 0},
      {"not a number", "X: NVIDIA T (12x MiB free, 7 MiB free)\n", "X", 7},
      {"empty description skipped", "X: (100 MiB free)\nY:\n", "(cpu)"},
      {"no colon skipped", "NVIDIA without a name (100 MiB free)\n", "(cpu)"},
      {"unknown maker skipped", "X: Matrox G200 (100 MiB free)\n", "(cpu)"},
      {"Radeon Pro kept", "X: AMD Radeon Pro W6800 Graphics (10 MiB free)\n", "X", 10},
      {"number over 64 bits", "X: NVIDIA a (99999999999999999999 MiB free)\n", "X", 0},
  };
  for (const auto& c : cases) {
    auto pick = pick_gpu(c.listing);
    EXPECT_EQ(pick ? pick->name : "(cpu)", c.pick) << c.name;
    if (pick) {
      EXPECT_EQ(pick->free_mib, c.free) << c.name;
    }
  }
  auto all = parse_device_list("Vulkan0: AMD Radeon RX 7600 (8176 MiB, 7900 MiB free)\n");
  ASSERT_EQ(all.size(), 1u);
  // The description stops before the bracket with the sizes, and the blank in front of it is cut
  // off.
  EXPECT_EQ(all[0].description, "AMD Radeon RX 7600");
}

TEST(Devices, OnlyExactlyOneForcesTheCpu) {
  EXPECT_TRUE(cpu_only_requested("1"));
  // The value is compared as a whole: no blanks are trimmed, and "true" does not count. A null
  // pointer, which is what getenv gives for an unset variable, means no as well.
  for (const char* v : {"true", " 1", "1 ", "0", "", "11"}) EXPECT_FALSE(cpu_only_requested(v)) << v;
  EXPECT_FALSE(cpu_only_requested(nullptr));
}

TEST(Launch, GoldenArgumentLists) {
  TempDir d;
  fs::path tmpl = d.path() / "chat.jinja";
  std::ofstream(tmpl) << "{{ x }}";
  const std::vector<std::string> base = {"PATH=/usr/bin", "HOME=/home/op"};
  // Ends with the name of an option whose value is still missing: each row adds its cache size
  // first, 512, 1024 or 2048 for 8, 16 or 32 GiB of memory.
  const std::vector<std::string> head = {"--model", "/m/gemma.gguf", "--port", "49325", "--host", "127.0.0.1",
                                         "--ctx-size", "8192", "--parallel", "1", "--sleep-idle-seconds", "90",
                                         "--cache-ram"};
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> cpu = {"--device", "none", "--fit", "off", "--n-gpu-layers", "0"};
  const std::vector<std::string> tail = {"--jinja", "--reasoning", "off"};
  struct Case {
    const char* name;
    uint64_t total;
    std::optional<std::string> projector, device, tmpl;
    // The whole lists are compared, so the order counts and nothing extra may slip in. The key
    // travels in the environment and not among the arguments, which other users of the computer
    // could see in the process list. Device "Vulkan1" becomes "Vulkan0" in the arguments because
    // GGML_VK_VISIBLE_DEVICES=1 leaves just that one visible, and it is then counted from 0.
    std::vector<std::string> args, env;
  } cases[] = {
      {"CPU", 8ull << 30, {}, {}, {}, cat(cat(cat(head, {"512"}), cpu), tail),
       cat(base, {"LLAMA_API_KEY=k"})},
      {"CPU with projector", 16ull << 30, "/m/mmproj.gguf", {}, {},
       cat(cat(cat(head, {"1024", "--mmproj", "/m/mmproj.gguf"}), cpu), tail), cat(base, {"LLAMA_API_KEY=k"})},
      {"Vulkan GPU", 32ull << 30, {}, "Vulkan1", {},
       cat(cat(head, {"2048", "--device", "Vulkan0", "--n-gpu-layers", "999"}), tail),
       cat(base, {"LLAMA_API_KEY=k", "GGML_VK_VISIBLE_DEVICES=1"})},
      {"other GPU name passed unchanged", 32ull << 30, {}, "CUDA0", {},
       cat(cat(head, {"2048", "--device", "CUDA0", "--n-gpu-layers", "999"}), tail), cat(base, {"LLAMA_API_KEY=k"})},
      {"a name shorter than Vulkan", 8ull << 30, {}, "Vulk", {},
       cat(cat(head, {"512", "--device", "Vulk", "--n-gpu-layers", "999"}), tail), cat(base, {"LLAMA_API_KEY=k"})},
      {"template override", 8ull << 30, {}, {}, "  " + tmpl.string() + "\n",
       cat(cat(cat(cat(head, {"512"}), cpu), tail), {"--chat-template-file", tmpl.string()}),
       cat(base, {"LLAMA_API_KEY=k"})},
      {"template of blanks ignored", 8ull << 30, {}, {}, " \t ", cat(cat(cat(head, {"512"}), cpu), tail),
       cat(base, {"LLAMA_API_KEY=k"})},
      {"template not valid Unicode ignored", 8ull << 30, {}, {}, "/tmp/\xff", cat(cat(cat(head, {"512"}), cpu), tail),
       cat(base, {"LLAMA_API_KEY=k"})},
  };
  for (const auto& c : cases) {
    // No thread counts are given, and the expected lists accordingly end without any --threads
    // option.
    ChatServerLaunchInputs in{.model = "/m/gemma.gguf",
                              .key = "k",
                              .total_ram_bytes = c.total,
                              .projector = c.projector ? std::optional<fs::path>(*c.projector) : std::nullopt,
                              .device = c.device,
                              .template_env = c.tmpl,
                              .base_env = base};
    auto l = build_chat_server_launch(in);
    ASSERT_TRUE(l) << c.name << ": " << app_error_text(l.error());
    EXPECT_EQ(l->args, c.args) << c.name;
    EXPECT_EQ(l->env, c.env) << c.name;
  }
}

TEST(Launch, Refusals) {
  TempDir d;
  struct Case {
    const char* name;
    std::optional<std::string> key, tmpl;
    // A template setting of blanks is ignored, as shown above, but one that names something which
    // is not a readable file refuses the launch, so a mistyped path does not quietly fall back to
    // the built-in template. The path is quoted with its surrounding blanks removed.
    std::string want;
  } cases[] = {
      {"no key", std::nullopt, std::nullopt, "kitchen: could not mint a sidecar key (system randomness unavailable)"},
      {"template is a folder", "k", " " + d.path().string(),
       "local-model: KORVANE_CHAT_TEMPLATE_FILE is set but not a readable file: " + d.path().string()},
      {"template missing", "k", "/nonexistent/t.jinja",
       "local-model: KORVANE_CHAT_TEMPLATE_FILE is set but not a readable file: /nonexistent/t.jinja"},
  };
  for (const auto& c : cases) {
    auto l = build_chat_server_launch({.model = "/m/g.gguf", .key = c.key, .template_env = c.tmpl});
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(app_error_text(l.error()), c.want) << c.name;
  }
}

TEST(Launch, ChildEnvironmentCarriesNothingThatConfiguresTheServer) {
  setenv("LLAMA_ARG_TOOLS", "all", 1);
  setenv("GGML_VK_VISIBLE_DEVICES", "3", 1);
  setenv("LLAMA_API_KEY", "planted", 1);
  auto env = server_base_env();
  // The variables are taken out again before the checks, as they belong to the whole process and
  // would reach the tests that follow.
  unsetenv("LLAMA_ARG_TOOLS");
  unsetenv("GGML_VK_VISIBLE_DEVICES");
  unsetenv("LLAMA_API_KEY");
  for (const auto& e : env) {
    // The launch adds its own LLAMA_API_KEY to this base. A planted one left in would give the
    // server two entries of the same name.
    EXPECT_FALSE(e.starts_with("LLAMA_") || e.starts_with("GGML_")) << e;
  }
}

TEST(Health, VerdictOfTheFirstLine) {
  struct Case {
    std::string reply;
    // No reply at all means unreachable; anything that came back without a 200 in its first line
    // means unhealthy, even plain garbage. The 401 row has a 200 in a later header, which must not
    // count. A first line without a reason or a line end is enough.
    HealthVerdict want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}", HealthVerdict::Healthy},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"error\":\"loading\"}", HealthVerdict::Unhealthy},
      {"HTTP/1.1 401 Unauthorized\r\nX: 200\r\n", HealthVerdict::Unhealthy},
      {"HTTP/1.0 200", HealthVerdict::Healthy},
      {"garbage", HealthVerdict::Unhealthy},
      {"", HealthVerdict::Unreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(health_verdict_of(c.reply), c.want) << c.reply;
}

TEST(Health, RawProbeAgainstALoopbackListener) {
  struct Case {
    std::string reply;
    HealthVerdict want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n" + std::string(400, 'x'), HealthVerdict::Healthy},  // cut at 256 bytes
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", HealthVerdict::Unhealthy},
      {"", HealthVerdict::Unreachable},  // closes without a byte
  };
  for (const auto& c : cases) {
    LoopbackListener listener(1);
    ASSERT_TRUE(listener.ok);
    std::string request;
    std::thread server([&] {
      int c2 = accept(listener.fd, nullptr, nullptr);
      char buf[128];
      // The expected request is exactly 60 bytes long: 22 for the request line, 17 for Host, 19
      // for Connection and 2 for the blank line. Reading all of it before answering matters,
      // because closing a socket with unread data can reset the connection and lose the reply.
      while (request.size() < 60) {
        ssize_t n = read(c2, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // The negation uses the result of write, since GCC still warns about an ignored result
      // behind a plain cast to void.
      if (!c.reply.empty()) (void)!write(c2, c.reply.data(), c.reply.size());
      close(c2);
    });
    EXPECT_EQ(health_probe(listener.port), c.want);
    // The thread has to be finished before the request is compared, as it is the one that fills
    // the string.
    server.join();
    listener.close();
    EXPECT_EQ(request, "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // Nothing listening: a port just released.
  EXPECT_EQ(health_probe(released_port()), HealthVerdict::Unreachable);
}

TEST(ServerCommands, WithoutAModel) {
  TempDataHome home;
  // The three commands run as one batch, and each answers with one line. The failed start does not
  // keep the next two from running, and stopping a server that was not started is no error: it
  // reports the same state as server_status.
  auto r = invoke_batch(home.path(), {"start_local_server {}", "server_status {}", "stop_local_server {}"});
  std::string models = (home.path() / "Korvane AI" / "models").string();
  EXPECT_EQ(r.out,
            "err local-model: model file not found on disk: gemma-4-E2B_q4_0-it.gguf. Download it first.\n"
            "ok {\"running\":false,\"port\":49325,\"active_model_id\":null,\"models_dir\":\"" +
                models + "\"}\n" + "ok {\"running\":false,\"port\":49325,\"active_model_id\":null,\"models_dir\":\"" +
                models + "\"}\n");
  // The search at auto-start reports its result on the error stream, apart from the answers, so
  // the exact comparison of the output above is not disturbed.
  EXPECT_NE(r.err.find("[korvane-harness] auto-start: no installed model file found\n"), std::string::npos);
  EXPECT_EQ(r.err.find("kitchen 'e2b' stopped"), std::string::npos) << "stopping nothing writes no line";
}
