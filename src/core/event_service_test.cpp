/*
 * Exercises the event bus and interceptable operations against the real catalogue. Each test
 * resets the singleton and registers the catalogue again, so subscriptions and relays from one
 * test never reach the next. The tests cover registry errors, phase order, duplicate and indexed
 * subscription, wildcard payloads, relay normalisation and linking, and how attached keys wrap an
 * operation's call.
 */
#include "core/event_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/interceptable.h"
#include "core/ovd_event.h"

namespace ovd::core {
namespace {

class EventServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting before registering gives a fresh service holding only "*" and the catalogue keys
    // with their relays.
    EventService::resetForTests();
    registerOvdEvents();
  }
  void TearDown() override { EventService::resetForTests(); }
  EventService& events() { return EventService::instance(); }
};

TEST_F(EventServiceTest, RegistryErrorsAndNoOps) {
  EXPECT_TRUE(events().isRegistered("*"));
  EXPECT_TRUE(events().registerEvent("/x/create"));
  EXPECT_FALSE(events().registerEvent("/x/create"));
  EXPECT_TRUE(events().unregisterEvent("/x/create"));
  EXPECT_FALSE(events().unregisterEvent("/x/create"));

  auto obs = makeObserver([](const Payload&) {});
  try {
    events().subscribe("/not/registered", obs);
    FAIL() << "subscribe to an unregistered key must fail";
  } catch (const EventError& e) {
    EXPECT_STREQ(e.what(), "You must register event '/not/registered' first.");
  }
  // Triggering the wildcard or an unregistered key does nothing.
  int calls = 0;
  events().subscribe("*", makeObserver([&](const Payload&) { ++calls; }));
  events().trigger("*");
  EXPECT_EQ(calls, 0);
  events().trigger("/not/registered");
  // The wildcard still fires for a key with no lists of its own, so the count rises by one.
  EXPECT_EQ(calls, 1);  // only the wildcard sees it

  try {
    parseEventTiming("later");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid timing value: 'later'. Must be 'BEFORE' or 'AFTER'.");
  }
  EXPECT_EQ(parseEventTiming("before"), EventTiming::BEFORE);
  EXPECT_EQ(parseEventTiming("After"), EventTiming::AFTER);
}

TEST_F(EventServiceTest, OrderPhasesDedupAndIndex) {
  std::vector<std::string> seen;
  auto a = makeObserver([&](const Payload&) { seen.push_back("a"); });
  auto b = makeObserver([&](const Payload&) { seen.push_back("b"); });
  auto c = makeObserver([&](const Payload&) { seen.push_back("c"); });
  auto pre = makeObserver([&](const Payload&) { seen.push_back("before"); });
  const std::string key = OvdEvent::shareCreated.key();
  events().subscribe(key, a);
  events().subscribe(key, a);  // not added twice
  events().subscribe(key, b);
  // Index 0 puts c before a and b, giving the AFTER order c, a, b.
  events().subscribe(key, c, EventTiming::AFTER, 0);
  events().subscribe(key, pre, EventTiming::BEFORE);
  EXPECT_EQ(events().find(key, c), 0);
  EXPECT_EQ(events().find(key, b), 2);
  // find defaults to the AFTER list, where pre was never added.
  EXPECT_EQ(events().find(key, pre), -1);
  EXPECT_EQ(events().find(key, pre, EventTiming::BEFORE), 0);

  events().trigger(key);
  // The BEFORE list runs completely before the AFTER list.
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "c", "a", "b"}));
  seen.clear();
  events().trigger(key, {}, EventTiming::BEFORE);
  EXPECT_EQ(seen, std::vector<std::string>{"before"});

  seen.clear();
  events().unsubscribe(key, a);
  // pre lives only in the BEFORE list, so removing it from AFTER changes nothing and it still runs
  // first.
  events().unsubscribe(key, pre, EventTiming::AFTER);  // wrong phase: stays
  events().unsubscribe("/unknown", a);                 // ignored
  events().trigger(key);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "c", "b"}));
}

TEST_F(EventServiceTest, WildcardSeesMergedEventFirstThenSource) {
  std::vector<std::string> names;
  events().subscribe("*", makeObserver([&](const Payload& p) { names.push_back(p.get("eventName").asString()); }));
  OvdEvent::downloadStarted.trigger({{"downloadId", "d1"}, {"fileSize", 10}});
  // downloadStarted's AFTER phase holds the relay, which triggers "/transfer/create" including its
  // wildcard pass before the wildcard pass of "/download/create" begins.
  EXPECT_EQ(names, (std::vector<std::string>{"/transfer/create", "/download/create"}));
}

TEST_F(EventServiceTest, WildcardPayloadFieldEventNameWins) {
  Payload seen;
  events().subscribe("*", makeObserver([&](const Payload& p) { seen = p; }));
  // The payload's own eventName overrides the key that trigger puts in front.
  OvdEvent::shareStarted.trigger({{"uid", "abc"}, {"eventName", "custom"}});
  EXPECT_EQ(seen.get("eventName").asString(), "custom");
  EXPECT_EQ(seen.get("uid").asString(), "abc");
}

TEST_F(EventServiceTest, TransferNormaliserFillsDownloadIdAndClientInfo) {
  Payload relayed;
  OvdEvent::transferCompleted.subscribe(makeObserver([&](const Payload& p) { relayed = p; }));
  // The relayed payload is expected to take downloadId from peerId and to gain an empty clientInfo
  // object.
  OvdEvent::webrtcTransferCompleted.trigger({{"peerId", "peer-7"}, {"bytesTransferred", 5}});
  EXPECT_EQ(relayed.get("downloadId").asString(), "peer-7");
  ASSERT_TRUE(relayed.get("clientInfo").isObject());
  EXPECT_TRUE(relayed.get("clientInfo").asObject().empty());

  // A payload that has both keeps its own values.
  OvdEvent::downloadCompleted.trigger(
      {{"downloadId", "d9"}, {"peerId", "p"}, {"clientInfo", Object{{"userAgent", "curl"}}}});
  EXPECT_EQ(relayed.get("downloadId").asString(), "d9");
  EXPECT_EQ(relayed.get("clientInfo").asObject().get("userAgent").asString(), "curl");
}

TEST_F(EventServiceTest, ConnectSourcesIsIdempotentAndRestoresLinks) {
  int count = 0;
  OvdEvent::transferFailed.subscribe(makeObserver([&](const Payload&) { ++count; }));
  // The relay is already subscribed from SetUp, so a second call leaves one link and one delivery.
  OvdEvent::transferFailed.connectSources();  // already connected: no second relay
  OvdEvent::p2pTransferFailed.trigger({{"downloadId", "x"}});
  EXPECT_EQ(count, 1);

  // Clearing the source's lists drops the link; connectSources restores it.
  events().unregisterEvent(OvdEvent::downloadFailed.key());
  events().registerEvent(OvdEvent::downloadFailed.key());
  OvdEvent::downloadFailed.trigger();
  EXPECT_EQ(count, 1);
  OvdEvent::transferFailed.connectSources();
  OvdEvent::downloadFailed.trigger();
  EXPECT_EQ(count, 2);
}

TEST_F(EventServiceTest, CatalogueIsRegisteredAndServerTimeoutAliases) {
  for (const Event* e : OvdEvent::catalogue()) EXPECT_TRUE(events().isRegistered(e->key())) << e->key();
  // Both names refer to the same Event object, not to two events with equal keys.
  EXPECT_EQ(&OvdEvent::serverTimeout, &OvdEvent::sessionTimeout);
  EXPECT_EQ(OvdEvent::maxDownloadsReached.key(), "/download/limit/reach");
}

TEST_F(EventServiceTest, InterceptorBeforeObserverShortCircuits) {
  int ran = 0;
  // The parameter name list binds the first argument to "n" in InterceptContext::named.
  Interceptable<std::string(int)> make("makeHandler", [&](int n) {
    ++ran;
    return "base" + std::to_string(n);
  }, {"n"});
  const std::string key = "/handler/create";
  events().registerEvent(key);
  attachOperation(key, make);
  EXPECT_EQ(make(1), "base1");
  EXPECT_EQ(ran, 1);

  // AFTER observers may replace the result and see the named argument.
  int lastN = 0;
  auto after = makeObserver([&](const Payload& p) {
    // The context arrives as a reference to the InterceptContext on the stack of the running call,
    // so it is valid only during the trigger.
    auto* ctx = p.get("context").ref<InterceptContext>();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->event, "/handler/create");
    lastN = *ctx->arg<int>("n");
    // Replacing the result in the AFTER phase changes what the call returns.
    ctx->setResult(*ctx->result<std::string>() + "+sub");
  });
  events().subscribe(key, after);
  EXPECT_EQ(make(2), "base2+sub");
  EXPECT_EQ(lastN, 2);

  // A BEFORE observer that sets the result prevents the call.
  auto before = makeObserver([](const Payload& p) {
    p.get("context").ref<InterceptContext>()->setResult(std::string("cached"));
  });
  events().subscribe(key, before, EventTiming::BEFORE);
  // The BEFORE result stops the inner call, so ran stays at 2, yet AFTER still runs and appends
  // "+sub".
  EXPECT_EQ(make(3), "cached+sub");
  EXPECT_EQ(ran, 2);
}

TEST_F(EventServiceTest, AttachDetachErrorsAndNesting) {
  Interceptable<int()> op("op", [] { return 1; });
  try {
    attachOperation("*", op);
    FAIL();
  } catch (const EventError& e) {
    EXPECT_STREQ(e.what(), "* attach is not supported.");
  }
  try {
    attachOperation("/nope", op);
    FAIL();
  } catch (const EventError& e) {
    EXPECT_STREQ(e.what(), "Event '/nope' is not registered yet!");
  }
  try {
    detachOperation("/a", op);
    FAIL();
  } catch (const EventError& e) {
    EXPECT_STREQ(e.what(), "'op' is not an attached function.");
  }
  events().registerEvent("/a");
  events().registerEvent("/b");
  std::vector<std::string> order;
  events().subscribe("/a", makeObserver([&](const Payload&) { order.push_back("a"); }), EventTiming::BEFORE);
  events().subscribe("/b", makeObserver([&](const Payload&) { order.push_back("b"); }), EventTiming::BEFORE);
  attachOperation("/a", op);
  attachOperation("/b", op);
  EXPECT_EQ(op(), 1);
  // The call starts at the last attached key, so "/b" wraps the call made through "/a".
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));  // the last attached is outermost
  try {
    detachOperation("/c", op);
    FAIL();
  } catch (const EventError& e) {
    EXPECT_STREQ(e.what(), "Event '/c' is not attached to 'op'.");
  }
  detachOperation("/b", op);
  EXPECT_EQ(op.attachedKeys(), std::vector<std::string>{"/a"});
  // original() returns the wrapped function itself and triggers no events.
  EXPECT_EQ(originalOperation(op)(), 1);
}

}  // namespace
}  // namespace ovd::core
