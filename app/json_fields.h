// Strictly typed reading of one JSON object's members for the decoders of
// DriveStatus and CheckItem. Each reader answers whether the member obeys
// its rule; a false answer fails the whole decode.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvolan::json_fields {

using nlohmann::json;

// The one JSON object in `utf8` (white space around it allowed), or nothing.
inline std::optional<json> parseObject(QByteArrayView utf8) {
  json value = json::parse(utf8.begin(), utf8.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A present, non-null member, or nullptr.
inline const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline bool readBool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

inline bool readString(const json& v, QString& out) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  out = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  return true;
}

// A JSON integer from 0 to 2^64 - 1; negative numbers, fractions and
// numbers beyond the range are not one.
inline bool readUnsigned(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// A required member: present, not null and of the reader's type.
template <typename T, typename Reader>
bool required(const json& object, const char* key, T& out, Reader read) {
  const json* v = member(object, key);
  return v != nullptr && read(*v, out);
}

// An optional member: missing or null gives nothing; another type fails.
template <typename T, typename Reader>
bool optional(const json& object, const char* key, std::optional<T>& out, Reader read) {
  const json* v = member(object, key);
  if (v == nullptr) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(*v, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace orvolan::json_fields
