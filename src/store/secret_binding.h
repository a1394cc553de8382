// Where a stored secret may go: a record {"site", "token_sha256"} kept beside
// the secret in the credential store, under an account of its own. Nothing in
// the database or a backup can move it, so a restored or edited setting that
// names another server finds no record for that server and sends nothing.
#pragma once
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace korvane {

// Writes the record for this secret (none: removes any record, so the secret
// is kept but vouched for nowhere). Call it after the secret is stored: the
// record names the secret by digest, so one left from an earlier secret never
// vouches for a new one.
KeychainStatus secret_site_write(const SecretStore& keys, const std::string& account, const std::string& secret,
                                 const std::optional<std::string>& site);
// The site the record names, when it was written for exactly this secret;
// nothing for no record, an unreadable one, another secret's, or a failed read.
std::optional<std::string> secret_site_read(const SecretStore& keys, const std::string& account,
                                            const std::string& secret);

}  // namespace korvane
