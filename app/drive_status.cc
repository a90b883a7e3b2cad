/*
 * Turns the JSON that the tool's status command prints into a DriveStatus. It parses one object,
 * then reads each member through the strict json_fields readers, and fails the whole decode on the
 * first broken rule.
 */
#include "app/drive_status.h"

#include "app/json_fields.h"

namespace orvolan {

std::optional<DriveStatus> DriveStatus::decode(QByteArrayView utf8) {
  using namespace json_fields;
  auto object = parseObject(utf8);
  if (!object) return std::nullopt;
  DriveStatus s;
  // The && chain stops at the first reader that answers false; the partly filled s is then
  // dropped, so no half-read status is returned.
  const bool ok = required(*object, "installed", s.installed, readBool) &&
                  required(*object, "mounted", s.mounted, readBool) &&
                  required(*object, "mountpoint", s.mountpoint, readString) &&
                  optional(*object, "volume_used", s.volume_used, readUnsigned) &&
                  optional(*object, "store_bytes", s.store_bytes, readUnsigned) &&
                  optional(*object, "saved", s.saved, readUnsigned) &&
                  optional(*object, "attach_error", s.attach_error, readString) &&
                  optional(*object, "update_pending", s.update_pending, readBool) &&
                  required(*object, "log", s.log, readString);
  if (!ok) return std::nullopt;
  return s;
}

}  // namespace orvolan
