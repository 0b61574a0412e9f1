#include "auth/secret_json.hpp"

#include <string>

#include "base/secret.hpp"

namespace varn {

void wipe_json_value(Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::string: {
      auto* text = value.get_ptr<std::string*>();
      // capacity() covers the short-string buffer too, so no byte of the text is left.
      secure_wipe(text->data(), text->capacity());
      text->clear();
      break;
    }
    case Json::value_t::array:
      for (auto& element : *value.get_ptr<Json::array_t*>()) wipe_json_value(element);
      break;
    case Json::value_t::object:
      for (auto& member : *value.get_ptr<Json::object_t*>()) wipe_json_value(member.second);
      break;
    default: break;
  }
}

}  // namespace varn
