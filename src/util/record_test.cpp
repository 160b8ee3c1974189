/*
 * Checks the record layer on a sample record mixing an enumeration, an optional, a list, a nested
 * record, a raw core::Object and a non-serialisable field. The expected JSON lists keys in table
 * order, as toDict sets them.
 */
#include "util/record.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace ovd::util {

// The explicit values let the decoder accept 2 for ONLINE. The specialisation sits in ovd::util,
// the namespace of the primary template, rather than in the unnamed namespace.
enum class Status { CREATING = 1, ONLINE = 2 };
template <>
struct EnumNames<Status> {
  static constexpr std::pair<Status, const char*> values[] = {{Status::CREATING, "CREATING"},
                                                              {Status::ONLINE, "ONLINE"}};
};

namespace {

struct Inner {
  std::string contentName = "x";
  bool pubkeyEnabled = false;
  static const FieldTable<Inner>& recordFields() {
    static const FieldTable<Inner> t{field("contentName", &Inner::contentName),
                                     field("pubkeyEnabled", &Inner::pubkeyEnabled)};
    return t;
  }
};

struct Sample {
  std::string id;
  Status status = Status::CREATING;
  std::optional<int> port;
  std::vector<std::string> filePaths;
  Inner inner;
  core::Object extraOptions;
  std::string secret = "s";
  static const FieldTable<Sample>& recordFields() {
    // serializable=false keeps secret out of toDict, but it stays in the table, so fromDict and
    // resetRecord still set it.
    static const FieldTable<Sample> t{field("id", &Sample::id),
                                      field("status", &Sample::status),
                                      field("port", &Sample::port),
                                      field("filePaths", &Sample::filePaths),
                                      field("inner", &Sample::inner),
                                      field("extraOptions", &Sample::extraOptions),
                                      field("secret", &Sample::secret, /*serializable=*/false)};
    return t;
  }
};

TEST(Record, SnakeCaseInsertsBeforeEveryCapital) {
  const std::pair<const char*, const char*> cases[] = {{"contentName", "content_name"},
                                                       {"pubkeyEnabled", "pubkey_enabled"},
                                                       {"recipientOTPAPIBase", "recipient_o_t_p_a_p_i_base"},
                                                       {"ID", "i_d"},
                                                       {"file", "file"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(snakeCase(in), out);
}

TEST(Record, ToDictConvertsEnumsNestedRecordsAndKeys) {
  Sample s;
  s.id = "abc";
  s.status = Status::ONLINE;
  s.filePaths = {"/a"};
  s.extraOptions.set("preferredTunnel", "bore");
  // port is null because the optional is empty, secret is absent, and status is written as its
  // lower-case name.
  EXPECT_EQ(core::dumpJSON(toDict(s)),
            R"({"id":"abc","status":"online","port":null,"filePaths":["/a"],)"
            R"("inner":{"contentName":"x","pubkeyEnabled":false},"extraOptions":{"preferredTunnel":"bore"}})");
  // With snake keys, the keys of the nested record and of the raw extraOptions object are
  // converted too; values stay as they are.
  EXPECT_EQ(core::dumpJSON(toDict(s, true)),
            R"({"id":"abc","status":"online","port":null,"file_paths":["/a"],)"
            R"("inner":{"content_name":"x","pubkey_enabled":false},"extra_options":{"preferred_tunnel":"bore"}})");
}

TEST(Record, FromDictRoundTripsAndCollectsExtras) {
  auto data = core::parseJSON(
                  R"({"id":"u1","status":"ONLINE","port":8080,"filePaths":["/x","/y"],"alias":"me",)"
                  R"("extraOptions":{"receipt":true},"inner":{"contentName":"c"}})")
                  .asObject();
  // alias is not a field, so it joins a copy of the map's own extraOptions entry; the override
  // then replaces port 8080 with 9090.
  Sample s = fromDict<Sample>(data, std::string("extraOptions"), core::Object{{"port", 9090}});
  EXPECT_EQ(s.id, "u1");
  EXPECT_EQ(s.status, Status::ONLINE);
  EXPECT_EQ(s.port, 9090);
  EXPECT_EQ(s.filePaths.size(), 2u);
  // inner's missing pubkeyEnabled keeps its default, since a nested map goes through fromDict.
  EXPECT_EQ(s.inner.contentName, "c");
  EXPECT_EQ(core::dumpJSON(s.extraOptions), R"({"receipt":true,"alias":"me"})");
  EXPECT_EQ(fromDict<Sample>(toDict(s), std::string("extraOptions")).filePaths, s.filePaths);

  // stoll fails on "eighty", and applyDict rethrows that as a RecordError naming the field.
  EXPECT_THROW(fromDict<Sample>(core::Object{{"port", "eighty"}}), RecordError);
  EXPECT_THROW(fromDict<Sample>(core::Object{{"status", "gone"}}), RecordError);
  EXPECT_EQ(fromDict<Sample>(core::Object{{"status", 2}}).status, Status::ONLINE);
}

TEST(Record, UpdateAndReset) {
  Sample s;
  s.id = "keep";
  s.port = 1;
  updateFromDict(s, core::Object{{"port", 5}}, /*replace=*/false);
  EXPECT_EQ(s.id, "keep");
  EXPECT_EQ(s.port, 5);
  // replace defaults to true, so s becomes a fresh record built from the map and loses its id.
  updateFromDict(s, core::Object{{"port", 6}});
  EXPECT_EQ(s.id, "");
  s.id = "again";
  s.status = Status::ONLINE;
  // port was 6 and goes back to the empty optional, while the preserved id keeps its value.
  resetRecord(s, {"id"});
  EXPECT_EQ(s.id, "again");
  EXPECT_EQ(s.status, Status::CREATING);
  EXPECT_FALSE(s.port.has_value());
}

TEST(Record, IsoFormatLikePython) {
  using namespace std::chrono;
  TimePoint t = system_clock::from_time_t(1765763461);  // 2025-12-15T01:51:01Z
  EXPECT_EQ(isoFormat(t, true), "2025-12-15T01:51:01+00:00");
  EXPECT_EQ(isoFormat(t + milliseconds(438), true), "2025-12-15T01:51:01.438000+00:00");
  EXPECT_EQ(parseIsoFormat("2025-12-15T01:51:01.438000+00:00"), t + milliseconds(438));
  // The +01:00 offset is subtracted, giving the same instant as the UTC form.
  EXPECT_EQ(parseIsoFormat("2025-12-15T02:51:01+01:00"), t);
  EXPECT_EQ(parseIsoFormat(isoFormat(t)), t);  // local time without zone round-trips
  // strptime fails at the first character, so no time is returned.
  EXPECT_FALSE(parseIsoFormat("yesterday"));
}

}  // namespace
}  // namespace ovd::util
