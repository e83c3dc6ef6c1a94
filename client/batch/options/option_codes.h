#pragma once

// What getopt_long returns for each of orv-plate-batch's long options that
// has no letter; the lettered ones return their letter.
enum batch_option_code : int {
  rate_option = 256,
  retries_option,
  retry_all_option,
  no_retry_budget_option,
  connect_timeout_option,
  timeout_option,
  token_wait_option,
  max_encoded_bytes_option,
  skip_done_option,
  follow_option,
  follow_links_option,
  db_option,
  db_wait_option,
  db_lease_option,
  fleet_rate_option,
  fleet_quota_option,
  same_content_once_option,
  move_done_option,
  answer_error_member_option,
  no_answer_errors_option,
  retry_answer_error_option,
  status_every_option,
  version_option,
};
