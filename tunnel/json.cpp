/*
 * Reads JSON into Value trees, picks typed fields out of them and writes JSON back. parse feeds
 * the library's events to a Builder, which assembles the tree on its own stack. Fields then looks
 * up an object's members by name, with ok_ as the shared failure flag, so a caller checks ok()
 * after its chain of reads. Text goes out by two routes: write for parsed values, dump for Out
 * values such as those from sortedObject and listOrNull.
 */
#include "tunnel/json.h"

#include <algorithm>
#include <charconv>

#include "tunnel/text.h"

namespace tunnel::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
namespace {

// Builds a Value tree from the library's event stream, which hands over the
// source text of floating-point numbers; an integer's text is its digits
// (a negative zero arrives as a signed 0).
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(int maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    return number(v == 0 ? "-0" : std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return number(s); }
  bool string(string_t& s) override {
    Value x;
    x.kind = Value::Kind::String;
    x.text = std::move(s);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  bool number(std::string text) {
    Value x;
    x.kind = Value::Kind::Number;
    x.text = std::move(text);
    return put(std::move(x));
  }
  bool open(Value::Kind kind) {
    // stack_ holds the containers still open, so only nesting counts: with maxDepth_ 2, [[1]]
    // passes and the third [ of [[[1]]] is refused. Returning false stops the parser without a
    // parse_error event, so error_ is set here.
    if (static_cast<int>(stack_.size()) >= maxDepth_) {
      error_ = "nesting too deep";
      return false;
    }
    Value x;
    x.kind = kind;
    stack_.push_back(std::move(x));
    return true;
  }
  // The finished container leaves the stack before put runs, so that put finds its parent on top,
  // or an empty stack for the root.
  bool close() {
    Value x = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(x));
  }
  // Places a finished value as the root, in the open array, or in the open object under the newest
  // key. For {"a":{"b":1}} keys_ grows to a, b; the 1 takes b, then the closed inner object takes
  // a.
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  int maxDepth_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// Recurses once per nesting level, so the depth limit of parse also bounds the stack used here for
// parsed values.
void writeTo(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::Number:
      out += v.text;
      break;
    case Value::Kind::String:
      out += Out(v.text).dump();
      break;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeTo(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += Out(v.members[i].first).dump();
        out += ':';
        writeTo(out, v.members[i].second);
      }
      out += '}';
      break;
  }
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  const Value* hit = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) hit = &v;
  }
  return hit;
}

// A matching null is a hit here, unlike in each: for mtu 1400 followed by MTU null this returns
// the null, while Fields::integer keeps 1400.
const Value* Value::field(std::string_view name) const {
  const Value* hit = nullptr;
  for (const auto& [k, v] : members) {
    if (equalFold(k, name)) hit = &v;
  }
  return hit;
}

// Runs read on every matching member that is not null. A failure does not undo values already
// stored, so the outputs count only while ok() is true; once ok_ is false, later calls return at
// once.
template <class F>
Fields& Fields::each(std::string_view name, F&& read) {
  if (!ok_) return *this;
  for (const auto& [k, v] : obj_.members) {
    if (!equalFold(k, name) || v.isNull()) continue;
    if (!read(v)) ok_ = false;
  }
  return *this;
}

Fields& Fields::text(std::string_view name, std::string& out) {
  return each(name, [&](const Value& v) {
    if (!v.isString()) return false;
    out = v.text;
    return true;
  });
}

Fields& Fields::integer(std::string_view name, int64_t& out) {
  return each(name, [&](const Value& v) {
    // Refuses 1400.0 and 1e3 by their text, whole numbers though they are; from_chars then refuses
    // what does not fit, such as 9223372036854775808.
    if (v.kind != Value::Kind::Number || v.text.find_first_of(".eE") != std::string::npos)
      return false;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc() || p != v.text.data() + v.text.size()) return false;
    out = n;
    return true;
  });
}

Fields& Fields::boolean(std::string_view name, bool& out) {
  return each(name, [&](const Value& v) {
    if (v.kind != Value::Kind::Bool) return false;
    out = v.boolean;
    return true;
  });
}

// Needs its own loop because each skips nulls, while a null here must clear the list. A null item
// becomes an empty text, so ["a",null] gives two entries.
Fields& Fields::texts(std::string_view name, std::optional<std::vector<std::string>>& out) {
  if (!ok_) return *this;
  for (const auto& [k, v] : obj_.members) {
    if (!equalFold(k, name)) continue;
    if (v.isNull()) {
      out.reset();
      continue;
    }
    if (!v.isArray()) {
      ok_ = false;
      continue;
    }
    std::vector<std::string> list;
    for (const Value& item : v.items) {
      if (item.isNull()) {
        list.emplace_back();
      } else if (item.isString()) {
        list.push_back(item.text);
      } else {
        ok_ = false;
      }
    }
    out = std::move(list);
  }
  return *this;
}

// Does not look at ok_, so it still fills out after an earlier field has failed.
Fields& Fields::raw(std::string_view name, std::string& out) {
  // A raw field keeps even a null as its text.
  for (const auto& [k, v] : obj_.members) {
    if (equalFold(k, name)) out = write(v);
  }
  return *this;
}

// The pointer leads into the object given to the constructor, which must outlive its use.
Fields& Fields::object(std::string_view name, const Value*& out) {
  return each(name, [&](const Value& v) {
    if (!v.isObject()) return false;
    out = &v;
    return true;
  });
}

Result<Value> parse(std::string_view text, int maxDepth) {
  Builder b(maxDepth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    b.error_ = e.what();
  }
  if (!ok) return Error{b.error_.empty() ? "invalid JSON" : b.error_};
  return std::move(b.root);
}

std::string write(const Value& v) {
  std::string out;
  writeTo(out, v);
  return out;
}

Out sortedObject(std::vector<std::pair<std::string, Out>> members) {
  // The stable sort keeps equal keys in their given order, so the assignment below lets the last
  // one win: b=1, a=2, b=3 gives a=2, b=3.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Out o = Out::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  return o;
}

Out listOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  // An empty list is written as [], distinct from the null of an absent one.
  Out a = Out::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

std::optional<std::string> dump(const Out& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tunnel::json
