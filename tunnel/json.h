#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/result.h"

namespace tunnel::json {

// What the service writes: objects keep the order in which their keys were
// added, so records come out in field order; objects built as maps go
// through sortedObject.
using Out = nlohmann::ordered_json;

// What the service reads: a parsed value that keeps each number's text
// exactly as it was written (the API may send an MTU as 1400 or 1400.0) and
// each object's members in document order, repeats included.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // string content, or a number's source text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defined where Value is complete: a pair of Value inside Value needs that
  // (clang checks the pair's constructors while Value is still incomplete).
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool isNull() const { return kind == Kind::Null; }
  bool isString() const { return kind == Kind::String; }
  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }

  // The member whose key equals key exactly; the last one when repeated.
  const Value* find(std::string_view key) const;
  // The member whose key matches field without regard to case; the last one
  // when several match, as each later key overwrites the field.
  const Value* field(std::string_view name) const;
};

// Reads the fields of a record from an object: keys are matched to field
// names without regard to case, unknown keys are ignored, an absent key or a
// null leaves the field as it is, and a value of the wrong type fails the
// whole record (ok() turns false). When several keys match one field, each
// is read in document order, so the last one wins.
class Fields {
 public:
  explicit Fields(const Value& object) : obj_(object), ok_(object.isObject()) {}

  Fields& text(std::string_view name, std::string& out);
  // An integral number without fraction or exponent that fits 64 bits.
  Fields& integer(std::string_view name, int64_t& out);
  Fields& boolean(std::string_view name, bool& out);
  // A list of texts; null makes the list absent.
  Fields& texts(std::string_view name, std::optional<std::vector<std::string>>& out);
  // Any value, null included, kept as its JSON text (empty when absent).
  Fields& raw(std::string_view name, std::string& out);
  // An object; the pointer stays null when absent or null.
  Fields& object(std::string_view name, const Value*& out);

  bool ok() const { return ok_; }

 private:
  template <class F>
  Fields& each(std::string_view name, F&& read);
  const Value& obj_;
  bool ok_;
};

// Deeper nesting than this is refused, so that hostile input cannot run the
// reader out of stack.
inline constexpr int kMaxDepth = 512;

// Parses exactly one JSON value; white space around it is allowed, anything
// else after it is an error, and so is text that is not UTF-8.
Result<Value> parse(std::string_view text, int maxDepth = kMaxDepth);

// Writes a parsed value back as compact JSON, numbers with their source text.
std::string write(const Value& v);

// An object built as a map: its keys sorted in byte order.
Out sortedObject(std::vector<std::pair<std::string, Out>> members);

// A list that may be absent: absent is written as null.
Out listOrNull(const std::optional<std::vector<std::string>>& list);

// Compact JSON that is always valid UTF-8 (bytes that are not UTF-8 become
// U+FFFD); nullopt when the value cannot be written.
std::optional<std::string> dump(const Out& v);

}  // namespace tunnel::json
