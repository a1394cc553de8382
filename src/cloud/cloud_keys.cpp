/*
 * Keeps a key per provider in the OS keychain and falls back to a legacy settings row when the
 * keychain yields none. Reading and presence look in the same order, keychain, then row, then the
 * keychain's failure text, so both settle on the same key. Saving writes the keychain before it
 * removes the row, and deleting clears both, since a row left behind would be read again. A custom
 * key has a second record, the base address it was saved for, which cloud_key_site_check compares
 * before a request uses the key.
 */
#include "cloud/cloud_keys.h"

#include "cloud/custom_base.h"
#include "common/json.h"
#include "common/utf8.h"
#include "platform/secret_store.h"
#include "store/secret_binding.h"
#include "store/settings.h"

namespace korvane {

namespace {

// Stored keys are found by these names, for example cloud:openai, cloud_key_openai and
// cloud-site:custom. A change to a prefix or to cloud_provider_id would leave them unreachable.
std::string account_of(CloudProvider p) { return std::string("cloud:") + cloud_provider_id(p); }
std::string legacy_row_of(CloudProvider p) { return std::string("cloud_key_") + cloud_provider_id(p); }
std::string site_account_of(CloudProvider p) { return std::string("cloud-site:") + cloud_provider_id(p); }

// The custom base address set now, checked; nothing when none is usable.
Result<std::optional<std::string>> custom_base_now(DbState& db) {
  auto row = db_read_setting(db, kCustomBaseSetting);
  if (!row) return fail(row.error());
  // A missing, unreadable or refused address counts as no address; only a failed database read is
  // an error.
  auto base = cloud_custom_base_check(*row);
  if (!base) return std::optional<std::string>{};
  return std::optional<std::string>{*base};
}

// The credential store's answer: a usable key, nothing, or the failure text.
struct StoredKey {
  // At most one of the two is set; both empty means the keychain answered and holds no key or a
  // blank one.
  std::optional<std::string> key;
  std::optional<std::string> failure;
};

StoredKey stored_key(CloudProvider p) {
  StoredKey out;
  auto got = keychain_get(account_of(p));
  if (!got) {
    // Kept rather than returned, so callers can still try the legacy row and report this only if
    // that has no key.
    out.failure = got.error();
  } else if (*got) {
    std::string_view t = trim_unicode_space(**got);
    if (!t.empty()) out.key = std::string(t);
  }
  return out;
}

}  // namespace

Result<CloudProvider> cloud_provider_parse(const std::string& text) {
  if (text == "anthropic") return CloudProvider::Anthropic;
  if (text == "openai") return CloudProvider::Openai;
  if (text == "custom") return CloudProvider::Custom;
  return fail(cloud_error("unknown cloud provider: " + text));
}

const char* cloud_provider_id(CloudProvider p) {
  switch (p) {
    case CloudProvider::Anthropic:
      return "anthropic";
    case CloudProvider::Openai:
      return "openai";
    case CloudProvider::Custom:
      return "custom";
  }
  // Reached only by a value outside the cases above; a new provider needs its own case, or it
  // would share the custom provider's stored names.
  return "custom";
}

Result<std::optional<std::string>> cloud_key_legacy_value(const std::optional<std::string>& value_json) {
  if (!value_json) return std::optional<std::string>{};
  auto v = json_parse(*value_json);
  if (!v || !v->is_string()) {
    return fail(cloud_error(
        "cloud key row unreadable (not a JSON string). Fail closed; re-enter the key on the settings surface"));
  }
  std::string_view t = trim_unicode_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(t)};
}

Result<std::string> cloud_key_read(DbState& db, CloudProvider p) {
  StoredKey s = stored_key(p);
  if (s.key) return *s.key;
  auto row = db_read_setting(db, legacy_row_of(p));
  if (!row) return fail(row.error());
  // An unreadable row ends the read here even when the keychain failed too, so the row's text is
  // the one reported.
  auto legacy = cloud_key_legacy_value(*row);
  if (!legacy) return fail(legacy.error());
  if (*legacy) return **legacy;
  const std::string id = cloud_provider_id(p);
  if (s.failure) {
    return fail(cloud_error("the " + id + " key could not be read from the OS keychain (" + *s.failure +
                            "). The cloud lane is unavailable until the keychain answers"));
  }
  return fail(cloud_error("no " + id +
                          " key entered. Enter one on the settings surface (the models-list probe validates it at zero "
                          "token cost)"));
}

Status cloud_key_site_check(CloudProvider p, const std::string& key, const std::string& base) {
  if (p != CloudProvider::Custom) return {};
  auto site = secret_site_read(os_secret_store(), site_account_of(p), key);
  if (site && *site == base) return {};
  if (!site) {
    return fail(cloud_error(
        "the custom key was saved without the address it belongs to, so it is not sent anywhere. Nothing was sent; "
        "paste the key again on the settings surface"));
  }
  return fail(cloud_error("the custom key was saved for " + *site + ", not for " + base +
                          ". Nothing was sent; paste the key again on the settings surface"));
}

namespace {
// Whether the custom key at hand was saved for the address set now.
Result<bool> custom_key_fits(DbState& db, const std::string& key) {
  auto base = custom_base_now(db);
  if (!base) return fail(base.error());
  // With no usable address the answer is false without a look at the address record. A mismatch is
  // false as well, not an error, and the text of the check is dropped.
  return *base && cloud_key_site_check(CloudProvider::Custom, key, **base).has_value();
}
}  // namespace

Result<bool> cloud_has_key(DbState& db, const std::string& provider) {
  auto p = cloud_provider_parse(provider);
  if (!p) return fail(p.error());
  StoredKey s = stored_key(*p);
  if (s.key) return *p == CloudProvider::Custom ? custom_key_fits(db, *s.key) : Result<bool>(true);
  auto row = db_read_setting(db, legacy_row_of(*p));
  if (!row) return fail(row.error());
  auto legacy = cloud_key_legacy_value(*row);
  // An unreadable row is present: using it fails with its own text.
  if (!legacy) return true;
  if (*legacy) return *p == CloudProvider::Custom ? custom_key_fits(db, **legacy) : Result<bool>(true);
  if (s.failure) {
    return fail(cloud_error("cloud key presence is unknown. The OS keychain did not answer (" + *s.failure + ")"));
  }
  return false;
}

Status cloud_save_key(DbState& db, const std::string& provider, const std::string& key) {
  auto p = cloud_provider_parse(provider);
  if (!p) return fail(p.error());
  const std::string id = cloud_provider_id(*p);
  std::string_view t = trim_unicode_space(key);
  if (t.empty()) return fail(cloud_error("empty " + id + " key. Nothing stored (clearing rides cloud_delete_key)"));
  // The trimmed key is stored, and the address record below is written with the same text, because
  // stored_key hands back the trimmed form.
  if (auto set = keychain_set(account_of(*p), std::string(t)); !set) {
    return fail(cloud_error("the " + id + " key was NOT stored. The OS keychain refused (" + set.error() +
                            "); whatever key was stored before still stands"));
  }
  if (*p == CloudProvider::Custom) {
    // Bound to the address set now; without one the key is kept but goes nowhere.
    auto base = custom_base_now(db);
    if (!base) return fail(base.error());
    // The write is attempted even with no address set, but a failure is reported only when there
    // is one.
    if (auto bound = secret_site_write(os_secret_store(), site_account_of(*p), std::string(t), *base);
        !bound && *base) {
      return fail(cloud_error("the custom key IS stored in the OS keychain, but the address it belongs to could not be "
                              "kept with it (" + bound.error() + "), so it is not sent anywhere. Save again to retry"));
    }
  }
  // Comes last so that the row, possibly the only copy of a key, is not dropped until the keychain
  // has taken the new one.
  if (auto del = db_delete_setting(db, legacy_row_of(*p)); !del) {
    return fail(cloud_error("the " + id +
                            " key IS stored in the OS keychain, but the legacy settings row could not be removed (" +
                            app_error_text(del.error()) + "). Save again to retry"));
  }
  return {};
}

Status cloud_delete_key(DbState& db, const std::string& provider) {
  auto p = cloud_provider_parse(provider);
  if (!p) return fail(p.error());
  // The row goes first: if it cannot be removed, the keychain is left untouched and the call can
  // be repeated.
  if (auto del = db_delete_setting(db, legacy_row_of(*p)); !del) return del;
  if (auto del = keychain_delete(account_of(*p)); !del) {
    return fail(cloud_error("the " + std::string(cloud_provider_id(*p)) +
                            " key could not be removed from the OS keychain (" + del.error() +
                            "). It is still stored; clear again"));
  }
  // Only tidying: an address record without its key vouches for nothing.
  if (*p == CloudProvider::Custom) (void)keychain_delete(site_account_of(*p));
  return {};
}

}  // namespace korvane
