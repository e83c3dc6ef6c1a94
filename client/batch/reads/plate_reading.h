#pragma once

#include <memory>
#include <optional>

#include "reads/camera_names.h"
#include "reads/plate_reads.h"
#include "reads/watch_lists.h"
#include "results/photo_result.h"

namespace orv::batch {

// What a run reads out of each result beyond the service's answer: the
// camera it came from (with --camera or --plate), and with --plate the
// plates the answer shows, each decided against the watch lists in force.
// Any thread: results end on the client's.
class plate_reading {
 public:
  plate_reading(camera_names cameras, std::optional<read_layout> layout, std::unique_ptr<watch_lists> lists)
      : cameras_(std::move(cameras)), layout_(std::move(layout)), lists_(std::move(lists)) {}

  void complete(photo_result& result) const;

 private:
  const camera_names cameras_;
  const std::optional<read_layout> layout_;
  const std::unique_ptr<watch_lists> lists_;
};

}  // namespace orv::batch
