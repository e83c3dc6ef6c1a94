#pragma once

// What getopt_long returns for each of orv-token's long options that has
// no letter.
enum token_option_code : int {
  token_info_option = 256,
  token_renew_option,
  token_forget_option,
  token_timeout_option,
  token_connect_timeout_option,
  token_version_option,
};
