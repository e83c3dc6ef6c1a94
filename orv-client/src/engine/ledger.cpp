#include "engine/ledger.h"

#include <cmath>

#include "engine/verdict.h"
#include "token/quoted_token.h"

namespace orv::detail {

photo_id ledger::add(std::unique_ptr<job> photo) {
  const photo_id id = next_id_++;
  photo->id = id;
  photo->tag.id = id;
  jobs_.emplace(id, std::move(photo));
  return id;
}

// A copy, in no particular order, so that a caller can end photos while going through it.
std::vector<photo_id> ledger::ids() const {
  std::vector<photo_id> all;
  all.reserve(jobs_.size());
  for (const auto& [id, photo] : jobs_) all.push_back(id);
  return all;
}

void ledger::end(photo_id id, const moment& now) {
  const auto found = jobs_.find(id);
  std::unique_ptr<job> photo = std::move(found->second);
  jobs_.erase(found);
  plate_result result = std::move(photo->last);
  result.attempts = photo->attempts;
  if (photo->first_start >= 0) {
    result.elapsed = std::chrono::milliseconds(std::llround((now.seconds - photo->first_start) * 1000.0));
  }
  result.error = tokens_.redacted(std::move(result.error), photo->token_sent, now.steady);
  if (conceal_token_in_answers_) result.answer = without_quoted_token(result.answer, photo->token_sent);
  deliver(*photo, std::move(result));
  inbox_.ended_one();
}

// `error` must not view the photo's own last error, which is cleared before it is copied.
void ledger::end_unsent(photo_id id, photo_status status, std::string_view error, const moment& now) {
  plate_result& last = at(id).last;
  last = {};
  last.status = status;
  last.error = error;
  end(id, now);
}

void ledger::end_between_attempts(photo_id id, photo_status unsent_status, std::string_view unsent,
                                  std::string_view why_not_retried, const moment& now) {
  job& photo = at(id);
  if (photo.attempts == 0) {
    end_unsent(id, unsent_status, unsent, now);
    return;
  }
  photo.last.error += not_retried(why_not_retried);
  end(id, now);
}

void ledger::end_cancelled(photo_id id, const moment& now) {
  job& photo = at(id);
  if (photo.attempts == 0) {
    end_unsent(id, photo_status::interrupted, interrupted_unsent_text, now);
    return;
  }
  // The new text is built from the last attempt's error; that attempt's HTTP status and answer
  // stay in the result.
  photo.last.error = interrupted_before_retry(photo.last.error);
  photo.last.status = photo_status::interrupted;
  end(id, now);
}

void ledger::end_unreached(job& photo, photo_status status, std::string error) {
  plate_result result;
  result.status = status;
  result.error = std::move(error);
  deliver(photo, std::move(result));
}

// Call it once per job: a promise throws when set a second time. With an empty callback the result
// is dropped.
void ledger::deliver(job& photo, plate_result result) {
  if (auto* promise = std::get_if<std::promise<plate_result>>(&photo.completion)) {
    promise->set_value(std::move(result));
  } else if (auto& done = std::get<plate_client::callback>(photo.completion)) {
    try {
      done(std::move(result));
    } catch (...) {
      // A callback's own failure is its own; the client goes on.
    }
  }
}

}  // namespace orv::detail
