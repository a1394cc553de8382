// The probe: signs in to both servers of the stored account and says in one
// sentence whether reading and sending work. Reads, changes and sends nothing.
#pragma once
#include <string>
#include <vector>

#include "common/json.h"
#include "kernel/app_error.h"
#include "mail/account.h"
#include "mail/transport.h"

namespace korvane {

struct MailProbeResult {
  bool ok = false;
  bool imap_ok = true;
  bool smtp_ok = false;
  std::vector<std::string> capabilities;
  std::string detail;
};
void to_json(Json& j, const MailProbeResult& r);

Result<std::vector<std::string>> mail_probe_imap(const MailAccount& a, const std::string& password,
                                                 const MailNetOptions& opt);
Result<MailProbeResult> mail_probe_blocking(const MailAccount& a, const std::string& password,
                                            const MailNetOptions& opt);

}  // namespace korvane
