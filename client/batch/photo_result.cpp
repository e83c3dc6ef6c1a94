/*
 * Turns a photo_status into a fixed lowercase word; a value that matches no case falls past the
 * switch and gives "unknown".
 */
#include "photo_result.h"

const char* status_name(photo_status status) {
  switch (status) {
    case photo_status::ok:
      return "ok";
    case photo_status::http_error:
      return "http_error";
    case photo_status::transfer_error:
      return "transfer_error";
    case photo_status::file_error:
      return "file_error";
    case photo_status::too_large:
      return "too_large";
    case photo_status::interrupted:
      return "interrupted";
  }
  return "unknown";
}
