// The store's record reader (job rows, usage entries) is the common strict
// reader; this name stays for the store modules that use it. These records
// have never refused a repeated key.
#pragma once
#include <string>

#include "common/json.h"
#include "kernel/record_reader.h"

namespace korvane {

class StoreRecordReader : public RecordReader {
 public:
  // expectation names the record, as in "struct JobRow".
  StoreRecordReader(const Json& v, const char* expectation, std::string& err)
      : RecordReader(v, expectation, err, RecordStyle{.repeats = RecordStyle::Repeats::LastWins}) {}
};

}  // namespace korvane
