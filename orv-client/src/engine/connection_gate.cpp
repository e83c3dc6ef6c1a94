/*
 * Serialises HTTP/2 connection openings by remembering one opener's address.
 */
#include "engine/connection_gate.h"

namespace orv::detail {

bool connection_gate::may_open(const void* transfer) {
  if (!http2_) return true;
  // The opener may ask again, as when libcurl tries another address.
  if (opener_ != nullptr && opener_ != transfer) return false;
  opener_ = transfer;
  return true;
}

void connection_gate::connected(const void* transfer, bool http2) {
  http2_ = http2;
  ended(transfer);
}

void connection_gate::ended(const void* transfer) {
  // Another transfer's end leaves the opener's claim standing.
  if (opener_ == transfer) opener_ = nullptr;
}

}  // namespace orv::detail
