/*
 * Checks streamFile and streamBytes over a real server. The fixture writes 1000 random bytes to a
 * temporary file and serves them, with 64-byte chunks, at four paths: a known-size file, a
 * "/strict" file that rejects malformed ranges, an unknown-size file and an in-memory copy. Range
 * cases go through curl, field order and framing are read with RawClient, and a final test shrinks
 * the file under a fixed announced size.
 */
#include "http/file_stream.h"

#include <gtest/gtest.h>

#include "http/response.h"
#include "http_test_support.h"

namespace ovd::http {
namespace {

using testing::curl;
using testing::RunningServer;

class FileStreamTest : public ::testing::Test {
 protected:
  // Seed 9 makes the bytes the same on every run, so bodies can be compared with slices of
  // `data_`.
  void SetUp() override {
    data_ = testing::randomBytes(1000, 9);
    testing::writeFile(dir_.path() / "f.bin", data_);
    server_ = std::make_unique<RunningServer>([this](Request& rq, Response& rs) {
      StreamOptions options;
      // 64-byte chunks turn a 1000-byte body into 16 writes, exercising the chunk loop.
      options.chunkSize = 64;  // many writes per answer
      if (rq.path() == "/strict") options.malformedRange = MalformedRange::Reject;
      auto range = rq.header("Range");
      std::optional<std::string_view> header;
      if (range) header = *range;
      // "/unknown" passes no size; every other path except "/memory" announces 1000 even after the
      // file changes.
      if (rq.path() == "/unknown") {
        streamFile(rs, dir_.path() / "f.bin", std::nullopt, header, options);
      } else if (rq.path() == "/memory") {
        streamBytes(rs, data_, header, options);
      } else {
        streamFile(rs, dir_.path() / "f.bin", 1000, header, options);
      }
    });
  }

  // status, Content-Range, body, by curl.
  struct Result {
    std::string status;
    std::string contentRange;
    std::string body;
  };
  // curl writes the header block to one file and the body to another. With -w it prints the status
  // code on standard output, which becomes `status`.
  Result fetch(const std::string& path, const std::string& range) {
    testing::TempDir out;
    std::vector<std::string> args{
        "-D", (out.path() / "h").string(), "-o", (out.path() / "b").string(), "-w", "%{http_code}"};
    if (!range.empty()) {
      args.push_back("-H");
      args.push_back("Range: " + range);
    }
    args.push_back(server_->url(path));
    auto r = curl(args);
    Result result{r.out, "", testing::readFile(out.path() / "b")};
    std::string headers = testing::readFile(out.path() / "h");
    size_t pos = headers.find("Content-Range: ");
    // 15 is the length of "Content-Range: ", so the slice is the value up to the line's CRLF.
    if (pos != std::string::npos)
      result.contentRange = headers.substr(pos + 15, headers.find("\r\n", pos) - pos - 15);
    return result;
  }

  testing::TempDir dir_;
  std::string data_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(FileStreamTest, AnswersTheRangeTableOverCurl) {
  struct Case {
    std::string range;
    std::string path;
    std::string status;
    std::string contentRange;
    size_t offset;
    size_t length;
  };
  const Case cases[] = {
      {"", "/file", "200", "", 0, 1000},
      {"bytes=100-199", "/file", "206", "bytes 100-199/1000", 100, 100},
      {"bytes=500-", "/file", "206", "bytes 500-999/1000", 500, 500},
      {"bytes=0-0", "/file", "206", "bytes 0-0/1000", 0, 1},
      {"bytes=500-5000", "/file", "206", "bytes 500-999/1000", 500, 500},
      {"bytes=1000-", "/file", "416", "bytes */1000", 0, 0},
      {"bytes=999999-", "/file", "416", "bytes */1000", 0, 0},
      // Not parsable: the whole file by default, 416 when the caller rejects them.
      {"bytes=-500", "/file", "200", "", 0, 1000},
      {"bytes=-500", "/strict", "416", "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", "/strict", "416", "bytes */1000", 0, 0},
      {"bytes=x-y", "/strict", "416", "bytes */1000", 0, 0},
      {"bytes=99999999999999999999-", "/strict", "416", "bytes */1000", 0, 0},
      {"bytes=0-99999999999999999999", "/strict", "416", "bytes */1000", 0, 0},
      {"bytes=100-199", "/memory", "206", "bytes 100-199/1000", 100, 100},
      {"", "/unknown", "200", "", 0, 1000},
      {"bytes=0-10", "/unknown", "416", "bytes */*", 0, 0},
  };
  for (const auto& c : cases) {
    Result r = fetch(c.path, c.range);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.range;
    EXPECT_EQ(r.contentRange, c.contentRange) << c.path << " " << c.range;
    EXPECT_EQ(r.body, data_.substr(c.offset, c.length)) << c.path << " " << c.range;
  }
}

TEST_F(FileStreamTest, SendsTheDescribedFieldsInOrder) {
  testing::RawClient raw(server_->port());
  raw.send("GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=10-19\r\n\r\n");
  auto r = raw.readResponse();
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // The 206 answer carries exactly these fields, in this order, with no Connection field since
  // keepAlive is unset.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Content-Type", "Accept-Ranges", "Content-Length", "Content-Range"}));
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, data_.substr(10, 10));

  raw.send("GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=2000-\r\n\r\n");
  r = raw.readResponse();
  names.clear();
  for (const auto& [name, value] : r.headers) names.push_back(name);
  EXPECT_EQ(r.status, 416);
  // The 416 order differs: Content-Length comes last, as startAnswer writes it.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Ranges", "Content-Range", "Content-Length"}));

  // The unknown size goes chunked; HEAD gets fields only.
  raw.send("GET /unknown HTTP/1.1\r\nHost: x\r\n\r\n");
  r = raw.readResponse();
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, data_);
  raw.send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n");
  // `head` tells readResponse not to wait for the 1000-byte body that Content-Length announces.
  r = raw.readResponse(std::chrono::seconds(5), true);
  EXPECT_EQ(r.header("Content-Length"), "1000");
  raw.send("GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=999-\r\n\r\n");
  // Range "999-" gives just the last byte; the same connection served all five requests.
  EXPECT_EQ(raw.readResponse().body, data_.substr(999));
}

TEST_F(FileStreamTest, AFileShorterThanAnnouncedClosesTheConnection) {
  // The size given (1000) is larger than the file now: the body ends short.
  testing::writeFile(dir_.path() / "f.bin", data_.substr(0, 600));
  // curl exit code 18 is its partial-file error: 600 of the announced 1000 bytes arrived before
  // the connection closed.
  auto r = curl({"-o", "/dev/null", "-w", "%{size_download}", server_->url("/file")});
  EXPECT_EQ(r.exitCode, 18);
  EXPECT_EQ(r.out, "600");
}

}  // namespace
}  // namespace ovd::http
