/*
 * Tests rendering through TemplateMixin using a small host that supplies its folder, cache key and
 * raw-HTML keys. The first test renders a page that mixes escaped, raw, numeric, boolean, null,
 * list and missing values, and compares the exact output. The second test checks that globals stay
 * with a host's cache key and that two keys share one folder environment. It also checks that
 * partials load, and that missing, escaping or absolute names and an unclosed section throw
 * TemplateError.
 */
#include "http/template_mixin.h"

#include <gtest/gtest.h>

#include "http_test_support.h"

namespace ovd::http {
namespace {

namespace fs = std::filesystem;

class Host : public TemplateMixin {
 public:
  Host(fs::path dir, std::string key, std::set<std::string> html = {})
      : dir_(std::move(dir)), key_(std::move(key)), html_(std::move(html)) {}

 protected:
  fs::path templateDirectory() const override { return dir_; }
  // An empty key falls back to the folder path, the same key the mixin's default gives.
  std::string templateCacheKey() const override { return key_.empty() ? dir_.string() : key_; }
  std::set<std::string> templateHTMLKeys() const override { return html_; }

 private:
  fs::path dir_;
  std::string key_;
  std::set<std::string> html_;
};

TEST(Templates, EscapeEveryValueExceptListedHTMLKeys) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "page.html",
                     "<h1>{{fileName}}</h1><p>{{{fileName}}}</p><div>{{{downloadNoteHtml}}}</div>"
                     "<i>{{size}} {{ratio}}</i>{{#show}}shown{{/show}}{{^hidden}}-not-hidden{{/hidden}}"
                     "<ul>{{#items}}<li>{{name}}</li>{{/items}}</ul>{{missing}}\n\n");
  // Only downloadNoteHtml is listed as HTML, so it alone renders raw; fileName comes out escaped
  // even inside triple braces.
  Host host(dir.path(), "escape", {"downloadNoteHtml"});
  core::Array items{core::Object{{"name", "<b>"}}, core::Object{{"name", "a&b"}}};
  std::string out =
      host.renderTemplate("page.html", core::Object{{"fileName", "<script>alert('x')</script> \"q\""},
                                                    {"downloadNoteHtml", "<em>note</em>"},
                                                    {"size", 1024},
                                                    {"ratio", 0.5},
                                                    {"show", true},
                                                    {"hidden", nullptr},
                                                    {"items", items}});
  const std::string escaped = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;q&quot;";
  EXPECT_EQ(out, "<h1>" + escaped + "</h1><p>" + escaped +
                     "</p><div><em>note</em></div><i>1024 0.5</i>shown" +
                     "-not-hidden<ul><li>&lt;b&gt;</li><li>a&amp;b</li></ul>\n\n");  // trailing newlines kept
}

TEST(Templates, GlobalsStayWithTheirCacheKeyAndPartialsLoad) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "t.html", "{{> parts/head.html}}[{{brand}}|{{title}}]");
  testing::writeFile(dir.path() / "parts" / "head.html", "<{{title}}>");
  // Keys unique to this folder: the registry is process-wide.
  Host a(dir.path(), dir.path().string() + "#a");
  Host b(dir.path(), dir.path().string() + "#b");
  // Null before any rendering, since the folder's environment is built by one.
  EXPECT_EQ(a.templateEnvironment(), nullptr);
  a.updateTemplateGlobals(core::Object{{"brand", "A&Co"}, {"title", "global"}});
  EXPECT_EQ(a.renderTemplate("t.html", core::Object{{"title", "ctx"}}), "<ctx>[A&amp;Co|ctx]");
  // Host b has its own key, so a's brand is absent and prints nothing, while the partial still
  // sees b's own title.
  EXPECT_EQ(b.renderTemplate("t.html", core::Object{{"title", "x"}}), "<x>[|x]");
  // Both keys share the folder's environment.
  ASSERT_NE(a.templateEnvironment(), nullptr);
  EXPECT_EQ(a.templateEnvironment(), b.templateEnvironment());

  EXPECT_THROW(a.renderTemplate("missing.html"), TemplateError);
  // A relative path that climbs out of the folder and an absolute path are both refused as names
  // that leave it.
  EXPECT_THROW(a.renderTemplate("../t.html"), TemplateError);
  EXPECT_THROW(a.renderTemplate("/etc/passwd"), TemplateError);
  testing::writeFile(dir.path() / "bad.html", "{{#open}}never closed");
  EXPECT_THROW(a.renderTemplate("bad.html"), TemplateError);
}

}  // namespace
}  // namespace ovd::http
