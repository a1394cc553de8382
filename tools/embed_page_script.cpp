// Build step: turns src/webchat/page_script.js into the stored form the core
// inflates once at run time: one raw deflate stream and the table of byte
// ranges of its snippets. Lines "//#snippet N NAME" mark where each snippet
// starts; they and the line break ending each snippet are not stored.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_page_script page_script.js out.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string src = ss.str();
  std::vector<std::string> parts;
  std::vector<std::string> names;
  std::istringstream lines(src);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("//#snippet ", 0) == 0) {
      int n = std::stoi(line.substr(11));
      if (n != static_cast<int>(parts.size())) {
        std::cerr << "snippet " << n << " out of order\n";
        return 1;
      }
      parts.emplace_back();
      names.push_back(line.substr(line.find(' ', 11) + 1));
      continue;
    }
    if (parts.empty()) continue;
    if (!parts.back().empty()) parts.back() += '\n';
    parts.back() += line;
  }
  std::string text;
  std::vector<std::pair<size_t, size_t>> ranges;
  for (auto& p : parts) {
    ranges.emplace_back(text.size(), text.size() + p.size());
    text += p;
  }
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  std::vector<unsigned char> out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 1;
  out.resize(z.total_out);
  deflateEnd(&z);

  std::ofstream o(argv[2], std::ios::binary);
  o << "// Generated from page_script.js by embed_page_script; do not edit.\n"
    << "#include \"webchat/page_script_blob.h\"\n\nnamespace korvane {\n\n"
    << "const unsigned char kPageScriptBlob[] = {";
  for (size_t i = 0; i < out.size(); i++) o << (i % 20 ? "" : "\n  ") << static_cast<int>(out[i]) << ",";
  o << "\n};\nconst size_t kPageScriptBlobSize = " << out.size() << ";\n"
    << "const size_t kPageScriptTextSize = " << text.size() << ";\n"
    << "const PageSnippetRange kPageSnippets[] = {\n";
  for (size_t i = 0; i < ranges.size(); i++)
    o << "  {" << ranges[i].first << ", " << ranges[i].second << ", \"" << names[i] << "\"},\n";
  o << "};\nconst size_t kPageSnippetCount = " << ranges.size() << ";\n\n}  // namespace korvane\n";
  return o ? 0 : 1;
}
