#pragma once
// Overwriting the texts inside JSON values that carried a password, a token or a code, before
// their owner releases them.

#include "base/json.hpp"

namespace varn {

// Every string (arrays element by element, objects member value by member value) is zeroed over
// its whole capacity and left empty; member names, numbers, booleans and null stay.
void wipe_json_value(Json& value) noexcept;

// Wipes the value when the scope ends, whichever way it ends.
class JsonWipeGuard {
 public:
  explicit JsonWipeGuard(Json& value) noexcept : value_(value) {}
  ~JsonWipeGuard() { wipe_json_value(value_); }
  JsonWipeGuard(const JsonWipeGuard&) = delete;
  JsonWipeGuard& operator=(const JsonWipeGuard&) = delete;

 private:
  Json& value_;
};

}  // namespace varn
