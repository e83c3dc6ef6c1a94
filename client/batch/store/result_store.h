#pragma once

// Where a run keeps its results besides standard output: one row per photo
// path (the latest result for it), in a SQLite file on this machine or in a
// PostgreSQL database shared by many machines, behind this one interface.
//
// The contract every backend keeps:
// - open_result_store() opens (creating the schema when absent) before
//   anything is sent. A target that cannot be used gives nullptr and one
//   problem text naming the target and the cause, never a password.
// - decide() takes many candidates at a time, in one transaction or round
//   trip, and says for each: send it; skip it as done (its row is `ok` and
//   has the candidate's size and mtime; a candidate without file facts
//   matches by path alone); or skip it as claimed by another live run,
//   naming that run's host. It reads the rows of the candidates only, so a
//   store of 10,000,000 rows is never loaded, and the first decision of a
//   resumed run costs no more than any other. A candidate decided `send` is
//   this run's until its result is recorded or it is released.
// - record() is called once for each photo decided `send` that ended with a
//   result line (whatever its status, also file_error for one that could
//   not be read), from any thread. It never waits for
//   the database: rows are buffered and written by the store's own thread in
//   transactions of many rows, each row committed within 100 ms of its
//   record() while the database is reachable. It returns a ticket, counting
//   from 1; committed() is the highest ticket whose row is durable (rows
//   become durable in ticket order), and wake_fd() (an eventfd, which the
//   caller reads to clear) becomes readable when committed() moves or the
//   store fails.
// - release() gives back candidates decided `send` that were not sent (the
//   run stopped first); a photo sent but never recorded is released by
//   finish() or, after a crash, by the backend's own rules.
// - finish() commits every row recorded, releases what is left, and stops
//   the store's thread; after it the store does nothing more.
// - problem() is empty while the store works. Once it is not (a full disk,
//   the database lost for longer than the run may wait), the store has
//   failed for good: the run starts nothing new, as when standard output
//   fails, and ends with the problem on standard error.
// No member throws. decide(), release() and finish() are called from one
// thread (the tool's); record(), committed(), problem() from any.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "results/photo_result.h"
#include "store/claim_ledger.h"

namespace orv::batch {

// What a run may send, as found.
struct store_candidate {
  std::string path;                // the exact bytes, as given or found
  std::optional<file_facts> file;  // empty when the photo was not read from a file
  std::string content_sha256;      // hex; set only when photos are identified by content
};

enum class store_verdict : unsigned char {
  send,          // this run sends it (and, on a shared store, has claimed it)
  done,          // recorded ok and unchanged: skipped
  claimed,       // another live run holds it: skipped, `holder` names that run's host
  same_content,  // the same bytes were recorded under `earlier.path`: repeated, not sent
};

struct store_decision {
  store_verdict verdict = store_verdict::send;
  std::string holder;                   // for claimed: the host holding the claim
  std::optional<photo_result> earlier;  // for same_content: the result recorded for the first copy
};

// The outcome of a step that talks to the database. `later`: not reachable
// just now, nothing was decided or changed; call again once wake_fd() is
// readable or a second has passed. `failed`: problem() says why, for good.
enum class store_step : unsigned char { done, later, failed };

struct store_settings {
  std::string host_name;  // this machine, recorded in every row and in claims
  // How long a shared database may stay unreachable before the run fails.
  std::chrono::milliseconds db_wait = std::chrono::minutes(10);
  bool same_content_once = false;  // identify photos by content_sha256, not path
  // How long a claim on a shared database lasts unless its run renews it
  // (a third of it before it runs out): how soon others take over the
  // photos of a run that died.
  std::chrono::seconds lease = std::chrono::seconds(60);
  // With --camera or --plate: rows keep the photo's camera, and a table
  // beside them the plates each answer shows.
  bool reads = false;
};

class result_store {
 public:
  virtual ~result_store() = default;

  // `decisions` is resized to candidates.size(), one decision for each, in
  // order. On `later` or `failed` it is left empty.
  virtual store_step decide(const std::vector<store_candidate>& candidates, std::vector<store_decision>& decisions) = 0;

  // Buffers the row of an ended photo; the ticket names it for committed().
  // 0 when the store has failed (nothing was buffered).
  virtual std::uint64_t record(const photo_result& result) = 0;

  virtual std::uint64_t committed() const = 0;
  virtual int wake_fd() const = 0;

  // Photos decided `send` that will not be sent, by their exact path bytes.
  virtual store_step release(const std::vector<std::string>& paths) = 0;

  // Commits all that is recorded and stops; false when any row was lost
  // (problem() says why).
  virtual bool finish() = 0;

  virtual std::string problem() const = 0;

  // Whether the photos it decides `send` are claims on a shared store,
  // which other runs take over once they lapse: such a photo starts only
  // while standing() says it is held, and no more are handed to the
  // client than it can start at once, so that at most those under way
  // may be sent twice after the run was frozen or cut off.
  virtual bool holds_claims() const { return false; }
  // Whether a photo is of this run's own share of a fleet's work: a run
  // asks first about its own share and about the others' only once it
  // has nothing else to do, so that the workers walking one tree do not
  // each ask about every photo.
  virtual bool in_own_share(const std::string& path) const {
    (void)path;
    return true;
  }
  // For a photo decided `send`: whether it may start now (held), must wait
  // (unsure: its claim was not confirmed lately, or the database is away),
  // or must not be sent by this run at all (lost to another run).
  virtual claim_standing standing(const std::string& path) const {
    (void)path;
    return claim_standing::held;
  }
  // Calls that wait for the database also end, as if it were lost, once
  // `fd` is readable (the run's signals): a run stopped while its claim
  // waits for a lock ends at once.
  virtual void end_waits_on(int fd) { (void)fd; }
  // The run is stopping: finish() gives the database a few seconds, not
  // the whole of --db-wait, to take what is left.
  virtual void hurry() {}
  // Whether problem() is the database having stayed away for longer than
  // the run may wait: a failure that passes, not the photos'.
  virtual bool database_away() const { return false; }
};

// Opens the store `target` names. On failure nullptr, with `problem` set.
std::unique_ptr<result_store> open_result_store(const std::string& target, const store_settings& settings,
                                                std::string& problem);

// The backends, for open_result_store(). open_postgres_store() is called
// only in a build that defines ORV_WITH_POSTGRES (and compiles
// postgres_store.cpp); otherwise such a target is refused as not built in.
std::unique_ptr<result_store> open_sqlite_store(const std::string& file, const store_settings& settings,
                                                std::string& problem);
std::unique_ptr<result_store> open_postgres_store(const std::string& uri, const store_settings& settings,
                                                  std::string& problem);

}  // namespace orv::batch
