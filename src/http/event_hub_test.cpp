/*
 * Tests the event hub and the server-sent-event layer built on it. The first tests drive an
 * EventHub directly: they check ordering, sequence numbering, the size of the replay log and the
 * dropping of a slow subscriber. Another test checks one formatted frame and the timestamp shape.
 * The SSE tests start a RunningServer whose handler is an EventsHost. They then talk to it through
 * RawClient sockets, matching what arrives on the wire to check initial events, heartbeats, live
 * publishes, Last-Event-ID replay, HEAD, shutdown and client departure.
 */
#include "http/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "http/response.h"
#include "http/sse.h"
#include "http_test_support.h"

namespace ovd::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RunningServer;

// Pops until `count` events have come, waiting up to 5s for each. A time-out or a closed queue
// stops it early, so a short vector shows that events went missing or the subscriber was dropped.
std::vector<int64_t> drain(EventQueue& queue, size_t count) {
  std::vector<int64_t> seqs;
  while (seqs.size() < count) {
    auto event = queue.pop(5s);
    if (!event) break;
    seqs.push_back((*event)->seq);
  }
  return seqs;
}

TEST(EventHub, DeliversInOrderToEverySubscriberAndKeepsAReplayLog) {
  EventHub hub;
  auto first = hub.subscribe();
  auto second = hub.subscribe();
  std::vector<int64_t> gotFirst, gotSecond;
  // Fewer than the backlog limit, so that a consumer thread that starts late
  // is never dropped.
  std::thread a([&] { gotFirst = drain(*first, 400); });
  std::thread b([&] { gotSecond = drain(*second, 400); });
  // The record takes seq 1 but reaches no queue, so the 400 publishes carry 2 through 401.
  auto recorded = hub.record("session.hello", core::Object{{"uid", "u"}});  // logged only
  for (int i = 0; i < 400; ++i) hub.publish("tick", core::Object{{"i", i}});
  a.join();
  b.join();
  std::vector<int64_t> expected;
  // Sequence 1 went to the record above, so both subscribers must see exactly 2..401.
  for (int64_t s = 2; s <= 401; ++s) expected.push_back(s);
  EXPECT_EQ(gotFirst, expected);
  EXPECT_EQ(gotSecond, expected);
  EXPECT_EQ(recorded->seq, 1);
  // 200 more records after 401 bring the last sequence to 401 + 200 = 601.
  for (int i = 0; i < 200; ++i) hub.record("later", nullptr);
  EXPECT_EQ(hub.lastSequence(), 601);
  EXPECT_EQ(first->size(), 0u);  // recorded events are not broadcast

  // The log keeps the last 500, oldest first.
  auto replay = hub.replayAfter(0);
  ASSERT_EQ(replay.size(), EventHub::REPLAY_LOG_SIZE);
  // Of 601 logged events only the newest 500 stay: 601 - 500 + 1 = 102 is the oldest.
  EXPECT_EQ(replay.front()->seq, 102);
  EXPECT_EQ(replay.back()->seq, 601);
  // Above 598 means 599, 600 and 601.
  EXPECT_EQ(hub.replayAfter(598).size(), 3u);
  EXPECT_TRUE(hub.replayAfter(601).empty());

  hub.unsubscribe(first);
  EXPECT_EQ(hub.subscriberCount(), 1u);
}

TEST(EventHub, DropsASubscriberThatFallsTooFarBehind) {
  EventHub hub;
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  // The fast subscriber takes each event at once, so only the slow queue fills: after this loop it
  // holds exactly the limit of 500.
  for (size_t i = 0; i < EventHub::MAX_SUBSCRIBER_BACKLOG; ++i) {
    hub.publish("t", nullptr);
    ASSERT_TRUE(fast->pop(1s));
  }
  EXPECT_FALSE(slow->dropped());
  EXPECT_EQ(slow->size(), EventHub::MAX_SUBSCRIBER_BACKLOG);
  // Push number 501 would exceed the limit, so the hub marks the slow queue dropped, closes it and
  // removes it.
  hub.publish("t", nullptr);  // one more than the slow one may hold
  EXPECT_TRUE(slow->dropped());
  EXPECT_TRUE(slow->closed());
  // A closed queue answers absent at once, not after waiting the 10ms.
  EXPECT_FALSE(slow->pop(10ms));
  EXPECT_EQ(hub.subscriberCount(), 1u);
  // The drop of one subscriber does not stop delivery to the others.
  EXPECT_TRUE(fast->pop(1s));
  // Everything it missed is still in the log for its reconnection.
  EXPECT_EQ(hub.replayAfter(0).size(), EventHub::REPLAY_LOG_SIZE);
}

TEST(EventHub, FormatsFrames) {
  // The aggregate order is seq, topic, ts, payload. The expected frame keeps the non-ASCII file
  // name as raw UTF-8 rather than escaping it.
  Event event{7, "share.snapshot", "2026-05-01T12:00:00.000000+00:00", core::Object{{"fileName", "é.txt"}}};
  EXPECT_EQ(formatSSEFrame(event, "ovd"),
            "id: 7\nevent: ovd\ndata: "
            "{\"seq\":7,\"topic\":\"share.snapshot\",\"ts\":\"2026-05-01T12:00:00.000000+00:00\","
            "\"payload\":{\"fileName\":\"é.txt\"}}\n\n");
  auto live = EventHub().publish("t", 1);
  // "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" is 10 + 1 + 8 + 1 + 6 + 6 = 32 characters, and the zone
  // begins at offset 26.
  EXPECT_EQ(live->ts.size(), 32u);
  EXPECT_EQ(live->ts.substr(26), "+00:00");
}

// The test host for SSEMixin: it serves from its own hub and counts each call for initial events
// in `hellos`. Its short heartbeat keeps the tests quick.
class EventsHost : public SSEMixin {
 public:
  EventHub hub;
  std::atomic<int> hellos{0};

 protected:
  EventHub& sseEventHub() override { return hub; }
  // The initial events are recorded, not published, so they reach only the new connection. On a
  // fresh hub they take seq 1 and 2.
  std::vector<EventPtr> initialSSEEvents(const Request&) override {
    ++hellos;
    return {hub.record("session.hello", core::Object{{"uid", "abc"}}),
            hub.record("share.snapshot", core::Object{{"fileSize", -1}})};
  }
  // A 0.2s heartbeat lets the tests see ": heartbeat" and notice a vanished client within a few
  // hundred milliseconds.
  double sseHeartbeatTimeoutSeconds() const override { return 0.2; }
};

// Reads from `raw` until `needle` appeared in what came so far.
bool waitFor(RawClient& raw, std::string& wire, const std::string& needle) {
  // `wire` accumulates over calls, so a later search also sees bytes that came before it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (wire.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    wire += raw.receive(200ms);
  }
  return true;
}

TEST(SSE, StreamsInitialEventsLiveEventsHeartbeatsAndReplays) {
  auto host = std::make_shared<EventsHost>();
  auto srv =
      std::make_unique<RunningServer>([host](Request& rq, Response& rs) { host->handleEvents(rq, rs); });

  RawClient fresh(srv->port());
  fresh.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string wire;
  // The end of the header block; the exact field list follows.
  ASSERT_TRUE(waitFor(fresh, wire, "\r\n\r\n"));
  EXPECT_NE(
      wire.find(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache, no-transform\r\n"
          "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n\r\n"),
      std::string::npos);
  ASSERT_TRUE(waitFor(fresh, wire, "\"topic\":\"share.snapshot\""));
  // Seq 1 is the hello, and seq 2 is the snapshot found just above.
  EXPECT_NE(wire.find("id: 1\nevent: ovd\ndata: {\"seq\":1,\"topic\":\"session.hello\""), std::string::npos);
  ASSERT_TRUE(waitFor(fresh, wire, ": heartbeat\n\n"));
  // The subscription can lag behind the initial frames. Polling up to 1s (200 × 5ms) keeps the
  // publish below, which becomes seq 3, from happening before the connection listens.
  for (int i = 0; i < 200 && host->hub.subscriberCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  host->hub.publish("download.progress", core::Object{{"p", 50}});
  ASSERT_TRUE(waitFor(fresh, wire, "id: 3\nevent: ovd\ndata: {\"seq\":3,\"topic\":\"download.progress\""));
  host->hub.publish("x", nullptr);  // seq 4
  host->hub.publish("y", nullptr);  // seq 5

  // Reconnection after seq 3: exactly 4 and 5 from the log, no new hello.
  RawClient again(srv->port());
  // A reconnect after seq 3 expects 4 and 5 from the log. `hellos` staying at 1 shows initial
  // events are not produced when Last-Event-ID is present.
  again.send("GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: 3\r\n\r\n");
  std::string wire2;
  ASSERT_TRUE(waitFor(again, wire2, "id: 5\n"));
  EXPECT_NE(wire2.find("id: 4\n"), std::string::npos);
  EXPECT_EQ(wire2.find("id: 3\n"), std::string::npos);
  EXPECT_EQ(host->hellos.load(), 1);

  // A non-numeric Last-Event-ID: no backlog, live events only.
  RawClient odd(srv->port());
  odd.send("GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: abc\r\n\r\n");
  std::string wire3;
  ASSERT_TRUE(waitFor(odd, wire3, ": heartbeat"));
  // Three subscribers are expected by now: fresh, again and odd.
  for (int i = 0; i < 200 && host->hub.subscriberCount() < 3; ++i) std::this_thread::sleep_for(5ms);
  host->hub.publish("z", nullptr);  // seq 6
  ASSERT_TRUE(waitFor(odd, wire3, "id: 6\n"));
  // A non-numeric ID replays nothing: seq 5 was published before this client came and must not
  // appear.
  EXPECT_EQ(wire3.find("id: 5\n"), std::string::npos);
  EXPECT_EQ(host->hellos.load(), 1);

  // HEAD: the fields only, and the connection serves on.
  RawClient head(srv->port());
  head.send("HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = head.readResponse(5s, true);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  // The answer to HEAD carries no stream: nothing more comes, yet the connection is not closed.
  EXPECT_EQ(head.receive(300ms), "");

  // Shutting the server down ends every stream promptly and unsubscribes.
  auto start = std::chrono::steady_clock::now();
  srv->stop();
  // Stopping must wake the blocked streams; the 3s bound shows they do not wait out a long pop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Each stream unsubscribes as it ends, so none are left.
  EXPECT_EQ(host->hub.subscriberCount(), 0u);
}

TEST(SSE, AClientThatLeavesIsUnsubscribed) {
  auto host = std::make_shared<EventsHost>();
  RunningServer srv([host](Request& rq, Response& rs) { host->handleEvents(rq, rs); });
  {
    RawClient raw(srv.port());
    raw.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string wire;
    ASSERT_TRUE(waitFor(raw, wire, "share.snapshot"));
  }
  // The next heartbeat write fails and the stream ends.
  for (int i = 0; i < 300 && host->hub.subscriberCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host->hub.subscriberCount(), 0u);
}

}  // namespace
}  // namespace ovd::http
