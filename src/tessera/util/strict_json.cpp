/*
 * Parses JSON through nlohmann's event interface into a StrictBuilder, which assembles the value
 * itself so it can refuse repeated keys and too-deep nesting while keeping the first reason.
 * parse_json_strict refuses a leading byte-order mark before parsing. A stopped parse or a thrown
 * exception becomes a failed Result.
 */
#include "tessera/util/strict_json.h"

#include <cstddef>
#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessera::util {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value from parser events, refusing a repeated key. Objects and arrays are filled in place
// through a stack of open containers, so deep nesting costs no recursion.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // The stack holds only the containers already open, so the outermost one is checked against
    // zero: with max_depth 1, the top-level object passes (0 < 1) and any container inside it
    // fails (1 >= 1).
    if (stack_.size() >= max_depth_) return fail("nested too deeply");
    if (!put(Json::object())) return false;
    // last_ points at the container just put. Such pointers stay valid because a parent gets no
    // new element while its child is still open, so its storage does not move under them.
    stack_.push_back(Open{last_, {}});
    return true;
  }
  bool key(string_t& k) override {
    Open& top = stack_.back();
    // Each open object keeps its own key set, so the same key in two sibling or nested objects is
    // allowed.
    if (!top.keys.insert(k).second) return fail("duplicate key \"" + k + "\"");
    // Consumed by the next put, which appends the member under this key.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // The parser pairs starts and ends, so the stack is never empty here.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= max_depth_) return fail("nested too deeply");
    if (!put(Json::array())) return false;
    stack_.push_back(Open{last_, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* container;
    std::unordered_set<std::string> keys;
  };

  bool put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
    } else if (Json* c = stack_.back().container; c->is_object()) {
      // Keys are known to be new here, so the entry is appended without a search.
      auto& members = c->get_ref<Json::object_t&>();
      // Member order is kept as written because the object is appended to rather than looked up.
      members.emplace_back(std::move(pending_key_), std::move(v));
      last_ = &members.back().second;
    } else {
      c->push_back(std::move(v));
      last_ = &c->back();
    }
    return true;
  }
  bool fail(std::string message) {
    // Only the first reason is kept, so a later parser message cannot replace a builder refusal
    // such as a duplicate key.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::size_t max_depth_;
  Json root_;
  Json* last_ = nullptr;
  std::vector<Open> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

Result<nlohmann::ordered_json> parse_json_strict(std::string_view text, std::size_t max_depth) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("byte-order mark");
  StrictBuilder builder(max_depth);
  try {
    // The strict flag makes the parser refuse anything after the one value; the last argument
    // leaves comments disallowed.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false)) {
      // Falls back to a generic text when the parse stopped without any callback giving a reason.
      return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return std::move(builder.root());
}

}  // namespace tessera::util
