#pragma once
// The shell's one JSON type: an order-keeping object, so rows keep column order.
#include <nlohmann/json.hpp>

namespace okno {
using Json = nlohmann::ordered_json;
}
