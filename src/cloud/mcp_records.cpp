/*
 * Turns the JSON text of sign-in answers and of the stored sign-in record into typed structs, and
 * writes that record back to text. The readers each hand a list of fields to one shared template,
 * which checks the depth, parses the text and runs the list. A caller gets a filled struct or an
 * error text, not a half-read document, and no state is kept between calls.
 */
#include "cloud/mcp_records.h"

#include "cloud/strict_fields.h"
#include "common/json.h"

namespace korvane {

namespace {

// These documents carry tokens and codes: a refusal says what is wrong with
// the text, never what it holds (the parser's own message quotes it).
template <class T, class F>
std::expected<T, std::string> read_doc(const std::string& text, const char* type, F&& fields) {
  // Checked on the raw text, so a document nested too deep is refused before the parser sees it.
  if (json_too_deep(text)) {
    return std::unexpected("the answer nests deeper than " + std::to_string(kJsonMaxDepth) + " levels");
  }
  auto v = json_parse(text);
  if (!v) return std::unexpected(std::string("the answer is not valid JSON"));
  std::string err;
  StrictFields f(*v, type, err, /*quote_values=*/false);
  T out{};
  // The constructor may already have refused the document, so the field list runs only if it did
  // not; the check after it catches a field that failed.
  if (f.ok()) fields(f, out);
  if (!f.ok()) return std::unexpected(err);
  return out;
}

}  // namespace

std::expected<ProtectedResourceMetadata, std::string> read_protected_resource_metadata(const std::string& text) {
  return read_doc<ProtectedResourceMetadata>(text, "ProtectedResourceMetadata", [](StrictFields& f, auto& out) {
    std::optional<std::vector<std::string>> servers;
    f.opt_text_list("authorization_servers", false, servers);
    // A missing list leaves the vector empty, so callers see "absent" and "empty" as the same
    // case.
    if (servers) out.authorization_servers = std::move(*servers);
    f.opt_text("resource", out.resource);
  });
}

std::expected<AuthServerMetadata, std::string> read_auth_server_metadata(const std::string& text) {
  return read_doc<AuthServerMetadata>(text, "AuthServerMetadata", [](StrictFields& f, auto& out) {
    f.opt_text("issuer", out.issuer);
    f.text("authorization_endpoint", out.authorization_endpoint);
    f.text("token_endpoint", out.token_endpoint);
    f.opt_text("registration_endpoint", out.registration_endpoint);
    f.opt_text_list("scopes_supported", true, out.scopes_supported);
  });
}

std::expected<DcrResponse, std::string> read_dcr_response(const std::string& text) {
  return read_doc<DcrResponse>(text, "DcrResponse", [](StrictFields& f, auto& out) {
    f.text("client_id", out.client_id);
    std::optional<std::string> secret;  // read for its type, then dropped: a public client keeps none
    f.opt_text("client_secret", secret);
  });
}

std::expected<TokenResponse, std::string> read_token_response(const std::string& text) {
  return read_doc<TokenResponse>(text, "TokenResponse", [](StrictFields& f, auto& out) {
    f.text("access_token", out.access_token);
    f.opt_text("scope", out.scope);
    f.opt_u64("expires_in", out.expires_in);
    f.opt_text("refresh_token", out.refresh_token);
  });
}

// With all three fields optional, an object holding none of them still reads well, so a caller has
// to test error before using it.
std::expected<TokenErrorBody, std::string> read_token_error_body(const std::string& text) {
  return read_doc<TokenErrorBody>(text, "TokenErrorBody", [](StrictFields& f, auto& out) {
    f.opt_text("error", out.error);
    f.opt_text("error_description", out.error_description);
    f.opt_flag("retryable", out.retryable);
  });
}

std::expected<StoredOAuth, std::string> read_stored_oauth(const std::string& text) {
  return read_doc<StoredOAuth>(text, "StoredOAuth", [](StrictFields& f, auto& out) {
    f.text("access_token", out.access_token);
    f.opt_text("refresh_token", out.refresh_token);
    f.text("token_endpoint", out.token_endpoint);
    f.text("client_id", out.client_id);
    f.text("resource", out.resource);
    f.opt_text("scope", out.scope);
    f.opt_u64("expires_at", out.expires_at);
  });
}

// The keys must stay the same as those read_stored_oauth asks for, or a saved sign-in can no
// longer be read back. The text holds the tokens in clear, so it belongs in the keychain and not
// in a log.
std::string stored_oauth_to_json(const StoredOAuth& r) {
  Json j = Json::object();
  j["access_token"] = r.access_token;
  j["refresh_token"] = json_or_null(r.refresh_token);
  j["token_endpoint"] = r.token_endpoint;
  j["client_id"] = r.client_id;
  j["resource"] = r.resource;
  j["scope"] = json_or_null(r.scope);
  j["expires_at"] = json_or_null(r.expires_at);
  return json_dump(j);
}

}  // namespace korvane
