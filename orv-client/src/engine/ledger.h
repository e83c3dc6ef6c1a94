#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/inbox.h"
#include "engine/job.h"
#include "token/token_source.h"

namespace orv::detail {

// Every photo the worker holds, by id, and the one way each ends.
//
// From submission to its result a photo is in exactly one place:
//   the inbox    submitted, not yet taken by the worker;
//   the scheduler, in one of its states (queued, waiting, held, running),
//                its job here;
//   taken        given by scheduler::next() and being opened, within a turn;
// and it leaves by one of the end functions below alone, each of which runs
// finish(): the result is delivered once, to the photo's future or
// callback, and the job is forgotten. Only photos that never reached the
// worker (the client could not start, or the inbox left at its end) end
// through end_unreached().
class ledger {
 public:
  // `conceal_token_in_answers`: client_options' of that name.
  ledger(const token_source& tokens, inbox& submitted, bool conceal_token_in_answers)
      : tokens_(tokens), inbox_(submitted), conceal_token_in_answers_(conceal_token_in_answers) {}

  photo_id add(std::unique_ptr<job> photo);
  job& at(photo_id id) { return *jobs_.at(id); }
  bool empty() const { return jobs_.empty(); }
  std::vector<photo_id> ids() const;

  // Ends the photo with its last attempt's result.
  void end(photo_id id, const moment& now);
  // Ends a photo that was never sent.
  void end_unsent(photo_id id, photo_status status, std::string_view error, const moment& now);
  // Ends a photo that is not running: one never sent as end_unsent does,
  // one between attempts with its last attempt's result and why it is not
  // retried.
  void end_between_attempts(photo_id id, photo_status unsent_status, std::string_view unsent,
                            std::string_view why_not_retried, const moment& now);
  // Ends a photo cancelled while it was not running.
  void end_cancelled(photo_id id, const moment& now);

  // Ends a photo that is not in the ledger: one the worker ends as it takes
  // it from the inbox without sending it, or one that never reached a worker.
  static void end_unreached(job& photo, photo_status status, std::string error);

 private:
  static void deliver(job& photo, plate_result result);

  const token_source& tokens_;
  inbox& inbox_;
  const bool conceal_token_in_answers_;
  std::unordered_map<photo_id, std::unique_ptr<job>> jobs_;
  photo_id next_id_ = 1;
};

}  // namespace orv::detail
