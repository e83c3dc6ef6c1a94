#include "store/postgres_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#ifdef ORV_WITH_POSTGRES
#include <libpq-fe.h>
#endif

namespace orv::batch {
namespace {

// Passwords as a user may write them, each hidden whole. `password` is what
// libpq reads from the target (checked against libpq itself where it is
// built in).
struct secret_case {
  const char* target;
  const char* password;
  const char* redacted;
};

const secret_case secret_cases[] = {
    {"postgresql://orv:s3cret@db.example/plates", "s3cret", "postgresql://orv:***@db.example/plates"},
    {"postgresql://orv:pa?ss#w@db.example/plates", "pa?ss#w", "postgresql://orv:***@db.example/plates"},
    {"postgres://orv:a?b@db.example:5433", "a?b", "postgres://orv:***@db.example:5433"},
    {"postgresql://orv:q#r?x=1@db.example/plates?sslmode=verify-full", "q#r?x=1",
     "postgresql://orv:***@db.example/plates?sslmode=verify-full"},
    {"postgresql://orv:p%40ss%3Fw@db.example/plates", "p@ss?w", "postgresql://orv:***@db.example/plates"},
    {"postgresql://orv@db.example/plates?password=s3cret&application_name=x", "s3cret",
     "postgresql://orv@db.example/plates?password=***&application_name=x"},
    {"postgresql://orv@db.example/plates?application_name=x&pass%77ord=s3cret", "s3cret",
     "postgresql://orv@db.example/plates?application_name=x&pass%77ord=***"},
    {"postgresql://orv@db.example/plates?password=a%26b%23c", "a&b#c",
     "postgresql://orv@db.example/plates?password=***"},
    {"host=db.example dbname=plates password=s3cret", "s3cret", "host=db.example dbname=plates password=***"},
    {"host=db.example password=a?b#c user=orv", "a?b#c", "host=db.example password=*** user=orv"},
    {"host=db.example password = 'two words' user=orv", "two words", "host=db.example password = *** user=orv"},
    {"host=db.example password='it\\'s \\\\ here'", "it's \\ here", "host=db.example password=***"},
    {"password=back\\ slash host=db.example", "back slash", "password=*** host=db.example"},
    {"dbname=plates password= host=db.example", "host=db.example", "dbname=plates password= ***"},
    {"  user=orv\tpassword=tab-after\tdbname=x", "tab-after", "  user=orv\tpassword=***\tdbname=x"},
};

#ifdef ORV_WITH_POSTGRES
// What libpq reads as the password of `target`; "(refused)" when it
// refuses the target, "(none)" when it names no password.
std::string libpq_password(const std::string& target) {
  PQconninfoOption* options = PQconninfoParse(target.c_str(), nullptr);
  if (options == nullptr) return "(refused)";
  std::string password = "(none)";
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) password = option->val;
  }
  PQconninfoFree(options);
  return password;
}
#endif

std::string hidden_in_argv(std::vector<std::string> words) {
  words.insert(words.begin(), "orv-plate-batch");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  hide_database_passwords(static_cast<int>(words.size()), argv.data());
  // As /proc/PID/cmdline shows them: every argument up to its first NUL.
  std::string shown;
  for (const std::string& word : words) shown += std::string(word.c_str()) + '\n';
  return shown;
}

TEST(PostgresTarget, EveryPasswordFormIsHiddenWhole) {
  for (const secret_case& c : secret_cases) {
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(is_postgres_target(c.target));
    EXPECT_EQ(redacted_target(c.target), c.redacted);
    EXPECT_EQ(redact_password(c.target, ""), c.redacted);
#ifdef ORV_WITH_POSTGRES
    EXPECT_EQ(libpq_password(c.target), c.password);
    // The redacted target is still one libpq reads, its password gone.
    const std::string left = libpq_password(c.redacted);
    EXPECT_TRUE(left == "***" || left == "(none)") << left;
#endif
    for (const std::string& argv_shown :
         {hidden_in_argv({"--db", c.target, "photos"}), hidden_in_argv({std::string("--db=") + c.target, "photos"})}) {
      EXPECT_EQ(argv_shown.find(c.password), std::string::npos) << argv_shown;
      EXPECT_NE(argv_shown.find("photos"), std::string::npos) << argv_shown;
    }
    // A message quoting the target in any of its spellings.
    const std::vector<std::string> secrets = target_secrets(c.target);
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), c.password), secrets.end());
    const std::string message = std::string("cannot use \"") + c.target + "\": " + c.password + " refused";
    EXPECT_EQ(redact_target_secrets(message, c.target, "").find(c.password), std::string::npos);
  }
}

TEST(PostgresTarget, FilesStayFilesAndTargetsWithoutPasswordsStayWhole) {
  struct target_case {
    const char* target;
    bool postgres;
  };
  const target_case cases[] = {
      {"results.sqlite", false},
      {"/var/lib/orv-plate/results.sqlite", false},
      {"results=old.sqlite", false},
      {"./host=db.sqlite", false},
      {"a b=c.sqlite", false},
      {"postgresql:///plates?host=/run/postgresql", true},
      {"postgres://orv@db.example/plates", true},
      {"host=/run/postgresql dbname=plates", true},
      {" dbname = plates", true},
      {"sslmode=verify-full host=db.example", true},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(is_postgres_target(c.target), c.postgres);
    EXPECT_EQ(redacted_target(c.target), c.target);
    EXPECT_EQ(hidden_in_argv({"--db", c.target, "p"}), std::string("orv-plate-batch\n--db\n") + c.target + "\np\n");
  }
}

TEST(PostgresTarget, ArgumentsTooShortForTheMarkAreCutAndPathsAfterTheEndOfOptionsLeftAlone) {
  EXPECT_EQ(hidden_in_argv({"--db", "postgresql://u:x@h", "p"}), "orv-plate-batch\n--db\npostgresql://u:***\np\n");
  EXPECT_EQ(hidden_in_argv({"--db=password=x", "p"}), "orv-plate-batch\n--db=password=*\np\n");
  EXPECT_EQ(hidden_in_argv({"--", "--db", "password=kept-path"}), "orv-plate-batch\n--\n--db\npassword=kept-path\n");
}

#ifdef ORV_WITH_POSTGRES
// libpq's variables, unset for a test and put back after it.
class without_libpq_variables {
 public:
  without_libpq_variables() {
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) kept_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~without_libpq_variables() {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : kept_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* names[] = {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGSSLROOTCERT", "PGSERVICE"};
  std::vector<std::pair<std::string, std::string>> kept_;
};

TEST(PostgresTls, AwayServersAreVerifiedUnlessTheTargetSaysOtherwise) {
  const without_libpq_variables clean;
  struct tls_case {
    const char* target;
    const char* settings;  // keyword=value;… added before the target's own
    bool warned;
  };
  const tls_case cases[] = {
      {"postgresql:///plates", "", false},
      {"postgresql:///plates?host=/run/postgresql", "", false},
      {"host=@abstract dbname=plates", "", false},
      {"postgresql://localhost/plates", "", false},
      {"postgresql://127.0.0.2:5433/plates", "", false},
      {"postgresql://[::1]/plates", "", false},
      {"host=localhost hostaddr=127.0.0.1", "", false},
      {"hostaddr=127.0.0.1", "", false},
      {"host=localhost,/run/postgresql", "", false},
      {"postgresql://db.example/plates", "sslmode=verify-full;sslrootcert=/bundle.pem;", false},
      {"host=db.test hostaddr=127.0.0.1", "sslmode=verify-full;sslrootcert=/bundle.pem;", false},
      {"host=localhost hostaddr=10.0.0.5", "sslmode=verify-full;sslrootcert=/bundle.pem;", false},
      {"hostaddr=192.0.2.7", "sslmode=verify-full;sslrootcert=/bundle.pem;", false},
      {"host=localhost,db.example", "sslmode=verify-full;sslrootcert=/bundle.pem;", false},
      {"postgresql://db.example/plates?sslmode=verify-full", "sslrootcert=/bundle.pem;", false},
      {"postgresql://db.example/plates?sslmode=verify-ca", "sslrootcert=/bundle.pem;", true},
      {"postgresql://db.example/plates?sslrootcert=/own.pem", "sslmode=verify-full;", false},
      {"postgresql://db.example/plates?sslmode=require", "", true},
      {"host=db.example sslmode=prefer", "", true},
      {"host=db.example sslmode=disable", "", true},
      {"service=plates", "", false},
  };
  for (const tls_case& c : cases) {
    SCOPED_TRACE(c.target);
    const postgres_tls tls = postgres_tls_defaults(c.target, "/bundle.pem");
    std::string settings;
    for (const auto& [keyword, value] : tls.settings) settings += keyword + "=" + value + ";";
    EXPECT_EQ(settings, c.settings);
    EXPECT_EQ(!tls.warning.empty(), c.warned) << tls.warning;
    if (c.warned) {
      EXPECT_NE(tls.warning.find("db.example"), std::string::npos) << tls.warning;
    }
  }
}

TEST(PostgresTls, TheEnvironmentCountsWhereTheTargetIsSilent) {
  const without_libpq_variables clean;
  ::setenv("PGHOST", "db.example", 1);
  EXPECT_EQ(postgres_tls_defaults("dbname=plates", "/b.pem").settings.size(), 2U);
  EXPECT_TRUE(postgres_tls_defaults("host=/run/postgresql dbname=plates", "/b.pem").settings.empty());
  ::setenv("PGSSLMODE", "require", 1);
  EXPECT_FALSE(postgres_tls_defaults("dbname=plates", "/b.pem").warning.empty());
  ::setenv("PGSSLMODE", "verify-full", 1);
  ::setenv("PGSSLROOTCERT", "/own.pem", 1);
  const postgres_tls tls = postgres_tls_defaults("dbname=plates", "/b.pem");
  EXPECT_TRUE(tls.settings.empty());
  EXPECT_TRUE(tls.warning.empty());
}

TEST(PostgresTls, TheBundleIsTheToolsCaBundleElseTheSystems) {
  const char* kept = std::getenv("ORV_CA_BUNDLE");
  const std::string before = kept != nullptr ? kept : "";
  ::setenv("ORV_CA_BUNDLE", "/etc/orv-plate/ca.pem", 1);
  EXPECT_EQ(postgres_ca_bundle(), "/etc/orv-plate/ca.pem");
  ::setenv("ORV_CA_BUNDLE", "", 1);
  EXPECT_EQ(postgres_ca_bundle(), "/etc/ssl/certs/ca-certificates.crt");
  ::unsetenv("ORV_CA_BUNDLE");
  EXPECT_EQ(postgres_ca_bundle(), "/etc/ssl/certs/ca-certificates.crt");
  if (kept != nullptr) ::setenv("ORV_CA_BUNDLE", before.c_str(), 1);
}
#endif

}  // namespace
}  // namespace orv::batch
