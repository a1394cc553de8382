// The operating system's credential store (the desktop's Secret Service):
// get, set and delete one secret by account key under the fixed service name
// "korvane-harness". Errors are plain texts ("keychain open|read|write|delete: …").
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace korvane {

// The secret, absent when no entry exists, or an error text.
using KeychainGet = std::expected<std::optional<std::string>, std::string>;
using KeychainStatus = std::expected<void, std::string>;

// Every call reaches the credential store (no cache), never trims, takes no
// lock of the core and may run on any thread. A call that the Secret Service
// does not answer in time (a locked keyring waiting on a prompt, a hung bus)
// fails with its error text instead of blocking the caller.
KeychainGet keychain_get(const std::string& account);
KeychainStatus keychain_set(const std::string& account, const std::string& secret);  // creates or replaces
KeychainStatus keychain_delete(const std::string& account);                          // a missing entry is success

// The three operations as a replaceable table, so callers can be handed a
// stand-in in tests.
struct SecretStore {
  std::function<KeychainGet(const std::string& account)> get;
  std::function<KeychainStatus(const std::string& account, const std::string& secret)> set;
  std::function<KeychainStatus(const std::string& account)> del;
};
// The table that forwards to keychain_get/set/delete.
const SecretStore& os_secret_store();

// How long one call may wait on the Secret Service.
inline constexpr std::chrono::milliseconds kKeychainTimeout{10000};
// Test hook: shortens the wait (zero restores the default).
void keychain_set_timeout_for_tests(std::chrono::milliseconds t);

}  // namespace korvane
