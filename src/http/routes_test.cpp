/*
 * Tests how PathResolverMixin registers and resolves routes per HTTP method. An exact path is
 * tried before patterns. A pattern matches from the start of the path and reaches its end only
 * with "$". Registering the same handler twice is allowed, while a different handler on the same
 * key throws RouteConflictError. A route's name maps back to its source text, which buildRouteURL
 * fills with named parameters.
 */
#include "http/routes.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "http/response.h"

namespace ovd::http {
namespace {

// Member handlers need an owning instance, so the mixin is inherited here and bound through
// RouteHandler::method.
struct Host : PathResolverMixin {
  std::string called;
  void download(Request&, Response&, const RouteParams&) { called = "download"; }
  void other(Request&, Response&, const RouteParams&) { called = "other"; }
};

// Each call yields a new handler, so two noop() results never count as the same for sameAs.
RouteHandler noop() {
  return RouteHandler([](Request&, Response&, const RouteParams&) {});
}

TEST(Routes, ExactRoutesWinOverPatternsAndPatternsMatchAtTheStart) {
  PathResolverMixin routes;
  RouteHandler exact = noop();
  RouteHandler prefix = noop();
  RouteHandler whole = noop();
  routes.mapGETRoute(RoutePattern("/files/"), prefix);  // no "$": a prefix
  routes.mapGETRoute(RoutePattern("/api/gui/shares/(?P<shareId>[^/]+)$"), whole);
  // Mapped after the prefix pattern, yet chosen for its exact path below.
  routes.mapGETRoute("/files/special", exact);

  auto m = routes.resolveGETHandler("/files/special");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->handler.sameAs(exact));

  m = routes.resolveGETHandler("/files/a/b/c");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->handler.sameAs(prefix));
  EXPECT_FALSE(routes.resolveGETHandler("/x/files/a"));  // anchored at the start

  m = routes.resolveGETHandler("/api/gui/shares/abc");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->handler.sameAs(whole));
  EXPECT_EQ(m->params, (RouteParams{{"shareId", "abc"}}));
  // With "$", a trailing segment no longer matches.
  EXPECT_FALSE(routes.resolveGETHandler("/api/gui/shares/abc/more"));

  // Tables are per method.
  EXPECT_FALSE(routes.resolvePOSTHandler("/files/special"));
  EXPECT_FALSE(routes.resolveHandler("PATCH", "/files/special"));
}

TEST(Routes, OptionalGroupsThatDidNotTakePartAreLeftOut) {
  PathResolverMixin routes;
  // Group b sits in an optional non-capturing group, so "/t/42" matches without it.
  routes.mapGETRoute(RoutePattern("/t/(?P<a>\\d+)(?:/(?P<b>[a-z]+))?$"), noop());
  auto m = routes.resolveGETHandler("/t/42");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params, (RouteParams{{"a", "42"}}));
  m = routes.resolveGETHandler("/t/42/xy");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params, (RouteParams{{"a", "42"}, {"b", "xy"}}));
  // Bytes that are not UTF-8 never crash the matcher.
  EXPECT_FALSE(routes.resolveGETHandler(std::string("/t/\xff\xfe", 5)));
}

TEST(Routes, SameHandlerAgainIsANoOpADifferentOneConflicts) {
  Host host;
  host.mapGETRoute("/a", RouteHandler::method(&host, &Host::download), "dl");
  EXPECT_NO_THROW(host.mapGETRoute("/a", RouteHandler::method(&host, &Host::download)));
  try {
    host.mapGETRoute("/a", RouteHandler::method(&host, &Host::other));
    FAIL() << "expected a conflict";
  } catch (const RouteConflictError& e) {
    EXPECT_STREQ(e.what(), "Route conflict: /a is already mapped for GET");
  }
  // A copy of a function handler is the same handler; a new one is not.
  RouteHandler f = noop();
  host.mapPOSTRoute("/p", f);
  EXPECT_NO_THROW(host.mapPOSTRoute("/p", f));
  // A fresh noop() is a different handler from f, so the key conflicts.
  EXPECT_THROW(host.mapPOSTRoute("/p", noop()), RouteConflictError);
  // The same text as a pattern is a different key.
  EXPECT_NO_THROW(host.mapGETRoute(RoutePattern("/a"), noop()));
  // The string "/a" and the pattern "/a" give two entries; the repeated download mapping adds
  // none.
  EXPECT_EQ(host.routes("GET").entries().size(), 2u);
  // The name "dl" from the first mapping resolves to the source "/a".
  EXPECT_EQ(host.reversePaths().at("dl"), "/a");

  Host other;  // another instance's member is another handler
  EXPECT_FALSE(
      RouteHandler::method(&other, &Host::download).sameAs(RouteHandler::method(&host, &Host::download)));
}

TEST(Routes, NamedPatternRoutesBuildURLs) {
  PathResolverMixin routes;
  routes.mapDELETERoute(RoutePattern("/api/gui/shares/(?P<shareId>[^/]+)$"), noop(), "share");
  const std::string& source = routes.reversePaths().at("share");
  EXPECT_EQ(source, "/api/gui/shares/(?P<shareId>[^/]+)$");
  EXPECT_EQ(buildRouteURL(source, {{"shareId", "abc"}}), "/api/gui/shares/abc");
  EXPECT_EQ(buildRouteURL("/plain/path"), "/plain/path");
  // The doubled "$$" is dropped and both groups are filled: x=1 and y=z give "/a/1/b/z".
  EXPECT_EQ(buildRouteURL("/a/(?P<x>\\d+)/b/(?P<y>[^/]+)$$", {{"x", "1"}, {"y", "z"}}), "/a/1/b/z");
  // Leaving out shareId throws instead of keeping the group text.
  EXPECT_THROW(buildRouteURL(source, {}), std::invalid_argument);
  EXPECT_THROW(RoutePattern("/(?P<broken"), std::invalid_argument);
}

}  // namespace
}  // namespace ovd::http
