// The JSON tree: null, booleans, numbers (doubles), texts, arrays and
// objects. Destroying a tree does not recurse, so that a deep one cannot
// exhaust the stack; copying one does: move deep trees rather than copy them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ze::json {

struct Value;
using Array = std::vector<Value>;
// Keys in byte order; that is also the order in which they are written.
using Object = std::map<std::string, Value>;

struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> Data;

  Value() : Data(nullptr) {}
  Value(std::nullptr_t) : Data(nullptr) {}
  Value(bool b) : Data(b) {}
  Value(double d) : Data(d) {}
  Value(int i) : Data(static_cast<double>(i)) {}
  Value(std::string s) : Data(std::move(s)) {}
  Value(std::string_view s) : Data(std::string(s)) {}
  Value(const char* s) : Data(std::string(s)) {}
  Value(Array a) : Data(std::move(a)) {}
  Value(Object o) : Data(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(Data); }
  bool isBool() const { return std::holds_alternative<bool>(Data); }
  bool isNumber() const { return std::holds_alternative<double>(Data); }
  bool isString() const { return std::holds_alternative<std::string>(Data); }
  bool isArray() const { return std::holds_alternative<Array>(Data); }
  bool isObject() const { return std::holds_alternative<Object>(Data); }

  // The held value; asking for the wrong kind is a programming error
  // (std::bad_variant_access).
  bool asBool() const { return std::get<bool>(Data); }
  double asNumber() const { return std::get<double>(Data); }
  const std::string& asString() const { return std::get<std::string>(Data); }
  const Array& asArray() const { return std::get<Array>(Data); }
  Array& asArray() { return std::get<Array>(Data); }
  const Object& asObject() const { return std::get<Object>(Data); }
  Object& asObject() { return std::get<Object>(Data); }

  // The member `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace ze::json
