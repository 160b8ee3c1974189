#include "server/injected_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace ovd::server {
namespace {

// `size` bytes of a pretend local file, read in pieces of 10 or taken as spans.
class SpanSource : public content::ChunkStream {
 public:
  explicit SpanSource(uint64_t size) : left_(size) {}
  bool next(std::string& chunk) override {
    if (left_ == 0) return false;
    chunk.assign(static_cast<size_t>(std::min<uint64_t>(left_, 10)), 'x');
    left_ -= chunk.size();
    return true;
  }
  std::optional<content::FileSpan> fileSpan() override { return content::FileSpan{3, 0, left_}; }
  void consume(uint64_t length) override { left_ -= length; }

 private:
  uint64_t left_;
};

struct Fired {
  const char* which;
  uint64_t delivered;
};

FaultInjectingStream::Hooks throwingHooks() {
  return {[](uint64_t n) { throw Fired{"stall", n}; }, [](uint64_t n) { throw Fired{"disconnect", n}; }};
}

// Spans stop exactly where a fault is due, and the fault runs in next()
// with the count of bytes sent, as it does for pieces read through memory.
TEST(InjectedFaults, SpansEndWhereTheFaultIsDue) {
  struct Case {
    std::optional<int64_t> stall, disconnect;
    uint64_t span;
    const char* fired;
  };
  for (const auto& c : {Case{25, std::nullopt, 25, "stall"}, Case{std::nullopt, 40, 40, "disconnect"},
                        Case{60, 40, 40, "disconnect"}, Case{30, 45, 30, "stall"}}) {
    FaultInjectingStream stream(std::make_unique<SpanSource>(100), InjectedFaults{c.stall, c.disconnect},
                                throwingHooks());
    auto span = stream.fileSpan();
    ASSERT_TRUE(span);
    EXPECT_EQ(span->length, c.span);
    stream.consume(span->length);
    EXPECT_EQ(stream.fileSpan()->length, 0u);
    std::string chunk;
    try {
      stream.next(chunk);
      ADD_FAILURE() << "no fault ran";
    } catch (const Fired& fired) {
      EXPECT_STREQ(fired.which, c.fired);
      EXPECT_EQ(fired.delivered, c.span);
    }
  }
}

TEST(InjectedFaults, LimitedSpansEndAtTheLimitAndMixWithReads) {
  LimitedStream stream(std::make_unique<SpanSource>(100), 35);
  std::string chunk;
  ASSERT_TRUE(stream.next(chunk));  // 10 bytes read through memory
  EXPECT_EQ(stream.fileSpan()->length, 25u);
  EXPECT_THROW(stream.consume(26), std::logic_error);
  stream.consume(20);
  ASSERT_TRUE(stream.next(chunk));
  EXPECT_EQ(chunk.size(), 5u);
  EXPECT_FALSE(stream.fileSpan());  // the limit is reached: the stream has ended
  EXPECT_FALSE(stream.next(chunk));
}

}  // namespace
}  // namespace ovd::server
