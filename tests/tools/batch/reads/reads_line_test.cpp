#include <gtest/gtest.h>

#include <string>

#include "results/reads_text.h"
#include "results/result_line.h"

namespace orv::batch {

namespace {

TEST(ReadsLine, CameraAndReadsCloseTheLineAndLinesWithoutThemStayAsTheyWere) {
  photo_result result;
  result.path = "north/A1.jpg";
  result.http_status = 200;
  result.attempts = 1;
  result.ms = 42;
  result.at_unix_ms = 1798165267123;
  result.has_answer = true;
  result.answer = R"({"results":[{"plate":"ab 1"}]})";
  const std::string plain = result_line(result);
  EXPECT_EQ(plain.find("camera"), std::string::npos);
  EXPECT_EQ(plain.find("reads"), std::string::npos);

  result.camera = "north";
  decided_read matched;
  matched.read = {"ab 1", "AB1", {{"score", "0.91"}, {"box", "[1,2]"}}};
  matched.watch = read_watch{"staff \xff", "AB-1", 1};
  decided_read stranger;
  stranger.read = {"Q\"9", "Q\"9", {}};
  result.reads = {{matched, stranger}};
  EXPECT_EQ(result_line(result),
            plain.substr(0, plain.size() - 2) +
                R"(,"camera":"north","reads":[{"plate":"ab 1","normalized":"AB1","fields":{"score":0.91,"box":[1,2]},)"
                R"("watch":{"label":"staff )"
                "\xef\xbf\xbd"
                R"(","entry":"AB-1","distance":0.5}},{"plate":"Q\"9","normalized":"Q\"9","fields":{}}]})"
                "\n");
  result.reads->clear();
  EXPECT_NE(result_line(result).find(R"("reads":[]})"), std::string::npos) << "a photo whose answer shows no plate";
}

TEST(ReadsLine, DistancesInEdits) {
  EXPECT_EQ(distance_text(0), "0");
  EXPECT_EQ(distance_text(1), "0.5");
  EXPECT_EQ(distance_text(2), "1");
  EXPECT_EQ(distance_text(5), "2.5");
}

}  // namespace

}  // namespace orv::batch
