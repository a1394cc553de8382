#include "models/pii_floor.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <mutex>
#include <vector>

#include "common/utf8.h"

namespace korvane {

namespace {

struct Rule {
  const char* pattern;
  const char* tag;
};

constexpr std::array<Rule, 5> kRules = {{
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[email]"},
    {R"((?i)\b[STFGM] ?\d{7} ?[A-Z]\b)", "[nric]"},
    // 13 to 16 digits with at most one separator between two of them; a
    // separator after the last digit is not part of the number, so the blank
    // before the next word stays.
    {R"(\b\d(?:[ .-]?\d){12,15}\b)", "[card]"},
    {R"((?:\+?65[\s-]?)?[689]\d{3}[\s-]?\d{4}\b)", "[phone]"},
    {R"(\b\d{9,16}\b)", "[number]"},
}};

// Compiled once per process, shared read-only afterwards.
const std::vector<pcre2_code*>& compiled() {
  static const std::vector<pcre2_code*> table = [] {
    std::vector<pcre2_code*> t;
    for (const auto& r : kRules) {
      int err = 0;
      PCRE2_SIZE off = 0;
      t.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                                PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr));
    }
    return t;
  }();
  return table;
}

std::string substitute(pcre2_code* code, const std::string& in, const char* tag) {
  if (!code) return in;
  PCRE2_SIZE out_len = in.size() + 64;
  std::string out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(out_len);
    PCRE2_SIZE len = out_len;
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                              nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(tag), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return in;
    out_len = len;  // the length it needs
  }
  return in;
}

}  // namespace

std::string pii_floor_redact(std::string_view text) {
  std::string s = utf8_repair(text);  // the patterns run in UTF mode
  const auto& table = compiled();
  for (size_t i = 0; i < kRules.size(); ++i) s = substitute(table[i], s, kRules[i].tag);
  return s;
}

std::string fold_fullwidth(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = utf8_next(text, i);
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    utf8_append(out, c);
  }
  return out;
}

}  // namespace korvane
