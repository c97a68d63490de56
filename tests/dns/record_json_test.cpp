// The two records of game DNS mode as the page receives them: their members
// in the record's own order, in command answers and in events alike.

#include <gtest/gtest.h>

#include "src/core/app_state.h"
#include "src/dns/register.h"
#include "src/dns/state.h"
#include "tests/dns/dns_fixture.h"

namespace talvo::dns {
namespace {

using nlohmann::ordered_json;

// Compares dumped text, not JSON values, because equality of plain JSON objects would not show a
// wrong member order. Optional members that are unset must appear as null and not be left out.
TEST(RecordJson, MembersInTheRecordsOrder) {
  struct Case {
    ordered_json value;
    const char* text;
  };
  DnsStatus on;
  on.active = true;
  on.server = "10.1.2.3";
  on.zones = 49;
  on.verified = false;
  on.last_error = "uac_denied";
  RegisterResult failed;
  failed.result = "failed";
  failed.at = 1700000000123;
  failed.reason = "network";
  const Case cases[] = {
      {ordered_json(DnsStatus{}),
       R"({"active":false,"server":null,"zones":0,"verified":null,"lastError":null})"},
      {ordered_json(on),
       R"({"active":true,"server":"10.1.2.3","zones":49,"verified":false,"lastError":"uac_denied"})"},
      {ordered_json(RegisterResult{}), R"({"result":"idle","at":null,"reason":null})"},
      {ordered_json(failed), R"({"result":"failed","at":1700000000123,"reason":"network"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.text);
}

using RecordJsonApp = testing::DnsApp;

// Collects the raw text of one event's emissions in the order sent, so the member order is still
// there to compare.
std::vector<std::string> texts_of(const framework::HeadlessApp& app, const std::string& event) {
  std::vector<std::string> out;
  for (const auto& [name, text] : app.event_texts()) {
    if (name == event) out.push_back(text);
  }
  return out;
}

// page_value() is dumped here where other tests read value(), since the order the page gets is
// what counts.
TEST_F(RecordJsonApp, AnswersAndEventsCarryTheRecordsInTheirOrder) {
  start({});
  const auto registered = call("register_ip");
  ASSERT_TRUE(registered.ok());
  // The time in "at" changes from run to run, so the text is checked by its start and its end. The
  // event must then equal the answer to the byte, time included, which shows that both come from
  // one record.
  const std::string text = registered.page_value().dump();
  // Without a session: result login, at the time, reason null.
  EXPECT_EQ(text.rfind(R"({"result":"login","at":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"reason":null})"), std::string::npos) << text;
  auto sent = texts_of(*app, kRegisterEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], text);

  set_dns_error(*app, "uac_denied");
  sent = texts_of(*app, kDnsEvent);
  ASSERT_FALSE(sent.empty());
  // Takes the last event, as the test does not fix how many were sent before it. The status answer
  // below must still carry the error.
  EXPECT_EQ(sent.back(),
            R"({"active":false,"server":null,"zones":0,"verified":null,"lastError":"uac_denied"})");
  const auto status = call("dns_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.page_value().dump(),
            R"({"active":false,"server":null,"zones":0,"verified":null,"lastError":"uac_denied"})");
}

}  // namespace
}  // namespace talvo::dns
