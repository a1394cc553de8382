// An in-memory store with the full schema and a credential store kept in a
// map, for the mail tests.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "cards_messages/store_fixture.h"
#include "platform/secret_store.h"

namespace korvane::test {

struct MapSecrets {
  std::map<std::string, std::string> entries;
  bool broken = false;
  SecretStore store() {
    return SecretStore{
        [this](const std::string& k) -> KeychainGet {
          if (broken) return std::unexpected("keychain read: broken");
          auto it = entries.find(k);
          return it == entries.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
        },
        [this](const std::string& k, const std::string& v) -> KeychainStatus {
          if (broken) return std::unexpected("keychain write: broken");
          entries[k] = v;
          return {};
        },
        [this](const std::string& k) -> KeychainStatus {
          if (broken) return std::unexpected("keychain delete: broken");
          entries.erase(k);
          return {};
        }};
  }
};

// The shared in-memory store, plus a credential store kept in a map.
class MailStoreTest : public StoreTest {
 protected:
  MapSecrets secrets;
};

}  // namespace korvane::test
