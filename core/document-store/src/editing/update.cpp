/*
 * Converts between the CBOR form of an update, a map from operators such as $set to maps of paths,
 * and the typed Update. parse_update normalizes the keys, has parse_operator_paths check each
 * operator's argument, then files every path under its operator; Update::to_cbor goes the other
 * way. The first bad operand ends the parse, so a caller gets either a whole Update or one error.
 */
#include "velk/document/editing/update.h"

#include <fmt/format.h>

#include <limits>

#include "value_debug.h"

namespace velk::document {

// Holds exactly one value, which to_cbor relies on when it takes front() for this kind.
AddToSetItems AddToSetItems::single(cbor::Value v) {
  AddToSetItems items;
  items.kind = Kind::Single;
  items.values.push_back(std::move(v));
  return items;
}

// The list may be empty; to_cbor then writes {"$each": []}.
AddToSetItems AddToSetItems::each(std::vector<cbor::Value> vs) { return {Kind::Each, std::move(vs)}; }

// The two flags count as content, so a lone $delete is not empty, while {"$set": {}} parses to an
// empty update. A new operator has to be added here too.
bool Update::empty() const {
  return unset.empty() && set.empty() && inc.empty() && push.empty() && pull.empty() &&
         pull_all.empty() && add_to_set.empty() && !is_delete && !is_restore;
}

namespace {

// Replaces every occurrence, not just a leading one: "@set" becomes "$set" and "a:b:c" becomes
// "a.b.c".
std::string normalize_key_text(std::string s) {
  for (char& c : s) {
    if (c == '@') c = '$';
    else if (c == ':') c = '.';
  }
  return s;
}

// Keys of other kinds pass through unchanged, so the parser can still show them in its error.
cbor::Value normalized_key(const cbor::Value& key) {
  return key.is_text() ? cbor::Value::text(normalize_key_text(key.as_text())) : key;
}

// Written by hand because the value can exceed 64 bits. A negative number has one added before it
// is negated, which keeps the smallest value from overflowing: -5 becomes 4, then 5 once unsigned.
std::string integer_text(cbor::Integer v) {
  bool neg = v < 0;
  // Magnitude of -2^64 still fits in unsigned __int128.
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  // Runs at least once, so zero gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return neg ? "-" + digits : digits;
}

constexpr std::string_view kSet = "$set", kUnset = "$unset", kInc = "$inc", kPush = "$push",
                           kPull = "$pull", kPullAll = "$pullAll", kAddToSet = "$addToSet",
                           kDelete = "$delete", kRestore = "$restore";

// {"$each": [1, 2]} stands for two values, but a map whose $each is not an array is itself the one
// value to add.
AddToSetItems add_to_set_item(const cbor::Value& v) {
  if (v.is_map()) {
    if (const cbor::Value* each = v.find("$each"); each && each->is_array()) {
      return AddToSetItems::each(each->as_array());
    }
  }
  return AddToSetItems::single(v);
}

}  // namespace

cbor::Value normalize_update_keys(const cbor::Value& update) {
  // Only the update's own keys and each operator's path keys are syntax;
  // the keys inside operands are user data ("a:b", e-mail addresses).
  if (!update.is_map()) return update;
  cbor::Map out;
  out.reserve(update.as_map().size());
  for (const auto& [k, v] : update.as_map()) {
    // A copy, since the input is const and the path keys are rewritten. Keys that become equal,
    // such as "a.b" and "a:b", both stay in the map; where parse_update stores paths with
    // insert_or_assign, the later one wins.
    cbor::Value arg = v;
    if (arg.is_map()) {
      for (auto& entry : arg.as_map()) entry.first = normalized_key(entry.first);
    }
    out.emplace_back(normalized_key(k), std::move(arg));
  }
  return cbor::Value::map(std::move(out));
}

// Keeps the order of the entries and any duplicates, leaving it to the caller to merge them; op
// serves only the messages.
Result<std::vector<std::pair<std::string, cbor::Value>>, OperatorError> parse_operator_paths(
    const cbor::Value& argument, std::string_view op) {
  if (!argument.is_map()) {
    return err(OperatorError::invalid(fmt::format("{} must be a CBOR map", op)));
  }
  std::vector<std::pair<std::string, cbor::Value>> out;
  out.reserve(argument.as_map().size());
  for (const auto& [k, v] : argument.as_map()) {
    if (!k.is_text()) {
      return err(OperatorError::invalid(fmt::format("{} key must be text, got {}", op, value_debug(k))));
    }
    out.emplace_back(k.as_text(), v);
  }
  return out;
}

Result<Update, OperatorError> parse_update(const cbor::Value& input) {
  // Comes first so that the comparisons below need to know only the "$" spelling. A non-map comes
  // back unchanged and is refused on the next line.
  const cbor::Value doc = normalize_update_keys(input);
  if (!doc.is_map()) return err(OperatorError::invalid("update must be a CBOR map"));
  Update u;
  for (const auto& [k, v] : doc.as_map()) {
    if (!k.is_text()) {
      return err(OperatorError::invalid(
          fmt::format("update operator key must be text, got {}", value_debug(k))));
    }
    const std::string& op = k.as_text();
    // Handled before parse_operator_paths because the argument is a flag, not a map. Only a
    // literal true sets it; another value is ignored without an error.
    if (op == kDelete || op == kRestore) {
      if (v.is_bool() && v.as_bool()) (op == kDelete ? u.is_delete : u.is_restore) = true;
      continue;
    }
    // Unknown operators are skipped before their argument is looked at, so its shape cannot fail
    // the parse.
    if (op != kSet && op != kUnset && op != kInc && op != kPush && op != kPull && op != kPullAll &&
        op != kAddToSet) {
      continue;
    }
    auto pairs = parse_operator_paths(v, op);
    if (!pairs) return err(std::move(pairs).error());
    for (auto& [path, operand] : *pairs) {
      if (op == kSet) {
        u.set.insert_or_assign(path, std::move(operand));
      } else if (op == kPush) {
        u.push.insert_or_assign(path, std::move(operand));
      } else if (op == kPull) {
        u.pull.insert_or_assign(path, std::move(operand));
      } else if (op == kUnset) {
        // A list rather than a map: a path given twice is kept twice, and the operand is dropped.
        u.unset.push_back(path);
      } else if (op == kInc) {
        if (!operand.is_integer()) {
          return err(OperatorError::invalid(fmt::format("$inc.{} must be an integer", path)));
        }
        cbor::Integer n = operand.as_integer();
        // Checked before the narrowing cast below, which would turn 9223372036854775808 into the
        // most negative i64.
        if (n < std::numeric_limits<std::int64_t>::min() || n > std::numeric_limits<std::int64_t>::max()) {
          return err(OperatorError::invalid(
              fmt::format("$inc.{} value {} doesn't fit in i64", path, integer_text(n))));
        }
        u.inc.insert_or_assign(path, static_cast<std::int64_t>(n));
      } else if (op == kPullAll) {
        if (!operand.is_array()) {
          return err(OperatorError::invalid(fmt::format("$pullAll.{} must be an array", path)));
        }
        u.pull_all.insert_or_assign(path, std::move(operand.as_array()));
      } else {
        // Only $addToSet can get here, because the filter above let no other name through. An
        // operator added to that filter needs its own branch before this one.
        u.add_to_set.insert_or_assign(path, add_to_set_item(operand));
      }
    }
  }
  return u;
}

cbor::Value path_map_to_cbor(const PathMap<cbor::Value>& map) {
  cbor::Map out;
  out.reserve(map.size());
  for (const auto& [path, v] : map) out.emplace_back(cbor::Value::text(path), v);
  return cbor::Value::map(std::move(out));
}

// Writes the operators in a fixed order and leaves out the empty ones, so an empty Update gives an
// empty map. The keys use the "$" spelling that parse_update accepts.
cbor::Value Update::to_cbor() const {
  cbor::Map out;
  auto add = [&](std::string_view key, cbor::Value v) {
    out.emplace_back(cbor::Value::text(std::string(key)), std::move(v));
  };
  if (!set.empty()) add(kSet, path_map_to_cbor(set));
  if (!unset.empty()) {
    cbor::Map m;
    for (const auto& p : unset) m.emplace_back(cbor::Value::text(p), cbor::Value::text(""));
    add(kUnset, cbor::Value::map(std::move(m)));
  }
  if (!inc.empty()) {
    cbor::Map m;
    for (const auto& [p, n] : inc) m.emplace_back(cbor::Value::text(p), cbor::Value::integer(n));
    add(kInc, cbor::Value::map(std::move(m)));
  }
  if (!push.empty()) add(kPush, path_map_to_cbor(push));
  if (!pull.empty()) add(kPull, path_map_to_cbor(pull));
  if (!pull_all.empty()) {
    cbor::Map m;
    for (const auto& [p, vs] : pull_all) m.emplace_back(cbor::Value::text(p), cbor::Value::array(vs));
    add(kPullAll, cbor::Value::map(std::move(m)));
  }
  if (!add_to_set.empty()) {
    cbor::Map m;
    for (const auto& [p, item] : add_to_set) {
      if (item.kind == AddToSetItems::Kind::Single) {
        m.emplace_back(cbor::Value::text(p), item.values.front());
      } else {
        cbor::Map each;
        each.emplace_back(cbor::Value::text("$each"), cbor::Value::array(item.values));
        m.emplace_back(cbor::Value::text(p), cbor::Value::map(std::move(each)));
      }
    }
    add(kAddToSet, cbor::Value::map(std::move(m)));
  }
  if (is_delete) add(kDelete, cbor::Value::boolean(true));
  if (is_restore) add(kRestore, cbor::Value::boolean(true));
  return cbor::Value::map(std::move(out));
}

}  // namespace velk::document
