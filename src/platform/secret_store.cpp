/*
 * Reads, writes and deletes one secret per account through libsecret's blocking calls, each
 * operation under a time limit. An operation creates a Deadline, opens the service and the entry's
 * attributes, and then makes its one lookup, store or clear with the same cancellable. The limit
 * therefore covers the whole operation, opening included, and not each step. The timeout is the
 * only changeable state the calls share, and it is atomic so that they may run on different
 * threads.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane {

namespace {

constexpr const char* kService = "korvane-harness";

const SecretSchema* schema() {
  // The null name ends the attribute list. All operations use this schema with the same two
  // attributes, which is how a stored entry is found again.
  static const SecretSchema s = {
      "ai.korvane.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

std::atomic<int64_t> g_timeout_ms{kKeychainTimeout.count()};

// Cancels the call's cancellable when the Secret Service has not answered in
// time, so a locked keyring waiting on a prompt cannot hold the caller.
class Deadline {
 public:
  // The thread starts in the body, after the mutex, condition and flag it uses have been
  // initialised.
  Deadline() : cancellable_(g_cancellable_new()) {
    const auto wait = std::chrono::milliseconds(g_timeout_ms.load());
    watcher_ = std::thread([this, wait] {
      std::unique_lock lk(mu_);
      // False means that the time ran out with done_ still unset. A call answered after 40 ms of a
      // 10000 ms limit sets done_ in the destructor, and the thread leaves without cancelling.
      if (!cv_.wait_for(lk, wait, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    // Joining before the unref keeps the thread from cancelling an object that is already freed.
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// The error's description; a cancellation by the deadline says so.
std::string describe(GError* err, const Deadline& d) {
  // Takes over err and frees it, so the caller must not use it afterwards. Expiry is tested first
  // because the library's own message would only speak of a cancellation.
  std::string m;
  if (d.expired()) {
    m = "the Secret Service did not answer within " + std::to_string(g_timeout_ms.load()) + " ms";
  } else {
    m = err && err->message ? err->message : "unknown error";
  }
  if (err) g_error_free(err);
  return m;
}

// Both members may still be null when opening stops halfway, and the destructor allows for that.
struct Entry {
  SecretService* service = nullptr;
  GHashTable* attributes = nullptr;
  ~Entry() {
    if (attributes) g_hash_table_unref(attributes);
    if (service) g_object_unref(service);
  }
};

// Opens the entry handle: the session's Secret Service and the entry's attributes.
std::optional<std::string> open_entry(Entry& e, const std::string& account, const Deadline& d) {
  // Returns nothing on success and the error text otherwise, so callers stop when there is a
  // value.
  GError* err = nullptr;
  e.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, d.cancellable(), &err);
  if (!e.service) return "keychain open: " + describe(err, d);
  e.attributes = secret_attributes_build(schema(), "service", kService, "account", account.c_str(), nullptr);
  if (!e.attributes) return std::string("keychain open: the account key is not valid text");
  return std::nullopt;
}

}  // namespace

void keychain_set_timeout_for_tests(std::chrono::milliseconds t) {
  // Zero and negative values restore the default. A call already running keeps the wait it read at
  // its start.
  g_timeout_ms.store(t.count() > 0 ? t.count() : kKeychainTimeout.count());
}

KeychainGet keychain_get(const std::string& account) {
  Deadline d;
  Entry e;
  if (auto bad = open_entry(e, account, d)) return std::unexpected(*bad);
  GError* err = nullptr;
  SecretValue* v = secret_service_lookup_sync(e.service, schema(), e.attributes, d.cancellable(), &err);
  // The error is tested before the value, because a null value without an error means that no such
  // entry exists.
  if (err) {
    if (v) secret_value_unref(v);
    return std::unexpected("keychain read: " + describe(err, d));
  }
  if (!v) return std::optional<std::string>{};
  gsize n = 0;
  const gchar* bytes = secret_value_get(v, &n);
  // Copies by length, so a zero byte inside the secret is kept, and copies before the unref
  // because the bytes belong to v.
  std::string secret(bytes ? bytes : "", bytes ? n : 0);
  secret_value_unref(v);
  return std::optional<std::string>{std::move(secret)};
}

KeychainStatus keychain_set(const std::string& account, const std::string& secret) {
  Deadline d;
  Entry e;
  if (auto bad = open_entry(e, account, d)) return std::unexpected(*bad);
  // For the account "mail" the label is "mail.korvane-harness". Lookups go by the attributes, not
  // by this text.
  const std::string label = account + "." + kService;
  SecretValue* v = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok = secret_service_store_sync(e.service, schema(), e.attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          v, d.cancellable(), &err);
  secret_value_unref(v);
  if (!ok || err) return std::unexpected("keychain write: " + describe(err, d));
  return {};
}

KeychainStatus keychain_delete(const std::string& account) {
  Deadline d;
  Entry e;
  if (auto bad = open_entry(e, account, d)) return std::unexpected(*bad);
  GError* err = nullptr;
  secret_service_clear_sync(e.service, schema(), e.attributes, d.cancellable(), &err);
  // FALSE without an error means there was nothing to remove: success.
  if (err) return std::unexpected("keychain delete: " + describe(err, d));
  return {};
}

const SecretStore& os_secret_store() {
  // Built on first use, which the language makes thread-safe, and kept until the program ends, so
  // the reference may be stored.
  static const SecretStore s{keychain_get, keychain_set, keychain_delete};
  return s;
}

}  // namespace korvane
