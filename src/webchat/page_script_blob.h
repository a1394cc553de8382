// The stored page script: a raw deflate stream and the byte range of each
// snippet in the inflated text (generated at build time from page_script.js).
#pragma once
#include <cstddef>

namespace korvane {

struct PageSnippetRange {
  size_t begin;
  size_t end;
  const char* name;
};

extern const unsigned char kPageScriptBlob[];
extern const size_t kPageScriptBlobSize;
extern const size_t kPageScriptTextSize;
extern const PageSnippetRange kPageSnippets[];
extern const size_t kPageSnippetCount;

}  // namespace korvane
