// The main of every GoogleTest program: the project's skip protocol, as the
// Python runner keeps it. A skipped case writes its reason to the report the
// environment names, the program then ends with ORV_SKIP_STATUS, and under CI
// a skip is a failure: what a CI machine cannot run is a fault of the machine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr int skip_status = 77;

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A reason on one line, as the Python runner writes it.
std::string one_line(const std::string& text) {
  std::string line;
  bool space = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += c;
  }
  return line;
}

class skip_reporter : public testing::EmptyTestEventListener {
 public:
  explicit skip_reporter(std::string program) : program_(std::move(program)) {}

  void OnTestPartResult(const testing::TestPartResult& part) override {
    if (part.skipped()) reason_ += (reason_.empty() ? "" : " ") + one_line(part.message());
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    const bool skipped = test.result()->Skipped();
    if (skipped) {
      const std::string reason = reason_.empty() ? "skipped without a reason" : reason_;
      if (ci_) {
        // Called before the printer's OnTestEnd, so the case shows as failed.
        ADD_FAILURE() << "cannot skip under CI: " << reason;
      } else {
        skips_.push_back(name + ": " + reason);
        ++skipped_;
      }
    }
    reason_.clear();
    // Run one case at a time, as CTest runs them, each case has a report of
    // its own, which each run replaces or removes.
    if (!per_case_directory_.empty()) {
      std::string file = name;
      for (char& c : file) {
        if (c == '/') c = '_';
      }
      write(per_case_directory_ + "/" + program_ + "." + file + ".txt");
      skips_.clear();
    }
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (!whole_report_.empty()) write(whole_report_);
  }

  int skipped() const { return skipped_; }

 private:
  void write(const std::string& path) {
    std::remove(path.c_str());
    if (skips_.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    std::ofstream out(path);
    for (const std::string& skip : skips_) out << test_name_ << ": " << skip << "\n";
  }

  std::string program_;
  std::string test_name_ = from_environment("ORV_TEST_NAME").empty() ? program_ : from_environment("ORV_TEST_NAME");
  std::string whole_report_ = from_environment("ORV_SKIP_REPORT");
  std::string per_case_directory_ = whole_report_.empty() ? from_environment("ORV_SKIP_REPORT_DIRECTORY") : "";
  bool ci_ = !from_environment("CI").empty();
  std::string reason_;
  std::vector<std::string> skips_;
  int skipped_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string program = argc > 0 ? argv[0] : "test";
  program = program.substr(program.rfind('/') + 1);
  auto* reporter = new skip_reporter(program);
  testing::UnitTest::GetInstance()->listeners().Append(reporter);  // owned by the list
  const int status = RUN_ALL_TESTS();
  if (status == 0 && reporter->skipped() > 0) return skip_status;
  return status;
}
