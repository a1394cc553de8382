/*
 * Ties a stored secret to one site by saving the site beside the secret's SHA-256 digest as JSON,
 * and gives the site back only while that digest matches the secret passed in.
 */
#include "store/secret_binding.h"

#include "common/digest.h"
#include "common/json.h"

namespace korvane {

KeychainStatus secret_site_write(const SecretStore& keys, const std::string& account, const std::string& secret,
                                 const std::optional<std::string>& site) {
  if (!site) return keys.del(account);
  Json rec = Json::object();
  rec["site"] = *site;
  rec["token_sha256"] = sha256_hex(secret);
  return keys.set(account, json_dump(rec));
}

std::optional<std::string> secret_site_read(const SecretStore& keys, const std::string& account,
                                            const std::string& secret) {
  auto got = keys.get(account);
  if (!got || !*got) return std::nullopt;
  auto rec = json_parse(**got);
  if (!rec || !rec->is_object()) return std::nullopt;
  auto site = rec->find("site");
  auto digest = rec->find("token_sha256");
  // Both fields must exist and be strings before their values are read; a record lacking either
  // counts as none.
  if (site == rec->end() || !site->is_string() || digest == rec->end() || !digest->is_string()) return std::nullopt;
  if (digest->get<std::string>() != sha256_hex(secret)) return std::nullopt;
  return site->get<std::string>();
}

}  // namespace korvane
