// JSON text to CBOR through the SAX interface: the DOM would sort object
// members and drop duplicates, and the web UI must see them as stored.
#include <nlohmann/json.hpp>

#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

namespace {

// Containers still open sit on stack_, innermost on top. Scalars go straight to put, and an ended
// container reaches it through close, so one function decides where a finished value lands. For
// {"a":[1]} the map's frame keeps the key "a", the array's frame collects 1, and close then files
// the array under "a".
class CborBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(cbor::Value::null()); }
  bool boolean(bool v) override { return put(cbor::Value::boolean(v)); }
  bool number_integer(number_integer_t v) override { return put(cbor::Value::integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(cbor::Value::integer(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(cbor::Value::floating(v)); }
  bool string(string_t& v) override { return put(cbor::Value::text(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{cbor::Value::map(), {}});
    return true;
  }
  bool key(string_t& v) override {
    stack_.back().key = std::move(v);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{cbor::Value::array(), {}});
    return true;
  }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse return false, so malformed text ends as nullopt in
  // parse_json_value and not as an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // Moves the value out, so call it once, after a parse that succeeded.
  std::optional<cbor::Value> result() { return std::move(result_); }

 private:
  struct Frame {
    cbor::Value container;
    std::string key;
  };

  bool put(cbor::Value v) {
    // With no container open, the value is the root of the text.
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.container.is_map()) {
      top.container.as_map().emplace_back(cbor::Value::text(std::move(top.key)), std::move(v));
    } else {
      top.container.as_array().push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The frame is popped before put runs, so that put finds the parent on top; otherwise the
    // container would be added to itself.
    cbor::Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> stack_;
  std::optional<cbor::Value> result_;
};

}  // namespace

std::optional<cbor::Value> parse_json_value(std::string_view text) {
  CborBuilder builder;
  // The final true is strict mode: text left over after the first value, as in "1 2", fails the
  // parse.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return builder.result();
}

std::optional<cbor::Value> json_text_to_cbor(std::string_view text) {
  auto parsed = parse_json_value(text);
  if (!parsed) return std::nullopt;
  return unwrap_buf_markers(std::move(*parsed));
}

}  // namespace velk::dashboard
