#include "core/logs/logs_config.h"

#include <gtest/gtest.h>

namespace agent::core::logs {
namespace {

TEST(FindLogfileName, MakesTheFirstLogFileNameAbsolute) {
  const struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"no filename attribute", R"(<logger><console stream="stdout"/></logger>)",
       R"(<logger><console stream="stdout"/></logger>)"},
      {"not ending in log", R"(<file filename="logs/vyn.txt"/>)", R"(<file filename="logs/vyn.txt"/>)"},
      {"relative name", R"(<file filename="logs/vyn.log"/>)", R"(<file filename="/agent/logs/vyn.log"/>)"},
      {"absolute name is prefixed too", R"(<file filename="/var/log/vyn.log"/>)",
       R"(<file filename="/agent//var/log/vyn.log"/>)"},
      {"any character before log", R"(<file filename="a_log"/>)", R"(<file filename="/agent/a_log"/>)"},
      {"only the first name is rewritten",
       "<file filename=\"a.log\"/>\n<rotating filename=\"b.log\"/>",
       "<file filename=\"/agent/a.log\"/>\n<rotating filename=\"b.log\"/>"},
      {"every occurrence of the first name",
       "<file filename=\"a.log\"/>\n<rotating filename=\"b.log\"/>\n<x filename=\"a.log\"/>",
       "<file filename=\"/agent/a.log\"/>\n<rotating filename=\"b.log\"/>\n<x filename=\"/agent/a.log\"/>"},
      {"greedy within one line", R"(<file filename="a.log"/><rotating filename="b.log"/>)",
       R"(<file filename="/agent/a.log"/><rotating filename="b.log"/>)"},
      {"does not cross a line break", "<file filename=\"a\n.log\"/><x filename=\"c.log\"/>",
       "<file filename=\"a\n.log\"/><x filename=\"/agent/c.log\"/>"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findLogfileName(c.text, "/agent"), c.want) << c.name;
  }
}

TEST(ParseLogsConfig, TakesTheDirectCharacterDataOfTheThreeElements) {
  const struct {
    const char* name;
    const char* xml;
    LogsConfig want;
  } cases[] = {
      {"cdata under any root",
       "<logconfig><common><![CDATA[<a/>]]></common><vyn><![CDATA[<b/>]]></vyn>"
       "<assistant><![CDATA[<c/>]]></assistant></logconfig>",
       {"<a/>", "<b/>", "<c/>"}},
      {"missing elements are empty", "<config><vyn>v</vyn><other>x</other></config>", {"", "v", ""}},
      {"child elements skipped, text around them kept",
       "<r><common>a<skip>b</skip><![CDATA[c]]></common></r>", {"ac", "", ""}},
      {"whitespace is character data", "<r><assistant>  </assistant></r>", {"", "", "  "}},
      {"deeper elements do not count", "<r><x><common>deep</common></x></r>", {"", "", ""}},
      {"a repeated element replaces the earlier text", "<r><vyn>1</vyn><vyn>2</vyn></r>", {"", "2", ""}},
  };
  for (const auto& c : cases) {
    auto got = ParseLogsConfig(c.xml);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->CommonConfig, c.want.CommonConfig) << c.name;
    EXPECT_EQ(got->VynConfig, c.want.VynConfig) << c.name;
    EXPECT_EQ(got->AssistantConfig, c.want.AssistantConfig) << c.name;
  }
}

TEST(ParseLogsConfig, RejectsTextThatIsNotWellFormed) {
  for (const char* xml : {"", "   ", "<r><common></r>", "<r><vyn><![CDATA[x</vyn></r>", "not xml"}) {
    auto got = ParseLogsConfig(xml);
    ASSERT_FALSE(got.has_value()) << xml;
    EXPECT_FALSE(got.error().empty()) << xml;
  }
}

}  // namespace
}  // namespace agent::core::logs
