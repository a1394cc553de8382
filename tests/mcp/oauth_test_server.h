// A remote MCP server with its own OAuth authorization server on loopback,
// standing in for the services a real sign-in talks to (none can be reached
// from tests). Switches pick each case a sign-in or a refresh can meet; the
// token endpoint checks the PKCE verifier against the challenge the
// authorize request carried, and the MCP endpoint accepts only the current
// access token.
#pragma once
#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/mcp_signin.h"
#include "support/stub_http.h"

namespace korvane::test {

// A sign-in leaves its traces here step by step, and the later steps check them: registration
// stores redirect_, the authorize request must match it and stores the challenge, scope and
// resource, and the token exchange must match those. There is one slot for each, so two sign-ins
// running at once would overwrite each other's values.
class OAuthTestServer {
 public:
  // Takes effect only for the exact initialize body that answer() compares against, sent without
  // an Authorization header. Other requests to /mcp go to the bearer check whatever is set here.
  enum class Probe { Unauthorized, UnauthorizedWithHeader, OkPlain, ForbiddenRpc };
  // Picks which of the two well-known paths serves the resource document; the other gives 404.
  // With None both give 404, but /meta/prm still answers, so the document stays reachable through
  // the WWW-Authenticate header.
  enum class Prm { Root, PathForm, None };
  // Only the chosen metadata path answers. The other returns 404 with an HTML body, so a client
  // must not expect JSON from a miss.
  enum class AsDoc { OAuth, OpenId, None };
  enum class Authorize { Code, Denied, ServerError, EmptyCode };
  // Only Rotate goes on to check the refresh token. InvalidGrant, Rotation and ServerError all
  // carry the error invalid_grant and differ in description or status (400, 400, 500), so the
  // error member alone can't tell a dead token from a passing failure.
  enum class Refresh { Rotate, InvalidGrant, Rotation, Retryable, ServerError };

  struct Switches {
    Probe probe = Probe::Unauthorized;
    Prm prm = Prm::Root;
    AsDoc as_doc = AsDoc::OAuth;
    bool registration_endpoint = true;
    int registration_status = 201;
    bool registration_oversized = false;  // answers far more than a registration can be
    Authorize authorize = Authorize::Code;
    Refresh refresh = Refresh::Rotate;
    // Looked at only after the exchange has passed its checks: a wrong verifier still gets 400,
    // even with 503 set here.
    int token_status = 200;                // the code exchange's status when not 200
    // An empty optional leaves expires_in out of the token answer altogether, which is a different
    // case from sending 0.
    std::optional<uint64_t> expires_in = 3600;
    bool refresh_token = true;
    // Pasted into the metadata as raw JSON, so it must be a complete JSON value. The default opens
    // with a blank scope to show how a client treats one.
    std::string scopes = R"(["  ", "mcp.read", "mcp.write"])";
    std::string issuer_in_doc;             // non-empty: the metadata's issuer member
    std::chrono::milliseconds slow{0};     // delay of the MCP endpoint's answers
    std::map<std::string, StubResponse> replace;  // path → the answer given instead (hostile documents)
    bool speaks_mcp = false;               // the MCP endpoint answers initialize, tools/list and tools/call
  };

  OAuthTestServer() : server_([this](const StubRequest& r) { return answer(r); }) {}

  // Replaces all switches together but keeps tokens, counters and the registration, so a test can
  // sign in first and then change how the refresh will go.
  void set(const Switches& s) {
    std::lock_guard lk(mu_);
    sw_ = s;
  }
  Switches switches() {
    std::lock_guard lk(mu_);
    return sw_;
  }
  std::string endpoint() const { return server_.base() + "/mcp"; }
  std::string base() const { return server_.base(); }
  StubHttpServer& http() { return server_; }
  std::string access_token() {
    std::lock_guard lk(mu_);
    return access_;
  }
  // Makes the current access token invalid at the MCP endpoint.
  void revoke_access() {
    // refresh_ is left alone, so a refresh with the current refresh token still works and puts a
    // new access token in place.
    std::lock_guard lk(mu_);
    access_ = "revoked";
  }
  int refreshes() {
    std::lock_guard lk(mu_);
    return refreshes_;
  }
  // The params of each tools/call, as JSON text, in order.
  std::vector<std::string> tool_calls() {
    std::lock_guard lk(mu_);
    return tool_calls_;
  }

 private:
  static std::string challenge_of(const std::string& verifier) {
    // The S256 method of PKCE: the hash is taken over the verifier's characters, and the 32 raw
    // digest bytes, not their hex form, are encoded, which gives 43 characters.
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    return base64url_nopad(d, sizeof d);
  }

  // The JSON-RPC of a small bookings service: two tools, one of which acts.
  StubResponse mcp_answer(const std::string& body) {
    // Runs with mu_ already held by answer(), which is what protects tool_calls_. Taking the lock
    // again here would deadlock, as std::mutex is not recursive.
    auto req = json_parse(body);
    if (!req || !req->is_object() || !req->contains("method")) return StubResponse::json(400, "{}");
    const std::string method = (*req)["method"].get<std::string>();
    if (!req->contains("id")) return StubResponse{202, {}, "", {}};  // a notification
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = (*req)["id"];
    if (method == "initialize") {
      out["result"] = Json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"bookings","version":"1"}})");
    } else if (method == "tools/list") {
      out["result"] = Json::parse(R"({"tools":[
        {"name":"list_slots","description":"Free slots of a day","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},
        {"name":"book_slot","description":"Books a slot for a customer","inputSchema":{"type":"object","properties":{"day":{"type":"string"}}}}]})");
    } else if (method == "tools/call") {
      const Json& params = (*req)["params"];
      tool_calls_.push_back(json_dump(params));
      out["result"] = Json::object();
      // The tool's name is not looked at, so both tools answer alike. Echoing the arguments lets a
      // test see what arrived: {"day":"Mon"} comes back as the text Booked {"day":"Mon"}.
      out["result"]["content"] = Json::array({Json{{"type", "text"}, {"text", "Booked " + json_dump(params.value("arguments", Json::object()))}}});
      out["result"]["isError"] = false;
    } else {
      // An unknown method is a JSON-RPC error inside an HTTP 200 answer, so the status alone
      // doesn't show the failure.
      out["error"] = Json{{"code", -32601}, {"message", "no such method"}};
    }
    return StubResponse::json(200, json_dump(out));
  }

  StubResponse tokens(const std::string& scope) {
    // One number serves both tokens: a sign-in gives at-1 and rt-1, the next refresh at-2 and
    // rt-2. Overwriting access_ ends the earlier access token at once. The caller must hold mu_.
    ++issued_;
    access_ = "at-" + std::to_string(issued_);
    std::string body = "{\"access_token\":\"" + access_ + "\",\"token_type\":\"Bearer\"";
    if (sw_.refresh_token) {
      refresh_ = "rt-" + std::to_string(issued_);
      body += ",\"refresh_token\":\"" + refresh_ + "\"";
    }
    if (sw_.expires_in) body += ",\"expires_in\":" + std::to_string(*sw_.expires_in);
    // A refresh passes an empty scope, which leaves the member out instead of sending an empty
    // string.
    if (!scope.empty()) body += ",\"scope\":\"" + scope + "\"";
    return StubResponse::json(200, body + "}");
  }

  StubResponse answer(const StubRequest& r) {
    // Held for the whole answer, so the helpers it calls must not lock. The delay is only noted in
    // the response and not slept here, which would block the test's own calls to set() or
    // refreshes().
    std::unique_lock lk(mu_);
    const std::string path = r.path();
    const std::string base = server_.base();
    if (auto it = sw_.replace.find(path); it != sw_.replace.end()) {
      // Replaced answers return before the token branch, so the refresh has to be counted here as
      // well for refreshes() to stay right.
      if (path == "/as/token" && form_field(r.body, "grant_type") == "refresh_token") ++refreshes_;
      return it->second;
    }
    if (path == "/mcp") {
      if (r.body == R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" && r.header("authorization").empty()) {
        switch (sw_.probe) {
          case Probe::Unauthorized:
            return StubResponse::json(401, "{}");
          case Probe::UnauthorizedWithHeader:
            return StubResponse{401, {{"WWW-Authenticate", "Bearer realm=\"x\", resource_metadata=\"" + base + "/meta/prm\", scope=\"a\""}}, "", {}};
          case Probe::OkPlain:
            return StubResponse::json(200, R"({"jsonrpc":"2.0","id":0,"result":{}})");
          case Probe::ForbiddenRpc:
            return StubResponse::json(403, R"({"jsonrpc":"2.0","id":0,"error":{"code":-32001,"message":"auth"}})");
        }
      }
      auto delay = sw_.slow;
      // Before the first sign-in access_ is "none", which differs from the at-N form of issued
      // tokens.
      if (r.header("authorization") != "Bearer " + access_) {
        auto resp = StubResponse::json(401, R"({"error":"unauthorized"})");
        resp.delay = delay;
        return resp;
      }
      auto resp = sw_.speaks_mcp ? mcp_answer(r.body) : StubResponse::json(200, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})");
      resp.delay = delay;
      return resp;
    }
    // The authorization server is named with a trailing slash, while its metadata lies under
    // /as/.well-known/, so a client has to join the two without doubling the slash.
    const std::string prm_doc = "{\"resource\":\"" + base + "/mcp\",\"authorization_servers\":[\"" + base + "/as/\"]}";
    if (path == "/meta/prm") return StubResponse::json(200, prm_doc);
    if (path == "/.well-known/oauth-protected-resource") {
      return sw_.prm == Prm::Root ? StubResponse::json(200, prm_doc) : StubResponse::json(404, "{}");
    }
    if (path == "/.well-known/oauth-protected-resource/mcp") {
      return sw_.prm == Prm::PathForm ? StubResponse::json(200, prm_doc) : StubResponse::json(404, "{}");
    }
    const bool oauth_doc = path == "/as/.well-known/oauth-authorization-server";
    const bool openid_doc = path == "/as/.well-known/openid-configuration";
    if (oauth_doc || openid_doc) {
      if ((oauth_doc && sw_.as_doc != AsDoc::OAuth) || (openid_doc && sw_.as_doc != AsDoc::OpenId)) {
        return StubResponse{404, {}, "<html>not here</html>", {}};
      }
      std::string doc = "{";
      if (!sw_.issuer_in_doc.empty()) doc += "\"issuer\":\"" + sw_.issuer_in_doc + "\",";
      doc += "\"authorization_endpoint\":\"" + base + "/as/authorize\",\"token_endpoint\":\"" + base + "/as/token\"";
      if (sw_.registration_endpoint) doc += ",\"registration_endpoint\":\"" + base + "/as/register\"";
      doc += ",\"scopes_supported\":" + sw_.scopes + "}";
      return StubResponse::json(200, doc);
    }
    if (path == "/as/register") {
      if (sw_.registration_status != 201) return StubResponse::json(sw_.registration_status, R"({"error":"invalid_client_metadata"})");
      if (sw_.registration_oversized) {
        // The client_id string is opened and never closed, and the filler comes in pieces of 65536
        // bytes, so a client that waits for a complete document reads far past any sensible size.
        StubResponse huge = StubResponse::json(201, R"({"client_id":")");
        huge.chunk = std::string(64 << 10, 'x');
        huge.repeat = 64;
        return huge;
      }
      auto body = json_parse(r.body);
      // Only the first redirect URI is kept. Authorize and token requests must repeat it character
      // for character.
      redirect_ = body ? (*body)["redirect_uris"][0].get<std::string>() : "";
      return StubResponse::json(201, R"({"client_id":"client-1","client_secret":"never-kept"})");
    }
    if (path == "/as/authorize") {
      const std::string q = r.query();
      challenge_ = form_field(q, "code_challenge");
      std::string loc = form_field(q, "redirect_uri") + "?state=" + form_encode(form_field(q, "state"));
      scope_asked_ = form_field(q, "scope");
      resource_asked_ = form_field(q, "resource");
      bool well_formed = form_field(q, "client_id") == "client-1" && form_field(q, "code_challenge_method") == "S256" &&
                         form_field(q, "response_type") == "code" && form_field(q, "redirect_uri") == redirect_;
      // A malformed request wins over the switch, so a test that asks for Denied sees
      // invalid_request if its client sends a wrong client_id or redirect_uri. The state goes back
      // in either case.
      if (!well_formed) loc += "&error=invalid_request";
      else if (sw_.authorize == Authorize::Denied) loc += "&error=access_denied";
      else if (sw_.authorize == Authorize::ServerError) loc += "&error=server_error";
      else if (sw_.authorize == Authorize::EmptyCode) loc += "&code=";
      else loc += "&code=code-1";
      return StubResponse{302, {{"Location", loc}}, "", {}};
    }
    if (path == "/as/token") {
      const std::string grant = form_field(r.body, "grant_type");
      if (grant == "authorization_code") {
        // A mismatch in any of the five fields gives the same answer, so its "verifier mismatch"
        // text can also mean a wrong code, client, redirect or resource.
        bool ok = form_field(r.body, "code") == "code-1" && form_field(r.body, "client_id") == "client-1" &&
                  challenge_of(form_field(r.body, "code_verifier")) == challenge_ &&
                  form_field(r.body, "redirect_uri") == redirect_ && form_field(r.body, "resource") == resource_asked_;
        if (!ok) return StubResponse::json(400, R"({"error":"invalid_grant","error_description":"verifier mismatch"})");
        if (sw_.token_status != 200) return StubResponse::json(sw_.token_status, R"({"error":"temporarily_unavailable"})");
        return tokens(scope_asked_);
      }
      if (grant == "refresh_token") {
        ++refreshes_;
        switch (sw_.refresh) {
          case Refresh::InvalidGrant:
            return StubResponse::json(400, R"({"error":"invalid_grant"})");
          case Refresh::Rotation:
            return StubResponse::json(400, R"({"error":"invalid_grant","error_description":"Token rotation is temporarily unavailable. Try again."})");
          case Refresh::Retryable:
            return StubResponse::json(401, R"({"error":"invalid_client","retryable":true})");
          case Refresh::ServerError:
            return StubResponse::json(500, R"({"error":"invalid_grant"})");
          case Refresh::Rotate:
            break;
        }
        // After a refresh has replaced refresh_, the previous token fails here. With the
        // refresh_token switch off, refresh_ keeps its value and the same token can be used again.
        if (form_field(r.body, "refresh_token") != refresh_ || form_field(r.body, "client_id") != "client-1" ||
            form_field(r.body, "resource") != resource_asked_) {
          return StubResponse::json(400, R"({"error":"invalid_grant"})");
        }
        return tokens("");
      }
      return StubResponse::json(400, R"({"error":"unsupported_grant_type"})");
    }
    return StubResponse::json(404, "{}");
  }

  std::mutex mu_;
  Switches sw_;
  std::string challenge_, redirect_, scope_asked_, resource_asked_;
  std::string access_ = "none", refresh_;
  int issued_ = 0;
  int refreshes_ = 0;
  std::vector<std::string> tool_calls_;
  // Declared last so that the mutex and the state exist before the server receives its handler.
  // Members are destroyed in reverse order, so the server also goes before the state its handler
  // uses.
  StubHttpServer server_;
};

}  // namespace korvane::test
