// What `orvolan status --json` prints, decoded.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvolan {

// The members are named after the JSON keys.
struct DriveStatus {
  bool installed = false;
  bool mounted = false;
  QString mountpoint;
  std::optional<uint64_t> volume_used;
  std::optional<uint64_t> store_bytes;
  std::optional<uint64_t> saved;
  std::optional<QString> attach_error;  // present (even empty): needs attention
  std::optional<bool> update_pending;
  QString log;

  // Decodes the UTF-8 bytes of one JSON object; nothing when any rule fails
  // (a required key missing, null or mistyped; an optional key mistyped).
  static std::optional<DriveStatus> decode(QByteArrayView utf8);
};

}  // namespace orvolan
