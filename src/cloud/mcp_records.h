// The JSON documents of an MCP sign-in (resource and authorization-server
// metadata, the registration answer, the token answers) and the program's
// own sign-in record, each read strictly from its text.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct ProtectedResourceMetadata {
  std::vector<std::string> authorization_servers;
  std::optional<std::string> resource;  // checked against the server that was asked
};
struct AuthServerMetadata {
  std::optional<std::string> issuer;  // checked against the issuer that was asked
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::optional<std::vector<std::string>> scopes_supported;
};
struct DcrResponse {
  std::string client_id;  // a client secret in the answer is read and dropped
};
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> scope;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
};
struct TokenErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<bool> retryable;
};
struct StoredOAuth {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string token_endpoint;
  std::string client_id;
  std::string resource;
  std::optional<std::string> scope;
  std::optional<uint64_t> expires_at;
  bool operator==(const StoredOAuth&) const = default;
};

// Each reader takes the document's text; the error names the field or the record.
std::expected<ProtectedResourceMetadata, std::string> read_protected_resource_metadata(const std::string& text);
std::expected<AuthServerMetadata, std::string> read_auth_server_metadata(const std::string& text);
std::expected<DcrResponse, std::string> read_dcr_response(const std::string& text);
std::expected<TokenResponse, std::string> read_token_response(const std::string& text);
std::expected<TokenErrorBody, std::string> read_token_error_body(const std::string& text);
std::expected<StoredOAuth, std::string> read_stored_oauth(const std::string& text);
// Compact JSON, the seven fields in order, absent ones as null.
std::string stored_oauth_to_json(const StoredOAuth& r);

}  // namespace korvane
