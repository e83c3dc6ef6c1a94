#pragma once

#include <memory>
#include <string>

#include "options/options.h"
#include "orv/client.h"
#include "reads/plate_reading.h"
#include "results/done_paths.h"
#include "results/reporter.h"
#include "results/result_keeping.h"
#include "source/photo_source.h"
#include "store/result_store.h"
#ifdef ORV_WITH_POSTGRES
#include "store/fleet_quota.h"
#endif

namespace orv::batch {

// What a run is made of, once the options and the environment have been
// read and checked and before anything is sent: the client's settings with
// the first token had, the --skip-done record read, the store open, where
// results go and where photos come from. It stays where it was made: the
// sources point at the record and the keeping at the store.
struct batch_plan {
  orv::client_options client;
  double first_token_seconds = 0;  // the run's time includes the wait for the first token
  done_record done;
  std::unique_ptr<result_store> store;
#ifdef ORV_WITH_POSTGRES
  std::unique_ptr<fleet_quota> quota;  // the client's start permit takes its slots
#endif
  std::unique_ptr<result_keeping> keeping;
  std::unique_ptr<plate_reading> reading;  // with --camera or --plate; the output points at it
  reporter::settings output;
  photo_sources sources;
  bool follow = false;
  // Standard output appends to the --skip-done file, which a run cut off
  // left mid-line: the first new line must not be glued to the fragment.
  bool ends_cut_line = false;
};

// The plan of a run with `options` on the process's standard descriptors
// and environment; nothing, with `problem` naming what is at fault, when
// the run cannot start (a usage error: nothing was sent). Blocks while it
// reads a --skip-done FIFO, waits for the first token or for the database.
std::unique_ptr<batch_plan> make_plan(const batch_options& options, std::string& problem);

// Ends the line a cut-off run left in the output, when the plan says so.
bool end_cut_line(const batch_plan& plan, std::string& problem);

}  // namespace orv::batch
