/*
 * Turns the stored custom address into the base that requests are built on, or refuses it.
 * Trimming comes first, since the later tests and the returned text use the trimmed form.
 */
#include "cloud/custom_base.h"

#include "cloud/cloud_keys.h"
#include "cloud/http_client.h"
#include "common/json.h"
#include "common/utf8.h"

namespace korvane {

Result<std::string> cloud_custom_base_check(const std::optional<std::string>& value_json) {
  if (!value_json) {
    return fail(cloud_error("custom base URL missing. Set it on the settings surface before using the custom provider"));
  }
  auto v = json_parse(*value_json);
  if (!v || !v->is_string()) return fail(cloud_error("custom base URL row unreadable (not a JSON string). Fail closed"));
  std::string base(trim_unicode_space(v->get_ref<const std::string&>()));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool https = base.starts_with("https://");
  if (base.empty() || (!https && !base.starts_with("http://"))) {
    return fail(cloud_error("custom base URL refused. Must be a single http:// or https:// URL"));
  }
  size_t start = base.find("://") + 3;
  size_t end = std::min(base.find("://", start), base.find('/', start));
  std::string authority = base.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) {
    return fail(cloud_error("custom base URL refused. Userinfo credentials are not accepted"));
  }
  // The key travels in a header: over plain http only within this computer
  // or the shop's own network.
  if (!https) {
    // Only plain http needs the parsed host: a 192.168.x one passes, a public one is refused.
    auto parts = url_parse(base);
    if (!parts || !(host_is_loopback(parts->host) || host_is_private_network(parts->host))) {
      return fail(cloud_error(
          "custom base URL refused. Plain http:// is accepted only for this computer or the shop's own network "
          "(10.x, 172.16-31.x, 192.168.x, 169.254.x, fe80::, or a .local name); use https:// so the key does not "
          "cross the internet in the clear"));
    }
  }
  return base;
}

}  // namespace korvane
