#include "json/value.h"

namespace ze::json {
namespace {

// Moves the grandchildren out of `value`'s container into `pending` and
// empties it, so that no destructor below has anything deep to destroy.
void takeChildren(Value& value, std::vector<Value>& pending) {
  auto hasChildren = [](const Value& v) {
    if (const auto* a = std::get_if<Array>(&v.Data)) return !a->empty();
    if (const auto* o = std::get_if<Object>(&v.Data)) return !o->empty();
    return false;
  };
  if (auto* array = std::get_if<Array>(&value.Data)) {
    for (Value& child : *array) {
      if (hasChildren(child)) pending.push_back(std::move(child));
    }
    array->clear();
  } else if (auto* object = std::get_if<Object>(&value.Data)) {
    for (auto& member : *object) {
      if (hasChildren(member.second)) pending.push_back(std::move(member.second));
    }
    object->clear();
  }
}

bool hasNestedContainer(const Value& value) {
  if (const auto* array = std::get_if<Array>(&value.Data)) {
    for (const Value& child : *array) {
      if (child.isArray() || child.isObject()) return true;
    }
  } else if (const auto* object = std::get_if<Object>(&value.Data)) {
    for (const auto& member : *object) {
      if (member.second.isArray() || member.second.isObject()) return true;
    }
  }
  return false;
}

}  // namespace

Value::~Value() {
  if (!hasNestedContainer(*this)) return;
  std::vector<Value> pending;
  takeChildren(*this, pending);
  while (!pending.empty()) {
    Value next = std::move(pending.back());
    pending.pop_back();
    takeChildren(next, pending);
  }
}

const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&Data);
  if (object == nullptr) return nullptr;
  // std::map<std::string, Value> has no heterogeneous lookup; a miss is rare
  // enough here that building the key is fine.
  const auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

}  // namespace ze::json
