// The account side of the fake relay: users with passwords and second factor, access and refresh tokens
// with rotation and revocation, the paged key list, key creation, key groups, redeem codes and a key's
// model list, answering in the real relay's shapes (envelope {"code":0,"message":"success","data":…};
// errors {"code":<status>,"message":…,"reason":…}, the reason left out where the relay sends none, as for
// a request its validation refuses or an unknown second-factor session; token middleware errors with a
// text "code"; the model list outside the envelope).
//
// Answers are worked out when a request arrives and can then be held back behind a gate until the test
// opens it, so that races (a sign-out while a refresh answer is on its way) play out deterministically.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace tessera::testing {

class FakeAccounts {
 public:
  using Json = nlohmann::ordered_json;

  struct Request {
    std::string method;
    std::string target;                          // path and query as sent
    std::string path;                            // without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string remote_addr;  // the peer: 127.0.0.1 direct, another loopback address through a proxy
    Json json() const;        // the body parsed, or null
  };

  struct Answer {
    int status = 200;
    Json body;
  };

  // Changes the answer of one request after the relay has worked it out (its tokens stay issued).
  using Tamper = std::function<void(Answer&)>;

  FakeAccounts();
  FakeAccounts(const FakeAccounts&) = delete;
  FakeAccounts& operator=(const FakeAccounts&) = delete;

  // ---- Set-up ----
  // Adds a user; with `totp_code` the account asks for that six-digit code after the password.
  std::int64_t add_user(const std::string& email, const std::string& password,
                        std::optional<std::string> totp_code = std::nullopt);
  void set_user_status(std::int64_t user_id, const std::string& status);  // "active" / "disabled"
  // Changes the user object that sign-in and /me answer.
  void edit_user(std::int64_t user_id, const std::function<void(Json&)>& edit);
  std::int64_t add_group(std::int64_t id, const std::string& name, const std::string& platform);
  // Adds a key to the user's list; returns its id. `group_id` none = a key without a group.
  std::int64_t add_key(std::int64_t user_id, const std::string& name, const std::string& key_text,
                       std::optional<std::int64_t> group_id, const std::string& status = "active");
  void add_redeem_code(const std::string& code, double value);
  // A subscription code whose group is gone, which the relay refuses as invalid (400 REDEEM_CODE_INVALID).
  void add_subscription_code_without_group(const std::string& code);
  void set_models(const std::string& key_text, std::vector<std::string> model_ids);
  // Models offered by every key the relay creates from now on.
  void set_models_for_new_keys(std::vector<std::string> model_ids);
  // Lifetime handed out with access tokens ("expires_in"); none leaves "expires_in" out.
  void set_expires_in(std::optional<std::int64_t> seconds);
  // Every access token issued so far is refused from now on as expired (401 TOKEN_EXPIRED).
  void expire_access_tokens();
  // Every pending second-factor sign-in (temp token) so far has run out: a code sent with one is answered
  // with the relay's bare 400 "Invalid or expired 2FA session".
  void expire_second_factor_sessions();

  // ---- Scripting ----
  // The next answer to `path` (without query) passes through `tamper` before it is sent.
  void tamper_next(const std::string& path, Tamper tamper);
  // The next `count` answers to `path` are worked out and then held behind the returned gate.
  std::shared_ptr<Gate> hold(const std::string& path, int count = 1);

  // ---- Inspection ----
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  int count(const std::string& path) const;
  bool refresh_token_live(const std::string& token) const;
  // The key is one the relay issued and it is active: what the model endpoints ask of a bearer.
  bool api_key_active(const std::string& key_text) const;
  // The relay's 401 for a model request whose bearer is no active key.
  static Answer invalid_api_key();
  std::set<std::string> revoked_refresh_tokens() const;    // every token that came to /auth/logout
  std::vector<std::string> issued_refresh_tokens() const;  // in order of issue
  std::vector<std::string> issued_access_tokens() const;
  double balance(std::int64_t user_id) const;
  // The user object that sign-in and /me answer; null for an unknown id.
  Json user_record(std::int64_t user_id) const;

  // ---- Site sign-on ----
  // POST /commerce-sso/authorize and /forum-sso/authorize authorise a shop or forum transaction (its
  // "state") for the bearer's account and name the site's callback with a one-time code. The sites ask
  // here whether a code they received was granted for that state, and for whom; a code counts once.
  enum class SignOnSite { Shop, Forum };
  std::optional<std::int64_t> redeem_sign_on_code(SignOnSite site, const std::string& state, const std::string& code);

  // ---- Serving ----
  // Works out the answer to one request.
  Answer handle(const Request& request);
  // Serves the account endpoints on `server`. The accounts must outlive the server.
  void install(FakeServer& server);

 private:
  // Wrong second-factor codes after which the relay refuses every code (429 TOTP_TOO_MANY_ATTEMPTS).
  static constexpr int kMaxWrongCodes = 5;

  struct User {
    std::int64_t id = 0;
    std::string password;
    std::optional<std::string> totp;
    Json record;
    int wrong_codes = 0;  // since the last right one
  };
  struct RedeemCode {
    double value = 0;
    bool used = false;
    bool without_group = false;
  };
  struct Key {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::string text;
    std::optional<std::int64_t> group_id;
    std::string status;
  };
  struct Hold {
    std::shared_ptr<Gate> gate;
    int remaining = 0;
  };

  Answer work_out(const Request& request);
  Answer sign_in_answer(std::int64_t user_id);
  Answer token_pair(std::int64_t user_id, bool with_user);
  std::optional<std::int64_t> bearer_user(const Request& request, Answer& refusal);
  Json key_object(const Key& key) const;
  Json group_object(std::int64_t id) const;

  mutable std::mutex mutex_;
  std::map<std::int64_t, User> users_;
  std::map<std::int64_t, Json> groups_;
  std::vector<Key> keys_;
  std::map<std::string, RedeemCode> redeem_codes_;
  std::map<std::string, std::vector<std::string>> models_;
  std::vector<std::string> new_key_models_;
  std::map<std::string, std::int64_t> temp_tokens_;
  std::map<std::string, std::int64_t> access_tokens_;
  std::set<std::string> expired_access_;
  std::map<std::string, std::int64_t> refresh_tokens_;  // live ones
  std::vector<std::string> issued_refresh_;
  std::vector<std::string> issued_access_;
  std::set<std::string> revoked_;
  std::optional<std::int64_t> expires_in_ = 86400;
  std::int64_t next_user_id_ = 1;
  std::int64_t next_key_id_ = 100;
  std::uint64_t token_counter_ = 0;
  std::map<std::string, std::vector<Tamper>> tampers_;
  std::map<std::string, std::vector<Hold>> holds_;
  std::vector<Request> log_;
  struct SignOnGrant {
    SignOnSite site;
    std::string state;
    std::int64_t user_id = 0;
  };
  std::map<std::string, SignOnGrant> sign_on_grants_;  // by code
};

// The accounts the script-driven roads use: alice@example.com (password "correct horse", balance 12.5) and
// carol@example.com (password "battery staple", second factor "246810"), the key groups 3 "云栈公开"
// (openai) and 4 "Claude" (anthropic), the redeem code "GIFT-10" (10), and `models` for every key the
// relay creates.
void seed_road_accounts(FakeAccounts& accounts, const std::vector<std::string>& models);

}  // namespace tessera::testing
